// quilm-host: an example host. Loads libquilm_core.so as an application would, starts the core
// with a configuration, sends every line of standard input as one request, and prints every
// reply and event as one JSON line on standard output.
//
//   quilm-host [--lib PATH] [--echo] [--wait-each] [--timeout SECONDS] [--core-output FILE] CONFIG
//
// CONFIG is a file holding the start-up JSON, or the JSON text itself. --echo also prints each
// sent line, as "> " and the line; --wait-each waits for the reply to each request before
// sending the next. The core logs to its standard output; the host moves that to standard error
// (or to FILE with --core-output), so that standard output carries only the protocol. At the end of
// input the host waits (at most --timeout seconds, 10 by default) until every request that carries
// a text id has been answered, then exits.
//
// Replies on the core output channel and events are printed as the core wrote them. When
// `messaging.reqres_append_mid` is true, replies come on one channel per message id and carry no
// id; they are printed as {"mid":"<id>","reply":<reply>}.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "quilm-host/loader.h"

#ifndef QUILM_CORE_LIB
#define QUILM_CORE_LIB "libquilm_core.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string lib = QUILM_CORE_LIB;
    std::string config;
    bool echo = false;
    bool wait_each = false;
    double timeout = 10.0;
    std::string core_output;  // empty: standard error
};

void usage() {
    std::fputs(
        "usage: quilm-host [--lib PATH] [--echo] [--wait-each] [--timeout SECONDS] "
        "[--core-output FILE] CONFIG\n",
        stderr);
}

bool parse_args(int argc, char** argv, Options& o) {
    // Read before the core or any thread of the host starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* env = std::getenv("QUILM_CORE_LIB")) o.lib = env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) {
            o.lib = argv[++i];
        } else if (a == "--echo") {
            o.echo = true;
        } else if (a == "--wait-each") {
            o.wait_each = true;
        } else if (a == "--core-output" && i + 1 < argc) {
            o.core_output = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            o.timeout = std::atof(argv[++i]);
        } else if (o.config.empty() && (a.empty() || a[0] != '-' || a == "-")) {
            o.config = a;
        } else {
            return false;
        }
    }
    return !o.config.empty();
}

std::string read_config(const std::string& arg) {
    std::ifstream in(arg, std::ios::binary);
    if (!in) return arg;  // not a file: the JSON text itself
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class Host {
public:
    Host(quilm_host::Core& core, bool append_mid, std::FILE* out)
        : core_(core), append_mid_(append_mid), out_(out) {}

    void sent(const std::string& line) {
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_discarded() || !v.is_array() || v.empty() || !v[0].is_string()) return;
        std::lock_guard lock(mu_);
        waiting_.insert(v[0].get<std::string>());
        ++expected_;
    }

    void echo(const std::string& line) { print("> " + line); }

    size_t outstanding() {
        std::lock_guard lock(mu_);
        return expected_ - answered_;
    }

    // Polls every channel without blocking until told to stop.
    void poll(const std::atomic<bool>& stop) {
        auto idle = std::chrono::microseconds(50);
        while (!stop.load()) {
            bool got = drain_once();
            if (got) {
                idle = std::chrono::microseconds(50);
            } else {
                std::this_thread::sleep_for(idle);
                idle = std::min(idle * 2, std::chrono::microseconds(5000));
            }
        }
        drain_once();
    }

private:
    bool drain_once() {
        bool got = false;
        std::string text;
        while (core_.take_event(text)) {
            print(text);
            got = true;
        }
        if (!append_mid_) {
            while (core_.take_reply(nullptr, text)) {
                print(text);
                auto v = nlohmann::json::parse(text, nullptr, false);
                std::lock_guard lock(mu_);
                if (!v.is_discarded() && v.contains("id") && v["id"].is_string()) {
                    waiting_.erase(v["id"].get<std::string>());
                }
                ++answered_;
                got = true;
            }
            return got;
        }
        std::set<std::string> ids;
        {
            std::lock_guard lock(mu_);
            ids = waiting_;
        }
        for (const auto& id : ids) {
            if (!core_.take_reply(id.c_str(), text)) continue;
            auto reply = nlohmann::json::parse(text, nullptr, false);
            nlohmann::json line = {{"mid", id}};
            line["reply"] = reply.is_discarded() ? nlohmann::json(text) : reply;
            print(line.dump());
            std::lock_guard lock(mu_);
            waiting_.erase(id);
            ++answered_;
            got = true;
        }
        return got;
    }

    void print(const std::string& line) {
        std::lock_guard lock(out_mu_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }

    quilm_host::Core& core_;
    const bool append_mid_;
    std::FILE* out_;
    std::mutex mu_;
    std::set<std::string> waiting_;
    size_t expected_ = 0;
    size_t answered_ = 0;
    std::mutex out_mu_;
};

bool wait_until_answered(Host& host, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (host.outstanding() > 0) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The host's whole run; main reports what it throws.
int run(int argc, char** argv) {
    Options opts;
    if (!parse_args(argc, argv, opts)) {
        usage();
        return 2;
    }
    quilm_host::Core core;
    std::string error;
    if (!core.load(opts.lib, error)) {
        std::fprintf(stderr, "quilm-host: cannot load %s: %s\n", opts.lib.c_str(), error.c_str());
        return 1;
    }
    const std::string config = read_config(opts.config);
    bool append_mid = false;
    {
        auto v = nlohmann::json::parse(config, nullptr, false);
        if (!v.is_discarded() && v.is_object() && v.contains("messaging") &&
            v["messaging"].is_object() && v["messaging"].contains("reqres_append_mid")) {
            append_mid = v["messaging"]["reqres_append_mid"] == true;
        }
    }
    // The core logs to standard output; keep standard output for the JSON lines and let the
    // core's output go to standard error.
    std::FILE* out = stdout;
    std::fflush(stdout);
    int core_fd = STDERR_FILENO;
    if (!opts.core_output.empty()) {
        core_fd = ::open(opts.core_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (core_fd < 0) {
            std::fprintf(stderr, "quilm-host: cannot open %s\n", opts.core_output.c_str());
            return 1;
        }
    }
    if (int fd = ::dup(STDOUT_FILENO); fd >= 0) {
        if (std::FILE* f = ::fdopen(fd, "w"); f != nullptr && ::dup2(core_fd, STDOUT_FILENO) >= 0) {
            out = f;
        }
    }
    if (int32_t rc = core.start(config.c_str(), 1); rc != 0) {
        std::fprintf(stderr, "quilm-host: quilmc_start returned %d: %s\n", rc,
                     core.last_error().c_str());
        return 1;
    }

    Host host(core, append_mid, out);
    std::atomic<bool> stop{false};
    std::thread poller([&] { host.poll(stop); });
    // Stops and joins the poller however this function is left: a thread still joinable when
    // an exception unwinds past it would end the process before main could report.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, poller};

    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (opts.echo) host.echo(line);
        host.sent(line);
        if (int32_t rc = core.send(reinterpret_cast<const uint8_t*>(line.data()), line.size());
            rc != 0) {
            std::fprintf(stderr, "quilm-host: quilmc_send returned %d: %s\n", rc,
                         core.last_error().c_str());
            status = 1;
        }
        if (opts.wait_each && !wait_until_answered(host, opts.timeout)) {
            std::fputs("quilm-host: no reply in time\n", stderr);
            status = 1;
        }
    }
    if (!wait_until_answered(host, opts.timeout)) {
        std::fprintf(stderr, "quilm-host: %zu request(s) without a reply\n", host.outstanding());
        status = 1;
    }
    stop.store(true);
    poller.join();
    std::fflush(out);
    std::fflush(stdout);
    // The core's threads may still run (no "app:shutdown" was sent): leave without tearing down
    // what they use.
    std::_Exit(status);
}

}  // namespace

// Nothing may leave main as an exception: it is reported by kind (never by its text, which may
// quote the input) and the host fails.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("quilm-host: out of memory\n", stderr);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "quilm-host: system error %d\n", e.code().value());
    } catch (...) {
        std::fputs("quilm-host: unexpected exception\n", stderr);
    }
    return 1;
}

// host_driver: runs one black-box scenario against libquilm_core.so in a process of its own,
// loading the library as a host application does (dlopen + dlsym of the C interface).
//
//   host_driver LIBRARY SCENARIO WORK_DIR [SERVER_ORIGIN [DATA]]
//
// With SERVER_ORIGIN the scenario is one of those that talk to the test's sync server; DATA
// names the core's data folder inside WORK_DIR ("data" by default).
//
// Exit code 0 when every check of the scenario held; otherwise the failed check is printed and
// the code is 1. Every wait is bounded by a deadline; nothing sleeps for correctness.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quilm-host/loader.h"
#include "support/null_on_huge_alloc.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kDeadline = std::chrono::seconds(20);
const std::string kBase = "inproc://host";

quilm_host::Core core;
std::string work_dir;
// The core's data folder: a folder of the work dir, "data" unless the run names another, so
// that two runs on one work dir can be two installations.
std::string data_dir;
// The origin of the test's sync server, when the run was given one.
std::string server_origin;

[[noreturn]] void failed(const char* file, int line, const std::string& what) {
    std::printf("%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

#define CHECK(cond)                                     \
    do {                                                \
        if (!(cond)) failed(__FILE__, __LINE__, #cond); \
    } while (0)

// `a` and `b` are bound by reference: a member of a temporary is taken by value (json::value).
#define CHECK_EQ(a, b)                                                  \
    do {                                                                \
        const auto& check_a_ = (a);                                     \
        const auto& check_b_ = (b);                                     \
        if (!(check_a_ == check_b_)) {                                  \
            std::ostringstream check_s_;                                \
            check_s_ << #a << " == " << #b << "\n  left:  " << check_a_ \
                     << "\n  right: " << check_b_;                      \
            failed(__FILE__, __LINE__, check_s_.str());                 \
        }                                                               \
    } while (0)

json base_config(const json& extra = json::object()) {
    json c = {{"config_file", ":null:"},
              {"data_folder", data_dir},
              {"messaging",
               {{"reqres", kBase}, {"events", kBase + "-events"}, {"reqres_append_mid", false}}},
              {"logging", {{"level", "info"}, {"file", "quilm.log"}}}};
    c.merge_patch(extra);
    return c;
}

int32_t send(const std::string& text) {
    return core.send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Polls without blocking, backing off, until something arrives or the deadline passes.
template <class Take>
std::optional<std::string> poll(Take take, Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(20);
    std::string text;
    for (;;) {
        if (take(text)) return text;
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

std::string reply(const char* suffix = nullptr, Clock::duration within = kDeadline) {
    auto got =
        poll([&](std::string& t) { return core.take_reply(suffix, t); }, Clock::now() + within);
    if (!got)
        failed(__FILE__, __LINE__,
               std::string("no reply in time on suffix ") + (suffix ? suffix : "(none)"));
    return *got;
}

std::string event(Clock::duration within = kDeadline) {
    auto got = poll([&](std::string& t) { return core.take_event(t); }, Clock::now() + within);
    if (!got) failed(__FILE__, __LINE__, "no event in time");
    return *got;
}

std::optional<std::string> reply_now(const char* suffix = nullptr) {
    std::string t;
    if (core.take_reply(suffix, t)) return t;
    return std::nullopt;
}

std::optional<std::string> event_now() {
    std::string t;
    if (core.take_event(t)) return t;
    return std::nullopt;
}

void start(const json& config) {
    CHECK_EQ(core.start(config.dump().c_str(), 1), 0);
    CHECK_EQ(event(), std::string(R"({"e":"messaging:ready","d":true})"));
}

size_t count_in_log(const std::string& needle) {
    std::ifstream in(data_dir + "/quilm.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Waits until the log holds `count` lines that contain one of the needles.
void wait_for_log(const std::vector<std::string>& needles, size_t count,
                  Clock::duration within = kDeadline) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        size_t n = 0;
        for (const auto& needle : needles) n += count_in_log(needle);
        if (n >= count) return;
        if (Clock::now() > deadline)
            failed(__FILE__, __LINE__, "log lines did not appear: " + needles[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// ---- scenarios ----

void return_codes() {
    const std::string ping = R"(["1","ping"])";
    // Nothing is configured before a start.
    CHECK_EQ(send(ping), -5);
    CHECK(
        starts_with(core.last_error(),
                    "quilmc_send() -- problem grabbing address (messaging.reqres) from config: "));
    size_t len = 7;
    CHECK(core.recv(1, nullptr, &len) == nullptr);
    CHECK_EQ(len, 1u);
    CHECK(
        starts_with(core.last_error(),
                    "quilmc_recv() -- problem grabbing address (messaging.reqres) from config: "));
    len = 7;
    CHECK(core.recv_event(1, &len) == nullptr);
    CHECK_EQ(len, 1u);
    const std::string recv_error = core.last_error();
    CHECK(starts_with(
        recv_error, "quilmc_recv() -- problem grabbing address (messaging.events) from config: "));

    // Two copies of the last error are separate, and the text stays.
    char* a = core.lasterr();
    char* b = core.lasterr();
    CHECK(a != nullptr && b != nullptr && a != b);
    CHECK_EQ(std::string(a), std::string(b));
    CHECK_EQ(core.free_err(a), 0);
    CHECK_EQ(core.free_err(b), 0);
    CHECK_EQ(core.free_err(nullptr), 0);
    CHECK_EQ(core.free(nullptr, 0), 0);

    // A null text starts nothing, and says so.
    CHECK_EQ(core.start(nullptr, 1), QUILMC_ERR_NULL);
    CHECK_EQ(core.last_error(), std::string("quilmc_start() -- error: no config given (null)"));

    CHECK_EQ(core.start("{\"a\":\"\xff\"}", 1), -3);
    CHECK(starts_with(core.last_error(), "quilmc_start() -- error: parsing config: "));

    json missing_file = base_config();
    missing_file["config_file"] = work_dir + "/no-such-config.yaml";
    CHECK_EQ(core.start(missing_file.dump().c_str(), 1), -3);
    CHECK(starts_with(core.last_error(), "quilmc_start() -- error: init(): "));

    start(base_config());
    const std::string again = base_config().dump();
    CHECK_EQ(core.start(again.c_str(), 1), -3);
    CHECK_EQ(core.last_error(), std::string("quilmc_start() -- error: a core is already running"));

    // The refused start left the running core alone.
    CHECK_EQ(send(ping), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":"pong"})"));

    // Sending: a null message is refused; an empty one is sent (and, not being JSON, unanswered).
    CHECK_EQ(core.send(nullptr, 3), QUILMC_ERR_NULL);
    CHECK_EQ(core.last_error(), std::string("quilmc_send() -- no message given (null)"));
    const uint8_t none = 0;
    CHECK_EQ(core.send(&none, 0), 0);
    wait_for_log({"dispatch::process() -- error processing: "}, 1);
    // A length no copy can be made of fails inside the channels (malloc refuses before anything
    // is read).
    CHECK_EQ(core.send(&none, SIZE_MAX / 2), QUILMC_ERR_FAILED);
    CHECK_EQ(core.last_error(), std::string("quilmc_send() -- problem sending to the channel"));

    // Receiving: nothing waiting is a null with length 0; an empty suffix reads the plain channel.
    len = 7;
    CHECK(core.recv(1, "", &len) == nullptr);
    CHECK_EQ(len, 0u);
    CHECK_EQ(send(R"(["2","ping"])"), 0);
    CHECK_EQ(reply(""), std::string(R"({"id":"2","e":0,"d":"pong"})"));
    CHECK(core.recv(1, "\xff", &len) == nullptr);
    CHECK_EQ(len, 1u);
    CHECK(starts_with(core.last_error(), "quilmc_recv() -- bad suffix given: "));
}

// Any `threaded` other than 0 starts the core on its own thread, 2 as much as 1: the call
// returns while the core runs.
void threaded_two() {
    const std::string config = base_config().dump();
    auto started = std::async(std::launch::async, [&] { return core.start(config.c_str(), 2); });
    CHECK(started.wait_for(kDeadline) == std::future_status::ready);
    CHECK_EQ(started.get(), 0);
    CHECK_EQ(event(), std::string(R"({"e":"messaging:ready","d":true})"));
    CHECK_EQ(send(R"(["1","ping"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":"pong"})"));
}

// A threaded start answers 0 once the core's thread runs; the core's state is built on that
// thread afterwards. When that fails (here the key/value database cannot be opened, its name
// being taken by a folder) the host learns it only from the missing "messaging:ready" event:
// the failure is logged, not stored as the last error.
void threaded_start_failing_later() {
    std::filesystem::create_directories(data_dir + "/quilm-kv.sqlite");
    CHECK_EQ(core.start(base_config().dump().c_str(), 1), 0);
    wait_for_log({"main::start() -- shutting down"}, 1);
    CHECK_EQ(count_in_log("[ERROR][quilm_core] main::start() -- "), 1u);
    CHECK(!event_now());
    CHECK_EQ(core.last_error(), std::string());
}

// Shutting the core down wakes nobody: receives waiting on the reply and event channels stay
// parked after the main loop has ended, until the host itself sends to those channels.
void blocked_receive_outlives_shutdown() {
    const std::string config = base_config().dump();
    auto blocking = std::async(std::launch::async, [&] { return core.start(config.c_str(), 0); });
    CHECK_EQ(event(), std::string(R"({"e":"messaging:ready","d":true})"));
    auto wait_for = [](bool events) {
        return std::async(std::launch::async, [events] {
            size_t len = 0;
            const uint8_t* got = events ? core.recv_event(0, &len) : core.recv(0, nullptr, &len);
            std::string text =
                got ? std::string(reinterpret_cast<const char*>(got), len) : "(null)";
            core.free(got, len);
            return text;
        });
    };
    auto parked_event = wait_for(true);
    CHECK_EQ(send(R"(["1","app:shutdown"])"), 0);
    // The shutdown reply: taken by the waiting receive, since a poll could race it.
    auto parked_reply = wait_for(false);
    CHECK(parked_reply.wait_for(kDeadline) == std::future_status::ready);
    CHECK_EQ(parked_reply.get(), std::string(R"({"id":"1","e":0,"d":{}})"));
    CHECK(blocking.wait_for(kDeadline) == std::future_status::ready);
    CHECK_EQ(blocking.get(), 0);

    // The main loop has ended; both receives below wait on.
    parked_reply = wait_for(false);
    CHECK(parked_reply.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
    CHECK(parked_event.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout);

    const std::string wake = "wake up";
    const auto* bytes = reinterpret_cast<const uint8_t*>(wake.data());
    CHECK_EQ(core.channel_send((kBase + "-events").c_str(), bytes, wake.size()), 0);
    CHECK_EQ(core.channel_send((kBase + "-core-out").c_str(), bytes, wake.size()), 0);
    CHECK(parked_event.wait_for(kDeadline) == std::future_status::ready);
    CHECK_EQ(parked_event.get(), wake);
    CHECK(parked_reply.wait_for(kDeadline) == std::future_status::ready);
    CHECK_EQ(parked_reply.get(), wake);
}

void non_json_config() {
    const std::string file = work_dir + "/config.yaml";
    std::ofstream(file) << "data_folder: " << data_dir << "\n"
                        << "messaging:\n  reqres: " << kBase << "\n  events: " << kBase
                        << "-events\n"
                        << "  reqres_append_mid: false\n"
                        << "logging:\n  level: info\n  file: quilm.log\n";
    ::setenv("QUILM_CONFIG_FILE", file.c_str(), 1);
    CHECK_EQ(core.start("this is not json", 1), 0);
    CHECK_EQ(event(), std::string(R"({"e":"messaging:ready","d":true})"));
    CHECK_EQ(send(R"(["1","ping"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":"pong"})"));
}

void ready_and_ping() {
    start(base_config());
    CHECK_EQ(send(R"(["1","ping"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":"pong"})"));
    CHECK_EQ(event(), std::string(R"({"e":"pong","d":null})"));
    CHECK(!event_now());
}

void append_mid() {
    start(base_config({{"messaging", {{"reqres_append_mid", true}}}}));
    CHECK_EQ(send(R"(["7","ping"])"), 0);
    CHECK_EQ(reply("7"), std::string(R"({"e":0,"d":"pong"})"));
    CHECK_EQ(send(R"(["17","x"])"), 0);
    CHECK_EQ(reply("17"), std::string(R"({"e":1,"d":{"message":"x","type":"missing_command"}})"));
    CHECK(!reply_now());
    CHECK(!reply_now("7"));
}

void wrap_errors_off() {
    start(base_config());
    CHECK_EQ(send(R"(["1","x"])"), 0);
    CHECK_EQ(reply(),
             std::string(R"({"id":"1","e":1,"d":{"message":"x","type":"missing_command"}})"));
}

void wrap_errors_on() {
    start(base_config({{"wrap_errors", true}}));
    CHECK_EQ(send(R"(["1","x"])"), 0);
    CHECK_EQ(
        reply(),
        std::string(
            R"({"id":"1","e":1,"d":{"err":{"message":"x","type":"missing_command"},"file":"src/dispatch","line":405,"wrapped":true}})"));
}

void bad_requests_get_no_reply() {
    start(base_config());
    CHECK_EQ(send(R"([1,"ping"])"), 0);
    CHECK_EQ(send("not json"), 0);
    CHECK_EQ(send(R"(["2","ping"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"2","e":0,"d":"pong"})"));
    wait_for_log({"dispatch::process() -- error processing: "}, 2);
    CHECK_EQ(count_in_log("missing mid (0)"), 1u);
    CHECK(!reply_now());
    CHECK_EQ(event(), std::string(R"({"e":"pong","d":null})"));
    CHECK(!event_now());
}

void concurrent_requests() {
    start(base_config());
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> senders;
    std::atomic<int> send_failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t, &send_failures] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t * kEach + i);
                if (send(R"([")" + id + R"(","ping"])") != 0) send_failures.fetch_add(1);
            }
        });
    }
    for (auto& s : senders) s.join();
    CHECK_EQ(send_failures.load(), 0);
    std::multiset<std::string> ids;
    for (int n = 0; n < kThreads * kEach; ++n) {
        const json r = json::parse(reply());
        CHECK_EQ(r["e"].get<int>(), 0);
        CHECK_EQ(r["d"].get<std::string>(), std::string("pong"));
        ids.insert(r["id"].get<std::string>());
    }
    for (int n = 0; n < kThreads * kEach; ++n) CHECK_EQ(ids.count(std::to_string(n)), 1u);
    for (int n = 0; n < kThreads * kEach; ++n)
        CHECK_EQ(event(), std::string(R"({"e":"pong","d":null})"));
    CHECK(!reply_now());
}

// 80,000 requests of several kinds from 16 threads at once, against the default bound of
// requests in flight: each is answered exactly once, with its own answer or, had it come past
// the bound, with try_again; "ping" is never refused, and each ping raised one "pong".
void many_mixed_requests() {
    ::alarm(300);  // the sanitizer builds make 80,000 threads slowly
    // Two info lines a request, each flushed, would make up most of the time.
    start(base_config({{"logging", {{"level", "warn"}}}}));
    struct Kind {
        const char* request;  // the elements after the id
        json reply_d;
        int e;
    };
    const std::vector<Kind> kinds = {
        {R"("ping")", "pong", 0},
        {R"("sync:status")", false, 0},
        {R"("app:connected")", false, 0},
        {R"("no:such-command")", {{"message", "no:such-command"}, {"type", "missing_command"}}, 1},
        {R"("app:get-log")", {{"message", "json: key not found: 2"}, {"type", "json_error"}}, 1},
        {R"("user:logout","no")",
         {{"message",
           "json: key not found: get: [\"2\"]: invalid type: string, expected a boolean"},
          {"type", "json_error"}},
         1},
    };
    constexpr int kThreads = 16;
    constexpr int kEach = 5000;
    constexpr int kAll = kThreads * kEach;
    std::vector<std::thread> senders;
    std::atomic<int> send_failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t, &kinds, &send_failures] {
            for (int i = 0; i < kEach; ++i) {
                const int n = t * kEach + i;
                const std::string text = R"([")" + std::to_string(n) + R"(",)" +
                                         kinds[static_cast<size_t>(n) % kinds.size()].request + "]";
                if (send(text) != 0) send_failures.fetch_add(1);
            }
        });
    }
    for (auto& s : senders) s.join();
    CHECK_EQ(send_failures.load(), 0);
    std::vector<int> answered(kAll, 0);
    const json try_again = {{"type", "try_again"}};
    for (int got = 0; got < kAll; ++got) {
        const json r = json::parse(reply());
        const int n = std::stoi(r["id"].get<std::string>());
        CHECK(n >= 0 && n < kAll);
        ++answered[static_cast<size_t>(n)];
        const Kind& kind = kinds[static_cast<size_t>(n) % kinds.size()];
        const bool own = r["e"] == kind.e && r["d"] == kind.reply_d;
        const bool refused =
            n % static_cast<int>(kinds.size()) != 0 && r["e"] == 1 && r["d"] == try_again;
        if (!own && !refused) failed(__FILE__, __LINE__, "unexpected reply " + r.dump());
    }
    for (int n = 0; n < kAll; ++n) {
        if (answered[static_cast<size_t>(n)] != 1)
            failed(__FILE__, __LINE__,
                   "request " + std::to_string(n) + " answered " +
                       std::to_string(answered[static_cast<size_t>(n)]) + " times");
    }
    CHECK(!reply_now());
    const int pings = (kAll + static_cast<int>(kinds.size()) - 1) / static_cast<int>(kinds.size());
    for (int n = 0; n < pings; ++n) CHECK_EQ(event(), std::string(R"({"e":"pong","d":null})"));
    CHECK(!event_now());
}

// A page on this machine that never answers: the server accepts no connection (they wait in its
// backlog) until it goes away, and then each request to it fails.
struct HeldPage {
    int listener = -1;
    std::string url;

    HeldPage() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        CHECK(listener >= 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CHECK(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
        CHECK(::listen(listener, 1024) == 0);
        socklen_t size = sizeof addr;
        CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) == 0);
        url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/held";
    }
    void go_away() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        listener = -1;
    }
    // A "clip" of the page, which waits for it.
    std::string clip(const std::string& id) const {
        return json::array({id, "clip", url, json::array()}).dump();
    }
};

// With the bound at 4 and four "clip" requests held by a page that never answers, the next
// request is refused at once (try_again) while "ping" and "app:shutdown" are still answered;
// once the page goes away, each held request gets its own answer.
void bound_held() {
    HeldPage page;
    start(base_config({{"messaging", {{"max_in_flight", 4}}}}));
    for (int i = 0; i < 4; ++i) CHECK_EQ(send(page.clip("held" + std::to_string(i))), 0);
    const auto soon = std::chrono::seconds(5);
    CHECK_EQ(send(R"(["over","sync:status"])"), 0);
    CHECK_EQ(reply(nullptr, soon), std::string(R"({"id":"over","e":1,"d":{"type":"try_again"}})"));
    CHECK_EQ(send(R"(["p","ping"])"), 0);
    CHECK_EQ(reply(nullptr, soon), std::string(R"({"id":"p","e":0,"d":"pong"})"));
    CHECK_EQ(send(R"(["bye","app:shutdown"])"), 0);
    CHECK_EQ(reply(nullptr, soon), std::string(R"({"id":"bye","e":0,"d":{}})"));
    wait_for_log({"messaging::start() -- shutting down"}, 1);
    CHECK_EQ(count_in_log("4 requests in flight: sync:status (mid over) refused"), 1u);

    page.go_away();
    std::set<std::string> held;
    for (int i = 0; i < 4; ++i) {
        const json r = json::parse(reply());
        CHECK_EQ(r["e"], json(1));
        CHECK_EQ(r["d"]["type"], json("grivoy_error"));
        held.insert(r["id"].get<std::string>());
    }
    CHECK(held == std::set<std::string>({"held0", "held1", "held2", "held3"}));
    CHECK(!reply_now());
}

// The tasks (threads) of every process of the real user, as the kernel counts them against
// RLIMIT_NPROC.
rlim_t tasks_of_user() {
    rlim_t tasks = 0;
    const std::string uid = std::to_string(::getuid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream status(entry.path() / "status");
        bool mine = false;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Uid:")) {
                std::istringstream fields(line.substr(4));
                std::string real;
                fields >> real;
                mine = real == uid;
            } else if (mine && line.starts_with("Threads:")) {
                tasks += std::stoul(line.substr(8));
            }
        }
    }
    return tasks;
}

// Under a limit of threads far below the number of requests held at once (each a "clip" of a
// page that never answers), every request is answered: with try_again at once where no thread
// could be made for it, the held ones with their own answer when the page goes away; "ping" is
// answered with "pong" meanwhile, and once the held ones have ended requests run again. Root is
// not held to RLIMIT_NPROC, so a driver run as root becomes "nobody" first; exit code 77 tells
// that the limit could not be set up.
void thread_limit() {
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        if (::chown(work_dir.c_str(), kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            std::printf("cannot run as an unprivileged user: %s\n", std::strerror(errno));
            std::fflush(stdout);
            std::_Exit(77);
        }
    }
    HeldPage page;
    start(base_config());
    constexpr rlim_t kHeadroom = 24;
    const rlim_t cap = tasks_of_user() + kHeadroom;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        std::printf("cannot limit the threads: %s\n", std::strerror(errno));
        std::fflush(stdout);
        std::_Exit(77);
    }
    constexpr int kHeld = 600;
    for (int i = 0; i < kHeld; ++i) CHECK_EQ(send(page.clip("held" + std::to_string(i))), 0);
    CHECK_EQ(send(R"(["p","ping"])"), 0);
    // The loop answers a refused request before it takes the next one: once the request after
    // them all has its answer, every refusal has been sent.
    CHECK_EQ(send(R"(["mark","sync:status"])"), 0);
    std::set<std::string> answered;
    int refused = 0;
    while (answered.count("p") == 0 || answered.count("mark") == 0) {
        const json r = json::parse(reply());
        const std::string id = r["id"];
        CHECK(answered.insert(id).second);
        if (id == "p") {
            CHECK_EQ(r["d"], json("pong"));
        } else if (id == "mark") {
            CHECK(r["d"] == json(false) || r["d"] == json({{"type", "try_again"}}));
        } else {
            CHECK_EQ(r["d"], json({{"type", "try_again"}}));
            ++refused;
        }
    }
    // The limit was met, and the requests that got a thread still wait for the page.
    CHECK(refused > 0 && refused < kHeld);
    CHECK(count_in_log("message processor: error spawning thread: ") > 0);
    CHECK(!reply_now());
    page.go_away();
    while (answered.size() < static_cast<size_t>(kHeld) + 2) {
        const json r = json::parse(reply());
        const std::string id = r["id"];
        CHECK(answered.insert(id).second);
        CHECK_EQ(r["d"]["type"], json("grivoy_error"));
    }
    CHECK(!reply_now());
    // The held requests' threads end after their replies: wait until one can be made again.
    const auto deadline = Clock::now() + kDeadline;
    for (int attempt = 0;; ++attempt) {
        const std::string id = "after" + std::to_string(attempt);
        CHECK_EQ(send(R"([")" + id + R"(","sync:status"])"), 0);
        const json r = json::parse(reply());
        CHECK_EQ(r["id"], json(id));
        if (r["e"] == 0) {
            CHECK_EQ(r["d"], json(false));
            break;
        }
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "no thread again in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CHECK_EQ(send(R"(["bye","app:shutdown"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"bye","e":0,"d":{}})"));
}

void finish_order() {
    // A long log makes "app:get-log" with -1 slow; "ping" is quick. Replies leave in the order
    // the commands finish, so the quick one overtakes. A serial core could never show that; a
    // busy machine may delay the quick one once, so a few rounds are allowed.
    std::system(("mkdir -p " + data_dir).c_str());
    {
        std::ofstream log(data_dir + "/quilm.log", std::ios::binary);
        const std::string line(199, 'x');
        for (int i = 0; i < 40000; ++i) log << line << '\n';
    }
    start(base_config({{"logging", {{"rotation", {{"size", 1u << 30}}}}}}));
    bool overtaken = false;
    for (int round = 0; round < 3 && !overtaken; ++round) {
        const std::string slow = "slow" + std::to_string(round);
        const std::string fast = "fast" + std::to_string(round);
        CHECK_EQ(send(R"([")" + slow + R"(","app:get-log",-1])"), 0);
        CHECK_EQ(send(R"([")" + fast + R"(","ping"])"), 0);
        // The slow reply is megabytes long: tell the two apart by their beginning.
        const std::string first = reply();
        const std::string second = reply();
        const std::string slow_head = R"({"id":")" + slow + R"(","e":0,"d":")";
        const std::string fast_text = R"({"id":")" + fast + R"(","e":0,"d":"pong"})";
        CHECK((starts_with(first, slow_head) && second == fast_text) ||
              (first == fast_text && starts_with(second, slow_head)));
        overtaken = first == fast_text;
    }
    CHECK(overtaken);
}

void blocking_start_and_shutdown() {
    const std::string config = base_config().dump();
    auto blocking = std::async(std::launch::async, [&] { return core.start(config.c_str(), 0); });
    CHECK_EQ(event(), std::string(R"({"e":"messaging:ready","d":true})"));
    CHECK(blocking.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout);
    CHECK_EQ(send(R"(["1","app:shutdown"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":{}})"));
    CHECK(blocking.wait_for(kDeadline) == std::future_status::ready);
    CHECK_EQ(blocking.get(), 0);

    // The loop has ended: a request stays unread on the input channel and gets no reply.
    const std::string late = R"(["2","ping"])";
    CHECK_EQ(send(late), 0);
    size_t len = 0;
    uint8_t* left = core.channel_recv_nb((kBase + "-core-in").c_str(), &len);
    CHECK(left != nullptr);
    CHECK_EQ(std::string(reinterpret_cast<const char*>(left), len), late);
    core.channel_free(left, len);
    CHECK(!reply_now());

    // After the loop has ended a new core may start.
    start(base_config());
    CHECK_EQ(send(R"(["3","ping"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"3","e":0,"d":"pong"})"));
}

void forged_internal_event() {
    start(base_config());
    const std::string body = R"({"e":"sync:connected","d":true})";
    CHECK_EQ(send("::ev" + body), 0);
    CHECK_EQ(send("::ev" + std::string(32, '0') + body), 0);
    CHECK_EQ(send("::ev" + std::string(32, 'f') + R"(["sync:connected",true])"), 0);
    // Each is refused (logged as an error) — or, were it taken for the core's own, handled.
    wait_for_log({"dispatch::process() -- error processing: ", "dispatch::dispatch_event() -- "},
                 3);
    CHECK_EQ(count_in_log("dispatch::dispatch_event() -- "), 0u);
    CHECK_EQ(send(R"(["1","app:connected"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":false})"));
    CHECK(!event_now());
}

// One start of the core on the data folder of the work directory, which a test runs twice in
// two processes: the core opens (or creates) "quilm-kv" there and sets the client id it keeps,
// which the debug log names.
void kv_start() {
    start(base_config({{"logging", {{"level", "debug"}}}}));
    CHECK_EQ(send(R"(["1","ping"])"), 0);
    CHECK_EQ(reply(), std::string(R"({"id":"1","e":0,"d":"pong"})"));
    CHECK(std::ifstream(data_dir + "/quilm-kv.sqlite").good());
}

// ---- scenarios against the test's sync server ----
//
// The host test starts one server per test and passes its origin; several runs of the driver
// (one core each, in one or two data folders) may share it. Values one run hands to a later one
// (a user id, a saved-login key, a login token) are files in the work dir.

// Login token keys: standard base64 of 32 bytes. kOtherTokenKey is another installation's.
const std::string kTokenKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kOtherTokenKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
const std::string kUsername = "alice";
const std::string kPassphrase = "a long passphrase";
// The text "user:get-login-token" asks the host to send back.
const std::string kTokenConsent =
    "I understand this token contains my account's master key, and my account may be "
    "compromised if the token is misplaced.";

// The configuration of a core that talks to the test's server: long polls of a second (the
// server holds them for less), both sync directions on, and `token_key` as login_token.key
// (none when empty).
json server_config(const std::string& token_key = kTokenKey, const json& extra = json::object()) {
    CHECK(!server_origin.empty());
    json c = base_config(
        {{"api", {{"endpoint", server_origin}}},
         {"sync", {{"poll_timeout", 1}, {"enable_incoming", true}, {"enable_outgoing", true}}},
         {"integration_tests", {{"data_folder", data_dir}}}});
    if (!token_key.empty()) c["login_token"] = {{"key", token_key}};
    c.merge_patch(extra);
    return c;
}

std::string value_file(const std::string& name) {
    return work_dir + "/values/" + name;
}

// Hands `text` to the later runs of the same test.
void put_value(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(work_dir + "/values");
    std::ofstream(value_file(name), std::ios::binary) << text;
    CHECK(std::ifstream(value_file(name)).good());
}

// What an earlier run handed over under `name`.
std::string get_value(const std::string& name) {
    std::ifstream in(value_file(name), std::ios::binary);
    if (!in) failed(__FILE__, __LINE__, "no value " + name + " from an earlier run");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

int next_mid = 1;

// Sends [mid, cmd, args...] and waits for its reply; the reply as JSON.
json command(const std::string& cmd, json args = json::array(),
             Clock::duration within = kDeadline) {
    const std::string mid = std::to_string(next_mid++);
    json message = json::array({mid, cmd});
    for (auto& a : args) message.push_back(std::move(a));
    CHECK_EQ(send(message.dump()), 0);
    const json r = json::parse(reply(nullptr, within), nullptr, false);
    CHECK(r.is_object());
    CHECK_EQ(r.value("id", std::string()), mid);
    return r;
}

// The data of a successful reply.
json ok(const std::string& cmd, json args = json::array(), Clock::duration within = kDeadline) {
    const json r = command(cmd, std::move(args), within);
    if (r["e"] != 0) failed(__FILE__, __LINE__, cmd + " failed: " + r.dump());
    return r["d"];
}

// The error of a refused command ({"type","message",...}).
json refused(const std::string& cmd, json args = json::array()) {
    const json r = command(cmd, std::move(args));
    if (r["e"] != 1) failed(__FILE__, __LINE__, cmd + " was not refused: " + r.dump());
    CHECK(r["d"].is_object());
    return r["d"];
}

// Every event taken so far, in the order the core sent them.
std::vector<json> events_seen;

// The index in events_seen of the first event called `name` at or after `from`, waiting for it.
size_t await_event(const std::string& name, size_t from = 0, Clock::duration within = kDeadline) {
    const auto deadline = Clock::now() + within;
    for (size_t i = from;; ++i) {
        while (i >= events_seen.size()) {
            auto got = poll([&](std::string& t) { return core.take_event(t); }, deadline);
            if (!got) {
                std::string seen;
                for (const auto& e : events_seen) {
                    seen += ' ';
                    seen += e.value("e", std::string("?"));
                }
                failed(__FILE__, __LINE__,
                       "no event " + name + " in time; seen:" + std::move(seen));
            }
            json e = json::parse(*got, nullptr, false);
            CHECK(e.is_object());
            events_seen.push_back(std::move(e));
        }
        if (events_seen[i].value("e", std::string()) == name) return i;
    }
}

// A request of the driver's own, without credentials, that marks a point in the server's
// record: what the core sent before it arrived first. The server's answer is not looked at.
void mark(const std::string& name) {
    const auto colon = server_origin.rfind(':');
    CHECK(server_origin.starts_with("http://127.0.0.1:") && colon != std::string::npos);
    const int port = std::stoi(server_origin.substr(colon + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
    const std::string request =
        "GET /mark/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    CHECK(::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()));
    // The answer (or the close) comes after the server has recorded the request.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char head[16] = {};
    const ssize_t got = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    CHECK(got > 0 && std::string(head).starts_with("HTTP/1.1 "));
}

// The name of the user database of `user_id` on the test's server.
std::string user_db_name(const std::string& user_id) {
    std::string endpoint;
    for (char c : server_origin)
        if (std::isalnum(static_cast<unsigned char>(c))) endpoint += c;
    return "quilm-user-" + user_id + "-srv-" + endpoint + ".sqlite";
}

// Every entry under `dir`, relative, folders with a trailing slash.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory()) name += "/";
        out.insert(name);
    }
    return out;
}

std::string show(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += ' ';
        out += n;
    }
    return out;
}

void write_file(const std::string& path, const std::string& text = "x") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

json login_as_alice(const std::string& typed = kUsername) {
    const json user = ok("user:login", {typed, kPassphrase});
    await_event("user:login");
    return user;
}

// The harness itself: the origin reaches the core's configuration, the server answers the
// driver, and an account command gets an answer, whatever the core makes of it today.
void server_answers() {
    mark("driver");
    start(server_config());
    CHECK_EQ(ok("app:api:get-endpoint"), json(server_origin));
    const json r = command("user:join", {kUsername, kPassphrase});
    CHECK(r["e"] == 0 || r["e"] == 1);
}

// A new account, then its first sync. Leaves the user id, a saved login and a login token for
// the later runs.
void join() {
    start(server_config());
    const json user = ok("user:join", {kUsername, kPassphrase});
    CHECK(user.is_object());
    CHECK(user["id"].is_string());
    const std::string id = user["id"];
    CHECK_EQ(user.value("username", std::string()), kUsername);
    CHECK(user["pubkey"].is_string());
    CHECK(user["privkey"].is_string());
    CHECK(user["settings"].is_object() && user["settings"]["default_space"].is_string());
    CHECK_EQ(events_seen[await_event("user:login")]["d"], json(nullptr));
    put_value("user_id", id);
    CHECK(std::filesystem::is_regular_file(data_dir + "/" + user_db_name(id)));

    // The default profile waits in the outgoing queue, each space's key entry before it.
    const json pending = ok("sync:get-pending");
    CHECK(pending.is_array());
    std::vector<std::string> kinds;
    for (const auto& rec : pending)
        kinds.push_back(rec.value("type", std::string()) + "/" +
                        rec.value("action", std::string()));
    const std::vector<std::string> want = {"keychain/add", "space/add", "keychain/add", "space/add",
                                           "keychain/add", "space/add", "board/add",    "board/add",
                                           "board/add",    "user/edit"};
    if (kinds != want) {
        std::string got;
        for (const auto& k : kinds) {
            got += ' ';
            got += k;
        }
        failed(__FILE__, __LINE__, "pending records:" + got);
    }

    // No search before sync starts.
    const json personal_only = {{"space_id", user["settings"]["default_space"]}};
    CHECK_EQ(refused("profile:find-notes", {personal_only}).value("type", json()),
             json("missing_field"));
    CHECK_EQ(refused("profile:find-tags", {personal_only}).value("type", json()),
             json("missing_field"));

    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    const size_t loaded = await_event("profile:loaded", before);
    const size_t indexed = await_event("profile:indexed", before);
    CHECK(loaded < indexed);
    CHECK_EQ(events_seen[loaded]["d"], json(nullptr));
    CHECK_EQ(events_seen[indexed]["d"], json(nullptr));
    CHECK_EQ(events_seen[await_event("sync:connected", before)]["d"], json(true));

    const json profile = ok("profile:load");
    CHECK(profile.is_object());
    std::set<std::string> keys;
    for (const auto& [k, v] : profile.items()) keys.insert(k);
    CHECK(keys == std::set<std::string>({"boards", "invites", "spaces", "user"}));
    std::set<std::string> spaces;
    for (const auto& s : profile["spaces"]) spaces.insert(s.value("title", std::string()));
    CHECK(spaces == std::set<std::string>({"Personal", "Work", "Home"}));
    std::set<std::string> boards;
    for (const auto& b : profile["boards"]) boards.insert(b.value("title", std::string()));
    CHECK(boards == std::set<std::string>({"Bookmarks", "Photos", "Passwords"}));

    CHECK_EQ(ok("profile:get-notes", {json::array()}), json::array());
    CHECK_EQ(ok("profile:find-notes", {personal_only}),
             json({{"notes", json::array()}, {"tags", json::array()}, {"total", 0}}));
    CHECK_EQ(ok("profile:find-tags", {personal_only}), json({{"tags", json::array()}}));

    const json saved = ok("user:save-login");
    CHECK(saved.is_object() && saved.size() == 2);
    CHECK_EQ(saved["user_id"], json(id));
    CHECK(saved.contains("key"));
    put_value("saved_key", saved["key"].dump());

    const json token = ok("user:get-login-token", {kTokenConsent});
    CHECK(token.is_string() && !token.get<std::string>().empty());
    put_value("token", token.get<std::string>());
}

// A second installation logs in to the account that join made; the name typed in capitals.
void login_second() {
    start(server_config());
    const json user = login_as_alice("ALICE");
    CHECK_EQ(user["id"], json(get_value("user_id")));
    CHECK_EQ(user.value("username", std::string()), kUsername);
}

// A new process on join's data folder opens the saved login with its key.
void login_from_saved() {
    start(server_config());
    const std::string id = get_value("user_id");
    const json user = ok("user:login-from-saved", {id, json::parse(get_value("saved_key"))});
    CHECK_EQ(user["id"], json(id));
    await_event("user:login");
}

void login_from_token() {
    start(server_config());
    const json user = ok("user:login-from-token", {get_value("token")});
    CHECK_EQ(user["id"], json(get_value("user_id")));
    await_event("user:login");
}

// A token opens only under the key it was made with.
void token_other_key() {
    start(server_config(kOtherTokenKey));
    CHECK_EQ(refused("user:login-from-token", {get_value("token")}).value("type", json()),
             json("crypto_error"));
}

// Without login_token.key every token command says which setting is missing.
void token_key_missing() {
    start(server_config(""));
    login_as_alice();
    const std::pair<std::string, json> cases[] = {
        {"user:get-login-token", {kTokenConsent}},
        {"user:save-login", json::array()},
        {"user:login-from-token", {get_value("token")}},
        {"user:login-from-saved", {get_value("user_id"), json::parse(get_value("saved_key"))}},
    };
    for (const auto& [cmd, args] : cases) {
        const json e = refused(cmd, args);
        if (e.value("message", std::string()).find("login_token.key") == std::string::npos)
            failed(__FILE__, __LINE__, cmd + " does not name login_token.key: " + e.dump());
    }
}

// After a logout the core sends no credentials: the test checks what the server got after the
// mark "after-logout".
void logout() {
    start(server_config());
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("sync:connected", before);
    CHECK_EQ(ok("user:logout"), json::object());
    CHECK_EQ(events_seen[await_event("user:logout", before)]["d"], json(nullptr));
    mark("after-logout");
    // A request of the core's own after the logout (its answer does not matter here), then time
    // for a sync worker that should have stopped to show itself.
    command("user:find-by-email", {"alice@example.com"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mark("end");
}

// Files of the data folder that are not the user's, made before the core starts.
const std::string kOtherUser = "999";

void make_wipe_fixture() {
    write_file(data_dir + "/a.txt");
    write_file(data_dir + "/log");
    write_file(data_dir + "/quilm");
    write_file(data_dir + "/quilm-notes.txt");
    write_file(data_dir + "/" + user_db_name(kOtherUser));
    write_file(data_dir + "/files/u_" + kOtherUser + ".n_n1.enc");
}

// Joins and gives the new user an attachment file; the user's id.
std::string join_with_attachment() {
    start(server_config());
    const std::string id = ok("user:join", {kUsername, kPassphrase})["id"];
    await_event("user:login");
    write_file(data_dir + "/files/u_" + id + ".n_n2.enc");
    CHECK(std::filesystem::is_regular_file(data_dir + "/" + user_db_name(id)));
    return id;
}

void wipe_user_data() {
    make_wipe_fixture();
    join_with_attachment();
    CHECK_EQ(ok("app:wipe-user-data"), json::object());
    // The user's database and attachments go; every other file stays.
    const std::set<std::string> want = {"a.txt",
                                        "log",
                                        "quilm",
                                        "quilm-notes.txt",
                                        "quilm-kv.sqlite",
                                        "quilm.log",
                                        user_db_name(kOtherUser),
                                        "files/",
                                        "files/u_" + kOtherUser + ".n_n1.enc"};
    const auto got = entries(data_dir);
    if (got != want) failed(__FILE__, __LINE__, "left:" + show(got) + "\nwanted:" + show(want));
}

void wipe_app_data() {
    make_wipe_fixture();
    join_with_attachment();
    CHECK_EQ(ok("app:wipe-app-data"), json::object());
    // Every "quilm-" file goes (the key/value database is made again, empty) and every
    // attachment; other names and the folders stay.
    const std::set<std::string> want = {"a.txt",           "log",       "quilm",
                                        "quilm-kv.sqlite", "quilm.log", "files/"};
    const auto got = entries(data_dir);
    if (got != want) failed(__FILE__, __LINE__, "left:" + show(got) + "\nwanted:" + show(want));
}

// The server (a fault of the test) answers the login with the id "../x": refused before the id
// names any file.
void auth_strange_id() {
    start(server_config());
    CHECK_EQ(refused("user:login", {kUsername, kPassphrase}).value("type", json()),
             json("bad_value"));
    std::set<std::string> got;
    for (const auto& name : entries(data_dir))
        if (!name.ends_with("/")) got.insert(name);
    const std::set<std::string> want = {"quilm-kv.sqlite", "quilm.log"};
    if (got != want) failed(__FILE__, __LINE__, "files:" + show(got));
}

// ---- changes the host sends through the sync path ----
//
// These scenarios run with wrap_errors on, so that a refusal shows where the core wrapped it.

// Standard padded base64, as the host sends an attachment's bytes.
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A few KB that are no text: every byte value, NULs and invalid UTF-8 included.
std::string attachment_bytes() {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xff);
    return bytes;
}

// Whether `key` is a member name anywhere inside `v`.
bool has_key_anywhere(const json& v, const std::string& key) {
    if (v.is_object()) {
        for (const auto& [k, child] : v.items())
            if (k == key || has_key_anywhere(child, key)) return true;
    } else if (v.is_array()) {
        for (const auto& child : v)
            if (has_key_anywhere(child, key)) return true;
    }
    return false;
}

// A refusal as the host reads it with wrap_errors on: the innermost error, and the place of
// the outermost wrap ("" and 0 when the error came unwrapped).
struct Refusal {
    json err;
    std::string file;
    int line = 0;
};

Refusal refusal_of(const json& d) {
    Refusal r{d, "", 0};
    if (d.value("wrapped", false)) {
        r.file = d.value("file", std::string());
        r.line = d.value("line", 0);
    }
    while (r.err.is_object() && r.err.value("wrapped", false)) r.err = json(r.err["err"]);
    return r;
}

// One "profile:sync:model" request; `data` absent leaves the element out.
json sync_args(const std::string& action, const std::string& type,
               const std::optional<json>& data) {
    json args = {action, type};
    if (data) args.push_back(*data);
    return args;
}

json sync_model(const std::string& action, const std::string& type, const json& data) {
    return ok("profile:sync:model", sync_args(action, type, data));
}

// The records queued after the first `from` ones.
json pending_after(size_t from) {
    const json all = ok("sync:get-pending");
    CHECK(all.is_array() && all.size() >= from);
    return json(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()));
}

std::string record_kind(const json& rec) {
    return rec.value("type", std::string()) + "/" + rec.value("action", std::string()) + "/" +
           rec.value("item_id", std::string());
}

void expect_records(const json& got, const std::vector<std::string>& want, int line) {
    std::vector<std::string> kinds;
    for (const auto& rec : got) kinds.push_back(record_kind(rec));
    if (kinds != want) {
        std::string text = "queued:";
        for (const auto& k : kinds) text += " " + k;
        text += "\nwanted:";
        for (const auto& k : want) text += " " + k;
        failed(__FILE__, line, text);
    }
}

// A logged-in user of a new account whose core runs with wrap_errors on; the user's id.
std::string join_wrapped(const json& extra = json::object()) {
    json config = {{"wrap_errors", true}};
    config.merge_patch(extra);
    start(server_config(kTokenKey, config));
    const json user = ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    CHECK(user["id"].is_string());
    return user["id"];
}

// Starts sync with the outgoing worker off, so that what a change queues stays in the queue to
// be read, and waits until the profile is searchable.
std::string join_and_index() {
    const std::string uid = join_wrapped({{"sync", {{"enable_outgoing", false}}}});
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
    return uid;
}

// The id of the profile's space or board titled `title`.
std::string id_titled(const std::string& list, const std::string& title) {
    const json profile = ok("profile:load");
    for (const auto& item : profile[list])
        if (item.value("title", std::string()) == title) return item["id"];
    failed(__FILE__, __LINE__, "no " + list + " titled " + title);
}

// The ids of the notes a search finds, in its order; checks the total agrees.
std::vector<std::string> found(const json& query) {
    const json r = ok("profile:find-notes", json::array({query}));
    std::vector<std::string> ids;
    for (const auto& n : r["notes"]) ids.push_back(n["id"]);
    CHECK_EQ(r["total"], json(ids.size()));
    return ids;
}

using Ids = std::vector<std::string>;

std::ostream& operator<<(std::ostream& os, const Ids& ids) {
    os << '[';
    for (const auto& id : ids) os << ' ' << id;
    return os << " ]";
}

// Everything the host may not send through the sync path is refused with its own text and
// place, and nothing of it reaches the outgoing queue.
void sync_model_refusals() {
    const std::string uid = join_wrapped();
    const json pending_before = ok("sync:get-pending");

    struct Case {
        std::string action;
        std::string type;
        std::optional<json> data;
        std::string kind;
        // Ending in "*": the message starts with the rest. Empty: not looked at.
        std::string message;
        std::string file;
        int line;
    };
    const std::string model = "src/sync/sync_model";
    const json id_only = {{"id", "x"}};
    const json move_data = {{"id", "x"}, {"space_id", "y"}};
    const std::pair<std::string, std::string> types[] = {{"user", "User"},
                                                         {"keychain", "Keychain"},
                                                         {"space", "Space"},
                                                         {"board", "Board"},
                                                         {"note", "Note"},
                                                         {"file", "File"},
                                                         {"file:incoming", "FileIncoming"},
                                                         {"file:outgoing", "FileOutgoing"},
                                                         {"invite", "Invite"}};
    std::vector<Case> cases;
    const std::set<std::string> no_direct_write = {"keychain", "file", "file:incoming",
                                                   "file:outgoing", "invite"};
    const std::set<std::string> no_direct_delete = {"user", "keychain", "file:incoming",
                                                    "file:outgoing", "invite"};
    for (const auto& [type, name] : types) {
        if (no_direct_write.contains(type)) {
            for (const char* action : {"add", "edit"})
                cases.push_back({action, type, id_only, "bad_value",
                                 "cannot direct sync an item of type " + name, model, 341});
        }
        if (no_direct_delete.contains(type))
            cases.push_back({"delete", type, id_only, "bad_value",
                             "cannot direct sync an item of type " + name, model, 382});
        if (type != "board" && type != "note")
            cases.push_back({"move-space", type, move_data, "bad_value",
                             "cannot MoveSpace item of type " + name, model, 429});
        cases.push_back({"change-password", type, id_only, "bad_value",
                         "unimplemented sync action ChangePassword", model, 435});
    }
    const json user_edit = {{"settings", json::object()}};
    const json space_without_id = {{"user_id", uid}, {"title", "No id"}};
    const std::vector<Case> others = {
        {"add", "user", user_edit, "bad_value", "can only perform `edit` sync on item of type User",
         model, 258},
        {"add", "note", json(nullptr), "missing_field", "sync_record.data", model, 250},
        {"edit", "space", std::nullopt, "missing_field", "sync_record.data", model, 250},
        {"frobnicate", "note", id_only, "bad_value", "bad sync action: *", "src/dispatch", 233},
        {"delete", "board", json{{"id", "nope"}}, "not_found", "that boards model wasn't found",
         model, 358},
        {"delete", "note", json{{"id", "nope"}}, "not_found", "that notes model wasn't found",
         model, 358},
        {"edit", "space", space_without_id, "permission_denied",
         "user " + uid + " cannot EditSpace on space <no id> (space is missing)",
         "src/models/space", 178},
        // Reads of the data that fail give the reader's own error, unwrapped.
        {"delete", "board", json::object(), "json_error", "", "", 0},
        {"delete", "note", json{{"ID", "x"}}, "json_error", "", "", 0},
        {"move-space", "note", id_only, "json_error", "", "", 0},
        {"add", "frobnicate", id_only, "json_error", "", "", 0},
    };
    cases.insert(cases.end(), others.begin(), others.end());

    // Every case runs, and every mismatch is told, before the queue is compared.
    std::string mismatches;
    for (const auto& c : cases) {
        const json args = sync_args(c.action, c.type, c.data);
        const json r = command("profile:sync:model", args);
        const Refusal got = r["e"] == 1 ? refusal_of(r["d"]) : Refusal{r, "", 0};
        const std::string message = got.err.value("message", std::string());
        bool message_ok = c.message.empty() || message == c.message;
        if (c.message.ends_with("*"))
            message_ok = message.starts_with(c.message.substr(0, c.message.size() - 1));
        if (r["e"] != 1 || got.err.value("type", std::string()) != c.kind || !message_ok ||
            got.file != c.file || got.line != c.line) {
            mismatches += "\n" + args.dump() + "\n  got:    " + got.err.dump() + " at " + got.file +
                          " " + std::to_string(got.line) + "\n  wanted: " + c.kind + " \"" +
                          c.message + "\" at " + c.file + " " + std::to_string(c.line);
        }
    }
    CHECK_EQ(ok("sync:get-pending"), pending_before);
    if (!mismatches.empty()) failed(__FILE__, __LINE__, "refusals differ:" + mismatches);
}

// A space, a board in it and a note on the board with an attachment, as a host makes them.
// Hands the user id, the note id and the attachment's bytes (hex) to the test, which opens
// the attachment file with an independent reader.
void note_with_attachment() {
    const std::string uid = join_wrapped();
    const size_t queued = ok("sync:get-pending").size();

    const json space = sync_model("add", "space", {{"user_id", uid}, {"title", "Trips"}});
    const std::string sid = space["id"];
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", sid}, {"title", "Plans"}});
    const std::string bid = board["id"];
    CHECK_EQ(board["space_id"], json(sid));

    const std::string bytes = attachment_bytes();
    const std::string encoded = base64(bytes);
    const json note =
        sync_model("add", "note",
                   {{"user_id", uid},
                    {"space_id", sid},
                    {"board_id", bid},
                    {"title", "Tickets"},
                    {"text", "the train leaves at nine"},
                    {"file", {{"name", "a.bin"}, {"filedata", {{"data", encoded}}}}}});
    CHECK(note["id"].is_string());
    const std::string nid = note["id"];
    CHECK(note["body"].is_string());
    CHECK_EQ(note["has_file"], json(true));
    CHECK_EQ(note["space_id"], json(sid));
    CHECK_EQ(note["board_id"], json(bid));
    CHECK(!has_key_anywhere(note, "filedata"));
    CHECK(note.dump().find(encoded.substr(0, 64)) == std::string::npos);
    // The note's key is wrapped for its space and its board.
    std::set<std::string> parents;
    for (const auto& ref : note["keys"]) {
        CHECK(ref["k"].is_string());
        parents.insert(ref.contains("s") ? "s:" + ref["s"].get<std::string>()
                                         : "b:" + ref.value("b", std::string()));
    }
    CHECK(parents == std::set<std::string>({"s:" + sid, "b:" + bid}));

    const json tail = pending_after(queued);
    CHECK_EQ(tail.size(), 5u);
    CHECK_EQ(tail[0].value("type", std::string()), "keychain");
    CHECK_EQ(tail[0]["data"].value("item_id", std::string()), sid);
    CHECK_EQ(tail[0]["data"].value("type", std::string()), "space");
    expect_records(
        json(std::vector<json>(tail.begin() + 1, tail.end())),
        {"space/add/" + sid, "board/add/" + bid, "note/add/" + nid, "file:outgoing/add/" + nid},
        __LINE__);
    CHECK_EQ(tail[0].value("action", std::string()), "add");
    // The upload record carries no content; the content is only in the encrypted file.
    CHECK_EQ(tail[4]["data"], json({{"body", nullptr}, {"id", nid}}));
    CHECK(!has_key_anywhere(tail, "filedata"));
    CHECK(tail.dump().find(encoded.substr(0, 64)) == std::string::npos);

    const std::string file = data_dir + "/files/u_" + uid + ".n_" + nid + ".enc";
    CHECK(std::filesystem::is_regular_file(file));
    CHECK(std::filesystem::file_size(file) > bytes.size());

    CHECK_EQ(ok("profile:note:get-file", {nid}), json(encoded));
    put_value("user_id", uid);
    put_value("note_id", nid);
    put_value("attachment_hex", hex(bytes));
}

// The search answers from the change the reply reports, with no wait: a note found when added,
// changed by an edit, filtered anew by board, tags and attachment, found in the space it moved
// to only, and gone once deleted, its attachment with it.
void search_follows_changes() {
    const std::string uid = join_and_index();
    const std::string home = id_titled("spaces", "Personal");
    const std::string work = id_titled("spaces", "Work");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", home}, {"title", "Animals"}});
    const std::string bid = board["id"];

    const json added = sync_model("add", "note",
                                  {{"user_id", uid},
                                   {"space_id", home},
                                   {"title", "Sighting"},
                                   {"text", "a blue whale off the coast"},
                                   {"tags", {"sea"}}});
    const std::string nid = added["id"];
    const json in_home = {{"space_id", home}};
    auto query = [&](const json& extra) {
        json q = in_home;
        q.merge_patch(extra);
        return q;
    };
    CHECK_EQ(found(query({{"text", "whale"}})), Ids{nid});
    CHECK_EQ(found(query({{"tags", {"sea"}}})), Ids{nid});
    CHECK_EQ(found(query({{"has_file", false}})), Ids{nid});
    CHECK_EQ(found(query({{"boards", json::array({bid})}})), Ids{});

    const json edited = sync_model(
        "edit", "note",
        {{"id", nid},
         {"user_id", uid},
         {"space_id", home},
         {"board_id", bid},
         {"text", "a red fox in the garden"},
         {"tags", {"land", "garden"}},
         {"file", {{"name", "fox.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}}}});
    CHECK_EQ(edited["id"], json(nid));
    CHECK_EQ(edited["has_file"], json(true));
    CHECK_EQ(found(query({{"text", "whale"}})), Ids{});
    CHECK_EQ(found(query({{"text", "fox"}})), Ids{nid});
    CHECK_EQ(found(query({{"tags", {"sea"}}})), Ids{});
    CHECK_EQ(found(query({{"tags", {"land", "garden"}}})), Ids{nid});
    CHECK_EQ(found(query({{"boards", json::array({bid})}})), Ids{nid});
    CHECK_EQ(found(query({{"has_file", true}})), Ids{nid});
    CHECK_EQ(found(query({{"has_file", false}})), Ids{});
    CHECK_EQ(ok("profile:find-tags", {query({{"text", "fox"}})}),
             json({{"tags", json::array({json::array({"garden", 1}), json::array({"land", 1})})}}));
    const std::string file = data_dir + "/files/u_" + uid + ".n_" + nid + ".enc";
    CHECK(std::filesystem::is_regular_file(file));

    CHECK_EQ(sync_model("move-space", "note", {{"id", nid}, {"space_id", work}}), json::object());
    CHECK_EQ(found(query({{"text", "fox"}})), Ids{});
    CHECK_EQ(found({{"space_id", work}, {"text", "fox"}}), Ids{nid});
    CHECK_EQ(found({{"space_id", work}, {"has_file", true}}), Ids{nid});
    const json moved = ok("profile:get-notes", json::array({json::array({nid})}));
    CHECK_EQ(moved.size(), 1u);
    CHECK_EQ(moved[0]["space_id"], json(work));
    CHECK_EQ(moved[0].value("text", std::string()), "a red fox in the garden");

    const size_t queued = ok("sync:get-pending").size();
    CHECK_EQ(sync_model("delete", "note", {{"id", nid}}), json::object());
    CHECK_EQ(found({{"space_id", work}, {"text", "fox"}}), Ids{});
    CHECK_EQ(found({{"space_id", work}}), Ids{});
    CHECK_EQ(ok("profile:get-notes", json::array({json::array({nid})})), json::array());
    CHECK(!std::filesystem::exists(file));
    // The attachment's upload, still queued, left the queue with the note.
    for (const auto& rec : ok("sync:get-pending"))
        CHECK(record_kind(rec) != "file:outgoing/add/" + nid);
    const json tail = pending_after(queued - 1);
    std::multiset<std::string> kinds;
    for (const auto& rec : tail) kinds.insert(record_kind(rec));
    CHECK(kinds == std::multiset<std::string>({"file/delete/" + nid, "note/delete/" + nid}));
    for (const auto& rec : tail) CHECK_EQ(rec["data"], json({{"id", nid}}));
}

// A board moved to another space takes its notes along: one move record for the board, then
// one per note, and every note's space and key follow the board.
void board_move_takes_notes() {
    const std::string uid = join_and_index();
    const std::string from = id_titled("spaces", "Work");
    const std::string to = id_titled("spaces", "Home");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", from}, {"title", "Moving"}});
    const std::string bid = board["id"];
    Ids notes;
    for (const char* text : {"boxes", "keys to the van", "new address"}) {
        const json n =
            sync_model("add", "note",
                       {{"user_id", uid}, {"space_id", from}, {"board_id", bid}, {"text", text}});
        notes.push_back(n["id"]);
    }
    const Ids sorted_notes = [&] {
        Ids s = notes;
        std::sort(s.begin(), s.end());
        return s;
    }();
    auto sorted = [](Ids ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    CHECK_EQ(sorted(found({{"space_id", from}, {"boards", json::array({bid})}})), sorted_notes);

    const size_t queued = ok("sync:get-pending").size();
    CHECK_EQ(sync_model("move-space", "board", {{"id", bid}, {"space_id", to}}), json::object());
    const json tail = pending_after(queued);
    CHECK_EQ(tail.size(), 4u);
    CHECK_EQ(record_kind(tail[0]), "board/move-space/" + bid);
    Ids moved;
    for (size_t i = 1; i < tail.size(); ++i) {
        CHECK_EQ(tail[i].value("type", std::string()), "note");
        CHECK_EQ(tail[i].value("action", std::string()), "move-space");
        moved.push_back(tail[i]["item_id"]);
    }
    CHECK_EQ(sorted(moved), sorted_notes);
    for (const auto& rec : tail) CHECK_EQ(rec["data"]["space_id"], json(to));

    CHECK_EQ(sorted(found({{"space_id", to}, {"boards", json::array({bid})}})), sorted_notes);
    CHECK_EQ(found({{"space_id", from}, {"boards", json::array({bid})}}), Ids{});
    CHECK_EQ(found({{"space_id", from}}), Ids{});
    CHECK_EQ(found({{"space_id", to}, {"text", "van"}}), Ids{notes[1]});
    const json loaded = ok("profile:get-notes", json::array({notes}));
    CHECK_EQ(loaded.size(), 3u);
    std::set<std::string> texts;
    for (const auto& n : loaded) {
        texts.insert(n.value("text", std::string()));
        CHECK_EQ(n["space_id"], json(to));
        CHECK_EQ(n["board_id"], json(bid));
        // Wrapped for the new space, no longer for the old one.
        bool for_new = false;
        for (const auto& ref : n["keys"]) {
            CHECK(ref.value("s", std::string()) != from);
            for_new = for_new || ref.value("s", std::string()) == to;
        }
        CHECK(for_new);
    }
    // Still opened with the keys the move gave them.
    CHECK(texts == std::set<std::string>({"boxes", "keys to the van", "new address"}));
    bool listed = false;
    const json profile = ok("profile:load");
    for (const auto& b : profile["boards"]) {
        if (b.value("id", std::string()) != bid) continue;
        CHECK_EQ(b["space_id"], json(to));
        CHECK_EQ(b.value("title", std::string()), "Moving");
        listed = true;
    }
    CHECK(listed);
}

const std::map<std::string, std::function<void()>> kScenarios = {
    {"return_codes", return_codes},
    {"non_json_config", non_json_config},
    {"threaded_two", threaded_two},
    {"threaded_start_failing_later", threaded_start_failing_later},
    {"blocked_receive_outlives_shutdown", blocked_receive_outlives_shutdown},
    {"ready_and_ping", ready_and_ping},
    {"append_mid", append_mid},
    {"wrap_errors_off", wrap_errors_off},
    {"wrap_errors_on", wrap_errors_on},
    {"bad_requests_get_no_reply", bad_requests_get_no_reply},
    {"concurrent_requests", concurrent_requests},
    {"many_mixed_requests", many_mixed_requests},
    {"bound_held", bound_held},
    {"thread_limit", thread_limit},
    {"finish_order", finish_order},
    {"blocking_start_and_shutdown", blocking_start_and_shutdown},
    {"forged_internal_event", forged_internal_event},
    {"kv_start", kv_start},
};

// Scenarios that need the test's sync server (its origin is the fourth argument).
// ---- two devices of one user ----
//
// "devices_setup" makes the account on device a; then "devices_listen" (device b) and
// "devices_write" (device a) run at the same time, each in its own process: b signs in and
// waits; a writes a note, which b receives as it happens, decrypted; b edits it, and a receives
// the edit the same way; a moves it to another space, and b finds it there; then b deletes it,
// and a sees it go with its attachment. Each checks the other's change in its own search.

// Waits until the core has sent every change but attachment transfers.
void await_sent() {
    const auto deadline = Clock::now() + kDeadline;
    while (true) {
        size_t left = 0;
        for (const auto& rec : ok("sync:get-pending")) {
            const std::string type = rec.value("type", std::string());
            left += type != "file:outgoing" && type != "file:incoming";
        }
        if (left == 0) return;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "changes not sent in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Waits until the queue is empty, attachments included.
void await_all_sent(Clock::duration within = kDeadline) {
    const auto deadline = Clock::now() + within;
    while (!ok("sync:get-pending").empty()) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "queue not empty in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Waits until the note's attachment can be read here (downloaded), then checks its bytes, given
// as their base64 text.
void await_attachment(const std::string& note_id, const std::string& base64_bytes,
                      Clock::duration within = kDeadline) {
    const auto deadline = Clock::now() + within;
    while (true) {
        const json r = command("profile:note:get-file", {note_id});
        if (r["e"] == 0) {
            CHECK_EQ(r["d"], json(base64_bytes));
            return;
        }
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "attachment not downloaded");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Waits for the value an other run hands over while both run.
std::string await_value(const std::string& name, Clock::duration within = kDeadline) {
    const auto deadline = Clock::now() + within;
    while (!std::filesystem::exists(value_file(name))) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "no value " + name + " in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return get_value(name);
}

// The data of the first "sync:update" at or after `from` for the note `id` (any note when
// empty) whose data holds `text`; the index after it goes to `next`.
json await_note_update(const std::string& id, const std::string& text, size_t& next) {
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) != "note") continue;
        if (!id.empty() && d.value("item_id", std::string()) != id) continue;
        if (d["data"].value("text", std::string()) != text) continue;
        next = i + 1;
        return d;
    }
}

// Both devices move attachments too, and log at debug level, so that the test can check that
// no secret or clear text reaches the log even there.
const json kDeviceConfig = {
    {"wrap_errors", true},
    {"logging", {{"level", "debug"}}},
    {"sync", {{"enable_files_outgoing", true}, {"enable_files_incoming", true}}}};

void signed_in_and_indexed() {
    start(server_config(kTokenKey, kDeviceConfig));
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
}

void devices_setup() {
    start(server_config(kTokenKey, kDeviceConfig));
    const json user = ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    const std::string uid = user["id"];
    const std::string space = user["settings"]["default_space"];
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("user_id", uid);
    put_value("space_id", space);
}

void devices_listen() {
    signed_in_and_indexed();
    const std::string space = get_value("space_id");
    size_t next = events_seen.size();
    put_value("b_ready", "1");

    const json added = await_note_update("", "kestrel over the field", next);
    const std::string id = added["item_id"];
    CHECK_EQ(added["action"], json("add"));
    CHECK_EQ(added["data"]["title"], json("from a"));
    CHECK(found({{"space_id", space}, {"text", "kestrel"}}) == Ids{id});
    // Its attachment follows: uploaded by a, announced by the server, downloaded here.
    await_attachment(id, base64(attachment_bytes()));

    sync_model("edit", "note",
               {{"id", id},
                {"space_id", space},
                {"user_id", get_value("user_id")},
                {"title", "from a"},
                {"text", "a heron now"}});
    await_sent();
    CHECK(found({{"space_id", space}, {"text", "heron"}}) == Ids{id});
    put_value("b_done", id);

    // a moves the note to another space: it arrives here with the new space, still readable,
    // and the search finds it there and no longer in the old one.
    const std::string home = id_titled("spaces", "Home");
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) != "note" || d.value("item_id", std::string()) != id)
            continue;
        if (d["data"].value("space_id", std::string()) != home) continue;
        CHECK_EQ(d["data"]["text"], json("a heron now"));
        next = i + 1;
        break;
    }
    CHECK(found({{"space_id", home}, {"text", "heron"}}) == Ids{id});
    CHECK(found({{"space_id", space}, {"text", "heron"}}).empty());
    const json moved = ok("profile:get-notes", json::array({Ids{id}}));
    CHECK_EQ(moved.size(), 1u);
    CHECK_EQ(moved[0]["space_id"], json(home));

    // Then the note goes, with its attachment.
    sync_model("delete", "note", {{"id", id}});
    await_sent();
    CHECK(found({{"space_id", home}, {"text", "heron"}}).empty());
}

void devices_write() {
    signed_in_and_indexed();
    const std::string space = get_value("space_id");
    await_value("b_ready");
    size_t next = events_seen.size();
    const json note = sync_model(
        "add", "note",
        {{"space_id", space},
         {"user_id", get_value("user_id")},
         {"title", "from a"},
         {"text", "kestrel over the field"},
         {"file", {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}}}});
    const std::string id = note["id"];
    const json edited = await_note_update(id, "a heron now", next);
    CHECK_EQ(edited["action"], json("edit"));
    CHECK(found({{"space_id", space}, {"text", "heron"}}) == Ids{id});
    CHECK(found({{"space_id", space}, {"text", "kestrel"}}).empty());
    CHECK_EQ(await_value("b_done"), id);
    const std::string file = data_dir + "/files/u_" + get_value("user_id") + ".n_" + id + ".enc";
    CHECK(std::filesystem::exists(file));
    const std::string home = id_titled("spaces", "Home");
    CHECK_EQ(sync_model("move-space", "note", {{"id", id}, {"space_id", home}}), json::object());
    CHECK(found({{"space_id", home}, {"text", "heron"}}) == Ids{id});

    // b's delete arrives: the note leaves the search, and its attachment the disk.
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) == "note" &&
            d.value("action", std::string()) == "delete" && d.value("item_id", std::string()) == id)
            break;
    }
    CHECK(found({{"space_id", home}, {"text", "heron"}}).empty());
    CHECK(!std::filesystem::exists(file));
}

// ---- the server failing, refusing, and the core killed ----

// The index of the next "sync:connected" event at or after `from` with the value `value`.
size_t await_connected(bool value, size_t from) {
    for (size_t i = from;; ++i) {
        i = await_event("sync:connected", i);
        if (events_seen[i]["d"] == json(value)) return i;
    }
}

// The host hears "sync:connected" true once the server answers, false when it fails (the test
// makes GET /sync answer 500 once "connected" is handed over), and true again when it answers.
void connected_follows_server() {
    join_wrapped();
    CHECK_EQ(ok("sync:start"), json::object());
    const size_t up = await_connected(true, 0);
    put_value("connected", "1");
    const size_t down = await_connected(false, up + 1);
    await_connected(true, down + 1);
    // The changes made meanwhile still go out.
    await_sent();
}

// The "sync:outgoing:failure" of the refused records, with "sync:outgoing:complete" right after
// it, both at or after `from`; the index after them goes to `next`.
json await_refusal(size_t from, size_t& next) {
    const size_t at = await_event("sync:outgoing:failure", from);
    CHECK_EQ(await_event("sync:outgoing:complete", at + 1), at + 1);
    next = at + 2;
    return events_seen[at]["d"];
}

// The queued record of the note `item_id`.
json pending_of(const std::string& item_id) {
    for (const auto& rec : ok("sync:get-pending"))
        if (rec.value("item_id", std::string()) == item_id) return rec;
    failed(__FILE__, __LINE__, "no queued record for " + item_id);
}

// The test's server refuses every note of the board handed over as "refuse_board" unless its id
// is listed in "accepted". A refused note fails on every pass, counting up until it freezes; a
// frozen record holds back what was queued after it; unfrozen and accepted, both go out. A note
// refused again is taken out of the queue by the host and never reaches the server.
void outgoing_failures() {
    const std::string uid = join_wrapped();
    const std::string space = id_titled("spaces", "Work");
    CHECK_EQ(ok("sync:start"), json::object());
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", space}, {"title", "Refused"}});
    put_value("refuse_board", board["id"]);
    await_sent();

    size_t next = events_seen.size();
    const auto note_in = [&](const std::string& text, const json& board_id) {
        return sync_model("add", "note",
                          {{"user_id", uid},
                           {"space_id", space},
                           {"board_id", board_id},
                           {"text", text}})["id"]
            .get<std::string>();
    };
    const std::string x = note_in("refused at first", board["id"]);
    for (uint32_t failures = 1; failures <= 5; ++failures) {
        const json refused_now = await_refusal(next, next);
        CHECK(refused_now.is_array() && refused_now.size() == 1);
        CHECK_EQ(refused_now[0]["item_id"], json(x));
        const json rec = pending_of(x);
        CHECK_EQ(rec["errcount"], json(std::min(failures, 4u)));
        CHECK_EQ(rec["frozen"], json(failures == 5));
    }
    // Queued behind the frozen record, it waits.
    const std::string y = note_in("queued behind", nullptr);
    const json behind = pending_of(y);
    CHECK_EQ(behind["blocked"], json(true));
    put_value("accepted", x);
    CHECK_EQ(ok("sync:unfreeze-item", {pending_of(x)["id"]}), json::object());
    await_sent();

    const std::string z = note_in("refused for good", board["id"]);
    const json refused_z = await_refusal(next, next);
    CHECK_EQ(refused_z.size(), 1u);
    CHECK_EQ(refused_z[0]["item_id"], json(z));
    CHECK_EQ(ok("sync:delete-item", {pending_of(z)["id"]}), json::object());
    const std::string last = note_in("after the deleted one", nullptr);
    await_sent();
    put_value("notes", x + " " + y + " " + z + " " + last);
}

// Device a writes notes while its first batch is held by the server (the test's script), and is
// killed once the server has it; the ids of every note written go to "crash_ids".
void crash_outgoing() {
    signed_in_and_indexed();
    const std::string space = get_value("space_id");
    const std::string uid = get_value("user_id");
    std::string ids;
    for (int i = 0; i < 30; ++i) {
        const json note = sync_model(
            "add", "note",
            {{"space_id", space}, {"user_id", uid}, {"text", "crash note " + std::to_string(i)}});
        ids += note["id"].get<std::string>() + "\n";
    }
    put_value("crash_ids", ids);
    await_value("server_holds");
    ::kill(::getpid(), SIGKILL);
}

// The ids of the notes handed over under `name`, sorted.
Ids ids_of(const std::string& name) {
    Ids ids;
    std::istringstream in(get_value(name));
    for (std::string id; std::getline(in, id);)
        if (!id.empty()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Every note handed over under `name`, each once, with its text ("<word> note <i>"), found by
// the search of this device (waiting for them to arrive).
void expect_notes(const std::string& name, const std::string& word) {
    const Ids want = ids_of(name);
    CHECK_EQ(want.size(), 30u);
    const auto deadline = Clock::now() + kDeadline;
    Ids got;
    while (true) {
        got = found({{"space_id", get_value("space_id")}, {"text", word}});
        std::sort(got.begin(), got.end());
        if (got == want) break;
        if (Clock::now() > deadline) {
            std::ostringstream s;
            s << word << " notes: got " << got << "\nwanted " << want;
            failed(__FILE__, __LINE__, s.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::set<std::string> texts;
    for (const auto& n : ok("profile:get-notes", json::array({want})))
        texts.insert(n.value("text", std::string()));
    CHECK_EQ(texts.size(), 30u);
    for (int i = 0; i < 30; ++i) CHECK(texts.contains(word + " note " + std::to_string(i)));
}

// The killed device a, started again: what was not acknowledged goes out again, nothing twice.
void crash_outgoing_resume() {
    signed_in_and_indexed();
    await_sent();
    expect_notes("crash_ids", "crash");
}

// A device that signs in, receives everything and checks it.
void crash_receive() {
    signed_in_and_indexed();
    expect_notes("crash_ids", "crash");
    if (std::filesystem::exists(value_file("batch_ids")))
        expect_notes("batch_ids", get_value("batch_word"));
}

// Device a writes a batch of 30 notes ("<batch_word> note <i>") once device k listens.
void crash_write_batch() {
    signed_in_and_indexed();
    await_value("k_ready");
    put_value("a_writing", "1");
    std::string ids;
    for (int i = 0; i < 30; ++i) {
        const json note =
            sync_model("add", "note",
                       {{"space_id", get_value("space_id")},
                        {"user_id", get_value("user_id")},
                        {"text", get_value("batch_word") + " note " + std::to_string(i)}});
        ids += note["id"].get<std::string>() + "\n";
    }
    await_sent();
    put_value("batch_ids", ids);
}

// Device k, signed in and listening, is killed while a's batch arrives: at its first
// "sync:update" of the batch (the reply stored, the changes half applied in memory), or at a
// moment of chance after a starts writing (while a reply is asked for, read, stored or applied).
void crash_incoming(bool at_first_update) {
    signed_in_and_indexed();
    size_t next = events_seen.size();
    put_value("k_ready", "1");
    if (at_first_update) {
        for (size_t i = next;; i = next) {
            next = await_event("sync:update", i) + 1;
            const json& d = events_seen[next - 1]["d"];
            if (d.value("type", std::string()) == "note" &&
                d["data"].value("text", std::string()).starts_with(get_value("batch_word")))
                break;
        }
    } else {
        await_value("a_writing");
        std::random_device chance;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + chance() % 400));
    }
    ::kill(::getpid(), SIGKILL);
}

// ---- the password change and the account's deletion ----
//
// "pw_setup" makes the account on device a with two notes, one with an attachment; then
// "pw_listen" (device b) and "pw_change" (device a) run at the same time: a changes the password
// (the current name typed in capitals) and is wiped; b hears of it and is logged out; both log
// in again with the new password and read every note and the attachment; the old one is refused.

const std::string kNewPassphrase = "an even longer passphrase";

void pw_setup() {
    devices_setup();
    const std::string space = get_value("space_id");
    const std::string uid = get_value("user_id");
    const json plain =
        sync_model("add", "note", {{"space_id", space}, {"user_id", uid}, {"text", "plain words"}});
    const json with_file = sync_model(
        "add", "note",
        {{"space_id", space},
         {"user_id", uid},
         {"text", "words with a file"},
         {"file", {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}}}});
    // The upload too.
    await_all_sent();
    put_value("plain_id", plain["id"]);
    put_value("file_id", with_file["id"]);
}

// Signed in with `passphrase` and sync started: every note of pw_setup, and the attachment.
void reads_everything(const std::string& passphrase) {
    ok("user:login", {kUsername, passphrase});
    await_event("user:login");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
    const std::string space = get_value("space_id");
    const Ids want = [] {
        Ids ids = {get_value("plain_id"), get_value("file_id")};
        std::sort(ids.begin(), ids.end());
        return ids;
    }();
    const auto deadline = Clock::now() + kDeadline;
    while (true) {
        Ids got = found({{"space_id", space}, {"text", "words"}});
        std::sort(got.begin(), got.end());
        if (got == want) break;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "notes not readable in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    await_attachment(get_value("file_id"), base64(attachment_bytes()));
}

// Logged out, the old passphrase no longer opens the account.
void old_passphrase_refused() {
    const size_t before = events_seen.size();
    ok("user:logout", {false});
    await_event("user:logout", before);
    const json r = command("user:login", {kUsername, kPassphrase});
    CHECK_EQ(r["e"], json(1));
}

void pw_change() {
    signed_in_and_indexed();
    await_value("b_ready");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("user:change-password", {"Alice", kPassphrase, kUsername, kNewPassphrase}),
             json::object());
    await_event("user:logout", before);
    CHECK(!std::filesystem::exists(data_dir + "/" + user_db_name(get_value("user_id"))));
    put_value("a_changed", "1");
    reads_everything(kNewPassphrase);
    old_passphrase_refused();
}

void pw_listen() {
    signed_in_and_indexed();
    const size_t before = events_seen.size();
    put_value("b_ready", "1");
    const size_t told = await_event("user:change-password:logout", before);
    await_event("user:logout", told + 1);
    await_value("a_changed");
    reads_everything(kNewPassphrase);
    old_passphrase_refused();
}

// The refusals, on one device: each before anything reaches the server, but the last, which
// fails after the server took the change and still stops sync and wipes.
void pw_refusals() {
    start(server_config(kTokenKey, {{"wrap_errors", false}}));
    const json user = ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    const std::string uid = user["id"];
    // Sync not started: no connection.
    CHECK_EQ(refused("user:change-password", {kUsername, kPassphrase, kUsername, kNewPassphrase}),
             json({{"type", "connection_required"}}));
    CHECK_EQ(refused("user:delete-account"), json({{"type", "connection_required"}}));
    size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_connected(true, before);
    mark("connected");
    // A new passphrase that is too short is refused for itself, whatever the current ones.
    const json bad_new =
        refused("user:change-password", {kUsername, "not the passphrase", kUsername, "abc"});
    CHECK_EQ(bad_new["type"], json("validation"));
    CHECK_EQ(bad_new["errors"][0][0], json("password"));
    const json wrong_current = refused(
        "user:change-password", {kUsername, "not the passphrase", kUsername, kNewPassphrase});
    CHECK_EQ(wrong_current["type"], json("bad_value"));
    CHECK_EQ(wrong_current["message"], json("invalid current username/password given"));
    mark("refused");
    // The server takes the change, then refuses the check of the new credentials.
    put_value("break_auth", "1");
    await_value("auth_broken");
    before = events_seen.size();
    const json r =
        command("user:change-password", {kUsername, kPassphrase, kUsername, kNewPassphrase});
    CHECK_EQ(r["e"], json(1));
    await_event("user:logout", before);
    CHECK(!std::filesystem::exists(data_dir + "/" + user_db_name(uid)));
}

// The account goes: DELETE on the server, then the local data, then "user:logout".
void delete_account() {
    const std::string uid = join_wrapped();
    put_value("deleted_id", uid);
    size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_connected(true, before);
    before = events_seen.size();
    CHECK_EQ(ok("user:delete-account"), json::object());
    const size_t cookie = await_event("user:logout:clear-cookie", before);
    await_event("user:logout", cookie + 1);
    CHECK(!std::filesystem::exists(data_dir + "/" + user_db_name(uid)));
    const json login = command("user:login", {kUsername, kPassphrase});
    CHECK_EQ(login["e"], json(1));
}

// Note loads and starts of sync sent all at once with a password change, twice: every one of
// them is answered (whatever the answer), none waits on another for ever.
void pw_race() {
    start(server_config(kTokenKey, kDeviceConfig));
    ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    const std::string passphrases[] = {kPassphrase, kNewPassphrase, kPassphrase};
    for (int round = 0; round < 2; ++round) {
        size_t before = events_seen.size();
        CHECK_EQ(ok("sync:start"), json::object());
        await_connected(true, before);
        before = events_seen.size();
        std::set<std::string> waiting;
        auto send_one = [&](json message) {
            const std::string mid = "race-" + std::to_string(next_mid++);
            message.insert(message.begin(), mid);
            CHECK_EQ(send(message.dump()), 0);
            waiting.insert(mid);
        };
        std::string change_mid;
        for (int i = 0; i < 12; ++i) {
            send_one({"profile:get-notes", json::array()});
            send_one({"sync:start"});
            if (i == 3) {
                change_mid = "race-" + std::to_string(next_mid);
                send_one({"user:change-password", kUsername, passphrases[round], kUsername,
                          passphrases[round + 1]});
            }
        }
        json change;
        while (!waiting.empty()) {
            const json r = json::parse(reply(nullptr, std::chrono::seconds(40)), nullptr, false);
            CHECK(r.is_object() && waiting.contains(r.value("id", std::string())));
            waiting.erase(r["id"].get<std::string>());
            if (r["id"] == json(change_mid)) change = r;
        }
        CHECK_EQ(change["e"], json(0));
        await_event("user:logout", before);
        ok("user:login", {kUsername, passphrases[round + 1]});
        await_event("user:login");
    }
}

// ---- export and import ----
//
// "export_make" (alice, device a) writes notes with tags, a board and attachments, adds ten
// thousand more by importing a document made from one of them, exports the whole profile and
// imports the export back into the same account; "import_new" (carol, device c) imports alice's
// export into a new account; "import_check" (carol, device d) receives it all through sync and
// compares it with the export.

constexpr int kExportNotes = 200;
constexpr int kExportFiles = 3;
#if defined(__SANITIZE_THREAD__)
// The thread checker makes every step many times slower; a thousand notes still cross chunks
// and sync passes, which is what it looks at.
constexpr int kBulkNotes = 1000;
#else
constexpr int kBulkNotes = 10000;
#endif
// Sync of the bulk (uploads, the other device's download and indexing) may take this long.
constexpr auto kBulkDeadline = std::chrono::seconds(240);

// The bulk scenarios' own watchdog, in place of the driver's: ten thousand notes take the
// sanitizer builds minutes.
void bulk_watchdog() {
    ::alarm(600);
}

// The document of `count` notes made from `model` (an exported note without attachment), each
// with its own id (the id's leading time part changed, which an import never rewrites), text,
// title and tag; every third one in the model's board when it has one.
json bulk_document(const json& model, const std::string& board_id, int count) {
    json notes = json::array();
    const std::string id = model["id"];
    for (int i = 0; i < count; ++i) {
        json note = model;
        char head[13];
        std::snprintf(head, sizeof head, "%012x", 0x100000 + i);
        note["id"] = std::string(head) + id.substr(12);
        const std::string n = std::to_string(kExportNotes + kExportFiles + i);
        std::string title = "title ", text = "exported note ", tag = "t";
        title += n;
        text += n;
        tag += std::to_string(i % 5);
        note["title"] = title;
        note["text"] = text;
        note["tags"] = {tag};
        note["board_id"] = i % 3 == 0 ? json(board_id) : json(nullptr);
        notes.push_back(std::move(note));
    }
    return {{"boards", json::array()},
            {"files", json::array()},
            {"notes", std::move(notes)},
            {"schema_version", 2},
            {"spaces", json::array()}};
}

std::string export_attachment(int i) {
    std::string bytes = "attachment ";
    bytes += std::to_string(i);
    for (int k = 0; k < 2000 + i; ++k) bytes += static_cast<char>((k * 31 + i) & 0xff);
    return bytes;
}

// The "profile:import:tally" events at or after `from`, in order.
std::vector<json> tallies_after(size_t from) {
    std::vector<json> out;
    for (size_t i = from; i < events_seen.size(); ++i)
        if (events_seen[i].value("e", std::string()) == "profile:import:tally")
            out.push_back(events_seen[i]["d"]);
    return out;
}

// Takes every event that has come so far.
void drain_events() {
    while (auto e = event_now()) events_seen.push_back(json::parse(*e, nullptr, false));
}

void export_make() {
    bulk_watchdog();
    const std::string uid = join_wrapped(kDeviceConfig);
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string space = id_titled("spaces", "Personal");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", space}, {"title", "Kept"}});
    for (int i = 0; i < kExportNotes + kExportFiles; ++i) {
        const std::string n = std::to_string(i);
        std::string title = "title ", text = "exported note ", tag = "t", name = "f";
        title += n;
        text += n;
        tag += std::to_string(i % 5);
        name += n;
        json note = {{"user_id", uid},
                     {"space_id", space},
                     {"title", title},
                     {"text", text},
                     {"tags", {tag}}};
        if (i % 3 == 0) note["board_id"] = board["id"];
        if (i >= kExportNotes) {
            note["file"] = {{"name", name}, {"filedata", {{"data", base64(export_attachment(i))}}}};
        }
        sync_model("add", "note", note);
    }
    const json first = ok("profile:export");
    json model;
    for (const auto& n : first["notes"])
        if (!n.contains("file") || n["file"].is_null()) model = n;
    CHECK(model.is_object());
    const json bulk = bulk_document(model, board["id"], kBulkNotes);
    const json bulk_added = ok("profile:import", {"restore", bulk}, kBulkDeadline);
    CHECK_EQ(bulk_added["actions"].size(), static_cast<size_t>(kBulkNotes));

    const json doc = ok("profile:export", json::array(), kBulkDeadline);
    CHECK_EQ(doc["schema_version"], json(2));
    CHECK_EQ(doc["notes"].size(), static_cast<size_t>(kExportNotes + kExportFiles + kBulkNotes));
    CHECK_EQ(doc["files"].size(), static_cast<size_t>(kExportFiles));
    for (const auto& space_out : doc["spaces"]) {
        CHECK_EQ(space_out["body"], json(nullptr));
        CHECK_EQ(space_out["keys"], json::array());
    }
    put_value("export", doc.dump());

    // Into the same account: "restore" finds everything and does nothing; "replace" edits.
    drain_events();
    size_t before = events_seen.size();
    CHECK_EQ(ok("profile:import", {"restore", doc}, kBulkDeadline),
             json({{"actions", json::array()}}));
    drain_events();
    CHECK(tallies_after(before).empty());
    const json replaced = ok("profile:import", {"replace", doc}, kBulkDeadline);
    CHECK_EQ(replaced["actions"].size(),
             doc["spaces"].size() + doc["boards"].size() + doc["notes"].size());
    for (const auto& a : replaced["actions"]) CHECK_EQ(a["action"], json("edit"));
    await_all_sent(kBulkDeadline);
}

// The search of this device, in every space, for the notes of the export, by text; waits
// until `want` of them have come.
std::map<std::string, json> notes_by_text(size_t want) {
    constexpr int kPerPage = 1000;
    const auto deadline = Clock::now() + kBulkDeadline;
    while (true) {
        std::map<std::string, json> out;
        size_t count = 0;
        const json profile = ok("profile:load");
        for (const auto& space : profile["spaces"]) {
            for (int page = 1;; ++page) {
                const json r = ok("profile:find-notes", {{{"space_id", space["id"]},
                                                          {"text", "exported"},
                                                          {"page", page},
                                                          {"per_page", kPerPage}}});
                for (const auto& n : r["notes"]) {
                    out[n.value("text", std::string())] = n;
                    ++count;
                }
                if (r["notes"].size() < static_cast<size_t>(kPerPage)) break;
            }
        }
        if (count == want) {
            CHECK_EQ(out.size(), want);
            return out;
        }
        if (Clock::now() > deadline) {
            failed(__FILE__, __LINE__,
                   "found " + std::to_string(count) + " of " + std::to_string(want));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void import_new() {
    bulk_watchdog();
    start(server_config(kTokenKey, kDeviceConfig));
    ok("user:join", {"carol", kPassphrase});
    await_event("user:login");
    CHECK_EQ(ok("sync:start"), json::object());
    const json doc = json::parse(get_value("export"));
    drain_events();
    const size_t before = events_seen.size();
    const json added = ok("profile:import", {"restore", doc}, kBulkDeadline);
    const size_t items = doc["spaces"].size() + doc["boards"].size() + doc["notes"].size();
    CHECK_EQ(added["actions"].size(), items);
    for (const auto& a : added["actions"]) CHECK_EQ(a["action"], json("add"));
    // One tally per dispatched item, counting up.
    const auto deadline = Clock::now() + kDeadline;
    while (tallies_after(before).size() < items) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "tallies missing");
        drain_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto tallies = tallies_after(before);
    for (size_t i = 0; i < tallies.size(); ++i) CHECK_EQ(tallies[i], json(i + 1));
    // Again: everything is found under its rewritten id and skipped.
    CHECK_EQ(ok("profile:import", {"restore", doc}, kBulkDeadline),
             json({{"actions", json::array()}}));

    // A document with one bad entry changes nothing, even in mode "full" (looked at once the
    // queue has gone out, so that only the import could change it).
    await_all_sent(kBulkDeadline);
    json bad = doc;
    // An attachment entry without an id (one naming no note is only left out).
    bad["files"].push_back({{"data", "AAAA"}});
    const json pending = ok("sync:get-pending");
    const json profile = ok("profile:load");
    const json r = command("profile:import", {"full", bad}, kBulkDeadline);
    CHECK_EQ(r["e"], json(1));
    CHECK_EQ(ok("sync:get-pending"), pending);
    CHECK_EQ(ok("profile:load"), profile);
    await_all_sent(kBulkDeadline);
}

void import_check() {
    bulk_watchdog();
    start(server_config(kTokenKey, kDeviceConfig));
    ok("user:login", {"carol", kPassphrase});
    await_event("user:login");
    const size_t before = events_seen.size();
    // The start downloads and indexes the whole bulk before it answers.
    CHECK_EQ(ok("sync:start", json::array(), kBulkDeadline), json::object());
    await_event("profile:indexed", before);
    const json doc = json::parse(get_value("export"));
    std::map<std::string, json> exported;
    for (const auto& n : doc["notes"]) exported[n.value("text", std::string())] = n;
    std::map<std::string, std::string> exported_files;
    for (const auto& f : doc["files"]) exported_files[f["id"]] = f["data"];
    std::map<std::string, std::string> board_titles;
    for (const auto& b : doc["boards"]) board_titles[b["id"]] = b["title"];

    const auto got = notes_by_text(exported.size());
    std::map<std::string, std::string> boards_here;
    const json profile = ok("profile:load");
    for (const auto& b : profile["boards"]) boards_here[b["id"]] = b["title"];
    for (const auto& [text, want] : exported) {
        CHECK(got.contains(text));
        const json& have = got.at(text);
        CHECK_EQ(have["title"], want["title"]);
        CHECK_EQ(have["tags"], want["tags"]);
        CHECK(have["id"] != want["id"]);
        const bool in_board = want["board_id"].is_string();
        CHECK_EQ(have["board_id"].is_string(), in_board);
        if (in_board) {
            const auto here = boards_here.find(have["board_id"]);
            CHECK(here != boards_here.end());
            CHECK_EQ(here->second, board_titles[want["board_id"]]);
        }
        const auto file = exported_files.find(want["id"]);
        if (file != exported_files.end())
            await_attachment(have["id"], file->second, std::chrono::seconds(60));
    }
}

// ---- two users sharing a space ----

const std::string kBob = "bob@example.org";
const std::string kBobPassphrase = "bob's own long passphrase";
const std::string kInvitePassphrase = "the words we agreed on";

// The type of a refusal, wrapped (wrap_errors) or not.
std::string error_type(const json& d) {
    const json& inner = d.contains("err") ? d["err"] : d;
    return inner.value("type", std::string("?"));
}

// The first "sync:update" at or after `next` of type `type` whose data satisfies `match`; its
// data. The index after it goes to `next`.
json await_update(const std::string& type, const std::function<bool(const json&)>& match,
                  size_t& next) {
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) != type || !match(d["data"])) continue;
        next = i + 1;
        return d["data"];
    }
}

// Alice: a space with a note, and a second space; once Bob has an account, an invite to each,
// sealed to his public key under a passphrase; then Bob's note in the shared space reaches her.
void share_alice() {
    start(server_config(kTokenKey, kDeviceConfig));
    const json user = ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    const std::string uid = user["id"];
    const json garden = sync_model("add", "space", {{"title", "Shared garden"}, {"user_id", uid}});
    const json shed = sync_model("add", "space", {{"title", "Shed"}, {"user_id", uid}});
    sync_model("add", "note",
               {{"space_id", garden["id"]},
                {"user_id", uid},
                {"title", "from alice"},
                {"text", "plant the beans"}});
    size_t next = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();

    const std::string pubkey = await_value("bob_pubkey");
    const json invite = {{"to_user", kBob},
                         {"role", "member"},
                         {"title", "Come to the garden"},
                         {"their_pubkey", pubkey},
                         {"passphrase", kInvitePassphrase}};
    json to_garden = invite;
    to_garden["space_id"] = garden["id"];
    const json sent = ok("profile:space:send-invite", {to_garden});
    CHECK_EQ(sent["invites"].size(), 1u);
    CHECK(!sent["invites"][0].contains("message"));
    json to_shed = invite;
    to_shed["space_id"] = shed["id"];
    to_shed["title"] = "And the shed";
    const json sent_shed = ok("profile:space:send-invite", {to_shed});
    put_value("garden_id", garden["id"]);
    put_value("shed_invite", std::string("/spaces/") + shed["id"].get<std::string>() + "/invites/" +
                                 sent_shed["invites"][0]["id"].get<std::string>());
    put_value("invited", "1");

    const json from_bob = await_update(
        "note", [](const json& d) { return d.value("text", std::string()) == "the beans are up"; },
        next);
    CHECK_EQ(from_bob["space_id"], garden["id"]);
    CHECK_EQ(from_bob["title"], json("from bob"));
}

// Bob: an account (his public key handed over), the two invites by sync, the garden joined with
// the passphrase, Alice's note read there and one of his own added; then the shed's invite
// declined while the server cannot be reached: the error, and the invite stays.
void share_bob() {
    start(server_config(kTokenKey, kDeviceConfig));
    const json user = ok("user:join", {kBob, kBobPassphrase});
    await_event("user:login");
    CHECK(user.contains("pubkey") && user.contains("privkey"));
    size_t next = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("bob_privkey", user["privkey"]);
    put_value("bob_pubkey", user["pubkey"]);
    await_value("invited");

    std::map<std::string, json> invites;
    while (invites.size() < 2) {
        const json i = await_update("invite", [](const json&) { return true; }, next);
        invites[i.value("title", std::string())] = i;
    }
    const std::string garden = get_value("garden_id");
    const json& to_garden = invites.at("Come to the garden");
    CHECK_EQ(to_garden["space_id"], json(garden));
    CHECK(!to_garden.contains("message"));

    // Without the passphrase the invite does not open, and the server hears nothing of it.
    CHECK_EQ(error_type(refused("profile:accept-invite", {to_garden})), "crypto_error");
    const json joined = ok("profile:accept-invite", {to_garden, kInvitePassphrase});
    CHECK_EQ(joined["id"], json(garden));
    CHECK_EQ(joined["title"], json("Shared garden"));

    const json from_alice = await_update(
        "note", [](const json& d) { return d.value("text", std::string()) == "plant the beans"; },
        next);
    CHECK_EQ(from_alice["space_id"], json(garden));
    sync_model("add", "note",
               {{"space_id", garden},
                {"user_id", user["id"]},
                {"title", "from bob"},
                {"text", "the beans are up"}});
    await_sent();

    // The shed's invite: its decline fails at the server (the test cuts that request off),
    // and the invite stays in the profile.
    await_value("decline_cut");
    const json& to_shed = invites.at("And the shed");
    const json declined = refused("profile:delete-invite", {to_shed["id"]});
    CHECK_EQ(error_type(declined), "io_error");
    const json profile = ok("profile:load");
    bool kept = false;
    for (const auto& i : profile["invites"]) kept = kept || i["id"] == to_shed["id"];
    CHECK(kept);
    bool in_garden = false;
    for (const auto& s : profile["spaces"]) in_garden = in_garden || s["id"] == json(garden);
    CHECK(in_garden);
}

// ---- joining with migration ----
//
// The host test runs the older server and hands over its endpoint ("old_endpoint"), the old
// login ("old_login") and what the migration must give ("old_plain"). "migrate_join" (device a)
// asks whether the old login works, joins with migration as "mia" and checks the imported
// profile; "migrate_second" (device b) logs in as "mia" and receives it all through sync.

const std::string kMigratedUser = "mia";

json migrate_config() {
    json extra = kDeviceConfig;
    extra["api"] = {{"v6", {{"endpoint", get_value("old_endpoint")}}}};
    extra["wrap_errors"] = false;
    return server_config(kTokenKey, extra);
}

// The notes of the space found by `word`, by their text.
std::map<std::string, json> notes_with(const std::string& space, const std::string& word) {
    std::map<std::string, json> out;
    const json r = ok("profile:find-notes", {{{"space_id", space}, {"text", word}}});
    for (const auto& n : r["notes"]) out[n.value("text", std::string())] = n;
    return out;
}

// Checks the imported boards and notes against the old profile's plain texts; the attachment
// is read back when `files` is set.
void check_imported(bool files) {
    const json plain = json::parse(get_value("old_plain"));
    const json profile = ok("profile:load");
    const std::string imported = id_titled("spaces", "Imported");
    CHECK_EQ(profile["user"]["settings"]["default_space"], json(imported));
    std::map<std::string, std::string> board_titles;
    for (const auto& b : profile["boards"])
        if (b["space_id"] == imported) board_titles[b["id"]] = b["title"];
    std::vector<std::string> titles;
    for (const auto& [id, title] : board_titles) titles.push_back(title);
    std::sort(titles.begin(), titles.end());
    std::vector<std::string> want_titles = plain["boards"];
    std::sort(want_titles.begin(), want_titles.end());
    CHECK_EQ(json(titles), json(want_titles));
    for (const auto& [old_id, want] : plain["notes"].items()) {
        const std::string text = want["text"];
        const std::string word = text.substr(0, text.find(' '));
        const auto found = notes_with(imported, word);
        CHECK(found.contains(text));
        const json& note = found.at(text);
        CHECK_EQ(note["title"], want["title"]);
        CHECK(note["id"] != json(old_id));
        if (want["board"].is_null()) {
            CHECK(!note.contains("board_id") || note["board_id"].is_null());
        } else {
            CHECK(board_titles.contains(note["board_id"]));
            CHECK_EQ(json(board_titles.at(note["board_id"])), want["board"]);
        }
        if (files && old_id == plain["file_note"].get<std::string>())
            await_attachment(note["id"], plain["file_plain_base64"], std::chrono::seconds(60));
    }
}

void migrate_join() {
    start(migrate_config());
    const json login = json::parse(get_value("old_login"));
    const std::string old_name = login["username"], old_password = login["password"];
    CHECK_EQ(ok("user:can-migrate", {old_name, old_password}), json(true));
    CHECK_EQ(ok("user:can-migrate", {old_name, "not the passphrase"}), json(false));
    CHECK_EQ(refused("user:join-migrate", {old_name, "not the passphrase", "nobody", kPassphrase})
                 .value("type", ""),
             "permission_denied");

    const size_t before = events_seen.size();
    const json user = ok("user:join-migrate", {old_name, old_password, kMigratedUser, kPassphrase});
    CHECK(user["id"].is_string());
    const size_t login_at = await_event("user:login", before);
    std::vector<json> migration;
    for (size_t i = before; i < login_at; ++i)
        if (events_seen[i].value("e", std::string()) == "migration-event")
            migration.push_back(events_seen[i]["d"]);
    const std::string file_note = json::parse(get_value("old_plain"))["file_note"];
    const json want = json::array({
        {{"event", "profile-download"}, {"args", nullptr}},
        {{"event", "profile-items"}, {"args", 6}},
        {{"event", "files-pre-download"}, {"args", 1}},
        {{"event", "file-pre-download"}, {"args", {file_note}}},
        {{"event", "file-download"}, {"args", file_note}},
        {{"event", "decrypt-start"}, {"args", nullptr}},
        {{"event", "decrypt-item"}, {"args", "board"}},
        {{"event", "decrypt-item"}, {"args", "board"}},
        {{"event", "decrypt-item"}, {"args", "note"}},
        {{"event", "decrypt-item"}, {"args", "note"}},
        {{"event", "decrypt-item"}, {"args", "note"}},
        {{"event", "decrypt-item"}, {"args", "file"}},
    });
    CHECK_EQ(json(migration), want);

    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", login_at);
    check_imported(true);
    await_all_sent(std::chrono::seconds(60));
}

void migrate_second() {
    start(migrate_config());
    ok("user:login", {kMigratedUser, kPassphrase});
    await_event("user:login");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const json plain = json::parse(get_value("old_plain"));
    // Waits until every migrated note has come.
    while (true) {
        size_t have = 0;
        const json profile = ok("profile:load");
        for (const auto& space : profile["spaces"]) {
            if (space["title"] != "Imported") continue;
            for (const auto& [old_id, want] : plain["notes"].items()) {
                const std::string text = want["text"];
                if (notes_with(space["id"], text.substr(0, text.find(' '))).contains(text)) ++have;
            }
        }
        if (have == plain["notes"].size()) break;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "migrated notes did not arrive");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    check_imported(true);
}

// ---- secrets kept out of logs and error texts ----
//
// "secrets_session" (alice, device a, debug log) joins, writes notes whose title, text and
// "password" field are long markers and one with an attachment, hands over a login token and a
// saved login, waits until "secrets_listen" (device b) has received everything, changes the
// passphrase, signs in again with the new one and exports. Both also send requests that are
// refused while they carry a marker. Every error reply each one saw is handed over as
// "errors-<data folder>", for the test to search with the logs.

const std::string kSecretPassphrase = "passphrase-marker-3f9a61c2-kingfisher-over-the-weir";
const std::string kSecretNewPassphrase = "passphrase-marker-b84d2e61-osprey-above-the-lake";
const std::string kSecretWrongPassphrase = "passphrase-marker-6b1e0f7a-not-the-right-one";
const std::string kSecretTitle = "title-marker-5d0c7e94-the-lantern-room";
const std::string kSecretText = "text-marker-a17f3b08-meet-at-the-north-gate-at-dawn";
const std::string kSecretField = "password-field-marker-9e42c6d1-correct-horse-battery";
const std::string kSecretFileTitle = "title-marker-0c6e2b57-the-sealed-map";
const std::string kSecretFileText = "text-marker-e4b9a310-the-map-is-under-the-floor";
const std::string kSecretToken = "token-marker-27d4c8f0-not-a-real-token";

// An ASCII marker, then bytes of every value.
std::string secret_attachment() {
    std::string bytes = "attachment-marker-c3d58a2e-bytes-of-the-sealed-map-";
    for (int i = 0; i < 4000; ++i) bytes += static_cast<char>((i * 53 + 7) & 0xff);
    return bytes;
}

std::vector<json> errors_kept;

// Sends a request that must be refused; keeps the error reply and hands the list over.
json kept_refusal(const std::string& cmd, json args) {
    const json r = command(cmd, std::move(args));
    if (r["e"] != 1) failed(__FILE__, __LINE__, cmd + " was not refused: " + r.dump());
    errors_kept.push_back(r["d"]);
    put_value("errors-" + std::filesystem::path(data_dir).filename().string(),
              json(errors_kept).dump());
    return r["d"];
}

// Waits until both notes load here with their texts.
void await_secret_notes(const std::string& plain_id, const std::string& file_id) {
    const auto deadline = Clock::now() + kDeadline;
    while (true) {
        std::map<std::string, std::string> texts;
        for (const auto& n : ok("profile:get-notes", json::array({Ids{plain_id, file_id}})))
            texts[n.value("id", std::string())] = n.value("text", std::string());
        if (texts[plain_id] == kSecretText && texts[file_id] == kSecretFileText) return;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "notes not readable in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void secrets_signed_in(const std::string& passphrase) {
    ok("user:login", {kUsername, passphrase});
    await_event("user:login");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
}

void secrets_session() {
    start(server_config(kTokenKey, kDeviceConfig));
    const json user = ok("user:join", {kUsername, kSecretPassphrase});
    await_event("user:login");
    const std::string uid = user["id"];
    const std::string space = user["settings"]["default_space"];
    CHECK_EQ(ok("sync:start"), json::object());
    put_value("a_joined", "1");

    const json plain = sync_model("add", "note",
                                  {{"space_id", space},
                                   {"user_id", uid},
                                   {"title", kSecretTitle},
                                   {"text", kSecretText},
                                   {"password", kSecretField}});
    const json with_file = sync_model(
        "add", "note",
        {{"space_id", space},
         {"user_id", uid},
         {"title", kSecretFileTitle},
         {"text", kSecretFileText},
         {"file", {{"name", "map.bin"}, {"filedata", {{"data", base64(secret_attachment())}}}}}});
    // Notes the reader refuses while they carry markers, and a document the import refuses.
    const json bad_title = {{"space_id", space},
                            {"user_id", uid},
                            {"title", 42},
                            {"text", kSecretText},
                            {"password", kSecretField}};
    kept_refusal("profile:sync:model", sync_args("add", "note", bad_title));
    const json bad_password = {{"space_id", space},
                               {"user_id", uid},
                               {"title", kSecretTitle},
                               {"password", {{"nested", kSecretField}}}};
    kept_refusal("profile:sync:model", sync_args("add", "note", bad_password));
    kept_refusal("profile:import", {"restore",
                                    {{"boards", json::array()},
                                     {"files", json::array()},
                                     {"notes",
                                      {{{"id", plain["id"]},
                                        {"space_id", space},
                                        {"user_id", uid},
                                        {"title", kSecretTitle},
                                        {"text", kSecretText},
                                        {"password", kSecretField},
                                        {"tags", kSecretText}}}},
                                     {"schema_version", 2},
                                     {"spaces", json::array()}}});
    kept_refusal("user:change-password",
                 {kUsername, kSecretWrongPassphrase, kUsername, kSecretNewPassphrase});
    kept_refusal("user:login-from-saved", {uid, base64(std::string(32, 'k'))});
    await_all_sent();
    put_value("plain_id", plain["id"]);
    put_value("file_id", with_file["id"]);
    put_value("token", ok("user:get-login-token", {kTokenConsent}).get<std::string>());
    put_value("saved_key", ok("user:save-login")["key"].dump());

    // The passphrase changes once device b has everything; this device keeps syncing and
    // hears its own change back, which must not disturb the command.
    await_value("b_has_all");
    const size_t before = events_seen.size();
    CHECK_EQ(
        ok("user:change-password", {kUsername, kSecretPassphrase, kUsername, kSecretNewPassphrase}),
        json::object());
    await_event("user:logout", before);
    put_value("a_changed", "1");
    secrets_signed_in(kSecretNewPassphrase);
    await_secret_notes(plain["id"], with_file["id"]);
    await_attachment(with_file["id"], base64(secret_attachment()));
    put_value("token_new", ok("user:get-login-token", {kTokenConsent}).get<std::string>());

    // The export holds every secret in clear: it is the host's, and the markers are real.
    const std::string doc = ok("profile:export").dump();
    for (const auto& text :
         {kSecretTitle, kSecretText, kSecretField, kSecretFileTitle, base64(secret_attachment())})
        CHECK(doc.find(text) != std::string::npos);
}

void secrets_listen() {
    start(server_config(kTokenKey, kDeviceConfig));
    await_value("a_joined");
    kept_refusal("user:login", {kUsername, kSecretWrongPassphrase});
    kept_refusal("user:login-from-token", {kSecretToken});
    secrets_signed_in(kSecretPassphrase);
    const size_t listening = events_seen.size();
    const std::string plain_id = await_value("plain_id");
    const std::string file_id = await_value("file_id");
    await_secret_notes(plain_id, file_id);
    await_attachment(file_id, base64(secret_attachment()));
    put_value("b_has_all", "1");

    const size_t told = await_event("user:change-password:logout", listening);
    await_event("user:logout", told + 1);
    await_value("a_changed");
    kept_refusal("user:login", {kUsername, kSecretPassphrase});
    secrets_signed_in(kSecretNewPassphrase);
    await_secret_notes(plain_id, file_id);
    await_attachment(file_id, base64(secret_attachment()));
}

// ---- sync under a misbehaving server ----
//
// Devices, each a core in its own process, while the test's server loses answers, answers late,
// fails, resets or holds a request. Whatever it does, each device keeps its own newest change,
// the devices end with the server's last accepted change of every note, and what arrives at any
// moment reaches memory (the search) without a restart.

// A wait on the other device's work, which takes several sync passes and a quiet moment.
constexpr auto kOtherDevice = std::chrono::seconds(60);

// Takes the events that have come so far, without waiting; whether a "sync:update" was among
// them.
bool take_events() {
    bool update = false;
    while (auto e = event_now()) {
        json parsed = json::parse(*e, nullptr, false);
        update =
            update || (parsed.is_object() && parsed.value("e", std::string()) == "sync:update");
        events_seen.push_back(std::move(parsed));
    }
    return update;
}

// Waits until nothing is queued here and no change has arrived for `quiet`.
void settle(Clock::duration quiet = std::chrono::seconds(3),
            Clock::duration within = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + within;
    auto calm_since = Clock::now();
    while (true) {
        if (take_events() || !ok("sync:get-pending").empty()) calm_since = Clock::now();
        if (Clock::now() - calm_since >= quiet) return;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "sync did not settle in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Waits until `state` shows `want`; the failure shows what it showed last.
void await_state(const std::function<std::string()>& state, const std::string& want,
                 const std::string& what, Clock::duration within = kDeadline) {
    const auto deadline = Clock::now() + within;
    std::string now;
    while ((now = state()) != want) {
        if (Clock::now() > deadline) {
            std::string text = what;
            text += ":\n  now:    ";
            text += now;
            text += "\n  wanted: ";
            text += want;
            failed(__FILE__, __LINE__, text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The note `id` as stored here; null when it is not.
json note_here(const std::string& id) {
    const json got = ok("profile:get-notes", json::array({Ids{id}}));
    return got.empty() ? json() : got[0];
}

// A note of the shared space: its data for "profile:sync:model" (`id` empty: a new one).
json note_data(const std::string& id, const std::string& title, const std::string& text) {
    json data = {{"space_id", get_value("space_id")},
                 {"user_id", get_value("user_id")},
                 {"title", title},
                 {"text", text}};
    if (!id.empty()) data["id"] = id;
    return data;
}

// The ids a search of the shared space finds, sorted; every page at once.
Ids found_in_space(const json& extra = json::object()) {
    json query = {{"space_id", get_value("space_id")}, {"per_page", 1000}};
    query.merge_patch(extra);
    Ids ids = found(query);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What a search finds of `want` (sorted): how many it finds, and those it misses.
std::string search_finds(const Ids& want, const json& query) {
    Ids got = found(query);
    std::sort(got.begin(), got.end());
    Ids missing;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::ostringstream s;
    s << got.size() << " found";
    if (!missing.empty()) s << ", " << missing.size() << " missing: " << missing;
    return s.str();
}

// "echo_write" (device a) writes a note and, once b listens and the test has armed the server
// (its fault on the next POST /sync, and a script that holds the batches of the note as the case
// needs), edits it (v1); the server stores v1, and its answer is lost or late, so that v1 comes
// back to a as an echo it cannot yet tell from another device's change. While the server holds
// v1's batch, a edits the note again (v2) or deletes it, as "second" says; or ("other") b edits
// it (to v2) once it has v1, and the server stores that after v1 (after a's sending v1 again,
// when the answer was lost). "echo_listen" (device b) listens and makes that edit. Both end with
// the change the server accepted last, as "wanted" says (the index of its text, or "gone"), and
// stay so.
const char* const kEchoTexts[] = {"a wren at the feeder", "a swallow at the feeder",
                                  "a lapwing at the feeder"};
const char* const kEchoWords[] = {"wren", "swallow", "lapwing"};

// The note as this device shows it: its text, and the words of the three texts that find it.
std::string echo_state(const std::string& id) {
    const json n = note_here(id);
    std::string s = n.is_null() ? "gone" : n.value("text", std::string("?"));
    for (const char* word : kEchoWords)
        if (found_in_space({{"text", word}}) == Ids{id}) s += std::string(", found by ") + word;
    return s;
}

std::string echo_wanted() {
    std::string wanted = get_value("wanted");
    if (wanted == "gone") return wanted;
    const size_t i = std::stoul(wanted);
    return std::string(kEchoTexts[i]) + ", found by " + kEchoWords[i];
}

// The sealed body of the note as stored here (JSON), "null" when it is not.
std::string echo_body(const std::string& id) {
    const json n = note_here(id);
    return n.is_null() ? "null" : n.value("body", json()).dump();
}

void echo_write() {
    signed_in_and_indexed();
    await_value("b_ready");
    const std::string id = sync_model("add", "note", note_data("", "echo", kEchoTexts[0]))["id"];
    await_sent();
    put_value("note_id", id);
    await_value("armed");
    sync_model("edit", "note", note_data(id, "echo", kEchoTexts[1]));
    await_value("v1_at_server");
    const std::string second = get_value("second");
    if (second == "delete")
        CHECK_EQ(sync_model("delete", "note", {{"id", id}}), json::object());
    else if (second == "edit")
        sync_model("edit", "note", note_data(id, "echo", kEchoTexts[2]));
    put_value("v2_written", "1");
    if (second == "other") await_value("b_sent", kOtherDevice);
    settle();
    CHECK_EQ(echo_state(id), echo_wanted());
    put_value("a_body", echo_body(id));
    put_value("a_settled", "1");
}

void echo_listen() {
    signed_in_and_indexed();
    await_sent();
    put_value("b_ready", "1");
    const std::string id = await_value("note_id");
    await_state([&] { return note_here(id).is_null() ? "gone" : "held"; }, "held",
                "the note from a");
    if (get_value("second") == "other") {
        await_value("v1_at_server");
        await_state([&] { return echo_state(id); },
                    std::string(kEchoTexts[1]) + ", found by " + kEchoWords[1], "a's v1");
        sync_model("edit", "note", note_data(id, "echo", kEchoTexts[2]));
        await_sent();
        put_value("b_sent", "1");
    }
    await_value("a_settled", kOtherDevice);
    await_state([&] { return echo_state(id); }, echo_wanted(), "the note after a's changes");
    settle();
    CHECK_EQ(echo_state(id), echo_wanted());
    put_value("b_body", echo_body(id));
}

// "burst_a" and "burst_b": both devices add, edit and delete notes of a shared set (30 notes that
// a writes first, and each one's own new ones), one operation after another at seeded random
// moments, while the test puts seeded random faults on POST and GET /sync. Once both are done
// the test clears the faults ("faults_cleared"); each sends what it has left, waits for the
// other to have done so too and for sync to settle, then hands over every note it holds
// ("burst_notes_<device>": id -> text and sealed body) and what its search finds, for the test
// to compare with the other device and with the server's last record of each note.
constexpr int kBurstShared = 30;
constexpr int kBurstOps = 70;

std::string burst_dump() {
    Ids ids = found_in_space();
    const std::string seen = get_value("shared_ids");
    std::istringstream in(seen);
    for (std::string id; std::getline(in, id);)
        if (!id.empty()) ids.push_back(id);
    for (const json& e : events_seen) {
        if (e.value("e", std::string()) != "sync:update") continue;
        if (e["d"].value("type", std::string()) == "note") ids.push_back(e["d"]["item_id"]);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    json notes = json::object();
    for (const json& n : ok("profile:get-notes", json::array({ids})))
        notes[n["id"].get<std::string>()] = {{"text", n.value("text", std::string())},
                                             {"body", n.value("body", json())}};
    return json({{"notes", notes}, {"found", found_in_space()}}).dump();
}

void burst(const std::string& me, const std::string& other) {
    ::alarm(240);
    signed_in_and_indexed();
    Ids mine;
    if (me == "a") {
        std::string ids;
        for (int i = 0; i < kBurstShared; ++i) {
            const json n =
                sync_model("add", "note", note_data("", "burst", "shared " + std::to_string(i)));
            mine.push_back(n["id"]);
            ids += mine.back() + "\n";
        }
        await_sent();
        put_value("shared_ids", ids);
        await_value("b_ready");
        put_value("burst_go", "1");
    } else {
        await_sent();
        std::istringstream in(await_value("shared_ids", kOtherDevice));
        for (std::string id; std::getline(in, id);)
            if (!id.empty()) mine.push_back(id);
        await_state(
            [&] { return std::to_string(ok("profile:get-notes", json::array({mine})).size()); },
            std::to_string(kBurstShared), "the shared notes from a");
        put_value("b_ready", "1");
        await_value("burst_go");
    }

    static const char* const kWords[] = {"amber", "birch", "cedar", "dune",  "ember",
                                         "fjord", "grove", "heath", "inlet", "juniper"};
    std::mt19937 rng(static_cast<uint32_t>(std::stoul(get_value("seed"))) +
                     (me == "a" ? 0u : 7919u));
    for (int op = 0; op < kBurstOps; ++op) {
        const auto pick = static_cast<uint32_t>(rng() % 100);
        const std::string text = me + " op " + std::to_string(op) + " " + kWords[rng() % 10];
        if (pick < 15) {
            mine.push_back(sync_model("add", "note", note_data("", "burst", text))["id"]);
        } else {
            const std::string& id = mine[rng() % mine.size()];
            // The other device may have deleted it already: a refusal is an answer too.
            const json r =
                pick < 80
                    ? command("profile:sync:model", {"edit", "note", note_data(id, "burst", text)})
                    : command("profile:sync:model", {"delete", "note", json{{"id", id}}});
            CHECK(r["e"] == 0 || r["e"] == 1);
        }
        take_events();
        // Spread over several sync passes, each meeting the faults of its moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    }
    put_value("burst_done_" + me, "1");
    await_value("faults_cleared", kOtherDevice);
    await_all_sent(kOtherDevice);
    put_value("burst_sent_" + me, "1");
    await_value("burst_sent_" + other, kOtherDevice);
    settle();
    put_value("burst_notes_" + me, burst_dump());
}

// "start_setup" makes the account on device a with notes enough that indexing them takes a
// while. Then "start_write" (device b) writes 65 notes one after another while "start_read"
// (device a) starts sync: a logs in; once the test's server holds b's first batch of them
// ("b_batch_held"), a runs "sync:start" and, when the profile is loaded ("a_loaded"), the server
// stores that batch, so that it reaches a while a indexes its notes; the others follow during
// and after the start. Once b has sent them all, a holds every one and its search finds every
// one by its word, without a restart.
constexpr int kStartNotes = 65;

void start_setup() {
    devices_setup();
    std::string filler;
    for (int i = 0; filler.size() < 40000; ++i) filler += "spruce" + std::to_string(i) + " ";
    for (int i = 0; i < 100; ++i)
        sync_model("add", "note", note_data("", "filler", std::to_string(i) + " " + filler));
    await_sent();
}

void start_write() {
    signed_in_and_indexed();
    await_sent();
    await_value("a_logged_in");
    std::string ids;
    for (int i = 0; i < kStartNotes; ++i) {
        ids += sync_model("add", "note", note_data("", "start", "larch " + std::to_string(i)))["id"]
                   .get<std::string>() +
               "\n";
        // Spread over a's start: b's batches reach a while it loads and indexes, and after.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    await_sent();
    put_value("start_ids", ids);
}

void start_read() {
    start(server_config(kTokenKey, kDeviceConfig));
    login_as_alice();
    put_value("a_logged_in", "1");
    await_value("b_batch_held");
    // Sent by hand: the load is told (and the server let go) while the start still runs.
    const std::string mid = std::to_string(next_mid++);
    CHECK_EQ(send(json::array({mid, "sync:start"}).dump()), 0);
    const size_t loaded = await_event("profile:loaded", events_seen.size());
    put_value("a_loaded", "1");
    const json started = json::parse(reply(), nullptr, false);
    CHECK_EQ(started, json({{"id", mid}, {"e", 0}, {"d", json::object()}}));
    await_event("profile:indexed", loaded);
    await_value("start_ids", kOtherDevice);
    const Ids want = ids_of("start_ids");
    CHECK_EQ(want.size(), static_cast<size_t>(kStartNotes));
    await_state([&] { return std::to_string(ok("profile:get-notes", json::array({want})).size()); },
                std::to_string(kStartNotes), "b's notes stored here");
    const json query = {{"space_id", get_value("space_id")}, {"text", "larch"}, {"per_page", 1000}};
    await_state([&] { return search_finds(want, query); }, std::to_string(kStartNotes) + " found",
                "b's notes found by their word");
}

// "upload_queue_held" (device u, attachments not sent): a note with an attachment, deleted
// before its upload went out, then another note with an attachment. "upload_resume" (device u
// again, attachments sent): the second one's attachment is uploaded, and the queue empties.
// The note ids go to "deleted_file_note" and "kept_file_note".
void upload_queue_held() {
    start(server_config(kTokenKey, {{"sync", {{"enable_files_outgoing", false}}}}));
    const json user = ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    put_value("user_id", user["id"]);
    put_value("space_id", user["settings"]["default_space"]);
    CHECK_EQ(ok("sync:start"), json::object());
    const auto with_file = [&](const std::string& text) {
        json data = note_data("", "with a file", text);
        data["file"] = {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}};
        return sync_model("add", "note", data)["id"].get<std::string>();
    };
    const std::string gone = with_file("deleted before its upload");
    await_sent();
    CHECK_EQ(sync_model("delete", "note", {{"id", gone}}), json::object());
    const std::string kept = with_file("uploaded after the deleted one");
    await_sent();
    bool queued = false;
    for (const auto& rec : ok("sync:get-pending"))
        queued = queued || record_kind(rec) == "file:outgoing/add/" + kept;
    CHECK(queued);
    put_value("deleted_file_note", gone);
    put_value("kept_file_note", kept);
}

void upload_resume() {
    start(server_config(kTokenKey, {{"sync", {{"enable_files_outgoing", true}}}}));
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string kept = get_value("kept_file_note");
    for (size_t i = before;; ++i) {
        i = await_event("sync:file:uploaded", i);
        if (events_seen[i]["d"].value("note_id", std::string()) == kept) break;
    }
    await_all_sent();
}

// "invite_owner" (alice) makes a space, invites "invite_guest" (bob) into it and writes 40
// notes there one after another; bob accepts the invite once she is writing (the test may make
// the server's answer to the accept late, so that the space's records reach bob first). Once
// she has sent them all, bob holds every one and his search in the space finds every one,
// without a restart.
constexpr int kInviteNotes = 40;

void invite_owner() {
    start(server_config(kTokenKey, kDeviceConfig));
    const json user = ok("user:join", {kUsername, kPassphrase});
    await_event("user:login");
    const std::string uid = user["id"];
    const json garden = sync_model("add", "space", {{"title", "Shared garden"}, {"user_id", uid}});
    const std::string gid = garden["id"];
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    const json sent = ok("profile:space:send-invite", {{{"space_id", gid},
                                                        {"to_user", kBob},
                                                        {"role", "member"},
                                                        {"title", "Come to the garden"},
                                                        {"their_pubkey", await_value("bob_pubkey")},
                                                        {"passphrase", kInvitePassphrase}}});
    put_value("garden_id", gid);
    put_value("accept_path", "/spaces/" + gid + "/invites/accepted/" +
                                 sent["invites"][0]["id"].get<std::string>());
    std::string ids;
    for (int i = 0; i < kInviteNotes; ++i) {
        const json n = sync_model("add", "note",
                                  {{"space_id", gid},
                                   {"user_id", uid},
                                   {"title", "from alice"},
                                   {"text", "bean row " + std::to_string(i)}});
        ids += n["id"].get<std::string>() + "\n";
        if (i == 2) put_value("owner_writing", "1");
        // Spread over bob's accept: her batches reach him while he joins.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    await_sent();
    put_value("owner_ids", ids);
}

void invite_guest() {
    start(server_config(kTokenKey, kDeviceConfig));
    const json user = ok("user:join", {kBob, kBobPassphrase});
    await_event("user:login");
    size_t next = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("bob_pubkey", user["pubkey"]);
    const json invite = await_update("invite", [](const json&) { return true; }, next);
    await_value("owner_writing");
    const std::string garden = get_value("garden_id");
    const json joined = ok("profile:accept-invite", {invite, kInvitePassphrase});
    CHECK_EQ(joined["id"], json(garden));
    await_value("owner_ids", kOtherDevice);
    const Ids want = ids_of("owner_ids");
    CHECK_EQ(want.size(), static_cast<size_t>(kInviteNotes));
    await_state([&] { return std::to_string(ok("profile:get-notes", json::array({want})).size()); },
                std::to_string(kInviteNotes), "alice's notes stored here");
    const json query = {{"space_id", garden}, {"text", "bean"}, {"per_page", 1000}};
    await_state([&] { return search_finds(want, query); }, std::to_string(kInviteNotes) + " found",
                "alice's notes found in the shared space");
}

// "save_while_held": once the test holds every POST /sync without an answer ("holding") and
// the server has the one with a new note ("post_held"), the host still saves (an edit of the
// note in flight and a new note) and reads "sync:status", each answered within a few seconds.
// Then ("saved") the test lets the server answer again, and both notes go out.
void save_while_held() {
    put_value("user_id", join_wrapped());
    put_value("space_id", id_titled("spaces", "Personal"));
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("hold", "1");
    await_value("holding");
    const std::string first = sync_model("add", "note", note_data("", "held", "in flight"))["id"];
    await_value("post_held");
    constexpr auto kFew = std::chrono::seconds(5);
    ok("profile:sync:model", {"edit", "note", note_data(first, "held", "edited in flight")}, kFew);
    const std::string second =
        ok("profile:sync:model", {"add", "note", note_data("", "held", "saved meanwhile")},
           kFew)["id"];
    CHECK_EQ(ok("sync:status", json::array(), kFew), json(true));
    put_value("held_notes", first + " " + second);
    put_value("saved", "1");
    await_sent();
}

// ---- a server that trickles ----
//
// Each of these scenarios runs while one route of the test's server answers 200 and then one
// byte a second, for ever (tests/host/trickle_test.cpp puts the fault on once the scenario hands
// over "ready", hands over "injected", then "trickling" once the core's request is on the route,
// and "retried" once a second one is: the first one was cut off, or the command was sent again).
// The core's total time-outs are cut to three seconds here. Every command answers within its
// own deadline: those that wait on no server call at once, those bounded by a call within its
// time-out; "sync:shutdown" ends the calls of the workers and joins them within a second or
// two, and the commands sent while it runs answer too. Replies come on a channel of their own
// per message id, so that commands may be answered out of order.
namespace trickle {

constexpr int kCutSeconds = 3;
// A command that waits on no server call.
constexpr auto kQuick = std::chrono::seconds(3);
// A command bounded by one call with the cut time-out.
constexpr auto kBounded = std::chrono::seconds(kCutSeconds + 5);

json config() {
    return server_config(kTokenKey, {{"messaging", {{"reqres_append_mid", true}}},
                                     {"api", {{"call_timeout", kCutSeconds}}},
                                     {"clip", {{"timeout", kCutSeconds}}},
                                     {"sync",
                                      {{"poll_timeout", 5},
                                       {"full_load_timeout", kCutSeconds},
                                       {"transfer_timeout", kCutSeconds},
                                       {"enable_files_outgoing", true},
                                       {"enable_files_incoming", true}}}});
}

// Sends a command without waiting; its message id.
std::string send_cmd(const std::string& cmd, json args = json::array()) {
    const std::string mid = "t" + std::to_string(next_mid++);
    json message = json::array({mid, cmd});
    for (auto& a : args) message.push_back(std::move(a));
    CHECK_EQ(send(message.dump()), 0);
    return mid;
}

// The reply to `mid` ({"e","d"}), which must come within `within`.
json answer(const std::string& mid, const std::string& cmd, Clock::duration within) {
    auto got = poll([&](std::string& t) { return core.take_reply(mid.c_str(), t); },
                    Clock::now() + within);
    if (!got) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(within).count();
        failed(__FILE__, __LINE__,
               cmd + " did not answer within " + std::to_string(seconds) + " s");
    }
    const json r = json::parse(*got, nullptr, false);
    CHECK(r.is_object());
    return r;
}

json answered_ok(const std::string& mid, const std::string& cmd, Clock::duration within) {
    const json r = answer(mid, cmd, within);
    if (r["e"] != 0) failed(__FILE__, __LINE__, cmd + " failed: " + r.dump());
    return r["d"];
}

json ok_within(const std::string& cmd, json args = json::array(), Clock::duration within = kQuick) {
    return answered_ok(send_cmd(cmd, std::move(args)), cmd, within);
}

// An answer that is the failure of a call the time-out ended.
void expect_timed_out(const json& r, const std::string& cmd) {
    if (r["e"] != 1 || r["d"].dump().find("timed out") == std::string::npos)
        failed(__FILE__, __LINE__, cmd + " did not fail by its time-out: " + r.dump());
}

std::string user_id;
std::string space_id;

void login() {
    const size_t before = events_seen.size();
    const json user = ok_within("user:login", {kUsername, kPassphrase}, kBounded);
    await_event("user:login", before);
    user_id = user["id"];
    space_id = user["settings"]["default_space"];
}

void start_sync() {
    const size_t before = events_seen.size();
    ok_within("sync:start", json::array(), kBounded);
    await_event("profile:indexed", before);
}

json note(const std::string& text) {
    return {{"space_id", space_id}, {"user_id", user_id}, {"title", "trickle"}, {"text", text}};
}

// Hands over "ready", waits for "injected"; `trigger` then makes the core use the route, and
// the scenario goes on once the test sees the core's request on it ("trickling").
void on_the_trickle(const std::function<void()>& trigger = [] {}) {
    put_value("ready", "1");
    await_value("injected");
    trigger();
    await_value("trickling");
}

// With a worker's call on the trickle: a save and "sync:status" answer; then "sync:shutdown"
// answers within a second or two, and so do the commands sent while it runs; "user:logout" and
// "app:shutdown" answer after it.
void stop_while_trickling() {
    ok_within("profile:sync:model", {"add", "note", note("saved while a call trickles")});
    CHECK_EQ(ok_within("sync:status"), json(true));
    const std::string shut = send_cmd("sync:shutdown");
    const std::string status = send_cmd("sync:status");
    const std::string save =
        send_cmd("profile:sync:model", {"add", "note", note("saved while sync stops")});
    answered_ok(shut, "sync:shutdown", kQuick);
    answered_ok(status, "sync:status", kQuick);
    answered_ok(save, "profile:sync:model", kQuick);
    CHECK_EQ(ok_within("sync:status"), json(false));
    ok_within("user:logout");
    ok_within("app:shutdown");
}

// The account, with a note whose attachment is on the server, for the scenarios after it.
void setup() {
    start(config());
    const json user = ok_within("user:join", {kUsername, kPassphrase}, kBounded);
    await_event("user:login");
    user_id = user["id"];
    space_id = user["settings"]["default_space"];
    start_sync();
    json data = note("a note with an attachment");
    data["file"] = {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}};
    ok_within("profile:sync:model", {"add", "note", data});
    const auto deadline = Clock::now() + kDeadline;
    while (!ok_within("sync:get-pending").empty()) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "queue not empty in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ok_within("app:shutdown");
}

// GET /sync, the long poll, trickles.
void long_poll() {
    start(config());
    login();
    start_sync();
    on_the_trickle();
    stop_while_trickling();
}

// GET /sync/full, the first load of a new installation, trickles: "sync:start" fails by its
// time-out, and the queue and "sync:status" answer meanwhile; a second start, waiting on the load
// again, ends as soon as "sync:shutdown" comes.
void first_load() {
    start(config());
    login();
    std::string started;
    on_the_trickle([&] { started = send_cmd("sync:start"); });
    // The profile is not loaded yet: what the core can answer without it.
    ok_within("sync:get-pending");
    ok_within("sync:status");
    expect_timed_out(answer(started, "sync:start", kBounded), "sync:start");
    const std::string again = send_cmd("sync:start");
    // Its load on the trickle, then the stop.
    await_value("retried");
    const std::string shut = send_cmd("sync:shutdown");
    answered_ok(shut, "sync:shutdown", kQuick);
    CHECK_EQ(answer(again, "sync:start", kQuick).value("e", -1), 1);
    ok_within("user:logout");
    ok_within("app:shutdown");
}

// POST /auth trickles: the login fails by its time-out, a second one waiting behind it on the
// account lock answers too, and the core meanwhile answers what needs no account.
void auth() {
    start(config());
    std::string first, second;
    on_the_trickle([&] {
        first = send_cmd("user:login", {kUsername, kPassphrase});
        second = send_cmd("user:login", {kUsername, kPassphrase});
    });
    CHECK_EQ(ok_within("sync:status"), json(false));
    CHECK_EQ(ok_within("ping"), json("pong"));
    expect_timed_out(answer(first, "user:login", kBounded), "user:login");
    expect_timed_out(answer(second, "user:login", kBounded), "user:login");
    ok_within("app:shutdown");
}

// PUT /notes/{id}/attachment answers 200 and trickles: the upload is cut off by its time-out
// and tried again; sync stops at once all the same.
void upload() {
    start(config());
    login();
    start_sync();
    on_the_trickle([] {
        json data = note("a note whose attachment goes up on the trickle");
        data["file"] = {{"name", "b.bin"}, {"filedata", {{"data", base64("uploaded bytes")}}}};
        ok_within("profile:sync:model", {"add", "note", data});
    });
    await_value("retried");
    stop_while_trickling();
}

// The attachment's address trickles: the download is cut off by its time-out and tried again.
void download() {
    start(config());
    login();
    on_the_trickle([] { start_sync(); });
    await_value("retried");
    stop_while_trickling();
}

// GET /sync trickles while the password changes: the change stops sync, its threads joined,
// and answers after its pause and the wipe's (three and five seconds); "sync:status" answers
// meanwhile. The last of the scenarios: the account has another passphrase afterwards.
void password() {
    start(config());
    login();
    start_sync();
    on_the_trickle();
    const std::string changed = send_cmd(
        "user:change-password", {kUsername, kPassphrase, kUsername, "another long passphrase"});
    ok_within("sync:status");
    answered_ok(changed, "user:change-password", std::chrono::seconds(3 + 5) + kBounded);
    CHECK_EQ(ok_within("sync:status"), json(false));
    ok_within("app:shutdown");
}

// A clipped page trickles: "clip" fails by its time-out.
void clip() {
    start(config());
    std::string clipped;
    on_the_trickle([&] { clipped = send_cmd("clip", {server_origin + "/page", json::array()}); });
    CHECK_EQ(ok_within("ping"), json("pong"));
    CHECK_EQ(ok_within("sync:status"), json(false));
    expect_timed_out(answer(clipped, "clip", kBounded), "clip");
    ok_within("app:shutdown");
}

}  // namespace trickle

// ---- accounts of any size ----
//
// "scale_setup" (device a) makes the account with kScaleTemplates notes of about a kibibyte;
// the test then has the server add a block of copies of them (each under its own id, the same
// encrypted body); "scale_after" (device a) writes one note after the block. A new device then
// loads the whole account ("scale_new_device"), or is killed by the test during its first load
// ("scale_killed") and started again; "scale_grow" is a device that already has the account
// while the server adds another block, which reaches it in one large "/sync" reply.
namespace scale {

constexpr int kTemplates = 10;
constexpr int kImported = 20'000;
// A first load of a hundred thousand notes, in the sanitizer builds too.
constexpr auto kLoadDeadline = std::chrono::minutes(20);

void watchdog() {
    ::alarm(1800);
}

std::string template_text(int k) {
    std::string text = "common template" + std::to_string(k) + " ";
    while (text.size() < 1000) text += "words of a longer note that a real library holds ";
    return text;
}

void setup() {
    const std::string uid = join_wrapped();
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string space = id_titled("spaces", "Personal");
    for (int k = 0; k < kTemplates; ++k) {
        sync_model("add", "note",
                   {{"user_id", uid},
                    {"space_id", space},
                    {"title", "template " + std::to_string(k)},
                    {"text", template_text(k)}});
    }
    await_sent();
    put_value("user_id", uid);
    put_value("space_id", space);
}

// Signs in and starts sync, which first loads whatever the device lacks of the account.
void load_all() {
    watchdog();
    start(server_config());
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start", json::array(), kLoadDeadline), json::object());
    await_event("profile:indexed", before);
}

// One note after the block, with a word no other note has.
void after() {
    load_all();
    const json note = sync_model("add", "note",
                                 {{"user_id", get_value("user_id")},
                                  {"space_id", get_value("space_id")},
                                  {"text", get_value("after_word") + " after the block"}});
    await_sent();
    put_value("after_id", note["id"]);
}

void new_device() {
    load_all();
    const Ids want{get_value("after_id")};
    CHECK_EQ(found({{"space_id", get_value("space_id")}, {"text", get_value("after_word")}}), want);
    // A template's word is found in every copy of it, the first page of them in one answer.
    const json query = {
        {"space_id", get_value("space_id")}, {"text", "template3"}, {"per_page", 5}};
    const json r = ok("profile:find-notes", json::array({query}));
    CHECK_EQ(r["notes"].size(), 5u);
    CHECK_EQ(r["total"].dump(), get_value("template3_total"));
}

// Killed by the test while the first load stores the account.
void killed() {
    watchdog();
    start(server_config());
    login_as_alice();
    CHECK_EQ(send(json::array({"start", "sync:start"}).dump()), 0);
    // Killed once the first load has stored part of the account, while it stores more.
    wait_for_log({"stored a chunk of the reply"}, 2, kLoadDeadline);
    ::kill(::getpid(), SIGKILL);
}

// A device that has the account hears of a block added meanwhile, then of the note after it.
void grow() {
    load_all();
    size_t next = events_seen.size();
    put_value("listening", "1");
    const std::string word = get_value("after_word");
    const auto deadline = Clock::now() + kLoadDeadline;
    for (;;) {
        next = await_event("sync:update", next, kLoadDeadline) + 1;
        const json& d = events_seen[next - 1]["d"];
        if (d.value("type", std::string()) == "note" &&
            d["data"].value("text", std::string()).starts_with(word))
            break;
        CHECK(Clock::now() < deadline);
    }
    CHECK_EQ(found({{"space_id", get_value("space_id")}, {"text", word}}),
             Ids{get_value("after_id")});
}

// Device a imports twenty thousand notes, which go out to the server in batches.
void import_many() {
    watchdog();
    const std::string uid = join_wrapped();
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string space = id_titled("spaces", "Personal");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", space}, {"title", "Kept"}});
    sync_model("add", "note", {{"user_id", uid}, {"space_id", space}, {"text", "the model"}});
    const json doc = ok("profile:export");
    CHECK_EQ(doc["notes"].size(), 1u);
    const json bulk = bulk_document(doc["notes"][0], board["id"], kImported);
    CHECK_EQ(ok("profile:import", {"restore", bulk}, kLoadDeadline)["actions"].size(),
             static_cast<size_t>(kImported));
    await_all_sent(kLoadDeadline);
    put_value("user_id", uid);
    put_value("space_id", space);
}

// Device b finds every imported note.
void import_receive() {
    load_all();
    const json query = {{"space_id", get_value("space_id")}, {"text", "exported"}, {"per_page", 5}};
    const json r = ok("profile:find-notes", json::array({query}));
    if (r["total"] != json(kImported))
        failed(__FILE__, __LINE__, "found " + r.dump().substr(0, 600));
}

}  // namespace scale

// ---- a migration with a large attachment ----
//
// The host test serves an old profile whose one note carries an attachment of "size" bytes
// ("large_expected", beside "old_endpoint" and "old_login" as for the migration above).
// "migrate_large" (device a) joins with it as "mia", checks how far this process's peak memory
// rose during the join, and hands over the new user's id ("user_id") for the test to open the
// attachment with the new account's credentials.

namespace large_migration {

// The peak of this process's resident memory so far, in bytes.
size_t peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

void join() {
    ::alarm(600);  // the sanitizer builds decrypt and seal a hundred MiB slowly
    start(migrate_config());
    const json login = json::parse(get_value("old_login"));
    const size_t before = peak_memory();
    const json user =
        ok("user:join-migrate", {login["username"], login["password"], kMigratedUser, kPassphrase},
           std::chrono::minutes(8));
    const size_t grown = peak_memory() - before;
    std::printf("the join's peak memory rose by %zu MiB\n", grown >> 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The migration holds the attachment as base64 text (4/3 of it) and the join decodes it once
    // before the text goes; every further whole copy would pass three times its size.
    const size_t size = json::parse(get_value("large_expected"))["size"];
    if (grown >= size * 3) {
        std::string what = "peak memory rose by ";
        what += std::to_string(grown >> 20);
        what += " MiB";
        failed(__FILE__, __LINE__, what);
    }
#endif
    put_value("user_id", user["id"]);
}

}  // namespace large_migration

const std::map<std::string, std::function<void()>> kServerScenarios = {
    {"server_answers", server_answers},
    {"join", join},
    {"login_second", login_second},
    {"login_from_saved", login_from_saved},
    {"login_from_token", login_from_token},
    {"token_other_key", token_other_key},
    {"token_key_missing", token_key_missing},
    {"logout", logout},
    {"wipe_user_data", wipe_user_data},
    {"wipe_app_data", wipe_app_data},
    {"auth_strange_id", auth_strange_id},
    {"sync_model_refusals", sync_model_refusals},
    {"note_with_attachment", note_with_attachment},
    {"search_follows_changes", search_follows_changes},
    {"board_move_takes_notes", board_move_takes_notes},
    {"devices_setup", devices_setup},
    {"devices_listen", devices_listen},
    {"devices_write", devices_write},
    {"connected_follows_server", connected_follows_server},
    {"outgoing_failures", outgoing_failures},
    {"crash_outgoing", crash_outgoing},
    {"crash_outgoing_resume", crash_outgoing_resume},
    {"crash_receive", crash_receive},
    {"crash_write_batch", crash_write_batch},
    {"pw_setup", pw_setup},
    {"pw_change", pw_change},
    {"pw_listen", pw_listen},
    {"pw_refusals", pw_refusals},
    {"delete_account", delete_account},
    {"pw_race", pw_race},
    {"export_make", export_make},
    {"import_new", import_new},
    {"import_check", import_check},
    {"crash_incoming_at_first_update", [] { crash_incoming(true); }},
    {"crash_incoming_by_chance", [] { crash_incoming(false); }},
    {"share_alice", share_alice},
    {"share_bob", share_bob},
    {"migrate_join", migrate_join},
    {"migrate_second", migrate_second},
    {"secrets_session", secrets_session},
    {"secrets_listen", secrets_listen},
    {"echo_write", echo_write},
    {"echo_listen", echo_listen},
    {"burst_a", [] { burst("a", "b"); }},
    {"burst_b", [] { burst("b", "a"); }},
    {"start_setup", start_setup},
    {"start_write", start_write},
    {"start_read", start_read},
    {"upload_queue_held", upload_queue_held},
    {"upload_resume", upload_resume},
    {"invite_owner", invite_owner},
    {"invite_guest", invite_guest},
    {"save_while_held", save_while_held},
    {"trickle_setup", trickle::setup},
    {"trickle_long_poll", trickle::long_poll},
    {"trickle_first_load", trickle::first_load},
    {"trickle_auth", trickle::auth},
    {"trickle_upload", trickle::upload},
    {"trickle_download", trickle::download},
    {"trickle_clip", trickle::clip},
    {"trickle_password", trickle::password},
    {"scale_setup", scale::setup},
    {"scale_after", scale::after},
    {"scale_new_device", scale::new_device},
    {"scale_killed", scale::killed},
    {"scale_grow", scale::grow},
    {"scale_import", scale::import_many},
    {"scale_import_receive", scale::import_receive},
    {"migrate_large", large_migration::join},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fputs("usage: host_driver LIBRARY SCENARIO WORK_DIR [SERVER_ORIGIN [DATA]]\n", stderr);
        return 2;
    }
    // A watchdog of its own, in case a wait inside the library never returns.
    ::alarm(90);
    ::unsetenv("QUILM_CONFIG_FILE");
    ::unsetenv("QUILM_LOGLEVEL");
    work_dir = argv[3];
    if (argc > 4) server_origin = argv[4];
    data_dir = work_dir + "/" + (argc > 5 ? argv[5] : "data");
    const auto& table = server_origin.empty() ? kScenarios : kServerScenarios;
    auto scenario = table.find(argv[2]);
    if (scenario == table.end()) {
        std::printf("unknown scenario %s\n", argv[2]);
        return 2;
    }
    std::string error;
    if (!core.load(argv[1], error)) {
        std::printf("cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    scenario->second();
    std::printf("scenario %s passed\n", argv[2]);
    std::fflush(stdout);
    // The core's threads are still running, as they are in a host that quits: end the process
    // without tearing down what they use (and without the leak check, which cannot stop a
    // thread parked inside the library).
    std::_Exit(0);
}

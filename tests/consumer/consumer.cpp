// A C++ host built against the installed core only: its header and its shared library. Runs the
// core's main loop on a thread of its own (a blocking start), waits for "messaging:ready", sends
// "ping", expects "pong", shuts the core down and checks that the main loop ended cleanly.
// Exits 0 when all of that held, 1 otherwise, saying which step failed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quilm_core.h"

namespace {

constexpr const char* EVENTS = "consumer-cpp-events";

std::string start_config() {
    std::string config = R"({"config_file":":null:","data_folder":":memory:",)";
    config += R"("messaging":{"reqres":"consumer-cpp","events":")";
    config += EVENTS;
    config += R"(","reqres_append_mid":false},"logging":{"level":"off"}})";
    return config;
}

constexpr auto WAIT = std::chrono::seconds(30);

std::string last_error() {
    char* text = quilmc_lasterr();
    std::string out = text != nullptr ? text : "none";
    quilmc_free_err(text);
    return out;
}

bool fail(std::string_view step) {
    std::fprintf(stderr, "consumer (C++): %.*s (last error: %s)\n", static_cast<int>(step.size()),
                 step.data(), last_error().c_str());
    return false;
}

class Core {
public:
    Core()
        : thread_([this] {
              const std::string config = start_config();
              result_ = quilmc_start(config.c_str(), 0);
              ended_.store(true);
          }) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { finish(); }

    // Shuts a core down that was not told to, joins its thread, and says whether the start
    // returned QUILMC_OK.
    bool finish() {
        if (thread_.joinable()) {
            if (!shutdown_sent_ && !ended_.load()) send(R"(["0","app:shutdown"])");
            thread_.join();
        }
        return result_ == QUILMC_OK;
    }

    bool shutdown() {
        shutdown_sent_ = true;
        return send(R"(["2","app:shutdown"])");
    }

    static bool send(std::string_view text) {
        return quilmc_send(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == QUILMC_OK;
    }

    // Polls until a message arrives, the wait runs out, or the main loop has ended (read before
    // the channel: what the core sent before it ended is there by then). Events are read from
    // their channel by name with the channel functions, since the core's own receive functions
    // need the configuration, which the start on the core's thread may not have read yet;
    // replies come through quilmc_recv.
    std::optional<std::string> take(bool events) const {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        for (;;) {
            const bool ended = ended_.load();
            size_t len = 0;
            std::optional<std::string> text;
            if (events) {
                if (uint8_t* got = drovane_recv_nb(EVENTS, &len)) {
                    text.emplace(reinterpret_cast<const char*>(got), len);
                    drovane_free(got, len);
                }
            } else if (const uint8_t* got = quilmc_recv(1, nullptr, &len)) {
                text.emplace(reinterpret_cast<const char*>(got), len);
                quilmc_free(got, len);
            }
            if (text || len != 0 || ended || std::chrono::steady_clock::now() > deadline)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::atomic<bool> ended_{false};
    int32_t result_ = QUILMC_ERR_INTERNAL;
    bool shutdown_sent_ = false;
    std::thread thread_;
};

bool expect(const Core& core, bool events, std::string_view expected, std::string_view step) {
    const auto got = core.take(events);
    if (got == expected) return true;
    if (got) std::fprintf(stderr, "consumer (C++): got %s\n", got->c_str());
    return fail(step);
}

bool run() {
    Core core;
    const bool talked =
        expect(core, true, R"({"e":"messaging:ready","d":true})", "no messaging:ready event") &&
        (Core::send(R"(["1","ping"])") || fail("sending ping")) &&
        expect(core, false, R"({"id":"1","e":0,"d":"pong"})", "no pong reply") &&
        (core.shutdown() || fail("sending app:shutdown")) &&
        expect(core, false, R"({"id":"2","e":0,"d":{}})", "no shutdown reply");
    if (!core.finish()) {
        std::fputs("consumer (C++): quilmc_start did not return QUILMC_OK\n", stderr);
        return false;
    }
    return talked;
}

}  // namespace

int main() {
    try {
        if (!run()) return 1;
        std::puts("consumer (C++): pong");
        return 0;
    } catch (...) {
        // A thread that cannot be made, or no memory: nothing of the core's own.
        std::fputs("consumer (C++): unexpected exception\n", stderr);
        return 1;
    }
}

// host_driver: runs one black-box scenario against libquilm_core.so in a process of its own,
// loading the library as a host application does (dlopen + dlsym of the C interface).
//
//   host_driver LIBRARY SCENARIO WORK_DIR
//
// Exit code 0 when every check of the scenario held; otherwise the failed check is printed and
// the code is 1. Every wait is bounded by a deadline; nothing sleeps for correctness.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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

[[noreturn]] void failed(const char* file, int line, const std::string& what) {
    std::printf("%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

#define CHECK(cond)                                     \
    do {                                                \
        if (!(cond)) failed(__FILE__, __LINE__, #cond); \
    } while (0)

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
              {"data_folder", work_dir + "/data"},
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
    std::ifstream in(work_dir + "/data/quilm.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Waits until the log holds `count` lines that contain one of the needles.
void wait_for_log(const std::vector<std::string>& needles, size_t count) {
    const auto deadline = Clock::now() + kDeadline;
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
    std::filesystem::create_directories(work_dir + "/data/quilm-kv.sqlite");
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
    std::ofstream(file) << "data_folder: " << work_dir << "/data\n"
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

void finish_order() {
    // A long log makes "app:get-log" with -1 slow; "ping" is quick. Replies leave in the order
    // the commands finish, so the quick one overtakes. A serial core could never show that; a
    // busy machine may delay the quick one once, so a few rounds are allowed.
    std::system(("mkdir -p " + work_dir + "/data").c_str());
    {
        std::ofstream log(work_dir + "/data/quilm.log", std::ios::binary);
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
    CHECK(std::ifstream(work_dir + "/data/quilm-kv.sqlite").good());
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
    {"finish_order", finish_order},
    {"blocking_start_and_shutdown", blocking_start_and_shutdown},
    {"forged_internal_event", forged_internal_event},
    {"kv_start", kv_start},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: host_driver LIBRARY SCENARIO WORK_DIR\n", stderr);
        return 2;
    }
    // A watchdog of its own, in case a wait inside the library never returns.
    ::alarm(90);
    ::unsetenv("QUILM_CONFIG_FILE");
    ::unsetenv("QUILM_LOGLEVEL");
    work_dir = argv[3];
    auto scenario = kScenarios.find(argv[2]);
    if (scenario == kScenarios.end()) {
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

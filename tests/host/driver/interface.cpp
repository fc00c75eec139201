// The C interface on its own, without a server: return codes and the last error, blocking and
// threaded starts (and one that fails later), the reply and event channels, requests in
// flight and under a limit of threads, the order replies finish in, forged internal events.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"

namespace driver {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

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
    CHECK(started.wait_for(DEADLINE) == std::future_status::ready);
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
    CHECK(parked_reply.wait_for(DEADLINE) == std::future_status::ready);
    CHECK_EQ(parked_reply.get(), std::string(R"({"id":"1","e":0,"d":{}})"));
    CHECK(blocking.wait_for(DEADLINE) == std::future_status::ready);
    CHECK_EQ(blocking.get(), 0);

    // The main loop has ended; both receives below wait on.
    parked_reply = wait_for(false);
    CHECK(parked_reply.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
    CHECK(parked_event.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout);

    const std::string wake = "wake up";
    const auto* bytes = reinterpret_cast<const uint8_t*>(wake.data());
    CHECK_EQ(core.channel_send((BASE + "-events").c_str(), bytes, wake.size()), 0);
    CHECK_EQ(core.channel_send((BASE + "-core-out").c_str(), bytes, wake.size()), 0);
    CHECK(parked_event.wait_for(DEADLINE) == std::future_status::ready);
    CHECK_EQ(parked_event.get(), wake);
    CHECK(parked_reply.wait_for(DEADLINE) == std::future_status::ready);
    CHECK_EQ(parked_reply.get(), wake);
}

void non_json_config() {
    const std::string file = work_dir + "/config.yaml";
    std::ofstream(file) << "data_folder: " << data_dir << "\n"
                        << "messaging:\n  reqres: " << BASE << "\n  events: " << BASE << "-events\n"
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
    constexpr int THREADS = 8;
    constexpr int EACH = 25;
    std::vector<std::thread> senders;
    std::atomic<int> send_failures{0};
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([t, &send_failures] {
            for (int i = 0; i < EACH; ++i) {
                const std::string id = std::to_string(t * EACH + i);
                if (send(R"([")" + id + R"(","ping"])") != 0) send_failures.fetch_add(1);
            }
        });
    }
    for (auto& s : senders) s.join();
    CHECK_EQ(send_failures.load(), 0);
    std::multiset<std::string> ids;
    for (int n = 0; n < THREADS * EACH; ++n) {
        const json r = json::parse(reply());
        CHECK_EQ(r["e"].get<int>(), 0);
        CHECK_EQ(r["d"].get<std::string>(), std::string("pong"));
        ids.insert(r["id"].get<std::string>());
    }
    for (int n = 0; n < THREADS * EACH; ++n) CHECK_EQ(ids.count(std::to_string(n)), 1u);
    for (int n = 0; n < THREADS * EACH; ++n)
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
    constexpr int THREADS = 16;
    constexpr int EACH = 5000;
    constexpr int ALL = THREADS * EACH;
    std::vector<std::thread> senders;
    std::atomic<int> send_failures{0};
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([t, &kinds, &send_failures] {
            for (int i = 0; i < EACH; ++i) {
                const int n = t * EACH + i;
                const std::string text = R"([")" + std::to_string(n) + R"(",)" +
                                         kinds[static_cast<size_t>(n) % kinds.size()].request + "]";
                if (send(text) != 0) send_failures.fetch_add(1);
            }
        });
    }
    for (auto& s : senders) s.join();
    CHECK_EQ(send_failures.load(), 0);
    std::vector<int> answered(ALL, 0);
    const json try_again = {{"type", "try_again"}};
    for (int got = 0; got < ALL; ++got) {
        const json r = json::parse(reply());
        const int n = std::stoi(r["id"].get<std::string>());
        CHECK(n >= 0 && n < ALL);
        ++answered[static_cast<size_t>(n)];
        const Kind& kind = kinds[static_cast<size_t>(n) % kinds.size()];
        const bool own = r["e"] == kind.e && r["d"] == kind.reply_d;
        const bool refused =
            n % static_cast<int>(kinds.size()) != 0 && r["e"] == 1 && r["d"] == try_again;
        if (!own && !refused) failed(__FILE__, __LINE__, "unexpected reply " + r.dump());
    }
    for (int n = 0; n < ALL; ++n) {
        if (answered[static_cast<size_t>(n)] != 1)
            failed(__FILE__, __LINE__,
                   "request " + std::to_string(n) + " answered " +
                       std::to_string(answered[static_cast<size_t>(n)]) + " times");
    }
    CHECK(!reply_now());
    const int pings = (ALL + static_cast<int>(kinds.size()) - 1) / static_cast<int>(kinds.size());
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
        constexpr uid_t NOBODY = 65534;
        if (::chown(work_dir.c_str(), NOBODY, NOBODY) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
            std::printf("cannot run as an unprivileged user: %s\n", std::strerror(errno));
            std::fflush(stdout);
            std::_Exit(77);
        }
    }
    HeldPage page;
    start(base_config());
    constexpr rlim_t HEADROOM = 24;
    const rlim_t cap = tasks_of_user() + HEADROOM;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        std::printf("cannot limit the threads: %s\n", std::strerror(errno));
        std::fflush(stdout);
        std::_Exit(77);
    }
    constexpr int HELD = 600;
    for (int i = 0; i < HELD; ++i) CHECK_EQ(send(page.clip("held" + std::to_string(i))), 0);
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
    CHECK(refused > 0 && refused < HELD);
    CHECK(count_in_log("message processor: error spawning thread: ") > 0);
    CHECK(!reply_now());
    page.go_away();
    while (answered.size() < static_cast<size_t>(HELD) + 2) {
        const json r = json::parse(reply());
        const std::string id = r["id"];
        CHECK(answered.insert(id).second);
        CHECK_EQ(r["d"]["type"], json("grivoy_error"));
    }
    CHECK(!reply_now());
    // The held requests' threads end after their replies: wait until one can be made again.
    const auto deadline = Clock::now() + DEADLINE;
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
    CHECK(blocking.wait_for(DEADLINE) == std::future_status::ready);
    CHECK_EQ(blocking.get(), 0);

    // The loop has ended: a request stays unread on the input channel and gets no reply.
    const std::string late = R"(["2","ping"])";
    CHECK_EQ(send(late), 0);
    size_t len = 0;
    uint8_t* left = core.channel_recv_nb((BASE + "-core-in").c_str(), &len);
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

}  // namespace

Scenarios interface_scenarios() {
    Scenarios all = {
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
    return all;
}

}  // namespace driver

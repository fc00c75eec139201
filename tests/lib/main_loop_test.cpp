// The main loop and the runner of its messages, in-process over the test's own channels: a request
// past the bound of requests in flight, or one that gets no thread, is answered at once with
// try_again; "ping", "app:shutdown" and the core's internal events are never refused; every
// request is answered exactly once. The thread spawner is replaced by one that can hold the jobs
// it starts or refuse to start them.

#include "lib/main_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/support.h"
#include "drovane/drovane.h"
#include "lib/runner.h"
#include "messaging/messaging.h"

namespace {

using namespace std::chrono_literals;
using quilm_core::lib::Spawn;
using ravo::Value;
using road_test::LogCapture;

constexpr auto DEADLINE = 20s;

std::string reply(const std::string& id, const std::string& d, int e = 0) {
    return R"({"id":")" + id + R"(","e":)" + std::to_string(e) + R"(,"d":)" + d + "}";
}
std::string refused(const std::string& id) {
    return reply(id, R"({"type":"try_again"})", 1);
}

// A thread spawner for the runner: real threads, of which the first `hold` wait until released
// before they run their job; once `allowed` threads were made, every further spawn fails.
class Spawner {
public:
    Spawner(size_t hold, size_t allowed) : state_(std::make_shared<State>()) {
        state_->hold = hold;
        state_->allowed = allowed;
    }
    ~Spawner() { release(); }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    Spawn spawn() const {
        return [state = state_](std::function<void()> job) -> std::expected<void, std::string> {
            std::unique_lock lock(state->mu);
            ++state->attempts;
            if (state->made >= state->allowed) {
                return std::unexpected(std::string("Resource temporarily unavailable"));
            }
            const bool held = state->made < state->hold;
            ++state->made;
            lock.unlock();
            if (!held) return quilm_core::lib::spawn_detached(std::move(job));
            return quilm_core::lib::spawn_detached([state, job = std::move(job)] {
                {
                    std::unique_lock wait(state->mu);
                    ++state->waiting;
                    state->cv.notify_all();
                    state->cv.wait(wait, [&] { return state->released; });
                }
                job();
            });
        };
    }

    // Waits until `n` held jobs wait for their release.
    bool await_held(size_t n) const {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, DEADLINE, [&] { return state_->waiting >= n; });
    }
    void release() {
        {
            std::lock_guard lock(state_->mu);
            state_->released = true;
        }
        state_->cv.notify_all();
    }
    size_t attempts() const {
        std::lock_guard lock(state_->mu);
        return state_->attempts;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        size_t hold = 0;
        size_t allowed = 0;
        size_t made = 0;
        size_t attempts = 0;
        size_t waiting = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

class MainLoop : public road_test::RoadTest {
protected:
    // Starts the loop on a thread of its own with the settings merged into the configuration,
    // and waits for its ready event.
    void run(const Spawn& spawn, const Value& settings = Value::object()) {
        road_test::configure(base_, settings);
        loop_ = std::async(std::launch::async, [quilm = quilm_, spawn] {
            return quilm_core::lib::run_main_loop(quilm, spawn);
        });
        ASSERT_EQ(next(events()), R"({"e":"messaging:ready","d":true})");
    }

    void send(const std::string& text) const { ASSERT_TRUE(drovane::send_string(in(), text)); }

    // The next message of a channel, waiting for it within the deadline; "" when none came.
    static std::string next(const std::string& channel) {
        auto got = drovane::recv_timeout(channel, DEADLINE);
        if (!got || !*got) return "";
        return (**got).to_string();
    }

    // Whether the loop ended, and ended well, within the deadline.
    bool ended() {
        if (loop_.wait_for(DEADLINE) != std::future_status::ready) return false;
        return loop_.get().has_value();
    }

    void TearDown() override {
        if (loop_.valid()) {
            send(std::string(quilm_core::messaging::SHUTDOWN_TEXT));
            loop_.wait_for(DEADLINE);
        }
        RoadTest::TearDown();
    }

    std::future<quilm_core::Result<void>> loop_;
};

// With as many requests held as the bound allows, the next request is refused at once, while
// "ping", an internal event and "app:shutdown" still run; the held requests are answered when
// they end, each once.
TEST_F(MainLoop, PastTheBoundOnlyPingShutdownAndEventsRun) {
    Spawner spawner(3, std::numeric_limits<size_t>::max());
    LogCapture log("warn");
    run(spawner.spawn(), Value{{"messaging", {{"max_in_flight", 3}}}});
    for (int i = 0; i < 3; ++i) send(R"(["held)" + std::to_string(i) + R"(","sync:status"])");
    ASSERT_TRUE(spawner.await_held(3));

    send(R"(["over","sync:status"])");
    EXPECT_EQ(next(out()), refused("over"));
    send(R"(["p","ping"])");
    EXPECT_EQ(next(out()), reply("p", R"("pong")"));
    EXPECT_EQ(next(events()), R"({"e":"pong","d":null})");
    ASSERT_TRUE(quilm_core::messaging::app_event("sync:connected", true));
    EXPECT_EQ(next(events()), R"({"e":"sync:connected","d":true})");
    send(R"(["bye","app:shutdown"])");
    EXPECT_EQ(next(out()), reply("bye", "{}"));
    EXPECT_TRUE(ended());
    EXPECT_NE(log.take().find("[WARN][quilm_core] main::start() -- message processor: 3 "
                              "requests in flight: sync:status (mid over) refused"),
              std::string::npos);

    spawner.release();
    std::multiset<std::string> held;
    for (int i = 0; i < 3; ++i) held.insert(next(out()));
    EXPECT_EQ(held, (std::multiset<std::string>{reply("held0", "false"), reply("held1", "false"),
                                                reply("held2", "false")}));
    EXPECT_TRUE(road_test::drain(out()).empty());
}

// A request counts until it has been answered, then makes room for the next.
TEST_F(MainLoop, RoomComesBackAsRequestsEnd) {
    Spawner spawner(2, std::numeric_limits<size_t>::max());
    run(spawner.spawn(), Value{{"messaging", {{"max_in_flight", 2}}}});
    send(R"(["a","sync:status"])");
    send(R"(["b","sync:status"])");
    ASSERT_TRUE(spawner.await_held(2));
    send(R"(["c","sync:status"])");
    EXPECT_EQ(next(out()), refused("c"));
    spawner.release();
    std::multiset<std::string> held{next(out()), next(out())};
    EXPECT_EQ(held, (std::multiset<std::string>{reply("a", "false"), reply("b", "false")}));
    // Their threads leave the count just after their replies: soon a request runs again.
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    for (int attempt = 0;; ++attempt) {
        const std::string id = "after" + std::to_string(attempt);
        send(R"([")" + id + R"(","sync:status"])");
        const std::string got = next(out());
        if (got == reply(id, "false")) break;
        ASSERT_EQ(got, refused(id));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no room again";
        std::this_thread::sleep_for(1ms);
    }
}

// When no thread can be made at all, every request still gets its answer at once: the error
// try_again, or, for "ping", "app:shutdown" and internal events, the reserve thread runs it.
// Texts that get no reply get none here either.
TEST_F(MainLoop, WithoutThreadsEveryMessageIsStillAnswered) {
    Spawner spawner(0, 0);
    LogCapture log("warn");
    run(spawner.spawn());
    struct Row {
        std::string text;  // "event" raises the internal event sync:connected (true)
        std::string reply;
        std::vector<std::string> events;
    };
    const std::vector<Row> rows = {
        {R"(["a","app:connected"])", refused("a"), {}},
        {R"(["b","ping"])", reply("b", R"("pong")"), {R"({"e":"pong","d":null})"}},
        {"event", "", {R"({"e":"sync:connected","d":true})"}},
        {R"(["c","no:such-command"])", refused("c"), {}},
        {"not json", "", {}},
        {R"([1,"ping"])", "", {}},
        {R"(::ev{"e":"sync:connected","d":false})", "", {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.text);
        if (row.text == "event") {
            ASSERT_TRUE(quilm_core::messaging::app_event("sync:connected", true));
        } else {
            send(row.text);
        }
        // A ping after it: whatever the row made is on the channels before its answer.
        const std::string probe = "probe" + std::to_string(i);
        send(R"([")" + probe + R"(","ping"])");
        if (!row.reply.empty()) {
            ASSERT_EQ(next(out()), row.reply);
        }
        ASSERT_EQ(next(out()), reply(probe, R"("pong")"));
        for (const auto& e : row.events) EXPECT_EQ(next(events()), e);
        EXPECT_EQ(next(events()), R"({"e":"pong","d":null})");
    }
    send(R"(["z","app:shutdown"])");
    EXPECT_EQ(next(out()), reply("z", "{}"));
    EXPECT_TRUE(ended());
    EXPECT_TRUE(road_test::drain(out()).empty());

    const std::string lines = log.take();
    EXPECT_NE(lines.find("main::start() -- message processor: error spawning thread: Resource "
                         "temporarily unavailable"),
              std::string::npos);
    EXPECT_NE(lines.find("main::start() -- message processor: no thread for app:connected (mid "
                         "a): refused"),
              std::string::npos);
    EXPECT_NE(lines.find("internal event without the core's token"), std::string::npos);
}

// A text that only claims to be an internal event is dropped by the loop itself: it asks for no
// thread, so a host cannot use such texts to get past the bound.
TEST_F(MainLoop, ForgedEventsTakeNoThread) {
    Spawner spawner(0, std::numeric_limits<size_t>::max());
    run(spawner.spawn(), Value{{"messaging", {{"max_in_flight", 1}}}});
    for (const char* text : {R"(::ev{"e":"sync:connected","d":true})", "::ev", "::evil"})
        send(text);
    send(R"(["p","ping"])");
    EXPECT_EQ(next(out()), reply("p", R"("pong")"));
    EXPECT_EQ(spawner.attempts(), 1U) << "only the ping asked for a thread";
    EXPECT_EQ(next(events()), R"({"e":"pong","d":null})");
    EXPECT_FALSE(*quilm_->connected.read());
}

// Many senders at once against a small bound: each request is answered exactly once, with its
// own answer or try_again, and "ping" always with "pong".
TEST_F(MainLoop, BurstsAreAnsweredExactlyOnce) {
    run(quilm_core::lib::spawn_detached, Value{{"messaging", {{"max_in_flight", 16}}}});
    struct Kind {
        const char* cmd;
        std::string d;
        int e;
    };
    const std::vector<Kind> kinds = {
        {"ping", R"("pong")", 0},
        {"sync:status", "false", 0},
        {"app:connected", "false", 0},
        {"no:such-command", R"({"message":"no:such-command","type":"missing_command"})", 1},
        {"app:get-log", R"({"message":"json: key not found: 2","type":"json_error"})", 1},
    };
    constexpr int SENDERS = 16;
    constexpr int EACH = 1000;
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                const int n = t * EACH + i;
                const std::string text = "[\"" + std::to_string(n) + "\",\"" +
                                         kinds[static_cast<size_t>(n) % kinds.size()].cmd + "\"]";
                EXPECT_TRUE(drovane::send_string(in(), text));
            }
        });
    }
    for (auto& s : senders) s.join();
    std::map<int, int> answered;
    for (int got = 0; got < SENDERS * EACH; ++got) {
        const std::string text = next(out());
        ASSERT_FALSE(text.empty()) << got << " answered";
        const Value r = Value::parse(text);
        const int n = std::stoi(r["id"].get<std::string>());
        ++answered[n];
        const Kind& kind = kinds[static_cast<size_t>(n) % kinds.size()];
        const bool own = r["e"] == kind.e && r["d"].dump() == kind.d;
        const bool again = r["e"] == 1 && r["d"].dump() == R"({"type":"try_again"})";
        EXPECT_TRUE(own || (again && std::string(kind.cmd) != "ping")) << text;
    }
    EXPECT_EQ(answered.size(), static_cast<size_t>(SENDERS * EACH));
    for (const auto& [n, times] : answered) EXPECT_EQ(times, 1) << n;
    send(std::string(quilm_core::messaging::SHUTDOWN_TEXT));
    EXPECT_TRUE(ended());
    EXPECT_TRUE(road_test::drain(out()).empty());
}

TEST(MaxInFlight, ReadFromTheSetting) {
    struct Case {
        Value setting;  // null: the key is left out
        uint32_t limit;
    };
    const std::vector<Case> cases = {
        {nullptr, 1000},
        {1, 1},
        {250, 250},
        {4294967295U, 4294967295U},
        {0, 1000},
        {-3, 1000},
        {1.5, 1000},
        {4294967296ULL, 1000},
        {"100", 1000},
        {true, 1000},
        {Value::array({5}), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        road_test::configure("inproc://max-in-flight");
        if (!c.setting.is_null()) {
            ASSERT_TRUE(
                quilm_core::config::merge(Value{{"messaging", {{"max_in_flight", c.setting}}}}));
        }
        EXPECT_EQ(quilm_core::lib::max_in_flight(), c.limit);
    }
}

}  // namespace

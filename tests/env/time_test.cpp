// Waiting: real waits end when their flag is raised, virtual time moves only when the test moves
// it, and stop flags end virtual waits too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "env/env.h"
#include "env/virtual_env.h"

namespace {

namespace env = quilm_core::env;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins on destruction, so that a failed assertion does not leave a running thread behind.
struct Joining {
    std::thread thread;
    ~Joining() {
        // A test may have joined the thread itself; joining again would throw, and destroying a
        // thread that is still joinable would terminate the process.
        if (thread.joinable()) thread.join();
    }
};

TEST(RealWait, EndsAtTheDeadlineOrAtOnceWhenStopped) {
    env::Env& e = env::real();
    env::StopFlag stop;
    const auto start = Clock::now();
    // The result tells why a wait ended: false for the deadline, true for the flag.
    EXPECT_FALSE(e.sleep_for(30ms, stop));
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_FALSE(e.wait_until(e.mono_now() - 1s, stop)) << "a past deadline is no stop";
    // A negative duration counts as a deadline already passed.
    EXPECT_FALSE(e.sleep_for(-5s, stop));

    stop.raise();
    const auto raised = Clock::now();
    EXPECT_TRUE(e.sleep_for(1h, stop)) << "a flag raised before the wait ends it at once";
    EXPECT_TRUE(e.wait_until(env::MonoTime::max(), stop));
    // One bound for both waits above. Without the flag they would last an hour and without end.
    EXPECT_LT(Clock::now() - raised, 1s);
}

TEST(RealWait, RaisingEndsEveryWaiterPromptly) {
    env::Env& e = env::real();
    env::StopFlag stop;
    constexpr int WAITERS = 4;
    std::vector<std::future<bool>> waits;
    // Deadlines are "never", 1 h, 2 h and 3 h, so within the test's bounds only the flag can end
    // the waits.
    for (int i = 0; i < WAITERS; ++i) {
        // Different deadlines, one of them "never".
        const auto deadline = i == 0 ? env::MonoTime::max() : e.mono_now() + std::chrono::hours(i);
        // `deadline` is copied because it dies with the loop pass. `stop` may be captured by
        // reference: it is declared before `waits`, and destroying a future from `std::async`
        // waits for its thread.
        waits.push_back(std::async(std::launch::async,
                                   [&e, &stop, deadline] { return e.wait_until(deadline, stop); }));
    }
    // The waits may not have begun yet; either way they must end as stopped.
    std::this_thread::sleep_for(20ms);
    const auto raised = Clock::now();
    stop.raise();
    for (auto& w : waits) {
        // Bounded on purpose, since `get()` alone would block without limit if a waiter missed the
        // flag.
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_LT(Clock::now() - raised, 2s);
}

TEST(RealClock, WallMillisFollowTheSystemClock) {
    // The two readings enclose the one under test. All are whole milliseconds, so the comparisons
    // allow equality: the three may fall into the same one.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t now = env::real().now_millis();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// A thread doing five waits of a second each, as a retry loop does.
class FiveWaits : public testing::Test {
protected:
    void SetUp() override {
        worker_.thread = std::thread([this] {
            for (int i = 0; i < 5; ++i) {
                // `stopped_` is set before `done_` is raised, and `done_` goes up before the next
                // wait begins. Once the next wait is in progress, `done_` therefore counts exactly
                // the waits that have ended.
                if (v_.sleep_for(1s, stop_)) stopped_ = true;
                ++done_;
            }
        });
    }

    env::VirtualEnv v_;
    env::StopFlag stop_;
    // Atomic because the test reads the counter while the worker is still running.
    std::atomic<int> done_{0};
    std::atomic<bool> stopped_{false};
    // Declared last, so destroyed first: the thread is joined while the clock, the flag and the
    // counters it uses still exist.
    Joining worker_;
};

TEST_F(FiveWaits, EndOnlyAfterFiveVirtualSecondsAndTakeNoRealTime) {
    const auto real_start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        // Needed before moving the clock. A wait that began after the move would take its deadline
        // from the later time, and `advance` would find nothing to end.
        ASSERT_TRUE(v_.wait_for_waiters(1)) << "wait " << i << " did not begin";
        // Just short of the deadline nothing ends.
        EXPECT_EQ(v_.advance(999ms), 0u);
        EXPECT_EQ(done_.load(), i);
        // 999 ms + 1 ms reach the deadline exactly, and a wait whose deadline equals the new time
        // ends.
        EXPECT_EQ(v_.advance(1ms), 1u);
    }
    worker_.thread.join();
    EXPECT_EQ(done_.load(), 5);
    EXPECT_FALSE(stopped_.load());
    EXPECT_EQ(v_.elapsed(), 5s);
    EXPECT_LT(Clock::now() - real_start, 5s) << "virtual waits took real time";
}

TEST_F(FiveWaits, OneLongJumpEndsOnlyTheWaitInProgress) {
    ASSERT_TRUE(v_.wait_for_waiters(1));
    // The jump covers five seconds, but just one wait has begun; the other four have no deadline
    // yet.
    EXPECT_EQ(v_.advance(5s), 1u);
    // The next wait counts from the new time: the clock jumped before the thread woke.
    ASSERT_TRUE(v_.wait_for_waiters(1));
    EXPECT_EQ(done_.load(), 1);
    // The second wait began at 5 s and is due at 6 s, so 5.999 s is still too early.
    EXPECT_EQ(v_.advance(999ms), 0u);
    EXPECT_EQ(v_.advance(1ms), 1u);
    // Waits for the third wait to begin, which settles `done_` at 2 before it is read.
    ASSERT_TRUE(v_.wait_for_waiters(1));
    EXPECT_EQ(done_.load(), 2);
    stop_.raise();
    worker_.thread.join();
    EXPECT_TRUE(stopped_.load());
    EXPECT_EQ(done_.load(), 5) << "every later wait ends at once on the raised flag";
    // 5 s + 999 ms + 1 ms; the waits ended by the flag add nothing.
    EXPECT_EQ(v_.elapsed(), 6s);
}

TEST(VirtualTime, StopEndsVirtualWaitersOnlyOfItsFlag) {
    env::VirtualEnv v;
    env::StopFlag stop;
    env::StopFlag other;
    auto a = std::async(std::launch::async, [&] { return v.sleep_for(1h, stop); });
    auto b =
        std::async(std::launch::async, [&] { return v.wait_until(env::MonoTime::max(), stop); });
    auto c = std::async(std::launch::async, [&] { return v.sleep_for(2s, other); });
    // All three must be blocked before the flag is raised, so that it ends waits in progress and
    // the count of waiters below is settled.
    ASSERT_TRUE(v.wait_for_waiters(3));
    stop.raise();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(v.waiters(), 1u) << "the wait on the other flag goes on";
    EXPECT_EQ(v.elapsed(), 0s) << "stopping moves no time";
    EXPECT_EQ(v.advance(2s), 1u);
    // False, so this wait ended by its deadline and was not touched by the other flag.
    EXPECT_FALSE(c.get());
    EXPECT_TRUE(v.sleep_for(1s, stop)) << "a raised flag ends a new wait at once";
}

TEST(VirtualTime, WaitersEndByDeadlineNotByArrival) {
    env::VirtualEnv v;
    env::StopFlag stop;
    // Begun in the order 3 s, 1 s, 2 s, 2 s.
    const std::vector<std::chrono::seconds> waits = {3s, 1s, 2s, 2s};
    std::vector<std::future<bool>> ends;
    // Starting the next wait only after the last one is registered fixes the order of arrival. The
    // clock stands still meanwhile, so the deadlines are 3 s, 1 s, 2 s and 2 s from the same
    // start.
    for (size_t i = 0; i < waits.size(); ++i) {
        const auto d = waits[i];
        ends.push_back(std::async(std::launch::async,
                                  [&v, &stop, d] { return v.wait_until(v.mono_now() + d, stop); }));
        ASSERT_TRUE(v.wait_for_waiters(i + 1));
    }
    // Which waits have ended: those that advance ended have returned (their thread may take a
    // moment more to hand the result over); the others are still blocked.
    auto ended = [&](std::vector<bool> expected) {
        for (size_t i = 0; i < ends.size(); ++i) {
            // Ten seconds of patience for a wait that should have ended; for one that should be
            // blocked, a look without waiting.
            const auto wait = expected[i] ? 10s : 0s;
            EXPECT_EQ(ends[i].wait_for(wait) == std::future_status::ready, expected[i])
                << "wait " << i;
        }
    };
    EXPECT_EQ(v.advance(1500ms), 1u);
    ended({false, true, false, false});
    // The clock now stands at exactly 2 s, the deadline of the last two waits; the first, due at 3
    // s, remains.
    EXPECT_EQ(v.advance(500ms), 2u) << "equal deadlines end together";
    ended({false, true, true, true});
    EXPECT_EQ(v.waiters(), 1u);
    EXPECT_EQ(v.advance(10s), 1u);
    for (auto& f : ends) EXPECT_FALSE(f.get());
    // With no wait left, moving the clock ends nothing.
    EXPECT_EQ(v.advance(1s), 0u);
}

TEST(VirtualTime, OneAdvancePastSeveralDeadlinesEndsThemAllBeforeItReturns) {
    env::VirtualEnv v;
    env::StopFlag stop;
    std::vector<std::future<bool>> ends;
    // The threads may arrive in any order here; the count of 4 below is what matters.
    for (int s : {4, 2, 3, 1}) {
        ends.push_back(std::async(std::launch::async, [&v, &stop, s] {
            return v.sleep_for(std::chrono::seconds(s), stop);
        }));
    }
    ASSERT_TRUE(v.wait_for_waiters(4));
    EXPECT_EQ(v.advance(4s), 4u);
    // Read without giving the threads any time: `advance` itself must have seen the waits off.
    EXPECT_EQ(v.waiters(), 0u);
    for (auto& f : ends) {
        // Each has returned from its wait already; the future only waits for the thread's end.
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(f.get());
    }
}

TEST(VirtualTime, WaitingForADueWaitTellsAShortWaitFromLongOnes) {
    env::VirtualEnv v;
    env::StopFlag stop;
    auto long_wait = std::async(std::launch::async, [&] { return v.sleep_for(1s, stop); });
    ASSERT_TRUE(v.wait_for_waiters(1));
    EXPECT_FALSE(v.wait_for_due(100ms, 20ms)) << "only a wait of a second is in progress";
    EXPECT_TRUE(v.wait_for_due(1s, 0ms));
    // Both ends of the range count: a wait due in exactly 1 s lies between 1 s and 1 s.
    EXPECT_TRUE(v.wait_for_due_between(1s, 1s, 0ms));
    EXPECT_FALSE(v.wait_for_due_between(1001ms, 1h, 0ms)) << "none ends later than the second";

    auto short_wait = std::async(std::launch::async, [&] { return v.sleep_for(100ms, stop); });
    // Uses the default limit and not 0 ms, because the new thread may not have begun its wait yet.
    ASSERT_TRUE(v.wait_for_due(100ms));
    EXPECT_TRUE(v.wait_for_due_between(500ms, 1s, 0ms))
        << "the long one, told apart from the short";
    // The waits are due in 100 ms and 1000 ms, just outside this range on either side.
    EXPECT_FALSE(v.wait_for_due_between(101ms, 999ms, 0ms));
    EXPECT_EQ(v.advance(100ms), 1u) << "the short wait alone ends";
    EXPECT_FALSE(short_wait.get());
    // At 100 ms on the clock, the wait due at 1000 ms has 900 ms left, so 899 ms does not reach
    // it.
    EXPECT_TRUE(v.wait_for_due(900ms, 0ms)) << "due counts from the clock's new time";
    EXPECT_FALSE(v.wait_for_due(899ms, 0ms));
    EXPECT_EQ(v.advance(900ms), 1u);
    EXPECT_FALSE(long_wait.get());
    EXPECT_FALSE(v.wait_for_due(1h, 0ms)) << "no wait in progress";
}

TEST(VirtualTime, WallClockStartsWhereToldAndMovesWithTheMonotonicOne) {
    // The second argument is the wall clock's first reading, in milliseconds; 1000 + 1500 gives
    // the 2500 below.
    env::VirtualEnv v(env::real(), 1000);
    EXPECT_EQ(v.now_millis(), 1000);
    const auto mono = v.mono_now();
    v.advance(1500ms);
    EXPECT_EQ(v.now_millis(), 2500);
    EXPECT_EQ(v.mono_now() - mono, 1500ms);
    // A negative step is ignored rather than refused.
    v.advance(-1s);
    EXPECT_EQ(v.now_millis(), 2500) << "time never goes back";
    EXPECT_EQ(env::VirtualEnv().now_millis(), env::VirtualEnv::DEFAULT_START_MILLIS);
}

TEST(VirtualTime, WaitingForWaitersGivesUpAfterItsLimit) {
    env::VirtualEnv v;
    const auto start = Clock::now();
    // No wait is ever begun, so only the limit can end this call, and that limit runs in real
    // time.
    EXPECT_FALSE(v.wait_for_waiters(1, 50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
    // Zero waiters is true from the start, so even a limit of 0 ms succeeds.
    EXPECT_TRUE(v.wait_for_waiters(0, 0ms));
}

}  // namespace

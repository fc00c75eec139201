// The lock wrappers' order check: a thread that takes a ranked lock whose level is not above
// every ranked lock it holds dies with both locks named; nesting in order, releasing in any order,
// unranked locks and locks of other threads pass.

#include "util/guarded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using quilm_core::util::Locked;
using quilm_core::util::LockRank;
using quilm_core::util::RwLocked;

constexpr LockRank LOW{10, "low"};
constexpr LockRank MID{20, "mid"};
constexpr LockRank HIGH{30, "high"};
constexpr LockRank TOP{40, "top"};

#ifdef QUILM_LOCK_CHECK
constexpr bool CHECKED = true;
#else
constexpr bool CHECKED = false;
#endif

// Three locks, one of each kind of guard, and their ranks.
struct Locks {
    RwLocked<int> low{LOW, 1};
    Locked<int> mid{MID, 2};
    RwLocked<int> high{HIGH, 3};
    RwLocked<int> top{TOP, 4};
};

TEST(LockOrderDeathTest, TakingALockOutOfOrderAborts) {
    if (!CHECKED) GTEST_SKIP() << "the lock order check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(Locks&)> run;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"read under a write of a later lock",
         [](Locks& l) {
             auto h = l.high.write();
             auto w = l.low.read();
         },
         R"(taking "low" \(level 10\) while holding "high" \(level 30\))"},
        {"write under a read of a later lock",
         [](Locks& l) {
             auto h = l.high.read();
             auto w = l.low.write();
         },
         R"(taking "low" \(level 10\) while holding "high" \(level 30\))"},
        {"a mutex under a later reader-writer lock",
         [](Locks& l) {
             auto h = l.high.read();
             auto m = l.mid.lock();
         },
         R"(taking "mid" \(level 20\) while holding "high" \(level 30\))"},
        // The highest lock held is the one named, whatever order the others were taken in.
        {"under two held locks",
         [](Locks& l) {
             auto a = l.low.read();
             auto b = l.high.read();
             auto m = l.mid.lock();
         },
         R"(taking "mid" \(level 20\) while holding "high" \(level 30\))"},
        {"a released guard's lock is still checked against the ones held",
         [](Locks& l) {
             auto m = l.mid.lock();
             {
                 auto t = l.top.read();
             }
             auto a = l.low.read();
         },
         R"(taking "low" \(level 10\) while holding "mid" \(level 20\))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                Locks l;
                c.run(l);
            },
            c.message);
    }
}

// Two different locks of the same level cannot nest either way.
TEST(LockOrderDeathTest, AnEqualLevelAborts) {
    if (!CHECKED) GTEST_SKIP() << "the lock order check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RwLocked<int> a(LockRank{5, "a"}, 0);
    Locked<int> b(LockRank{5, "b"}, 0);
    EXPECT_DEATH(
        {
            auto ga = a.read();
            auto gb = b.lock();
        },
        R"(taking "b" \(level 5\) while holding "a" \(level 5\))");
}

// A second read of a held reader-writer lock may deadlock behind a waiting writer, and a second
// lock of a held mutex always does: the check aborts before either blocks.
TEST(LockOrderDeathTest, TakingAHeldLockAgainAborts) {
    if (!CHECKED) GTEST_SKIP() << "the lock order check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto message = [](const LockRank& r) {
        const std::string lock =
            "\"" + std::string(r.name) + "\" \\(level " + std::to_string(r.level) + "\\)";
        return "taking " + lock + " while holding " + lock + ", the same lock again";
    };
    EXPECT_DEATH(
        {
            Locks l;
            auto a = l.low.read();
            auto b = l.low.read();
        },
        message(LOW));
    EXPECT_DEATH(
        {
            Locks l;
            auto a = l.high.read();
            auto b = l.high.write();
        },
        message(HIGH));
    EXPECT_DEATH(
        {
            Locks l;
            auto a = l.mid.lock();
            auto b = l.mid.lock();
        },
        message(MID));
}

// Nesting in order passes, and a guard released out of order (or moved first) leaves the others
// recorded as they are: what is still held decides what may be taken next.
TEST(LockOrder, InOrderNestingAndReleaseInAnyOrderPass) {
    Locks l;
    {
        auto a = l.low.read();
        auto b = l.mid.lock();
        auto c = l.high.write();
        auto d = l.top.read();
        EXPECT_EQ(*a + *b + *c + *d, 10);
    }
    std::optional<RwLocked<int>::Read> low;
    std::optional<Locked<int>::Guard> mid;
    std::optional<RwLocked<int>::Write> high;
    low.emplace(l.low.read());
    mid.emplace(l.mid.lock());
    high.emplace(l.high.write());
    mid.reset();  // released first, though taken second
    auto moved = std::move(*high);
    high.reset();
    *moved = 30;
    low.reset();
    {
        // Only `high` is held now (by the moved guard): `top` may follow it.
        auto t = l.top.write();
        *t = 40;
    }
    auto h = std::move(moved);
    {
        auto back = std::move(h);
    }
    // Nothing is held: every lock may be taken again, from the lowest.
    auto a = l.low.write();
    auto b = l.mid.lock();
    EXPECT_EQ(*b, 2);
    const int high_value = *l.high.read();
    EXPECT_EQ(*l.top.read() + high_value, 70);
}

// An unranked lock holds no level: ranked locks may follow it, and it may follow them. (Each is
// still taken in one order only, so this is no deadlock in the making either.)
TEST(LockOrder, UnrankedLocksAreNotChecked) {
    Locks l;
    RwLocked<int> before(7);
    Locked<int> after(8);
    for (int round = 0; round < 2; ++round) {
        auto p = before.write();
        auto a = l.low.read();
        auto h = l.high.read();
        auto m = after.lock();
        EXPECT_EQ(*p + *a + *h + *m, 19);
    }
    EXPECT_FALSE(before.rank());
    EXPECT_FALSE(after.rank());
    EXPECT_EQ(l.low.rank()->level, 10);
}

// Another thread holds the higher lock the whole time; this thread starts from nothing.
TEST(LockOrder, LocksHeldOnOtherThreadsDoNotCount) {
    Locks l;
    std::promise<void> held, done;
    auto holder = std::thread([&] {
        auto h = l.high.read();
        auto t = l.top.read();
        held.set_value();
        done.get_future().wait();
    });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
        auto a = l.low.write();
        auto b = l.mid.lock();
        auto c = l.high.read();
        EXPECT_EQ(*a + *b + *c, 6);
    }
    done.set_value();
    holder.join();
}

}  // namespace

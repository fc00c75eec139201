// Behaviour of the channel registry through the library's own interface. Each test uses a
// registry of its own, so the state of the registry is exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drovane/drovane.h"
#include "support.h"

namespace {

using drovane::Bytes;
using drovane::Drovane;
using drovane_test::eventually;
using namespace std::chrono_literals;

std::string text(const Bytes& b) {
    return b.to_string();
}

class Channels : public ::testing::Test {
protected:
    // True once `n` receivers wait on `name`.
    bool waiters(const std::string& name, int n) {
        return eventually([&] {
            auto q = reg.find(name);
            return q && q->receivers() == n;
        });
    }

    Drovane reg;
    drovane_test::Watchdog watchdog{"channel test", 30s};
};

TEST_F(Channels, NonWaitingReceiveOnUnusedNameRegistersNothing) {
    auto got = reg.recv_nb("never.used");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(reg.contains("never.used"));
    EXPECT_EQ(reg.size(), 0u);
}

// A waiting receive on a new name registers it and waits. Taking the only message with nobody
// else waiting leaves the channel abandoned but registered, and the next send uses the same
// queue instead of making a new one.
TEST_F(Channels, ChannelLivesFromFirstUseAndOutlastsRunningEmpty) {
    std::string received;
    std::thread receiver([&] {
        auto got = reg.recv("life");
        if (got) received = text(*got);
    });
    ASSERT_TRUE(waiters("life", 1));
    const auto queue = reg.find("life");
    ASSERT_TRUE(queue);
    ASSERT_TRUE(reg.send("life", Bytes(std::string("first"))));
    receiver.join();
    EXPECT_EQ(received, "first");
    EXPECT_TRUE(queue->is_abandoned());

    ASSERT_TRUE(reg.send("life", Bytes(std::string("second"))));
    EXPECT_EQ(reg.find("life"), queue);
    auto again = reg.recv("life");
    ASSERT_TRUE(again);
    EXPECT_EQ(text(*again), "second");
    EXPECT_TRUE(queue->is_abandoned());
    EXPECT_FALSE(queue->is_dead());
}

TEST_F(Channels, MessagesArriveInOrderSentWhateverTheReceive) {
    const std::vector<std::string> sent = {"one", "", std::string("t\0o", 3), "three"};
    for (const auto& m : sent) ASSERT_TRUE(reg.send("order", Bytes(m)));
    // Nobody reads yet: the messages stay queued and the channel registered.
    ASSERT_TRUE(reg.contains("order"));
    EXPECT_EQ(reg.find("order")->pending(), sent.size());

    std::vector<std::string> got;
    auto a = reg.recv("order");
    ASSERT_TRUE(a);
    got.push_back(text(*a));
    auto b = reg.recv_nb("order");
    ASSERT_TRUE(b && *b);
    got.push_back(text(**b));
    auto c = reg.recv_timeout("order", 1s);
    ASSERT_TRUE(c && *c);
    got.push_back(text(**c));
    EXPECT_TRUE(reg.contains("order"));
    auto d = reg.recv("order");
    ASSERT_TRUE(d);
    got.push_back(text(*d));

    EXPECT_EQ(got, sent);
    EXPECT_TRUE(reg.find("order")->is_abandoned());
}

TEST_F(Channels, NonWaitingReceiveBesideAWaiterLeavesTheChannel) {
    std::string received;
    std::thread receiver([&] {
        auto got = reg.recv("busy");
        if (got) received = text(*got);
    });
    ASSERT_TRUE(waiters("busy", 1));
    auto polled = reg.recv_nb("busy");
    ASSERT_TRUE(polled);
    EXPECT_FALSE(polled->has_value());
    EXPECT_TRUE(reg.contains("busy"));  // a receiver is counted

    ASSERT_TRUE(reg.send("busy", Bytes(std::string("for the waiter"))));
    receiver.join();
    EXPECT_EQ(received, "for the waiter");
    EXPECT_TRUE(reg.find("busy")->is_abandoned());
}

// Sends one message (the name itself) to `name` and takes it again at once, as a reply on a
// name of its own is used.
void use_once(Drovane& reg, const std::string& name) {
    ASSERT_TRUE(reg.send(name, Bytes(name)));
    auto got = reg.recv_nb(name);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text(**got), name);
}

std::string numbered(const char* prefix, std::size_t i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

// Names used once (abandoned as soon as their message is taken) do not pile up: the registry
// stays within max(MIN_SWEEP_MARK, twice the channels in use) however many are used, and the
// channels in use (here: each holding a message nobody has read) survive every sweep.
TEST_F(Channels, NamesUsedOnceDoNotAccumulate) {
    struct Case {
        std::size_t held;
    };
    for (const Case c : {Case{0}, Case{5}, Case{100}}) {
        SCOPED_TRACE(c.held);
        Drovane fresh;
        std::vector<std::shared_ptr<drovane::Queue>> held;
        for (std::size_t i = 0; i < c.held; ++i) {
            const std::string name = numbered("held.", i);
            ASSERT_TRUE(fresh.send(name, Bytes(name)));
            held.push_back(fresh.find(name));
        }
        const std::size_t bound = std::max(Drovane::MIN_SWEEP_MARK, 2 * c.held);
        std::size_t most = 0;
        for (std::size_t i = 0; i < 5'000; ++i) {
            use_once(fresh, numbered("core-out:", i));
            most = std::max(most, fresh.size());
        }
        EXPECT_LE(most, bound);
        for (std::size_t i = 0; i < c.held; ++i) {
            EXPECT_EQ(fresh.find(numbered("held.", i)), held[i]);
            EXPECT_EQ(held[i]->pending(), 1u);
        }
    }
}

// A sweep removes an abandoned channel (a holder's push is then refused and the next send
// makes a new queue), but never one a receiver waits on: the waiter still gets the message
// sent after many sweeps, which reuse the storage of the channels nobody holds.
TEST_F(Channels, SweepRemovesAbandonedChannelsButNotWaitedOnes) {
    const auto idle = reg.ensure("idle");
    std::string received;
    std::thread receiver([&] {
        auto got = reg.recv("waited");
        if (got) received = text(*got);
    });
    ASSERT_TRUE(waiters("waited", 1));
    const auto waited = reg.find("waited");
    // Once dead, a queue someone holds stays dead: its storage is never reused.
    bool swept = false, came_back = false;
    for (std::size_t i = 0; i < 4 * Drovane::MIN_SWEEP_MARK; ++i) {
        use_once(reg, numbered("once.", i));
        const bool dead = idle->is_dead();
        came_back = came_back || (swept && !dead);
        swept = swept || dead;
    }
    EXPECT_TRUE(swept);
    EXPECT_FALSE(came_back);
    EXPECT_FALSE(reg.contains("idle"));
    Bytes late(std::string("late"));
    EXPECT_FALSE(idle->push(late));
    ASSERT_TRUE(reg.send("idle", std::move(late)));
    EXPECT_NE(reg.find("idle"), idle);

    EXPECT_EQ(reg.find("waited"), waited);
    ASSERT_TRUE(reg.send("waited", Bytes(std::string("after the sweeps"))));
    receiver.join();
    EXPECT_EQ(received, "after the sweeps");
    auto got = reg.recv_nb("idle");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text(**got), "late");
}

TEST_F(Channels, NamesDifferingInCaseAreDifferentChannels) {
    ASSERT_TRUE(reg.send("Inbox", Bytes(std::string("upper"))));
    ASSERT_TRUE(reg.send("inbox", Bytes(std::string("lower"))));
    auto none = reg.recv_nb("INBOX");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto lower = reg.recv("inbox");
    auto upper = reg.recv("Inbox");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(text(*lower), "lower");
    EXPECT_EQ(text(*upper), "upper");
    EXPECT_FALSE(reg.contains("INBOX"));
    EXPECT_EQ(reg.size(), 2u);
}

TEST_F(Channels, EachWaiterGetsOneMessage) {
    constexpr int n = 4;
    std::vector<std::string> got(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            auto m = reg.recv("many");
            if (m) got[static_cast<std::size_t>(i)] = text(*m);
        });
    }
    ASSERT_TRUE(waiters("many", n));
    std::vector<std::string> sent;
    for (int i = 0; i < n; ++i) {
        sent.push_back(std::string("m").append(std::to_string(i)));
        ASSERT_TRUE(reg.send("many", Bytes(sent.back())));
    }
    for (auto& t : threads) t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(reg.find("many")->is_abandoned());
}

// Messages move through the channel: the receiver gets the very buffer that was sent.
TEST_F(Channels, MessageBufferIsMovedNotCopied) {
    Bytes m(std::string("zero copy"));
    const std::uint8_t* where = m.data();
    ASSERT_TRUE(reg.send("move", std::move(m)));
    auto got = reg.recv("move");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data(), where);
    EXPECT_EQ(text(*got), "zero copy");
}

// The race that removal must survive, made deterministic: a sender holds the queue it obtained,
// the queue is emptied and removed, and only then does the sender push.
TEST_F(Channels, SenderHoldingARemovedQueueMovesToTheCurrentOne) {
    auto old_queue = reg.ensure("race");
    reg.remove("race", old_queue.get());
    ASSERT_FALSE(reg.contains("race"));
    ASSERT_TRUE(old_queue->is_dead());

    Bytes m(std::string("late"));
    EXPECT_FALSE(old_queue->push(m));
    EXPECT_EQ(text(m), "late");  // refused, not swallowed
    ASSERT_TRUE(reg.send("race", std::move(m)));
    auto got = reg.recv_nb("race");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text(**got), "late");
}

TEST_F(Channels, RemovalRefusesBusyOrReplacedQueues) {
    // Not empty.
    ASSERT_TRUE(reg.send("keep", Bytes(std::string("x"))));
    auto full = reg.find("keep");
    reg.remove("keep", full.get());
    EXPECT_TRUE(reg.contains("keep"));
    EXPECT_FALSE(full->is_dead());

    // A receiver waiting.
    std::thread receiver([&] { (void)reg.recv("waited"); });
    ASSERT_TRUE(waiters("waited", 1));
    auto waited = reg.find("waited");
    reg.remove("waited", waited.get());
    EXPECT_TRUE(reg.contains("waited"));
    ASSERT_TRUE(reg.send("waited", Bytes(std::string("go"))));
    receiver.join();

    // A stale pointer does not remove the queue that replaced it under the same name.
    auto first = reg.ensure("renewed");
    reg.remove("renewed", first.get());
    auto second = reg.ensure("renewed");
    ASSERT_NE(first.get(), second.get());
    reg.remove("renewed", first.get());
    EXPECT_TRUE(reg.contains("renewed"));
    EXPECT_FALSE(second->is_dead());
}

TEST_F(Channels, AbandonmentCountsMessagesAndWaiters) {
    auto q = reg.ensure("count");
    EXPECT_TRUE(q->is_abandoned());
    ASSERT_TRUE(reg.send("count", Bytes(std::string("a"))));
    EXPECT_FALSE(q->is_abandoned());
    ASSERT_TRUE(reg.recv_nb("count"));
    EXPECT_TRUE(q->is_abandoned());
}

TEST_F(Channels, TimedReceiveGivesUpAndStopsCountingItself) {
    const auto start = std::chrono::steady_clock::now();
    auto got = reg.recv_timeout("quiet", 50ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_GE(waited, 50ms);
    EXPECT_TRUE(reg.find("quiet")->is_abandoned());

    std::thread sender([&] {
        ASSERT_TRUE(waiters("quiet", 1));
        ASSERT_TRUE(reg.send("quiet", Bytes(std::string("in time"))));
    });
    auto late = reg.recv_timeout("quiet", 20s);
    sender.join();
    ASSERT_TRUE(late && *late);
    EXPECT_EQ(text(**late), "in time");
    EXPECT_TRUE(reg.find("quiet")->is_abandoned());
}

TEST(ChannelsGlobal, FreeFunctionsUseTheProcessRegistry) {
    ASSERT_TRUE(drovane::send_string("global.text", "via CONN"));
    EXPECT_TRUE(drovane::CONN().contains("global.text"));
    EXPECT_EQ(&drovane::CONN(), &drovane::CONN());
    auto got = drovane::recv("global.text");
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), "via CONN");
    auto none = drovane::recv_nb("global.text");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(KErrorText, DisplayDescribeAndDebug) {
    struct Case {
        std::string text, display, debug;
    };
    const std::vector<Case> cases = {
        {"queue failed", "error: queue failed", "Msg(\"queue failed\")"},
        {"", "error: ", "Msg(\"\")"},
        {"say \"hi\"\\\n\t\x01", "error: say \"hi\"\\\n\t\x01",
         "Msg(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")"},
    };
    for (const auto& c : cases) {
        const auto e = drovane::KError::msg(c.text);
        EXPECT_EQ(e.kind(), drovane::KError::Kind::Msg);
        EXPECT_EQ(e.display(), c.display);
        EXPECT_EQ(e.describe(), c.text);
        EXPECT_EQ(e.debug(), c.debug);
    }
}

}  // namespace

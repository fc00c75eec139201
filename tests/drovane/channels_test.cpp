// Behaviour of the channel registry through the library's own interface. Each test uses a
// registry of its own, so the state of the registry is exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// A waiting receive on a new name registers it and waits; taking the only message with nobody
// else waiting removes the name, and the next send starts the channel afresh.
TEST_F(Channels, ChannelLivesFromFirstUseUntilEmptied) {
    std::string received;
    std::thread receiver([&] {
        auto got = reg.recv("life");
        if (got) received = text(*got);
    });
    ASSERT_TRUE(waiters("life", 1));
    EXPECT_TRUE(reg.contains("life"));
    ASSERT_TRUE(reg.send("life", Bytes(std::string("first"))));
    receiver.join();
    EXPECT_EQ(received, "first");
    EXPECT_FALSE(reg.contains("life"));

    ASSERT_TRUE(reg.send("life", Bytes(std::string("second"))));
    EXPECT_TRUE(reg.contains("life"));
    auto again = reg.recv("life");
    ASSERT_TRUE(again);
    EXPECT_EQ(text(*again), "second");
    EXPECT_FALSE(reg.contains("life"));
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
    EXPECT_FALSE(reg.contains("order"));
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
    EXPECT_FALSE(reg.contains("busy"));
}

// A non-waiting receive that finds a registered channel empty with nobody waiting removes it.
TEST_F(Channels, NonWaitingReceiveRemovesAnEmptyChannel) {
    auto q = reg.ensure("idle");
    ASSERT_TRUE(reg.contains("idle"));
    auto got = reg.recv_nb("idle");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(reg.contains("idle"));
    EXPECT_TRUE(q->is_dead());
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
    EXPECT_EQ(reg.size(), 0u);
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
    EXPECT_FALSE(reg.contains("many"));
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

TEST_F(Channels, TimedReceiveGivesUpAndTidiesUp) {
    const auto start = std::chrono::steady_clock::now();
    auto got = reg.recv_timeout("quiet", 50ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_GE(waited, 50ms);
    EXPECT_FALSE(reg.contains("quiet"));

    std::thread sender([&] {
        ASSERT_TRUE(waiters("quiet", 1));
        ASSERT_TRUE(reg.send("quiet", Bytes(std::string("in time"))));
    });
    auto late = reg.recv_timeout("quiet", 20s);
    sender.join();
    ASSERT_TRUE(late && *late);
    EXPECT_EQ(text(**late), "in time");
    EXPECT_FALSE(reg.contains("quiet"));
}

TEST(ChannelsGlobal, FreeFunctionsUseTheProcessRegistry) {
    ASSERT_TRUE(drovane::send_string("global.text", "via CONN"));
    EXPECT_TRUE(drovane::CONN().contains("global.text"));
    EXPECT_EQ(&drovane::CONN(), &drovane::CONN());
    auto got = drovane::recv("global.text");
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), "via CONN");
    EXPECT_FALSE(drovane::CONN().contains("global.text"));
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

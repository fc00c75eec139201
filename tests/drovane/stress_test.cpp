// Bounded stress tests of one channel under many threads: every message must be received
// exactly once, also while the channel is emptied and swept away over and over. Each message
// carries a unique sequence number; a bitmap records which were received.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "drovane/drovane.h"
#include "support.h"

namespace {

using drovane::Bytes;
using drovane::Drovane;
using namespace std::chrono_literals;

using Received = std::expected<std::optional<Bytes>, drovane::KError>;

Bytes encode(std::uint64_t seq) {
    return Bytes(&seq, sizeof seq);
}

// Which sequence numbers have been received, and what went wrong.
class Ledger {
public:
    explicit Ledger(std::size_t n) : seen_(std::make_unique<std::atomic<bool>[]>(n)), n_(n) {}

    // Records one received message; returns its sequence number (or n on a malformed one).
    std::uint64_t record(const Bytes& m) {
        std::uint64_t seq = 0;
        if (m.size() != sizeof seq) {
            malformed_.fetch_add(1);
            return n_;
        }
        std::memcpy(&seq, m.data(), sizeof seq);
        if (seq >= n_) {
            malformed_.fetch_add(1);
            return n_;
        }
        if (seen_[seq].exchange(true)) duplicates_.fetch_add(1);
        received_.fetch_add(1);
        return seq;
    }

    std::size_t received() const { return received_.load(); }
    std::size_t missing() const {
        std::size_t count = 0;
        for (std::size_t i = 0; i < n_; ++i) count += seen_[i].load() ? 0 : 1;
        return count;
    }
    std::size_t duplicates() const { return duplicates_.load(); }
    std::size_t malformed() const { return malformed_.load(); }

private:
    std::unique_ptr<std::atomic<bool>[]> seen_;
    std::size_t n_;
    std::atomic<std::size_t> received_{0}, duplicates_{0}, malformed_{0};
};

// 8 senders and 8 receivers on one name; receivers mix waiting, timed and non-waiting
// receives. Each receiver stops at the first empty message; those are sent, one per receiver,
// after every sender is done, so they queue behind all numbered messages.
TEST(DrovaneStress, ManySendersManyReceiversOneName) {
    drovane_test::Watchdog watchdog("stress: 8 senders, 8 receivers", 60s);
    constexpr std::size_t senders = 8, receivers = 8, total = 100'000;
    constexpr std::size_t per_sender = total / senders;
    const std::string name = "stress.one";
    Drovane reg;
    Ledger ledger(total);
    std::atomic<std::size_t> out_of_order{0}, errors{0};

    std::vector<std::thread> rx;
    for (std::size_t r = 0; r < receivers; ++r) {
        rx.emplace_back([&, r] {
            // Messages of one sender reach any one receiver in the order sent.
            std::vector<std::uint64_t> next_from(senders, 0);
            const auto receive = [&](std::uint64_t op) -> Received {
                switch ((op + r) % 4) {
                    case 0:
                    case 1: {
                        auto got = reg.recv(name);
                        if (!got) return std::unexpected(std::move(got.error()));
                        return std::optional<Bytes>(std::move(*got));
                    }
                    case 2:
                        return reg.recv_nb(name);
                    default:
                        return reg.recv_timeout(name, 1ms);
                }
            };
            for (std::uint64_t op = 0;; ++op) {
                auto got = receive(op);
                if (!got) {
                    errors.fetch_add(1);
                    continue;
                }
                std::optional<Bytes>& m = *got;
                if (!m) continue;
                if (m->empty()) return;
                const std::uint64_t seq = ledger.record(*m);
                if (seq >= total) continue;
                const std::size_t from = seq / per_sender;
                if (seq % per_sender < next_from[from]) out_of_order.fetch_add(1);
                next_from[from] = seq % per_sender + 1;
            }
        });
    }
    std::vector<std::thread> tx;
    for (std::size_t s = 0; s < senders; ++s) {
        tx.emplace_back([&, s] {
            for (std::size_t i = 0; i < per_sender; ++i) {
                if (!reg.send(name, encode(s * per_sender + i))) errors.fetch_add(1);
            }
        });
    }
    for (auto& t : tx) t.join();
    for (std::size_t r = 0; r < receivers; ++r) {
        if (!reg.send(name, Bytes())) errors.fetch_add(1);
    }
    for (auto& t : rx) t.join();

    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(ledger.malformed(), 0u);
    EXPECT_EQ(ledger.duplicates(), 0u);
    EXPECT_EQ(ledger.missing(), 0u);
    EXPECT_EQ(ledger.received(), total);
    EXPECT_EQ(out_of_order.load(), 0u);
    const auto queue = reg.find(name);
    ASSERT_TRUE(queue);
    EXPECT_TRUE(queue->is_abandoned());
}

// Churn: in each round two senders send one message each while four receivers race for them,
// mostly with non-waiting receives, so the channel is abandoned between rounds. Meanwhile a
// fifth thread uses fresh names once each, which makes the registry sweep over and over: the
// sweeps remove the channel whenever they find it abandoned, racing with the next round's sends
// and with a receiver that is about to wait.
TEST(DrovaneStress, ChannelSweptAndRecreatedWhileSending) {
    drovane_test::Watchdog watchdog("stress: churn", 120s);
    constexpr std::size_t rounds = 600, senders = 2, receivers = 4;
    const std::string name = "stress.churn";
    Drovane reg;
    Ledger ledger(rounds * senders);
    std::atomic<std::size_t> taken{0}, errors{0}, removals{0};
    // Set when a round's messages do not all arrive within seconds: they are lost, and the
    // remaining rounds are skipped so that the test fails quickly instead of hanging.
    std::atomic<bool> lost{false}, done{false};
    std::barrier round_end(static_cast<std::ptrdiff_t>(senders + receivers));

    std::thread sweeper([&] {
        std::string once;
        for (std::uint64_t k = 0; !done.load(); ++k) {
            once = "stress.once.";
            once += std::to_string(k);
            if (!reg.send(once, Bytes()) || !reg.recv_nb(once)) errors.fetch_add(1);
        }
    });
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            std::shared_ptr<drovane::Queue> before;
            for (std::size_t round = 0; round < rounds; ++round) {
                // Held, so the queue of the previous round cannot be replaced at its address.
                if (s == 0 && before && before->is_dead()) removals.fetch_add(1);
                if (s == 0) before = reg.find(name);
                if (!reg.send(name, encode(round * senders + s))) errors.fetch_add(1);
                round_end.arrive_and_wait();
            }
        });
    }
    for (std::size_t r = 0; r < receivers; ++r) {
        threads.emplace_back([&, r] {
            for (std::size_t round = 0; round < rounds; ++round) {
                const std::size_t target = (round + 1) * senders;
                const auto give_up = std::chrono::steady_clock::now() + 5s;
                while (taken.load() < target) {
                    if (lost.load() || std::chrono::steady_clock::now() > give_up) {
                        lost.store(true);
                        break;
                    }
                    // Now and then one receiver waits (briefly), so sweeps also meet a counted
                    // waiter.
                    const bool timed = r == 0 && round % 8 == 0;
                    auto got = timed ? reg.recv_timeout(name, 20us) : reg.recv_nb(name);
                    if (!got) {
                        errors.fetch_add(1);
                    } else if (*got) {
                        ledger.record(**got);
                        taken.fetch_add(1);
                    } else {
                        std::this_thread::yield();
                    }
                }
                round_end.arrive_and_wait();
            }
        });
    }
    for (auto& t : threads) t.join();
    done.store(true);
    sweeper.join();

    EXPECT_FALSE(lost.load()) << "a round's messages never arrived";
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_EQ(ledger.malformed(), 0u);
    EXPECT_EQ(ledger.duplicates(), 0u);
    EXPECT_EQ(ledger.missing(), 0u);
    EXPECT_EQ(ledger.received(), rounds * senders);
    EXPECT_LE(reg.size(), Drovane::MIN_SWEEP_MARK);
    RecordProperty("removals", std::to_string(removals.load()));
    std::printf("rounds whose channel a sweep removed: %zu of %zu\n", removals.load(), rounds);
}

}  // namespace

// Channels against their baseline: a plain queue (one mutex, one condition variable, a deque)
// carrying the same messages. The ratio is the price of the named registry: the name lookup
// on every operation, and the removal and re-creation of a channel each time it runs empty.
//
// round_trip: one message to an echo thread and back (ping-pong over two names).
// throughput/N: N senders, one receiver, one name; items/s counts messages received.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drovane/drovane.h"

namespace {

using drovane::Bytes;

const std::string payload16(16, 'p');
const std::string payload64(64, 't');

// The named channels of the process (what the core uses), on two names.
class Channels {
public:
    void send(int which, Bytes m) { (void)drovane::send(names_[which], std::move(m)); }
    Bytes recv(int which) {
        auto got = drovane::recv(names_[which]);
        return got ? std::move(*got) : Bytes();
    }

private:
    const std::string names_[2] = {"bench.ping", "bench.pong"};
};

// The baseline: two unnamed queues of the simplest correct kind.
class PlainQueueBaseline {
public:
    void send(int which, Bytes m) { queues_[which].push(std::move(m)); }
    Bytes recv(int which) { return queues_[which].pop(); }

private:
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Bytes> items;

        void push(Bytes m) {
            {
                std::lock_guard lock(mu);
                items.push_back(std::move(m));
            }
            cv.notify_one();
        }
        Bytes pop() {
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return !items.empty(); });
            Bytes m = std::move(items.front());
            items.pop_front();
            return m;
        }
    };
    Queue queues_[2];
};

template <class C>
void round_trip(benchmark::State& state) {
    C channels;
    std::thread echo([&] {
        for (;;) {
            Bytes m = channels.recv(0);
            if (m.empty()) return;
            channels.send(1, std::move(m));
        }
    });
    for (auto _ : state) {
        channels.send(0, Bytes(payload16));
        Bytes back = channels.recv(1);
        benchmark::DoNotOptimize(back.data());
    }
    channels.send(0, Bytes());  // stops the echo thread
    echo.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class C>
void throughput(benchmark::State& state) {
    const auto senders = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t per_iteration = 40'000;
    const std::size_t per_sender = per_iteration / senders;
    const std::size_t total = per_sender * senders;
    C channels;
    for (auto _ : state) {
        std::vector<std::thread> tx;
        for (std::size_t s = 0; s < senders; ++s) {
            tx.emplace_back([&] {
                for (std::size_t i = 0; i < per_sender; ++i) channels.send(0, Bytes(payload64));
            });
        }
        for (std::size_t i = 0; i < total; ++i) {
            Bytes m = channels.recv(0);
            benchmark::DoNotOptimize(m.data());
        }
        for (auto& t : tx) t.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * total * payload64.size()));
}

BENCHMARK_TEMPLATE(round_trip, Channels)->UseRealTime();
BENCHMARK_TEMPLATE(round_trip, PlainQueueBaseline)->UseRealTime();
BENCHMARK_TEMPLATE(throughput, Channels)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(throughput, PlainQueueBaseline)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

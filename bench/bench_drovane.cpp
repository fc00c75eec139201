// The named channels (drovane, on the process registry the core uses) next to the bare work a
// hand-written program needs for the same promises, in one run, the two sides in turn.
//
//   BM_RoundTrip         one message to an echo thread and back, over two names.
//   BM_Stream/<S>/<R>    S senders and R receivers on one name, 40,000 messages of 64 bytes;
//                        then one empty message per receiver, which stops it.
//   BM_NamesUsedOnce     10,000 names, each sent one message that is taken at once by a
//                        non-waiting receive (the pattern of one reply name per request).
//
// Bare side. Callers name the channel on every operation (the host through the C functions,
// the core's messenger by its channel names), and a receiver may wait on a name nobody has sent
// to yet, so the bare also looks the name up on every operation: a hash map from name to queue
// behind a reader-writer lock (shared for the lookup, exclusive to add a name), each queue a
// mutex, a condition variable and a deque of the same move-only buffers. Both sides build each
// message as one copy of the payload and move that buffer through, so the receiver gets the
// sender's buffer. For the round trip and the streams the bare never removes a name: it is the
// floor for a fixed set of names, and the channels' promise of bounded memory for names used
// once is counted against them. For BM_NamesUsedOnce that promise is the point, so there the
// bare erases a name as soon as its receive leaves it empty: one map and its deques under one
// mutex, the least a program needs that keeps no name it has finished with.
//
// Counters: `<x>_per_s` for the channels, `<x>_per_s_bare` for the bare side (the work done over
// the wall time of the runs of each side; higher is better), and `<x>_per_s_vs_bare`, the
// channels' rate over the bare's (1 is parity; the target for BM_Stream/1/1 is at least 0.9).
// The benchmark's own time is the channels' runs. For stable figures: --benchmark_repetitions=3.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drovane/drovane.h"
#include "timing.h"

namespace {

using drovane::Bytes;
using quilm_bench::check;
using quilm_bench::timed;

const std::string payload16(16, 'p');
const std::string payload64(64, 't');

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// The channels of the process, as the core uses them.
struct Channels {
    static void send(std::string_view name, Bytes m) {
        check(drovane::send(name, std::move(m)).has_value(), "send");
    }
    static Bytes recv(std::string_view name) {
        auto got = drovane::recv(name);
        check(got.has_value(), "recv");
        return std::move(*got);
    }
    static std::optional<Bytes> recv_nb(std::string_view name) {
        auto got = drovane::recv_nb(name);
        check(got.has_value(), "recv_nb");
        return std::move(*got);
    }
};

// The bare side of the round trip and the streams: named queues that are never removed.
class NamedQueues {
public:
    void send(std::string_view name, Bytes m) { queue(name).push(std::move(m)); }
    Bytes recv(std::string_view name) { return queue(name).pop(); }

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

    Queue& queue(std::string_view name) {
        {
            std::shared_lock lock(mu_);
            if (auto it = queues_.find(name); it != queues_.end()) return it->second;
        }
        std::unique_lock lock(mu_);
        return queues_.try_emplace(std::string(name)).first->second;
    }

    std::shared_mutex mu_;
    std::unordered_map<std::string, Queue, NameHash, std::equal_to<>> queues_;
};

// The bare side of BM_NamesUsedOnce: a name leaves the map when its last message is taken.
class ErasingQueues {
public:
    void send(std::string_view name, Bytes m) {
        {
            std::lock_guard lock(mu_);
            auto it = queues_.find(name);
            if (it == queues_.end()) it = queues_.try_emplace(std::string(name)).first;
            it->second.push_back(std::move(m));
        }
        cv_.notify_all();  // waiting receives of any name share it
    }
    std::optional<Bytes> recv_nb(std::string_view name) {
        std::lock_guard lock(mu_);
        auto it = queues_.find(name);
        if (it == queues_.end()) return std::nullopt;
        std::optional<Bytes> m(std::move(it->second.front()));
        it->second.pop_front();
        if (it->second.empty()) queues_.erase(it);
        return m;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, std::deque<Bytes>, NameHash, std::equal_to<>> queues_;
};

// Runs the channels' and the bare's work in turn (which goes first alternates), sets the
// iteration's time to the channels' and reports both rates for `work` units per run.
template <class Core, class Bare>
void compare(benchmark::State& state, const char* unit, double work, Core core, Bare bare) {
    double t_core = 0;
    double t_bare = 0;
    bool core_first = true;
    for (auto _ : state) {
        double c = 0;
        if (core_first) {
            c = timed(core);
            t_bare += timed(bare);
        } else {
            t_bare += timed(bare);
            c = timed(core);
        }
        core_first = !core_first;
        t_core += c;
        state.SetIterationTime(c);
    }
    const double n = work * static_cast<double>(state.iterations());
    const std::string rate = std::string(unit) + "_per_s";
    state.counters[rate] = n / t_core;
    state.counters[rate + "_bare"] = n / t_bare;
    state.counters[rate + "_vs_bare"] = t_bare / t_core;
}

// `count` round trips of a 16-byte message through an echo thread; an empty message stops it.
template <class Q>
void round_trips(Q& q, std::size_t count) {
    std::thread echo([&] {
        for (;;) {
            Bytes m = q.recv("bench.ping");
            if (m.empty()) return;
            q.send("bench.pong", std::move(m));
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        q.send("bench.ping", Bytes(payload16));
        Bytes back = q.recv("bench.pong");
        check(back.size() == payload16.size(), "echo");
    }
    q.send("bench.ping", Bytes());
    echo.join();
}

void BM_RoundTrip(benchmark::State& state) {
    constexpr std::size_t count = 1'000;
    Channels channels;
    NamedQueues bare;
    compare(
        state, "round_trips", count, [&] { round_trips(channels, count); },
        [&] { round_trips(bare, count); });
}
BENCHMARK(BM_RoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

constexpr std::size_t STREAM_MESSAGES = 40'000;

// `senders` threads send STREAM_MESSAGES in all to one name while `receivers` threads take
// them; then each receiver is stopped by an empty message. Checks that every one arrived.
template <class Q>
void stream(Q& q, std::size_t senders, std::size_t receivers) {
    const std::size_t per_sender = STREAM_MESSAGES / senders;
    std::atomic<std::size_t> received{0};
    std::vector<std::thread> rx;
    for (std::size_t r = 0; r < receivers; ++r) {
        rx.emplace_back([&] {
            std::size_t mine = 0;
            for (;;) {
                Bytes m = q.recv("bench.stream");
                if (m.empty()) break;
                benchmark::DoNotOptimize(m.data());
                ++mine;
            }
            received.fetch_add(mine);
        });
    }
    std::vector<std::thread> tx;
    for (std::size_t s = 0; s < senders; ++s) {
        tx.emplace_back([&] {
            for (std::size_t i = 0; i < per_sender; ++i) q.send("bench.stream", Bytes(payload64));
        });
    }
    for (auto& t : tx) t.join();
    for (std::size_t r = 0; r < receivers; ++r) q.send("bench.stream", Bytes());
    for (auto& t : rx) t.join();
    check(received.load() == per_sender * senders, "every message received");
}

void BM_Stream(benchmark::State& state) {
    const auto senders = static_cast<std::size_t>(state.range(0));
    const auto receivers = static_cast<std::size_t>(state.range(1));
    const std::size_t sent = STREAM_MESSAGES / senders * senders;  // what the senders share
    Channels channels;
    NamedQueues bare;
    compare(
        state, "msg", static_cast<double>(sent), [&] { stream(channels, senders, receivers); },
        [&] { stream(bare, senders, receivers); });
}
BENCHMARK(BM_Stream)
    ->ArgNames({"senders", "receivers"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({8, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16);

template <class Q>
void use_names_once(Q& q, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        q.send(name, Bytes(payload64));
        auto got = q.recv_nb(name);
        check(got.has_value() && got->size() == payload64.size(), "reply received");
    }
}

void BM_NamesUsedOnce(benchmark::State& state) {
    constexpr std::size_t count = 10'000;
    // Fresh names for every run of the channels, made before the clock starts (the bare side
    // has erased its names by the end of a run, so it may reuse any).
    std::vector<std::vector<std::string>> runs(static_cast<std::size_t>(state.max_iterations));
    std::uint64_t next = 0;
    for (auto& names : runs) {
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::string name = "bench-core-out:";
            name += std::to_string(next++);
            names.push_back(std::move(name));
        }
    }
    Channels channels;
    ErasingQueues bare;
    std::size_t run = 0;
    compare(
        state, "names", count, [&] { use_names_once(channels, runs[run++]); },
        [&] { use_names_once(bare, runs[0]); });
    check(drovane::CONN().size() <= drovane::Drovane::MIN_SWEEP_MARK, "names swept");
}
BENCHMARK(BM_NamesUsedOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

// The host's road through the C interface: a "ping" round trip (median and p99) and requests
// per second with 1, 8 and 64 host threads, each next to its baseline measured in the same run.
//
// Bare side (BM_Baseline_<X> beside BM_<X>): what any core that answers each request on a
// thread of its own must do, no more: the request read from the channel by a loop thread, its
// JSON text parsed for the id and the command, a thread spawned for it, the reply's JSON text
// written and sent on the request's own channel (host -> loop thread -> new thread -> host). It
// skips the command's own work, which for "ping" and "app:connected" is next to nothing, so the
// ratio is the price of the core's dispatch. Counters: p50_us and p99_us (round trip),
// req_per_s (all host threads together).

#include <benchmark/benchmark.h>
#include <quilm_core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const BASE = "inproc://bench";

void start_core_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string dir = quilm_bench::temp_folder("host");
        quilm_bench::remove_at_exit(dir);
        const std::string config =
            std::string(R"({"config_file":":null:","data_folder":")") + dir +
            R"(","messaging":{"reqres":"inproc://bench","events":"inproc://bench-events",)"
            R"("reqres_append_mid":true},"logging":{"level":"off"}})";
        if (quilmc_start(config.c_str(), 1) != 0) std::abort();
        size_t len = 0;
        const uint8_t* ready = quilmc_recv_event(0, &len);  // "messaging:ready"
        quilmc_free(ready, len);
    });
}

// One request and its reply on the request's own channel.
void round_trip(const std::string& id, const std::string& cmd) {
    const std::string req = "[\"" + id + "\",\"" + cmd + "\"]";
    if (quilmc_send(reinterpret_cast<const uint8_t*>(req.data()), req.size()) != 0) std::abort();
    size_t len = 0;
    const uint8_t* reply = quilmc_recv(0, id.c_str(), &len);
    if (reply == nullptr) std::abort();
    quilmc_free(reply, len);
}

std::atomic<uint64_t> next_id{0};
std::string fresh_id() {
    return std::to_string(next_id.fetch_add(1));
}

// Requests per second over all host threads: counted by every thread, read by thread 0 once the
// loop's closing barrier has passed (so every thread has finished).
struct Rate {
    std::atomic<int64_t> done{0};
    Clock::time_point start;
};

template <class Body>
void measure_rate(benchmark::State& state, Rate& rate, Body body) {
    if (state.thread_index() == 0) {
        rate.done.store(0);
        rate.start = Clock::now();
    }
    for (auto _ : state) {
        body();
        rate.done.fetch_add(1, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (state.thread_index() == 0) {
        const double wall = std::chrono::duration<double>(Clock::now() - rate.start).count();
        state.counters["req_per_s"] = static_cast<double>(rate.done.load()) / wall;
    }
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// ---- the core ----

void BM_PingRoundTrip(benchmark::State& state) {
    start_core_once();
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        round_trip(fresh_id(), "ping");
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
        size_t len = 0;  // the "pong" event, sent before the reply
        const uint8_t* ev = quilmc_recv_event(1, &len);
        quilmc_free(ev, len);
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_PingRoundTrip)->UseManualTime()->MinTime(1.0);

void BM_Requests(benchmark::State& state) {
    start_core_once();
    static Rate rate;
    measure_rate(state, rate, [] { round_trip(fresh_id(), "app:connected"); });
}
BENCHMARK(BM_Requests)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

// ---- the baseline: a loop thread that spawns a thread per message, two channel hops ----

void start_baseline_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            for (;;) {
                size_t len = 0;
                uint8_t* msg = drovane_recv("bench-base-in", &len);
                if (msg == nullptr) continue;
                const auto request = nlohmann::json::parse(
                    std::string_view(reinterpret_cast<const char*>(msg), len), nullptr, false);
                drovane_free(msg, len);
                quilm_bench::check(request.is_array() && request.size() >= 2 &&
                                       request[0].is_string() && request[1].is_string(),
                                   "a baseline request");
                std::thread([id = request[0].get<std::string>()] {
                    std::string out = "bench-base-out:";
                    out += id;
                    const std::string reply = nlohmann::json::array({id, 0, nullptr}).dump();
                    drovane_send(out.c_str(), reinterpret_cast<const uint8_t*>(reply.data()),
                                 reply.size());
                }).detach();
            }
        }).detach();
    });
}

void base_round_trip(const std::string& id, const std::string& cmd) {
    const std::string req = "[\"" + id + "\",\"" + cmd + "\"]";
    drovane_send("bench-base-in", reinterpret_cast<const uint8_t*>(req.data()), req.size());
    std::string out = "bench-base-out:";
    out += id;
    size_t len = 0;
    uint8_t* reply = drovane_recv(out.c_str(), &len);
    drovane_free(reply, len);
}

void BM_Baseline_PingRoundTrip(benchmark::State& state) {
    start_baseline_once();
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        base_round_trip(fresh_id(), "ping");
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_Baseline_PingRoundTrip)->UseManualTime()->MinTime(1.0);

void BM_Baseline_Requests(benchmark::State& state) {
    start_baseline_once();
    static Rate rate;
    measure_rate(state, rate, [] { base_round_trip(fresh_id(), "app:connected"); });
}
BENCHMARK(BM_Baseline_Requests)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

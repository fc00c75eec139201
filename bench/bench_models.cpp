// Decrypting lists of protected models on the worker pool, against the bare cipher.
//
// parallel_vs_raw: 10,000 notes of about 1 KiB decrypted by map_deserialize on a pool of the
//   state object's size, timed against a single-threaded loop of the raw libsodium decryption of
//   the same 10,000 payloads, alternately within the same iterations (order A B B A). Counters:
//     speedup_vs_raw     raw serial time / parallel time (the target is 0.6 x pool size)
//     speedup_vs_models  the same notes opened one after the other by deserialize on this thread
//                        / parallel time: how well the model path itself spreads over the pool
//     pool               the pool's size
//   The parallel path does per note what the raw loop does not: a copy of the model (JSON out and
//   back), base64, UTF-8 and JSON parsing, and the merge of the private fields on the waiting
//   thread; the copy and the merge run on the calling thread by design (a model is never touched
//   by two threads).
// serialize_deserialize: one note sealed and opened again per iteration (items per second).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/note.h"
#include "models/protected.h"
#include "quilm/work.h"
#include "ser/codec.h"

namespace {

namespace protected_ = quilm_core::models::protected_;
using quilm_core::crypto::key::Key;
using quilm_core::models::note::Note;
using quilm_core::quilm::WorkPool;
using Clock = std::chrono::steady_clock;

constexpr size_t kNotes = 10'000;

Note make_note(size_t i) {
    Note n;
    n.id = std::to_string(1'000'000 + i);
    n.space_id = "space-1";
    n.user_id = "42";
    n.title = "Note number " + std::to_string(i);
    n.tags = std::vector<std::string>{"work", "ideas"};
    std::string text;
    while (text.size() < 900)
        text += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
    n.text = std::move(text);
    n.set_key(Key::random(32));
    return n;
}

struct Fixture {
    std::vector<Note> stored;  // clear fields, body and key: what a key lookup leaves
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<Key> keys;

    Fixture() {
        for (size_t i = 0; i < kNotes; ++i) {
            Note n = make_note(i);
            if (!protected_::serialize(n)) std::abort();
            Note s = *ravo::Reader<Note>::read(*protected_::data_for_storage(n));
            s.set_key(*n.key);
            payloads.push_back(*quilm_core::util::ser::base64_decode(*s.body));
            keys.push_back(*n.key);
            stored.push_back(std::move(s));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class F>
double timed(F&& f) {
    const auto t0 = Clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The bare cipher: one libsodium call per payload, header as additional data, one thread.
void raw_loop(const Fixture& f) {
    std::vector<uint8_t> out(2048);
    for (size_t i = 0; i < f.payloads.size(); ++i) {
        const auto& p = f.payloads[i];
        const size_t header = 17;
        unsigned long long n = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(
                out.data(), &n, nullptr, p.data() + header, p.size() - header, p.data(), header,
                p.data() + 5, f.keys[i].bytes().data()) != 0) {
            std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
}

std::vector<Note> copies(const Fixture& f) {
    std::vector<Note> out;
    out.reserve(f.stored.size());
    for (const auto& n : f.stored) out.push_back(n);
    return out;
}

void parallel_vs_raw(benchmark::State& state) {
    auto& f = fixture();
    WorkPool pool("work", WorkPool::default_size());
    double t_par = 0, t_raw = 0, t_models = 0;
    for (auto _ : state) {
        auto a = copies(f);
        auto b = copies(f);
        auto serial = copies(f);
        double p = timed([&] {
            auto out = protected_::map_deserialize_on(pool, std::move(a));
            if (!out || out->size() != kNotes) std::abort();
        });
        t_raw += timed([&] { raw_loop(f); });
        t_raw += timed([&] { raw_loop(f); });
        p += timed([&] {
            auto out = protected_::map_deserialize_on(pool, std::move(b));
            if (!out || out->size() != kNotes) std::abort();
        });
        t_models += timed([&] {
            for (auto& n : serial) {
                if (!protected_::deserialize(n)) std::abort();
            }
        });
        t_par += p;
        state.SetIterationTime(p / 2);
    }
    state.counters["speedup_vs_raw"] = t_raw / t_par;
    state.counters["speedup_vs_models"] = 2 * t_models / t_par;
    state.counters["pool"] = static_cast<double>(pool.size());
    state.counters["target"] = 0.6 * static_cast<double>(pool.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNotes));
}
BENCHMARK(parallel_vs_raw)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void serialize_deserialize(benchmark::State& state) {
    Note n = make_note(7);
    for (auto _ : state) {
        if (!protected_::serialize(n)) std::abort();
        if (!protected_::deserialize(n)) std::abort();
        benchmark::DoNotOptimize(n.body);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(serialize_deserialize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

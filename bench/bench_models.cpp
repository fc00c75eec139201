// Decrypting lists of protected models on the worker pool, against the bare cipher.
//
// Bare side (ms_bare): what a hand-written opener needs for the same opened notes, no more: on
// the same pool, cut into as many parts, each body decoded from base64, opened by the raw
// libsodium call, its JSON read and the private fields (title, text, tags) set on the note. It
// skips the payload format's checks and the check that a note can be copied.
//
// parallel_vs_raw/pool:N: 10,000 notes of about 1 KiB decrypted by map_open on a pool of
//   N threads (the last N is the state object's size), timed against a single-threaded loop of
//   the raw libsodium decryption of the same 10,000 payloads, alternately within the same
//   iterations (order A B C B A). The lists handed in are made, and the lists handed back
//   destroyed, outside the timed part. Counters:
//     ms, ms_bare        one list opened by map_open, and by the bare opener
//     speedup_vs_raw     raw serial time / parallel time (the target is 0.6 x pool size)
//     speedup_vs_models  the same notes opened one after the other by deserialize on this thread
//                        / parallel time: how well the model path itself spreads over the pool
//     raw_on_pool        raw serial time / the same raw loop cut into parts on the pool: what
//                        this machine allows at all, with nothing but the cipher in the jobs
//     pool               the pool's size
//   The parallel path does per note what the raw loop does not: base64, the JSON text of the
//   private fields read into a value and merged into the note, and the check that the note could
//   be copied (a note that cannot fails the whole call).
// serialize_deserialize: one note sealed and opened again per iteration (items per second).
// steps/*: the single-threaded cost of each step of opening one note (counter ns_per_note),
//   measured over batches of notes made outside the timed part.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "crypto/crypto.h"
#include "models/note.h"
#include "models/open_list.h"
#include "models/protected.h"
#include "ravo/ravo.h"
#include "timing.h"
#include "util/work.h"

namespace {

using quilm_bench::timed;

namespace protected_ = quilm_core::models::protected_;
using quilm_core::Result;
using quilm_core::crypto::key::Key;
using quilm_core::models::note::Note;
using quilm_core::util::WorkPool;

constexpr size_t NOTES = 10'000;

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
    std::vector<std::string> plaintexts;
    std::vector<Key> keys;

    Fixture() {
        for (size_t i = 0; i < NOTES; ++i) {
            Note n = make_note(i);
            if (!protected_::seal(n)) std::abort();
            Note s = *ravo::Reader<Note>::read(*protected_::data_for_storage(n));
            s.set_key(n.key);
            payloads.push_back(*quilm_core::codec::base64_decode(*s.body));
            auto plain =
                quilm_core::crypto::decrypt(*n.key, std::span<const uint8_t>(payloads.back()));
            plaintexts.emplace_back(plain->begin(), plain->end());
            keys.push_back(*n.key);
            stored.push_back(std::move(s));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The bare cipher: one libsodium call per payload, header as additional data.
void raw_decrypt(const Fixture& f, size_t first, size_t last) {
    std::vector<uint8_t> out(2048);
    for (size_t i = first; i < last; ++i) {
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

// The raw loop cut into as many parts as map_open makes, one pool job each.
void raw_on_pool(WorkPool& pool, const Fixture& f) {
    const size_t parts = pool.size() * 4;
    std::vector<quilm_core::util::Handle<void>> handles;
    for (size_t p = 0; p < parts; ++p) {
        handles.push_back(pool.submit([&f, p, parts]() -> Result<void> {
            raw_decrypt(f, NOTES * p / parts, NOTES * (p + 1) / parts);
            return {};
        }));
    }
    if (!quilm_core::util::wait_all(std::move(handles))) std::abort();
}

// What a hand-written opener of the same list does for the same notes: on the same pool, in as
// many parts, each note's body decoded from base64, opened by the raw libsodium call, its JSON
// read and the private fields set on the note.
void bare_open_on_pool(WorkPool& pool, const Fixture& f, std::vector<Note>& notes) {
    const size_t parts = pool.size() * 4;
    std::vector<quilm_core::util::Handle<void>> handles;
    for (size_t p = 0; p < parts; ++p) {
        handles.push_back(pool.submit([&f, &notes, p, parts]() -> Result<void> {
            std::vector<uint8_t> out(2048);
            for (size_t i = NOTES * p / parts; i < NOTES * (p + 1) / parts; ++i) {
                Note& n = notes[i];
                const auto sealed = quilm_core::codec::base64_decode(*n.body);
                if (!sealed || sealed->size() < 17) std::abort();
                const size_t header = 17;
                unsigned long long len = 0;
                if (crypto_aead_chacha20poly1305_ietf_decrypt(
                        out.data(), &len, nullptr, sealed->data() + header, sealed->size() - header,
                        sealed->data(), header, sealed->data() + 5,
                        f.keys[i].bytes().data()) != 0) {
                    std::abort();
                }
                const auto fields = ravo::parse_value(
                    std::string_view(reinterpret_cast<const char*>(out.data()), len));
                if (!fields) std::abort();
                n.title = fields->at("title").get<std::string>();
                n.text = fields->at("text").get<std::string>();
                n.tags = fields->at("tags").get<std::vector<std::string>>();
            }
            return {};
        }));
    }
    if (!quilm_core::util::wait_all(std::move(handles))) std::abort();
}

std::vector<Note> copies(const Fixture& f) {
    std::vector<Note> out;
    out.reserve(f.stored.size());
    for (const auto& n : f.stored) out.push_back(n);
    return out;
}

void parallel_vs_raw(benchmark::State& state) {
    auto& f = fixture();
    WorkPool pool("work", static_cast<size_t>(state.range(0)));
    double t_par = 0, t_raw = 0, t_models = 0, t_raw_pool = 0, t_bare = 0;
    for (auto _ : state) {
        auto a = copies(f);
        auto b = copies(f);
        auto serial = copies(f);
        auto bare = copies(f);
        Result<std::vector<Note>> out_a, out_b;
        double p = timed([&] {
            out_a = protected_::map_open_on(pool, std::move(a));
            if (!out_a || out_a->size() != NOTES) std::abort();
        });
        t_raw += timed([&] { raw_decrypt(f, 0, NOTES); });
        t_raw_pool += timed([&] { raw_on_pool(pool, f); });
        t_bare += timed([&] { bare_open_on_pool(pool, f, bare); });
        t_raw += timed([&] { raw_decrypt(f, 0, NOTES); });
        p += timed([&] {
            out_b = protected_::map_open_on(pool, std::move(b));
            if (!out_b || out_b->size() != NOTES) std::abort();
        });
        t_models += timed([&] {
            for (auto& n : serial) {
                if (!protected_::open(n)) std::abort();
            }
        });
        t_par += p;
        state.SetIterationTime(p / 2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * t_par / (2 * n);
    state.counters["ms_bare"] = 1e3 * t_bare / n;
    state.counters["speedup_vs_raw"] = t_raw / t_par;
    state.counters["speedup_vs_models"] = 2 * t_models / t_par;
    state.counters["raw_on_pool"] = t_raw / (2 * t_raw_pool);
    state.counters["pool"] = static_cast<double>(pool.size());
    state.counters["target"] = 0.6 * static_cast<double>(pool.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NOTES));
}
// The state object's pool size is the one the target is about; a pool of one and of four show
// how the same work spreads (the ratio per thread stays about the same when only the work per
// note limits it, and drops with the raw loop's when the machine does).
BENCHMARK(parallel_vs_raw)
    ->ArgName("pool")
    ->Arg(1)
    ->Arg(4)
    ->Arg(static_cast<int64_t>(WorkPool::default_size()))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void serialize_deserialize(benchmark::State& state) {
    Note n = make_note(7);
    for (auto _ : state) {
        if (!protected_::seal(n)) std::abort();
        if (!protected_::open(n)) std::abort();
        benchmark::DoNotOptimize(n.body);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(serialize_deserialize)->Unit(benchmark::kMicrosecond);

// ---- the steps of opening one note ----------------------------------------------------------

constexpr size_t BATCH = 1000;

// `prepare(i)` makes the input for note i outside the timed part; `step(input, i)` is timed.
template <class Prepare, class Step>
void per_note(benchmark::State& state, Prepare prepare, Step step) {
    double total = 0;
    for (auto _ : state) {
        std::vector<decltype(prepare(size_t{0}))> inputs;
        inputs.reserve(BATCH);
        for (size_t i = 0; i < BATCH; ++i) inputs.push_back(prepare(i));
        const double t = timed([&] {
            for (size_t i = 0; i < BATCH; ++i) step(inputs[i], i);
        });
        total += t;
        state.SetIterationTime(t);
    }
    state.counters["ns_per_note"] = total * 1e9 / static_cast<double>(state.iterations() * BATCH);
}

int none(size_t) {
    return 0;
}

void steps(benchmark::State& state, int which) {
    auto& f = fixture();
    auto stored = [&](size_t i) { return f.stored[i]; };
    switch (which) {
        case 0:  // the raw libsodium call
            per_note(state, none, [&](int, size_t i) { raw_decrypt(f, i, i + 1); });
            break;
        case 1:
            per_note(state, none, [&](int, size_t i) {
                auto b = quilm_core::codec::base64_decode(*f.stored[i].body);
                benchmark::DoNotOptimize(b);
            });
            break;
        case 2:
            per_note(state, none, [&](int, size_t i) {
                auto b = quilm_core::codec::base64_encode(f.payloads[i]);
                benchmark::DoNotOptimize(b);
            });
            break;
        case 3:  // the payload format around the same call
            per_note(state, none, [&](int, size_t i) {
                auto b =
                    quilm_core::crypto::decrypt(f.keys[i], std::span<const uint8_t>(f.payloads[i]));
                benchmark::DoNotOptimize(b);
            });
            break;
        case 4:
            per_note(state, none, [&](int, size_t i) {
                auto v = ravo::parse_value(f.plaintexts[i]);
                benchmark::DoNotOptimize(v);
            });
            break;
        case 5:  // the private fields read into a stored note
            per_note(
                state,
                [&](size_t i) {
                    return std::pair(f.stored[i], *ravo::parse_value(f.plaintexts[i]));
                },
                [&](auto& in, size_t) {
                    if (!in.first.merge_fields(std::move(in.second))) std::abort();
                });
            break;
        case 6:
            per_note(state, stored, [&](Note& n, size_t) {
                benchmark::DoNotOptimize(protected_::detail::copy_error(n));
            });
            break;
        case 7:  // all that a job does for one note
            per_note(state, stored, [&](Note& n, size_t) {
                if (protected_::detail::open_listed(n)) std::abort();
            });
            break;
        case 8:  // the model operation, which also gives back the private part
            per_note(state, stored, [&](Note& n, size_t) {
                if (!protected_::open(n)) std::abort();
            });
            break;
        case 9:  // what each note once cost the calling thread before its job
            per_note(state, none,
                     [&](int, size_t i) { benchmark::DoNotOptimize(f.stored[i].clone()); });
            break;
    }
}
BENCHMARK_CAPTURE(steps, raw_decrypt, 0)->UseManualTime();
BENCHMARK_CAPTURE(steps, base64_decode, 1)->UseManualTime();
BENCHMARK_CAPTURE(steps, base64_encode, 2)->UseManualTime();
BENCHMARK_CAPTURE(steps, payload_decrypt, 3)->UseManualTime();
BENCHMARK_CAPTURE(steps, parse_private_json, 4)->UseManualTime();
BENCHMARK_CAPTURE(steps, merge_private_fields, 5)->UseManualTime();
BENCHMARK_CAPTURE(steps, copy_check, 6)->UseManualTime();
BENCHMARK_CAPTURE(steps, open_in_place, 7)->UseManualTime();
BENCHMARK_CAPTURE(steps, deserialize, 8)->UseManualTime();
BENCHMARK_CAPTURE(steps, clone, 9)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

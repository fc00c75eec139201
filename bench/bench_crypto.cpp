// Payload encryption and decryption against the raw libsodium calls they wrap, in one run.
//
// Bare side: the libsodium call a hand-written program makes for the same sealed or opened
// bytes, with a fresh random nonce per encryption and the result in a vector of its own (the
// payload functions hand back an owned result), no more: it writes no header and checks no
// version, which is what the ratio prices.
//
// The figure that matters is the ratio payload time / raw time: the payload layer should add no
// more than its 17-byte header and its checks. A shared machine drifts by more than that between
// two benchmarks run one after the other, so each benchmark here times the payload call and its
// baselines alternately within the same iterations (order A B C C B A, so neither side always
// runs first) and reports the ratios as counters:
//   vs_raw     the libsodium call writing into a freshly allocated std::vector: an owned result,
//              which is what the payload functions return
//   vs_reused  the libsodium call writing into one buffer reused across iterations: the bare
//              cipher cost, for reference
// Both baselines draw a fresh random nonce per encryption, as every real caller must.
// Counters: us and us_bare (one call of each, the owned-result baseline), vs_raw and vs_reused.
// For stable figures: --benchmark_repetitions=10 (the medians of the ratios are the result).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <vector>

#include "crypto/crypto.h"
#include "timing.h"

namespace {

using quilm_bench::timed;

namespace qc = quilm_core::crypto;
using Bytes = std::vector<uint8_t>;

constexpr size_t NPUB = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TAG = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr size_t HEADER = 17;

// Runs payload, raw and reused alternately; the manual time is the payload call's.
template <class Payload, class Raw, class Reused>
void paired(benchmark::State& state, size_t n, Payload payload, Raw raw, Reused reused) {
    double t_payload = 0, t_raw = 0, t_reused = 0;
    for (auto _ : state) {
        double p = timed(payload);
        t_raw += timed(raw);
        t_reused += timed(reused);
        t_reused += timed(reused);
        t_raw += timed(raw);
        p += timed(payload);
        t_payload += p;
        state.SetIterationTime(p / 2);
    }
    const double calls = 2.0 * static_cast<double>(state.iterations());
    state.counters["us"] = 1e6 * t_payload / calls;
    state.counters["us_bare"] = 1e6 * t_raw / calls;
    state.counters["vs_raw"] = t_payload / t_raw;
    state.counters["vs_reused"] = t_payload / t_reused;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void encrypt(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    const qc::key::Key key = qc::key::Key::random();
    const Bytes data = qc::random_bytes(n);
    Bytes reused_out(n + TAG);
    auto raw_into = [&](Bytes& out) {
        unsigned char nonce[NPUB];
        randombytes_buf(nonce, sizeof nonce);
        unsigned long long len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, data.data(), n, nonce,
                                                  sizeof nonce, nullptr, nonce, key.bytes().data());
        benchmark::DoNotOptimize(out.data());
    };
    paired(
        state, n,
        [&] {
            auto p = qc::encrypt(key, std::span<const uint8_t>(data));
            if (!p) state.SkipWithError("encrypt failed");
            benchmark::DoNotOptimize(p->data());
        },
        [&] {
            Bytes out(n + TAG);
            raw_into(out);
        },
        [&] { raw_into(reused_out); });
}

void decrypt(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    const qc::key::Key key = qc::key::Key::random();
    const Bytes payload = qc::encrypt(key, qc::random_bytes(n)).value();
    // The raw calls read the same ciphertext, nonce and additional data the payload carries.
    const uint8_t* ad = payload.data();
    const uint8_t* nonce = payload.data() + 5;
    const uint8_t* ct = payload.data() + HEADER;
    const size_t ct_size = payload.size() - HEADER;
    Bytes reused_out(n);
    auto raw_into = [&](Bytes& out) {
        unsigned long long len = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ct, ct_size, ad,
                                                      HEADER, nonce, key.bytes().data()) != 0) {
            state.SkipWithError("decrypt failed");
        }
        benchmark::DoNotOptimize(out.data());
    };
    paired(
        state, n,
        [&] {
            auto p = qc::decrypt(key, std::span<const uint8_t>(payload));
            if (!p) state.SkipWithError("decrypt failed");
            benchmark::DoNotOptimize(p->data());
        },
        [&] {
            Bytes out(n);
            raw_into(out);
        },
        [&] { raw_into(reused_out); });
}

BENCHMARK(encrypt)->Arg(1024)->Arg(1 << 20)->UseManualTime();
BENCHMARK(decrypt)->Arg(1024)->Arg(1 << 20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Before anything: the raw baselines need libsodium's fast implementations selected too.
    if (!qc::init()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

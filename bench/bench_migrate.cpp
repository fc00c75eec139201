// Opening 10,000 older-format notes of mixed payload versions with migrate::crypto::decrypt,
// against the bare OpenSSL calls doing the same cipher and MAC work on the same payloads, in one
// run.
//
// The figure that matters is the ratio vs_bare = decrypt time / bare time: the payload layer
// should add little beyond its parsing and checks (the target is at most 1.3). Both sides are
// timed alternately within the same iterations (order A B B A), so machine drift hits both.
// The bare side per version:
//   0 and the text form   AES-256-CBC (EVP_Cipher*), the text form after EVP_DecodeBlock
//   1 to 4                PBKDF2-HMAC-SHA-256 (2 rounds, 64 bytes), HMAC-SHA-256 (EVP_MAC),
//                         CRYPTO_memcmp, AES-256-CBC
//   5 to 2000             AES-256-GCM with the stored header as additional data
// and writes each plaintext into a freshly allocated vector, as decrypt returns an owned one.
// That is the least a hand-written opener of the same payloads must do (it too must tell the
// versions apart and check the MAC or the tag), so the ratio prices the layer's parsing alone.
// decrypt_mixed_notes has every version in turn; decrypt_notes one version only (2001 stands for
// the text form), to show where a difference comes from.
// Counters: ms and ms_bare (the 10,000 notes opened once), vs_bare, notes_per_s.
// For stable figures: --benchmark_repetitions=10 (the medians of the ratios are the result).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "migrate/crypto/low.h"
#include "migrate/crypto/mod.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;
namespace crypto = migrate::crypto;
namespace low = migrate::crypto::low;
using Bytes = std::vector<uint8_t>;

constexpr size_t NOTES = 10000;
constexpr uint16_t TEXT_FORM = 2001;  // stands for the text form in the version lists
const std::vector<uint16_t> MIXED = {0, 1, 2, 3, 4, 5, 6, 2000, TEXT_FORM};

// A note body of about 300 bytes, different per note.
Bytes note_body(size_t i) {
    std::string text = "{\"title\":\"Note " + std::to_string(i) +
                       "\",\"text\":\"Lorem ipsum dolor sit amet, consectetur adipiscing elit, "
                       "sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut "
                       "enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut "
                       "aliquip ex ea commodo consequat.\",\"tags\":[\"work\",\"older\"]," +
                       "\"n\":" + std::to_string(i * 7919) + "}";
    return Bytes(text.begin(), text.end());
}

Bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

void append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}

// One payload of `version` (the set-up uses the library's primitives; only opening is timed).
Bytes make_payload(const crypto::key::Key& key, uint16_t version, const Bytes& body) {
    const Bytes iv = low::rand_bytes(16);
    if (version == TEXT_FORM) {
        auto text = crypto::encrypt_v0(key, iv, body);
        check(text.has_value(), "encrypt_v0");
        return Bytes(text->begin(), text->end());
    }
    Bytes plain = body;
    if (version == 4 || version == 5) plain.insert(plain.begin(), 0x21);
    Bytes out = be16(version);
    if (version <= 4) {
        const Bytes desc{0, 0, 0, 0};
        Bytes ct, mac(32, 0);
        if (version == 0) {
            ct = *low::aes_cbc_encrypt(key.bytes(), iv, plain);
        } else {
            const Bytes both = *low::pbkdf2(low::Hasher::Sha256, key.bytes(), {}, 2, 64);
            const Bytes ck(both.begin(), both.begin() + 32), mk(both.begin() + 32, both.end());
            ct = *low::aes_cbc_encrypt(ck, iv, plain);
            Bytes auth{static_cast<uint8_t>('0' + version + 4)};
            append(auth, desc);
            append(auth, iv);
            append(auth, ct);
            mac = *low::hmac(low::Hasher::Sha256, mk, auth);
        }
        append(out, mac);
        out.push_back(4);
        append(out, desc);
        append(out, iv);
        append(out, ct);
        return out;
    }
    out.push_back(2);
    append(out, {0, 1});
    append(out, iv);
    const Bytes sealed = *low::aes_gcm_encrypt(key.bytes(), iv, plain, out);
    append(out, sealed);
    return out;
}

// --- the bare side ---------------------------------------------------------------------------

struct Bare {
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

Bytes bare_cbc(const Bare& b, const uint8_t* key, const uint8_t* iv, const uint8_t* ct, size_t n) {
    Bytes out(n + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    EVP_DecryptInit_ex2(ctx, b.cbc, key, iv, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &len, ct, static_cast<int>(n));
    EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len) + static_cast<size_t>(tail));
    if (!out.empty()) out.resize(out.size() - out.back());
    return out;
}

int hex_digit(uint8_t c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

Bytes bare_open(const Bare& b, const Bytes& key, const Bytes& p) {
    const uint16_t version = static_cast<uint16_t>(p[0] << 8 | p[1]);
    if (version > 2000) {
        const size_t b64_len = p.size() - 34;
        Bytes ct(b64_len / 4 * 3);
        int n = EVP_DecodeBlock(ct.data(), p.data(), static_cast<int>(b64_len));
        size_t len = static_cast<size_t>(n);
        if (b64_len >= 1 && p[b64_len - 1] == '=') --len;
        if (b64_len >= 2 && p[b64_len - 2] == '=') --len;
        uint8_t iv[16];
        for (size_t i = 0; i < 16; ++i) {
            const uint8_t* d = p.data() + p.size() - 32 + 2 * i;
            iv[i] = static_cast<uint8_t>(hex_digit(d[0]) << 4 | hex_digit(d[1]));
        }
        return bare_cbc(b, key.data(), iv, ct.data(), len);
    }
    if (version <= 4) {
        const size_t n = p[34];
        const uint8_t* iv = p.data() + 35 + n;
        const uint8_t* ct = iv + 16;
        const size_t ct_len = p.size() - 51 - n;
        if (version == 0) return bare_cbc(b, key.data(), iv, ct, ct_len);
        uint8_t both[64];
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), 32, nullptr, 0, 2, b.sha256,
                          64, both);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(b.mac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        const uint8_t digit = static_cast<uint8_t>('0' + version + 4);
        uint8_t mac[32];
        size_t mac_len = 0;
        EVP_MAC_init(ctx, both + 32, 32, params);
        EVP_MAC_update(ctx, &digit, 1);
        EVP_MAC_update(ctx, p.data() + 35, n);
        EVP_MAC_update(ctx, iv, 16 + ct_len);
        EVP_MAC_final(ctx, mac, &mac_len, sizeof mac);
        EVP_MAC_CTX_free(ctx);
        if (CRYPTO_memcmp(mac, p.data() + 2, 32) != 0) return {};
        Bytes out = bare_cbc(b, both, iv, ct, ct_len);
        OPENSSL_cleanse(both, sizeof both);
        if (version == 4) out.erase(out.begin());
        return out;
    }
    const size_t n = p[2];
    const size_t header = 3 + n + 16;
    const uint8_t* iv = p.data() + 3 + n;
    const size_t ct_len = p.size() - header - 16;
    Bytes out(ct_len);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    size_t iv_len = 16;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len),
                                 OSSL_PARAM_END};
    int len = 0, tail = 0;
    EVP_DecryptInit_ex2(ctx, b.gcm, nullptr, nullptr, params);
    EVP_DecryptInit_ex2(ctx, nullptr, key.data(), iv, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, p.data(), static_cast<int>(header));
    EVP_DecryptUpdate(ctx, out.data(), &len, p.data() + header, static_cast<int>(ct_len));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<uint8_t*>(p.data() + p.size() - 16));
    const int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return {};
    if (version == 5) out.erase(out.begin());
    return out;
}

// --- the benchmark ---------------------------------------------------------------------------

void run(benchmark::State& state, const std::vector<uint16_t>& versions) {
    const crypto::key::Key key(low::rand_bytes(32));
    const Bytes key_bytes(key.bytes().begin(), key.bytes().end());
    std::vector<Bytes> payloads, bodies;
    for (size_t i = 0; i < NOTES; ++i) {
        bodies.push_back(note_body(i));
        payloads.push_back(make_payload(key, versions[i % versions.size()], bodies.back()));
    }
    const Bare bare;
    for (size_t i = 0; i < NOTES; ++i) {
        auto mine = crypto::decrypt(key, payloads[i]);
        check(mine && *mine == bodies[i], "decrypt of the corpus");
        check(bare_open(bare, key_bytes, payloads[i]) == bodies[i], "bare opening of the corpus");
    }
    const auto ours = [&] {
        for (const Bytes& p : payloads) {
            auto plain = crypto::decrypt(key, p);
            benchmark::DoNotOptimize(plain->data());
        }
    };
    const auto theirs = [&] {
        for (const Bytes& p : payloads) {
            auto plain = bare_open(bare, key_bytes, p);
            benchmark::DoNotOptimize(plain.data());
        }
    };
    double t_ours = 0, t_bare = 0;
    for (auto _ : state) {
        double t = timed(ours);
        t_bare += timed(theirs);
        t_bare += timed(theirs);
        t += timed(ours);
        t_ours += t;
        state.SetIterationTime(t / 2);
    }
    const double lists = 2.0 * static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * t_ours / lists;
    state.counters["ms_bare"] = 1e3 * t_bare / lists;
    state.counters["vs_bare"] = t_ours / t_bare;
    state.counters["notes_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * NOTES), benchmark::Counter::kIsRate);
}

void decrypt_mixed_notes(benchmark::State& state) {
    run(state, MIXED);
}

void decrypt_notes(benchmark::State& state) {
    run(state, {static_cast<uint16_t>(state.range(0))});
}

}  // namespace

BENCHMARK(decrypt_mixed_notes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decrypt_notes)
    ->ArgName("version")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(5)
    ->Arg(TEXT_FORM)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Password key derivation: gen_key's checks and failures, its determinism, the scrypt parameters
// its limits stand for, and scrypt against the vectors of RFC 7914 (read from QUILM_VECTORS_DIR).

#include "crypto/low/kdf.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/hash.h"
#include "support/vectors.h"
#include "test_support.h"

namespace {

using namespace quilm_core::crypto::low;
using Kind = quilm_core::crypto::error::CryptoError::Kind;
using crypto_test::counting;
using quilm_core::crypto::key::Key;
using quilm_test::Bytes;
using quilm_test::bytes_of;
using quilm_test::from_hex;
using quilm_test::to_hex;

// Copies the key out, since Key has no printable form and a failed comparison should show the
// bytes.
Bytes bytes(const Key& k) {
    return Bytes(k.bytes().begin(), k.bytes().end());
}

// Derives with the callers' limits unless told otherwise. A failure is recorded and gives an empty
// buffer, so callers that expect keys to differ must also check the length.
Bytes derive(const Bytes& password, const Bytes& salt, unsigned long long ops = GEN_KEY_OPSLIMIT,
             size_t mem = GEN_KEY_MEMLIMIT) {
    auto k = gen_key(password, salt, ops, mem);
    EXPECT_TRUE(k.has_value()) << k.error().display();
    return k ? bytes(*k) : Bytes{};
}

TEST(GenKey, SaltMustBe32Bytes) {
    for (size_t n : {0u, 1u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(n);
        auto k = gen_key(bytes_of("password"), counting(n), GEN_KEY_OPSLIMIT, GEN_KEY_MEMLIMIT);
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().kind(), Kind::BadData);
        EXPECT_EQ(k.error().display(),
                  "crypto: bad data: crypto::low::gen_key() -- bad salt given");
    }
}

// Limits whose memory can never be had (2^63 bytes: beyond the address space) make libsodium
// refuse; the caller gets the error, not a crash.
TEST(GenKey, RefusedDerivationIsAnError) {
    // The salt has the right length, so the call gets past the salt check and fails in the
    // derivation itself.
    auto k =
        gen_key(bytes_of("password"), counting(32), 1ULL << 63, std::numeric_limits<size_t>::max());
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind(), Kind::OperationFailed);
    EXPECT_EQ(k.error().display(),
              "crypto: operation failed: crypto::low::gen_key() -- could not generate key (OOM?)");
}

TEST(GenKey, DeterministicAndSensitiveToEveryInput) {
    const Bytes password = bytes_of("correct horse battery staple");
    const Bytes salt = counting(32, 7);
    const Bytes key = derive(password, salt);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(derive(password, salt), key);  // the same inputs, the same key

    Bytes other_salt = salt;
    // Changes one bit in the last byte, which would go unnoticed if the end of the salt were
    // ignored. The password gets the same treatment below.
    other_salt[31] ^= 1;
    Bytes other_password = password;
    other_password.back() ^= 1;
    struct Row {
        const char* name;
        Bytes key;
    };
    const Row rows[] = {
        {"salt", derive(password, other_salt)},
        {"password", derive(other_password, salt)},
        {"password prefix", derive(Bytes(password.begin(), password.end() - 1), salt)},
        {"empty password", derive({}, salt)},
        {"operations limit", derive(password, salt, GEN_KEY_OPSLIMIT * 2, GEN_KEY_MEMLIMIT)},
        // Half the memory: N = 8192, p = 2. (Twice the memory would not change the parameters.)
        {"memory limit", derive(password, salt, GEN_KEY_OPSLIMIT, GEN_KEY_MEMLIMIT / 2)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A failed derivation gives an empty buffer, which would also differ from the key; the
        // length check keeps that from counting as a pass.
        EXPECT_EQ(r.key.size(), 32u);
        EXPECT_NE(r.key, key);
    }
    // Text passwords are their bytes.
    auto text = gen_key(std::string_view("correct horse battery staple"), salt, GEN_KEY_OPSLIMIT,
                        GEN_KEY_MEMLIMIT);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(bytes(*text), key);
}

// The callers' limits stand for scrypt N = 16384, r = 8, p = 1: the key stored data depends on.
TEST(GenKey, CallersLimitsAreScryptN16384R8P1) {
    const Bytes password = bytes_of("pleaseletmein");
    const auto salt = gen_key_salt("v1/alice");
    // Calls scrypt directly with the parameters spelled out, using 128 * 8 * 16384 bytes, or 16
    // MiB. If GEN_KEY_OPSLIMIT or GEN_KEY_MEMLIMIT changed so that other parameters were picked,
    // the keys would no longer match.
    auto low = scrypt(password, salt, 16384, 8, 1, 32);
    ASSERT_TRUE(low.has_value()) << low.error().display();
    EXPECT_EQ(derive(password, Bytes(salt.begin(), salt.end())), bytes(*low));
}

TEST(GenKey, SaltIsTheFirstHalfOfSha512) {
    const auto digest = quilm_core::crypto::sha512("v1/alice");
    const auto salt = gen_key_salt("v1/alice");
    // SHA-512 gives 64 bytes, of which the first 32 are kept, exactly the salt length gen_key
    // demands.
    EXPECT_EQ(Bytes(salt.begin(), salt.end()), Bytes(digest.begin(), digest.begin() + 32));
    // FIPS 180-2 examples.
    const auto abc = quilm_core::crypto::sha512("abc");
    // Known answers are needed as well: the salt check above uses the same sha512 on both sides
    // and would hold even if the hash were wrong.
    EXPECT_EQ(to_hex(Bytes(abc.begin(), abc.end())),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const auto abc256 = quilm_core::crypto::sha256("abc");
    EXPECT_EQ(to_hex(Bytes(abc256.begin(), abc256.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Scrypt, BadParameters) {
    struct Row {
        const char* name;
        uint64_t n;
        uint32_t r, p;
        size_t out;
    };
    // Each row has one bad parameter and is otherwise sound, so the error can be put down to that
    // one. In the r * p row, 2^15 * 2^15 = 2^30 is the first product over scrypt's limit of 2^30 -
    // 1.
    const Row rows[] = {
        {"N 0", 0, 1, 1, 32},
        {"N 1", 1, 1, 1, 32},
        {"N not a power of two", 1000, 1, 1, 32},
        {"r 0", 16, 0, 1, 32},
        {"p 0", 16, 1, 0, 32},
        {"r * p = 2^30", 16, 1u << 15, 1u << 15, 32},
        {"no output", 16, 1, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto k = scrypt(bytes_of("p"), bytes_of("s"), r.n, r.r, r.p, r.out);
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().kind(), Kind::BadData);
        EXPECT_EQ(k.error().message(), "crypto::low::scrypt() -- bad parameters given");
    }
    // Sound parameters whose memory cannot be had (128 * r * N bytes, here 2^63).
    auto k = scrypt(bytes_of("p"), bytes_of("s"), 1ULL << 53, 8, 1, 32);
    ASSERT_FALSE(k.has_value());
    // The kind separates parameters that are invalid in themselves, which give BadData, from valid
    // ones that this machine cannot serve.
    EXPECT_EQ(k.error().kind(), Kind::OperationFailed);
    EXPECT_EQ(k.error().message(), "crypto::low::scrypt() -- could not generate key (OOM?)");
}

TEST(ScryptVectors, Rfc7914) {
    auto text = quilm_test::read_vectors("rfc7914_scrypt.json");
    if (!text) return;
    const auto v = nlohmann::json::parse(*text);
    size_t run = 0;
    for (const auto& t : v.at("scrypt")) {
        const auto n = t.at("N").get<uint64_t>();
        const auto r = t.at("r").get<uint32_t>();
        const auto p = t.at("p").get<uint32_t>();
        // Only what a test can afford: the N = 2^20 vector needs 1 GiB.
        if (uint64_t{128} * r * n > (64u << 20)) continue;
        SCOPED_TRACE("N " + std::to_string(n) + " r " + std::to_string(r) + " p " +
                     std::to_string(p));
        auto k =
            scrypt(bytes_of(t.at("password").get<std::string>()),
                   bytes_of(t.at("salt").get<std::string>()), n, r, p, t.at("dkLen").get<size_t>());
        ASSERT_TRUE(k.has_value()) << k.error().display();
        EXPECT_EQ(to_hex(bytes(*k)), t.at("dk").get<std::string>());
        ++run;
    }
    // Shows that at least one vector was within the memory limit; otherwise the loop could skip
    // them all and the test would still pass.
    EXPECT_GT(run, 0u) << "every vector was skipped";
}

}  // namespace

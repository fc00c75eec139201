// Sealed boxes and key pairs: the versioned format, the failures in the order they are checked,
// tampering, public keys of small order (from the Wycheproof X25519 file in QUILM_VECTORS_DIR),
// and random client ids.

#include "crypto/asym.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "crypto/crypto.h"
#include "crypto/low/asym.h"
#include "support/vectors.h"
#include "test_support.h"

namespace {

namespace asym = quilm_core::crypto::asym;
namespace low = quilm_core::crypto::low::asym;
using Kind = quilm_core::crypto::error::CryptoError::Kind;
using crypto_test::counting;
using quilm_core::crypto::key::Key;
using quilm_test::Bytes;
using quilm_test::bytes_of;
using quilm_test::from_hex;

class SealedBox : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each TEST_F here starts with its
    // own key pair and nothing carries over between tests.
    low::KeyPair pair = low::keygen();

    // Seals to the fixture's public key. A failure is recorded but does not stop the test, and an
    // empty buffer comes back, so a caller that indexes or slices the result depends on sealing
    // having worked.
    Bytes seal(const Bytes& message) {
        auto sealed = asym::encrypt(pair.public_key, std::span<const uint8_t>(message));
        EXPECT_TRUE(sealed.has_value()) << sealed.error().display();
        return sealed ? *sealed : Bytes{};
    }
};

TEST_F(SealedBox, KeyPairsAreFresh32ByteHalves) {
    EXPECT_EQ(pair.public_key.size(), 32u);
    EXPECT_EQ(pair.secret_key.size(), 32u);
    // The two halves have the same type and length, so nothing but their bytes tells them apart;
    // equal halves would also make the swapped-keys case below meaningless.
    EXPECT_FALSE(pair.public_key == pair.secret_key);
    const auto other = low::keygen();
    EXPECT_FALSE(other.public_key == pair.public_key);
    EXPECT_FALSE(other.secret_key == pair.secret_key);
}

TEST_F(SealedBox, RoundTripsWithVersionByteAnd49BytesMore) {
    // The sizes cover the empty message, both sides of 16 bytes and two long messages. The 49
    // extra bytes are 1 version byte, a 32-byte ephemeral public key and a 16-byte tag, so n = 17
    // seals to 66 bytes.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u}) {
        SCOPED_TRACE(n);
        const Bytes message = counting(n, 5);
        const Bytes sealed = seal(message);
        // This has to be fatal: seal returns an empty buffer on failure, and the next line reads
        // the first byte.
        ASSERT_EQ(sealed.size(), n + 49);
        EXPECT_EQ(sealed[0], 3);
        auto opened = asym::decrypt(pair.public_key, pair.secret_key, Bytes(sealed));
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        EXPECT_EQ(*opened, message);
    }
    // A fresh ephemeral key every time: the same message never seals to the same bytes.
    const Bytes a = seal(bytes_of("same")), b = seal(bytes_of("same"));
    EXPECT_NE(a, b);
    // Skips the version byte and compares the 32 bytes of the ephemeral public key, at offsets 1
    // to 32. Comparing whole boxes alone would not show which part had changed.
    EXPECT_NE(Bytes(a.begin() + 1, a.begin() + 33), Bytes(b.begin() + 1, b.begin() + 33));
}

TEST_F(SealedBox, FailuresInTheOrderTheyAreChecked) {
    // One byte under and one byte over the required 32. Key itself accepts both lengths, so the
    // refusal has to come from decrypt.
    const Key short_key(counting(31)), long_key(counting(33));
    const Bytes sealed = seal(bytes_of("an invite message"));
    Bytes version2 = sealed;
    version2[0] = 2;
    Bytes version255 = sealed;
    version255[0] = 255;
    const Bytes header_only = {3};
    const Bytes version0_only = {0};
    // An empty message already needs 48 bytes after the version, 32 for the ephemeral key and 16
    // for the tag, so 47 is the longest remainder that can never be a box.
    const Bytes short_box = Bytes(sealed.begin(), sealed.begin() + 48);  // 3 and 47 bytes

    const std::string failed = "crypto::low::async::decrypt() -- decrypt failed";
    const std::string bad_pk = "crypto::low::async::decrypt() -- bad public key given";
    const std::string bad_sk = "crypto::low::async::decrypt() -- bad private key given";
    struct Row {
        const char* name;
        const Key& pk;
        const Key& sk;
        Bytes data;
        Kind kind;
        std::string message;
    };
    // Row holds references to its keys, so a key used in the table has to live as long as the rows
    // do. This one stands for a key of zero bytes.
    const Key empty;
    // Several rows carry more than one fault, and the error expected tells which check ran first.
    // Version 2 with a 31-byte public key and a 33-byte secret key must report the version; the
    // same two keys with a good version must report the public key. Reordering the checks in
    // decrypt would break these rows.
    const Row rows[] = {
        {"empty input, before the keys", short_key, empty, {}, Kind::OperationFailed, failed},
        {"version 2, before the keys", short_key, long_key, version2, Kind::NotImplemented,
         "crypto::asym::decrypt() -- found version 2 (which is not implemented)"},
        {"version 255", pair.public_key, pair.secret_key, version255, Kind::NotImplemented,
         "crypto::asym::decrypt() -- found version 255 (which is not implemented)"},
        {"version 0 alone", pair.public_key, pair.secret_key, version0_only, Kind::NotImplemented,
         "crypto::asym::decrypt() -- found version 0 (which is not implemented)"},
        {"public key 31 bytes, before the secret key", short_key, long_key, sealed, Kind::BadData,
         bad_pk},
        {"public key 33 bytes", long_key, pair.secret_key, sealed, Kind::BadData, bad_pk},
        {"public key empty", empty, pair.secret_key, sealed, Kind::BadData, bad_pk},
        {"secret key 31 bytes", pair.public_key, short_key, sealed, Kind::BadData, bad_sk},
        {"secret key 33 bytes", pair.public_key, long_key, sealed, Kind::BadData, bad_sk},
        {"version byte only", pair.public_key, pair.secret_key, header_only, Kind::OperationFailed,
         failed},
        {"47 bytes after the version", pair.public_key, pair.secret_key, short_box,
         Kind::OperationFailed, failed},
        {"keys swapped", pair.secret_key, pair.public_key, sealed, Kind::OperationFailed, failed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto opened = asym::decrypt(r.pk, r.sk, std::span<const uint8_t>(r.data));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind(), r.kind);
        EXPECT_EQ(opened.error().message(), r.message);
    }
}

TEST_F(SealedBox, OnlyTheRightPairOpensIt) {
    const Bytes sealed = seal(bytes_of("for the invitee only"));
    const auto other = low::keygen();
    struct Row {
        const char* name;
        const Key& pk;
        const Key& sk;
    };
    // All keys here are well formed and 32 bytes long, so the length checks pass and the refusal
    // comes from opening the box itself.
    const Row rows[] = {
        {"another pair", other.public_key, other.secret_key},
        {"another secret key", pair.public_key, other.secret_key},
        // The public key is part of the box's nonce: the right secret key alone is not enough.
        {"another public key", other.public_key, pair.secret_key},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto opened = asym::decrypt(r.pk, r.sk, std::span<const uint8_t>(sealed));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().display(),
                  "crypto: operation failed: crypto::low::async::decrypt() -- decrypt failed");
    }
}

TEST_F(SealedBox, EveryChangedByteIsRefused) {
    const Bytes sealed = seal(bytes_of("sixteen bytes!!!"));
    // Starts at 1 because byte 0 is the version, whose change gives a different error, tested
    // above. The 16-byte message seals to 65 bytes, so indexes 1 to 64 are tried with two flips
    // each, 128 attempts in all.
    for (size_t i = 1; i < sealed.size(); ++i) {
        // Lowest and highest bit of the byte. At index 32 the high flip hits the top bit of the
        // ephemeral key, which X25519 ignores: the shared secret stays the same, and the box is
        // refused because its nonce depends on that key.
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            // A new copy for each attempt, so exactly one bit differs from the good box and
            // earlier flips do not add up.
            Bytes changed = sealed;
            changed[i] ^= flip;
            auto opened = asym::decrypt(pair.public_key, pair.secret_key, std::move(changed));
            ASSERT_FALSE(opened.has_value()) << "byte " << i;
            EXPECT_EQ(opened.error().kind(), Kind::OperationFailed) << "byte " << i;
        }
    }
    // A byte more or less is refused too.
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(asym::decrypt(pair.public_key, pair.secret_key, std::move(longer)).has_value());
    Bytes shorter(sealed.begin(), sealed.end() - 1);
    EXPECT_FALSE(asym::decrypt(pair.public_key, pair.secret_key, std::move(shorter)).has_value());
}

TEST(SealedBoxEncrypt, PublicKeyMustBe32Bytes) {
    for (size_t n : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(n);
        // The key is built without complaint at any of these lengths; encrypt is what checks for
        // 32 bytes.
        auto sealed = asym::encrypt(Key(counting(n, 9)), bytes_of("message"));
        ASSERT_FALSE(sealed.has_value());
        EXPECT_EQ(sealed.error().kind(), Kind::BadData);
        EXPECT_EQ(sealed.error().display(),
                  "crypto: bad data: crypto::low::async::encrypt() -- bad public key given");
    }
}

// A public key of small order gives a shared secret that everyone knows: sealing to it must
// fail rather than produce a box anyone could open. The Wycheproof X25519 cases whose shared
// secret is all zeros are exactly such keys (canonical and non-canonical encodings, twist).
TEST(SealedBoxEncrypt, RefusesPublicKeysOfSmallOrder) {
    auto text = quilm_test::read_vectors("wycheproof_x25519_test.json");
    if (!text) return;
    const auto v = nlohmann::json::parse(*text);
    std::set<std::string> seen;
    for (const auto& group : v.at("testGroups")) {
        for (const auto& t : group.at("tests")) {
            // 64 hex digits are the 32 bytes of the shared secret. Cases with any other secret use
            // ordinary public keys and are passed over.
            if (t.at("shared").get<std::string>() != std::string(64, '0')) continue;
            const std::string pub = t.at("public").get<std::string>();
            // Tries each public key once. The private key of a case does not matter here, since
            // sealing makes its own ephemeral key.
            if (!seen.insert(pub).second) continue;
            SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()) + " " + pub);
            auto sealed = asym::encrypt(Key(from_hex(pub)), bytes_of("secret"));
            ASSERT_FALSE(sealed.has_value());
            // These keys are 32 bytes long and so pass the length check. The kind is therefore
            // OperationFailed, not the BadData that a wrong length gives.
            EXPECT_EQ(sealed.error().kind(), Kind::OperationFailed);
            EXPECT_EQ(sealed.error().message(), "crypto::low::async::encrypt() -- encrypt failed");
        }
    }
    // Without this the test would pass with nothing checked if the file's layout changed and no
    // case matched the filter.
    EXPECT_FALSE(seen.empty()) << "no small-order public key in the file";
}

TEST(LowSealedBox, HasNoVersionByteAndChecksItsOutput) {
    const auto pair = low::keygen();
    auto sealed = low::encrypt(pair.public_key.bytes(), bytes_of("abc"));
    ASSERT_TRUE(sealed.has_value());
    // 51 bytes, where the versioned format would give 52 for the same message.
    ASSERT_EQ(sealed->size(), 3u + 48u);
    auto opened = low::decrypt(pair.public_key.bytes(), pair.secret_key.bytes(), *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, bytes_of("abc"));

    // One byte short of the 51 that the box of a 3-byte message needs, so encrypt_into must report
    // an error and not write a cut-off box.
    Bytes out(3 + 47);
    auto r = low::encrypt_into(pair.public_key.bytes(), bytes_of("abc"), out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "crypto::low::async::encrypt() -- bad output size");
}

TEST(RandomHash, SixtyFourLowerCaseHexDigitsFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string h = quilm_core::crypto::random_hash();
        ASSERT_EQ(h.size(), 64u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
        seen.insert(h);
    }
    // The set drops duplicates, so 100 entries mean that no two calls returned the same id.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace

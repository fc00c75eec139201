// The older format's primitives: the published vectors (AES-CBC, AES-GCM, HMAC-SHA-256, PBKDF2),
// the CBC padding rule, the lenient base64 reader, the comparison and the error texts.

#include "migrate/crypto/low.h"

#include <gtest/gtest.h>

#include <set>

#include "migrate/old_data.h"
#include "support/vectors.h"

namespace low = migrate::crypto::low;
using low::Bytes;
using low::CryptoError;
using quilm_test::from_hex;
using quilm_test::to_hex;

namespace {

// Loads a vector file as JSON. Null means there is nothing to check, and callers return early on
// it. Text that does not parse also records a test failure here, so a damaged file cannot pass for
// an absent one.
ravo::Value vectors(const char* file) {
    auto text = quilm_test::read_vectors(file);
    if (!text) return nullptr;
    auto v = ravo::parse_value(*text);
    if (!v) {
        ADD_FAILURE() << file << ": " << v.error().display();
        return nullptr;
    }
    return std::move(*v);
}

// Reads a hex member of a test case as bytes. `at` throws when the member is missing, which ends
// the test with a failure instead of comparing empty data.
Bytes field(const ravo::Value& t, const char* name) {
    return from_hex(t.at(name).get<std::string>());
}

// 32 bytes counting up from 0, the AES-256 key length. The Python call in the PBKDF2 test builds
// the same bytes with `bytes(range(32))`, so changing this key means changing that call too.
const Bytes KEY = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// 16 bytes, one AES block as CBC requires. The GCM tests use it as their 128-bit IV.
const Bytes IV_BYTES = from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

}  // namespace

// Valid vectors decrypt to their message: PKCS #7 padding is one case of the lax rule (the last
// byte counts the pad bytes, the others are not looked at).
TEST(MigrateLowVectors, AesCbcDecryptsPublishedCiphertexts) {
    const auto v = vectors("wycheproof_aes_cbc_pkcs5_test.json");
    if (v.is_null()) return;
    // Counts the cases that really ran. If the filters below matched nothing, the loops would pass
    // without testing anything, and the final check catches that.
    int checked = 0;
    for (const auto& g : v.at("testGroups")) {
        // The primitives take 32-byte keys only, so groups for shorter AES keys do not apply.
        if (g.at("keySize") != 256) continue;
        for (const auto& t : g.at("tests")) {
            // Vectors marked otherwise are left out because the lax padding rule may accept a
            // padding that strict PKCS #7 refuses, so their expected result does not carry over.
            if (t.at("result") != "valid") continue;
            SCOPED_TRACE(t.at("tcId").get<int>());
            auto plain = low::aes_cbc_decrypt(field(t, "key"), field(t, "iv"), field(t, "ct"));
            ASSERT_TRUE(plain) << plain.error().display();
            EXPECT_EQ(to_hex(*plain), to_hex(field(t, "msg")));
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(MigrateLowVectors, AesGcmMatchesPublishedVectorsWith96And128BitIvs) {
    const auto v = vectors("wycheproof_aes_gcm_test.json");
    if (v.is_null()) return;
    // Collects the IV sizes for which at least one valid vector was opened. The final comparison
    // then proves that both 96 and 128 bits were covered, which a plain count would not.
    std::set<int> iv_sizes;
    for (const auto& g : v.at("testGroups")) {
        const int iv_bits = g.at("ivSize");
        // Keeps the combinations under test: a 256-bit key, a full 128-bit tag, and an IV of 12 or
        // 16 bytes.
        if (g.at("keySize") != 256 || g.at("tagSize") != 128 || (iv_bits != 96 && iv_bits != 128))
            continue;
        for (const auto& t : g.at("tests")) {
            SCOPED_TRACE(t.at("tcId").get<int>());
            const Bytes key = field(t, "key"), iv = field(t, "iv"), aad = field(t, "aad");
            // The vectors store ciphertext and tag apart, while `aes_gcm_decrypt` takes one buffer
            // with the tag at the end.
            Bytes sealed = field(t, "ct");
            const Bytes tag = field(t, "tag");
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            auto opened = low::aes_gcm_decrypt(key, iv, sealed, aad);
            if (t.at("result") == "valid") {
                ASSERT_TRUE(opened) << opened.error().display();
                EXPECT_EQ(to_hex(*opened), to_hex(field(t, "msg")));
                // GCM is deterministic for a given key, IV, message and additional data, so
                // encrypting again must reproduce the published ciphertext and tag exactly.
                auto again = low::aes_gcm_encrypt(key, iv, field(t, "msg"), aad);
                ASSERT_TRUE(again);
                EXPECT_EQ(to_hex(*again), to_hex(sealed));
                iv_sizes.insert(iv_bits);
            } else {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().kind(), CryptoError::Kind::Authentication);
            }
        }
    }
    EXPECT_EQ(iv_sizes, (std::set<int>{96, 128}));
}

TEST(MigrateLowVectors, HmacSha256MatchesPublishedTags) {
    const auto v = vectors("wycheproof_hmac_sha256_test.json");
    if (v.is_null()) return;
    int checked = 0;
    for (const auto& g : v.at("testGroups")) {
        // `hmac` is compared at its full 32 bytes. A truncated tag would never be equal to it,
        // even in a valid vector.
        if (g.at("tagSize") != 256) continue;
        for (const auto& t : g.at("tests")) {
            SCOPED_TRACE(t.at("tcId").get<int>());
            auto mac = low::hmac(low::Hasher::Sha256, field(t, "key"), field(t, "msg"));
            ASSERT_TRUE(mac);
            // Checks both directions at once: a valid vector must match, and any other must differ
            // from the computed tag.
            EXPECT_EQ(to_hex(*mac) == to_hex(field(t, "tag")), t.at("result") == "valid");
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// Iteration counts above the login's own are left out to keep the suite quick.
TEST(MigrateLowVectors, Pbkdf2MatchesPublishedKeys) {
    struct File {
        const char* name;
        low::Hasher hash;
    };
    for (const File& f : {File{"wycheproof_pbkdf2_hmacsha1_test.json", low::Hasher::Sha1},
                          File{"wycheproof_pbkdf2_hmacsha256_test.json", low::Hasher::Sha256}}) {
        SCOPED_TRACE(f.name);
        const auto v = vectors(f.name);
        // This return leaves the whole test, so a missing first file also skips the second one and
        // the RFC vectors.
        if (v.is_null()) return;
        int checked = 0;
        for (const auto& g : v.at("testGroups")) {
            for (const auto& t : g.at("tests")) {
                const uint32_t iterations = t.at("iterationCount");
                // The limit is inclusive: a vector with exactly 100000 iterations still runs.
                if (iterations > 100000) continue;
                SCOPED_TRACE(t.at("tcId").get<int>());
                auto dk = low::pbkdf2(f.hash, field(t, "password"), field(t, "salt"), iterations,
                                      t.at("dkLen").get<size_t>());
                ASSERT_TRUE(dk);
                EXPECT_EQ(to_hex(*dk) == to_hex(field(t, "dk")), t.at("result") == "valid");
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }
    const auto rfc = vectors("rfc6070_pbkdf2_sha1.json");
    if (rfc.is_null()) return;
    for (const auto& t : rfc.at("pbkdf2_hmac_sha1")) {
        // The same limit applies here. These vectors name their inputs `password_hex` and
        // `salt_hex`, and the derived key is compared as hex text without decoding it first.
        const uint32_t c = t.at("c");
        if (c > 100000) continue;
        auto dk = low::pbkdf2(low::Hasher::Sha1, field(t, "password_hex"), field(t, "salt_hex"), c,
                              t.at("dkLen").get<size_t>());
        ASSERT_TRUE(dk);
        EXPECT_EQ(to_hex(*dk), t.at("dk").get<std::string>());
    }
}

// The payload keys: PBKDF2-HMAC-SHA-256 with an empty salt, 2 iterations, 64 bytes (two blocks),
// against Python's hashlib.
TEST(MigrateLow, Pbkdf2WithEmptySaltRunsTwoBlocks) {
    SKIP_WITHOUT_PYTHON3();
    const auto py = quilm_test::run_python_code(
        "import hashlib;print(hashlib.pbkdf2_hmac('sha256', bytes(range(32)), b'', 2, 64).hex())");
    ASSERT_EQ(py.exit_code, 0);
    // SHA-256 yields 32 bytes per block, so 64 bytes need a second block with its own counter. An
    // implementation that stopped at or repeated the first block would fail here.
    auto dk = low::pbkdf2(low::Hasher::Sha256, KEY, {}, 2, 64);
    ASSERT_TRUE(dk);
    // Python's `print` ends the line, hence the added line break.
    EXPECT_EQ(to_hex(*dk) + "\n", py.output);
}

// At least one byte of padding, a whole block when the data fills its last one. (The pad bytes
// themselves are checked byte for byte against the reference by the text-form writer rows.)
TEST(MigrateLow, CbcEncryptAddsOneToSixteenBytes) {
    // The range crosses three block boundaries, so each remainder from 0 to 15 is met, as is data
    // that fills its last block exactly.
    for (size_t n = 0; n <= 48; ++n) {
        SCOPED_TRACE(n);
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0x30 + i);
        auto ct = low::aes_cbc_encrypt(KEY, IV_BYTES, data);
        ASSERT_TRUE(ct);
        // Integer division gives the full blocks and the added one holds the rest plus padding: 15
        // bytes become 16, 16 become 32, and 48 become 64.
        ASSERT_EQ(ct->size(), 16 * (n / 16 + 1));
        auto back = low::aes_cbc_decrypt(KEY, IV_BYTES, *ct);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
}

// The last plaintext byte alone decides how much goes: 0 keeps everything, 3 removes three bytes
// whatever they hold, 16 a whole block, above 16 is refused.
TEST(MigrateLow, CbcDecryptTrustsOnlyTheLastByte) {
    struct Case {
        uint8_t last;
        size_t kept;  // of 32 bytes; SIZE_MAX: invalid padding
    };
    // For 1 to 16 the bytes kept are 32 minus the last byte. 16 and 17 sit on either side of the
    // limit, and 255 is the largest value a byte can hold.
    for (const Case c : {Case{0, 32}, Case{1, 31}, Case{3, 29}, Case{16, 16}, Case{17, SIZE_MAX},
                         Case{255, SIZE_MAX}}) {
        SCOPED_TRACE(int(c.last));
        // The filler 0xab is never a correct pad byte, so accepting 3 or 16 proves that the other
        // bytes are ignored.
        Bytes block(32, 0xab);
        block.back() = c.last;
        // Encrypt the raw blocks: data of 32 bytes gives them and one more block of padding.
        auto ct = low::aes_cbc_encrypt(KEY, IV_BYTES, block);
        ASSERT_TRUE(ct);
        // Encrypting 32 bytes gives 48, and the cut drops the padding block. In CBC a block does
        // not depend on later ones, so the first two still decrypt to exactly `block`, whose last
        // byte is then read as the padding count.
        ct->resize(32);
        auto plain = low::aes_cbc_decrypt(KEY, IV_BYTES, *ct);
        if (c.kept == SIZE_MAX) {
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error().kind(), CryptoError::Kind::Cipher);
            EXPECT_EQ(plain.error().cipher_failure(), CryptoError::CipherFailure::InvalidPadding);
            EXPECT_EQ(plain.error().display(), "crypto: aes-cbc: invalid padding");
        } else {
            ASSERT_TRUE(plain) << plain.error().display();
            // With a last byte of 3, the first 29 bytes must come back unchanged.
            EXPECT_EQ(*plain, Bytes(block.begin(), block.begin() + static_cast<long>(c.kept)));
        }
    }
    // None of these is a multiple of 16, so each is refused for its length, which is reported
    // apart from bad padding.
    for (size_t n : {1, 15, 17, 31}) {
        auto plain = low::aes_cbc_decrypt(KEY, IV_BYTES, Bytes(n, 1));
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().cipher_failure(), CryptoError::CipherFailure::InvalidLength);
        EXPECT_EQ(plain.error().display(), "crypto: aes-cbc: invalid length");
    }
    // Zero is a multiple of 16 but leaves no last byte to read, so empty input must succeed with
    // an empty result.
    auto empty = low::aes_cbc_decrypt(KEY, IV_BYTES, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Any change of the ciphertext, tag, IV or additional data fails authentication.
TEST(MigrateLow, GcmRefusesEveryChangedInput) {
    const Bytes data = quilm_test::bytes_of("a short secret note");
    const Bytes aad = quilm_test::bytes_of("header");
    auto sealed = low::aes_gcm_encrypt(KEY, IV_BYTES, data, aad);
    ASSERT_TRUE(sealed);
    // The output is the ciphertext, as long as the data, followed by the 16-byte tag: 19 + 16 = 35
    // bytes.
    ASSERT_EQ(sealed->size(), data.size() + 16);
    // Requires the same kind and the same text whatever was changed, so the error does not tell a
    // bad tag from altered data or a wrong IV.
    const auto fails = [](const low::Result<Bytes>& r) {
        return !r && r.error().kind() == CryptoError::Kind::Authentication &&
               r.error().display() ==
                   "crypto: authentication error: Authentication error (bad key/corrupt data)";
    };
    // Flips one bit in each of the 35 bytes in turn, first through the ciphertext and then through
    // the tag.
    for (size_t i = 0; i < sealed->size(); ++i) {
        Bytes s = *sealed;
        s[i] ^= 0x01;
        EXPECT_TRUE(fails(low::aes_gcm_decrypt(KEY, IV_BYTES, s, aad))) << "byte " << i;
    }
    for (size_t i = 0; i < IV_BYTES.size(); ++i) {
        Bytes iv = IV_BYTES;
        iv[i] ^= 0x80;
        EXPECT_TRUE(fails(low::aes_gcm_decrypt(KEY, iv, *sealed, aad))) << "iv byte " << i;
    }
    Bytes other_aad = aad;
    other_aad[0] ^= 0x01;
    EXPECT_TRUE(fails(low::aes_gcm_decrypt(KEY, IV_BYTES, *sealed, other_aad)));
    // Leaving the additional data out must fail just like altering it.
    EXPECT_TRUE(fails(low::aes_gcm_decrypt(KEY, IV_BYTES, *sealed, {})));
    // The unchanged input still opens, so the refusals above come from the changes and not from a
    // call that fails anyway.
    auto opened = low::aes_gcm_decrypt(KEY, IV_BYTES, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, data);
}

// Lengths the callers never pass are refused, never a crash.
TEST(MigrateLow, RefusesBadKeyIvAndTagLengths) {
    // Each length is off by one or falls between the accepted ones: 31 for the 32-byte key, 15 for
    // the CBC IV, 13 for a GCM IV that may be 12 or 16, and 15 for sealed data too short to hold a
    // tag.
    const Bytes k31(31, 1), iv15(15, 2), iv13(13, 3), short_sealed(15, 4);
    EXPECT_FALSE(low::aes_cbc_encrypt(k31, IV_BYTES, {}));
    // A ciphertext of one whole block keeps its own length from being the reason for the refusal.
    EXPECT_FALSE(low::aes_cbc_decrypt(k31, IV_BYTES, Bytes(16)));
    EXPECT_FALSE(low::aes_cbc_encrypt(KEY, iv15, {}));
    EXPECT_FALSE(low::aes_cbc_decrypt(KEY, iv15, Bytes(16)));
    EXPECT_FALSE(low::aes_gcm_encrypt(k31, IV_BYTES, {}, {}));
    EXPECT_FALSE(low::aes_gcm_encrypt(KEY, iv13, {}, {}));
    EXPECT_FALSE(low::aes_gcm_decrypt(KEY, iv13, Bytes(16), {}));
    EXPECT_FALSE(low::aes_gcm_decrypt(KEY, IV_BYTES, short_sealed, {}));
    // Zero iterations would derive nothing, so the call must fail and not return a key.
    EXPECT_FALSE(low::pbkdf2(low::Hasher::Sha256, KEY, {}, 0, 32));
    // The shorter IV is accepted, and an empty message leaves only the 16-byte tag.
    auto twelve = low::aes_gcm_encrypt(KEY, Bytes(12, 7), {}, {});
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->size(), 16u);
}

TEST(MigrateLow, Base64ReaderMatchesTheReference) {
    SKIP_WITHOUT_PYTHON3();
    const auto data = quilm_test::old_data("payloads.json");
    // The reference rows must be present once Python is available, otherwise the loop would have
    // nothing to compare.
    ASSERT_FALSE(data.is_null());
    for (const auto& row : data.at("base64")) {
        const std::string text = row.at("text");
        SCOPED_TRACE(text);
        auto got = low::from_base64(text);
        // A row carries either the decoded bytes or the exact error text, and its `bytes` member
        // decides which outcome is expected.
        if (row.contains("bytes")) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(to_hex(*got), row.at("bytes").get<std::string>());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), CryptoError::Kind::Msg);
            EXPECT_EQ(got.error().display(), row.at("error").get<std::string>());
        }
    }
}

// The writer is standard base64 with padding on one line; the reader reads it back for every
// length of a group's remainder.
TEST(MigrateLow, Base64WriterRoundTrips) {
    // The rows cover no, two and one padding signs. The last pair encodes to both `+` and `/`,
    // which tells the standard alphabet from the URL one.
    const std::pair<const char*, const char*> known[] = {
        {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xfb\xff", "+/8="}};
    for (const auto& [plain, text] : known) {
        EXPECT_EQ(low::to_base64(low::as_bytes(plain)), text);
    }
    Bytes data;
    // The data grows by one byte per round, from 0 to 69. At the end the text has 92 characters,
    // past the usual 76-character line, so a writer that wraps would be caught.
    for (int n = 0; n < 70; ++n) {
        const std::string text = low::to_base64(data);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        auto back = low::from_base64(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
        // The cast keeps the low eight bits, so the values spread over the byte range: n = 7 gives
        // 270, stored as 14.
        data.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

TEST(MigrateLow, HexReadsEitherCaseAndNamesItsFailure) {
    auto mixed = low::from_hex("00aBcDeF");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, (Bytes{0x00, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(low::to_hex(Bytes{0x00, 0xab, 0xff}), "00abff");
    // An odd count fails on length. The last row is a two-byte UTF-8 character, so its length is
    // even and the character itself is what gets refused.
    const std::pair<const char*, const char*> bad[] = {
        {"abc", "crypto: error: invalid length"},
        {"zz", "crypto: error: invalid character"},
        {"0g", "crypto: error: invalid character"},
        {"\xc3\xa9", "crypto: error: invalid character"}};
    for (const auto& [text, display] : bad) {
        auto got = low::from_hex(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().kind(), CryptoError::Kind::Boxed);
        EXPECT_EQ(got.error().display(), display);
    }
}

TEST(MigrateLow, SecureCompareIsEqualityOfBytes) {
    // Two separate buffers with equal contents, so a comparison of addresses would not pass.
    const Bytes a = quilm_test::bytes_of("same text"), b = quilm_test::bytes_of("same text");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(low::secure_compare(a, b));  // fresh key each call
    EXPECT_TRUE(low::secure_compare({}, {}));
    // A proper prefix must differ, as must a change in the last byte alone on the next line.
    EXPECT_FALSE(low::secure_compare(a, quilm_test::bytes_of("same tex")));
    EXPECT_FALSE(low::secure_compare(a, quilm_test::bytes_of("same texT")));
    // An empty input and a single zero byte differ in length only, so a comparison that pads with
    // zeros would fail here.
    EXPECT_FALSE(low::secure_compare({}, Bytes(1, 0)));
}

TEST(MigrateLow, RandBytesAreFreshAndOfTheAskedLength) {
    EXPECT_TRUE(low::rand_bytes(0).empty());
    const Bytes a = low::rand_bytes(32), b = low::rand_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws coincide with a chance of 1 in 2 to the power 256, so equality
    // means the generator repeats itself.
    EXPECT_NE(a, b);
}

TEST(MigrateLow, Utf8DecodingIsStrict) {
    struct Case {
        const char* bytes;
        bool ok;
    };
    // Two accepted texts cover sequences of one to four bytes. The unlabelled refusals are a lead
    // byte without its continuation, a continuation byte on its own, and a three-byte sequence cut
    // after two.
    for (const Case c : {Case{"plain", true}, Case{"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80", true},
                         Case{"\xc3", false}, Case{"\xc0\xaf", false} /* overlong */,
                         Case{"\xed\xa0\x80", false} /* surrogate */,
                         Case{"\xf4\x90\x80\x80", false} /* above U+10FFFF */, Case{"\x80", false},
                         Case{"\xe2\x9c", false}}) {
        EXPECT_EQ(low::decode_utf8(low::as_bytes(c.bytes)).has_value(), c.ok) << c.bytes;
    }
    // Seven bytes in sequences of 1, 2 and 4 must give three code points, so the character outside
    // the 16-bit range stays one element and is not split into surrogates.
    auto cps = low::decode_utf8(low::as_bytes("a\xc3\xa9\xf0\x9f\x98\x80"));
    ASSERT_TRUE(cps);
    EXPECT_EQ(*cps, (std::u32string{U'a', U'\u00e9', U'\U0001F600'}));
}

TEST(MigrateLow, ErrorTexts) {
    struct Case {
        CryptoError error;
        const char* display;
        const char* debug;
    };
    // Display and debug are checked together because they differ in what they reveal:
    // `invalid_utf8` and `msg` share the prefix "crypto: error: ", and only the debug form shows
    // that one is `Boxed` and the other `Msg`.
    Case cases[] = {
        {CryptoError::invalid_utf8(), "crypto: error: invalid utf-8", "Boxed(Utf8Error)"},
        {CryptoError::msg("base64: invalid length"), "crypto: error: base64: invalid length",
         "Msg(\"base64: invalid length\")"},
        {CryptoError::authentication("HMAC authentication failed"),
         "crypto: authentication error: HMAC authentication failed",
         "Authentication(\"HMAC authentication failed\")"},
        {CryptoError::not_implemented("x"), "crypto: not implemented: x", "NotImplemented(\"x\")"},
        {CryptoError::cipher(CryptoError::CipherFailure::InvalidLength),
         "crypto: aes-cbc: invalid length", "Cipher(InvalidLength)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

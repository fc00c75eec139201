// The version 6 payload as written and read by crypto::encrypt / crypto::decrypt: its exact
// bytes, every failure with its text, and the order in which failures are reported.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/low/chacha20poly1305.h"
#include "test_support.h"

namespace {

using namespace quilm_core::crypto;
using quilm_core::crypto::key::Key;
using Kind = CryptoError::Kind;
namespace aead = quilm_core::crypto::low::chacha20poly1305;
using crypto_test::counting;
using quilm_test::Bytes;
using quilm_test::bytes_of;

// Pins down the payload format by comparing it with headers assembled by hand and with literal
// error texts. A fixed key and nonce make the output repeatable, and most decryption cases start
// from one valid payload and alter, cut or extend it. Tables then pair each damaged input with the
// expected error kind and text; inputs with two defects show which check comes first. The
// remaining tests cover in-place sealing, error formatting and parallel use.
const Bytes KEY = counting(32);
// Has the right length but differs from KEY in every byte, so it passes the length check and fails
// at the tag.
const Bytes OTHER_KEY = counting(32, 1);
const Bytes NONCE = counting(12, 0xa0);
// Texts are spelled out here in full, so changing a message in the library makes these tests fail.
const std::string MALFORMED = "crypto::deserialize() -- malformed data passed";
const std::string BAD_DESC = "PayloadDescription::from - bad desc length (< 2)";
const std::string AUTH_FAILED = "crypto::low::decrypt() -- authentication failed while decrypting";
const std::string DEC_BAD_KEY = "crypto::low::decrypt() -- bad key given";
const std::string DEC_BAD_NONCE = "crypto::low::decrypt() -- bad nonce given";
const std::string ENC_BAD_KEY = "crypto::low::encrypt() -- bad key given";
const std::string ENC_BAD_NONCE = "crypto::low::encrypt() -- bad nonce given";

// Takes the first part by value, so the caller's bytes stay as they were and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Changes a copy, which lets many cases start from the same valid payload. at() throws if the
// offset lies outside it.
Bytes with(Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}

// n must not exceed b.size(); nothing here checks it.
Bytes first(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// A payload header written by hand (not by the code under test).
Bytes header(uint16_t version, const Bytes& description, const Bytes& nonce) {
    // The version is big-endian: 6 gives 00 06 and 0x1234 gives 12 34. Both lengths are single
    // bytes, so a longer field has its length cut to the low 8 bits.
    Bytes h{static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
            static_cast<uint8_t>(description.size())};
    h = cat(h, description);
    h.push_back(static_cast<uint8_t>(nonce.size()));
    return cat(h, nonce);
}

// Encrypts with a known nonce so that results can be compared byte for byte. A failed encryption
// is recorded and yields empty bytes.
Bytes encrypt_fixed(const Bytes& key, const Bytes& data, const Bytes& nonce = NONCE) {
    auto op = CryptoOp::new_with_nonce("chacha20poly1305", nonce);
    EXPECT_TRUE(op.has_value());
    auto payload = encrypt(Key(key), std::span<const uint8_t>(data), *op);
    EXPECT_TRUE(payload.has_value()) << payload.error().display();
    return payload.value_or(Bytes{});
}

// A valid payload of "hello, payload": 17-byte header, 14 bytes of ciphertext, 16 of tag.
const Bytes& valid() {
    // Built on the first call and then shared. Being local to the function, it is made when a test
    // runs, after KEY and NONCE have been initialized.
    static const Bytes p = encrypt_fixed(KEY, bytes_of("hello, payload"));
    return p;
}

TEST(PayloadFormat, HeaderBytesOverheadAndRoundTrip) {
    // 15, 16 and 17 lie around the 16-byte unit to which Poly1305 input is padded; 65536 spans
    // many cipher blocks.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u}) {
        SCOPED_TRACE(n);
        const Bytes data = counting(n, 7);
        const Bytes p = encrypt_fixed(KEY, data);
        ASSERT_EQ(p.size(), n + PAYLOAD_OVERHEAD);
        // 17 is 2 version bytes, 1 description length, 1 description byte, 1 nonce length and 12
        // nonce bytes.
        EXPECT_EQ(first(p, 17), header(6, {0}, NONCE));
        auto back = decrypt(Key(KEY), std::span<const uint8_t>(p));
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, data);
    }
}

TEST(PayloadFormat, EmptyDataIsHeaderAndTag) {
    const Bytes p = encrypt_fixed(KEY, {});
    // 17 header bytes and a 16-byte tag, with no ciphertext between them.
    ASSERT_EQ(p.size(), 33u);
    auto back = decrypt(Key(KEY), std::span<const uint8_t>(p));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(back->empty());
}

TEST(PayloadFormat, FixedNonceIsDeterministicFreshNonceIsNot) {
    const Bytes data = bytes_of("same data");
    EXPECT_EQ(encrypt_fixed(KEY, data), encrypt_fixed(KEY, data));

    // Leaving out the operation and passing new_op() must both draw a fresh nonce.
    auto a = encrypt(Key(KEY), std::span<const uint8_t>(data));
    auto b = encrypt(Key(KEY), std::span<const uint8_t>(data), CryptoOp::new_op());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), data.size() + 33);
    // Version 6, a description of length 1, cipher index 0, nonce length 12.
    EXPECT_EQ(first(*a, 5), (Bytes{0x00, 0x06, 0x01, 0x00, 0x0c}));
    // Bytes 5 to 16 are the nonce. Comparing them separately shows that the nonces differ, not
    // merely the whole payloads.
    EXPECT_NE(Bytes(a->begin() + 5, a->begin() + 17), Bytes(b->begin() + 5, b->begin() + 17));
    EXPECT_NE(*a, *b);
    for (const auto* p : {&*a, &*b}) {
        auto back = decrypt(Key(KEY), std::span<const uint8_t>(*p));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, data);
    }
}

TEST(PayloadFormat, SerializeHeader) {
    auto h = serialize_header(PayloadHeader{6, {0}, NONCE});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, header(6, {0}, NONCE));
    // Ties the serializer to what encrypt really puts in front of the ciphertext.
    EXPECT_EQ(*h, first(valid(), 17));

    // Any version and index are written as given; the length byte keeps the low 8 bits.
    const Bytes long_nonce = counting(300);
    auto odd = serialize_header(PayloadHeader{0x1234, {7}, long_nonce});
    ASSERT_TRUE(odd.has_value());
    // 300 & 0xff is 44, yet the next check finds all 300 nonce bytes after it.
    EXPECT_EQ(first(*odd, 5), (Bytes{0x12, 0x34, 0x01, 0x07, 300 & 0xff}));
    EXPECT_EQ(Bytes(odd->begin() + 5, odd->end()), long_nonce);
}

// A buffer handed over with room for the overhead becomes the payload itself; one without room,
// or with one byte too few, is copied. Either way the bytes are those of the borrowed form.
TEST(PayloadFormat, OwnedAndBorrowedFormsAgree) {
    auto op = CryptoOp::new_with_nonce("chacha20poly1305", NONCE);
    ASSERT_TRUE(op);
    for (size_t size : {size_t{0}, size_t{11}, size_t{70000}}) {
        // The overhead is 33, so the rooms are 0, 32, 33 and 100: two too small and two large
        // enough.
        for (size_t room : {size_t{0}, PAYLOAD_OVERHEAD - 1, PAYLOAD_OVERHEAD, size_t{100}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, room " + std::to_string(room));
            const Bytes plain = counting(size);
            Bytes data;
            // The spare capacity decides between sealing in place and copying, so the pointer
            // check below relies on reserve giving just what is asked. The insert then fits
            // without moving the buffer.
            data.reserve(size + room);
            data.insert(data.end(), plain.begin(), plain.end());
            // Remembered before the move, because afterwards the payload is the only way to find
            // out whether the same storage was kept.
            const uint8_t* buffer = data.data();
            auto moved = encrypt(Key(KEY), std::move(data), *op);
            ASSERT_TRUE(moved);
            EXPECT_EQ(*moved, encrypt_fixed(KEY, plain));
            EXPECT_EQ(moved->data() == buffer, room >= PAYLOAD_OVERHEAD);
            // Decrypts a copy handed over as an owned buffer, which leaves *moved as it was.
            auto back = decrypt(Key(KEY), Bytes(*moved));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, plain);
        }
    }
}

// One rejected payload. The name appears in the trace when the case fails; kind and text must both
// match exactly.
struct Failure {
    std::string name;
    Bytes payload;
    Bytes key;
    Kind kind;
    std::string text;
};

// A payload whose writer used a longer description and authenticated its own header bytes.
Bytes sealed_under_own_header(const Bytes& description) {
    const Bytes h = header(6, description, NONCE);
    // The tag is correct for this longer header. With the description {0, 0} the writer
    // authenticates 18 bytes, while the reader rebuilds 17, so the tag no longer matches.
    auto body = aead::encrypt(KEY, NONCE, h, bytes_of("hello, payload"));
    EXPECT_TRUE(body.has_value());
    return cat(h, body.value_or(Bytes{}));
}

// Lists the cases in the order in which decrypt checks things: format, cipher index, key length,
// nonce length, tag. A case with two defects expects the error of the earlier check, so moving a
// check breaks it.
std::vector<Failure> decrypt_failures() {
    const Bytes& v = valid();
    const Bytes h = first(v, 17);
    // 30 bytes: 14 of ciphertext and 16 of tag.
    const Bytes body = Bytes(v.begin() + 17, v.end());
    const Bytes key31 = counting(31), key33 = counting(33);
    // Some cases differ by very little. {0, 6, 0} is short, but its zero description length is
    // reported before the missing nonce length. An empty nonce with nothing after it is malformed,
    // whereas with a body it passes the format check and fails as a bad nonce. A cut at 10 bytes
    // leaves 5 of the 12 nonce bytes announced. A changed version is not refused by itself; it
    // alters the rebuilt header and so fails at the tag.
    std::vector<Failure> cases = {
        // Format errors, reported before anything about the key.
        {"empty", {}, KEY, Kind::BadData, MALFORMED},
        {"one byte", {0x00}, KEY, Kind::BadData, MALFORMED},
        {"two bytes", {0x00, 0x06}, KEY, Kind::BadData, MALFORMED},
        {"two bytes, bad key", {0x00, 0x06}, key31, Kind::BadData, MALFORMED},
        {"description missing", {0x00, 0x06, 0x01}, KEY, Kind::BadData, MALFORMED},
        {"description beyond end", {0, 6, 9, 0, 0, 0, 0}, KEY, Kind::BadData, MALFORMED},
        {"ends after description", {0, 6, 1, 0}, KEY, Kind::BadData, MALFORMED},
        {"ends after description, bad key", {0, 6, 1, 0}, key33, Kind::BadData, MALFORMED},
        {"nonce length only", {0, 6, 1, 0, 12}, KEY, Kind::BadData, MALFORMED},
        {"empty nonce, no body", {0, 6, 1, 0, 0}, KEY, Kind::BadData, MALFORMED},
        {"nonce cut short", first(v, 10), KEY, Kind::BadData, MALFORMED},
        {"only a header", h, KEY, Kind::BadData, MALFORMED},
        {"only a header, bad key", h, key31, Kind::BadData, MALFORMED},
        {"description length 0, nothing else", {0, 6, 0}, KEY, Kind::Msg, BAD_DESC},
        {"description length 0", cat({0, 6, 0, 12}, cat(NONCE, body)), KEY, Kind::Msg, BAD_DESC},
        {"description length 0, bad key", cat({0, 6, 0, 12}, NONCE), key31, Kind::Msg, BAD_DESC},
        // The header is authenticated and rebuilt with a one-byte description.
        {"version 7", with(v, 1, 7), KEY, Kind::Authentication, AUTH_FAILED},
        {"version 0x0106", with(v, 0, 1), KEY, Kind::Authentication, AUTH_FAILED},
        {"version 0xffff", with(with(v, 0, 0xff), 1, 0xff), KEY, Kind::Authentication, AUTH_FAILED},
        {"description length 2", sealed_under_own_header({0, 0}), KEY, Kind::Authentication,
         AUTH_FAILED},
        {"description length 3", sealed_under_own_header({0, 9, 9}), KEY, Kind::Authentication,
         AUTH_FAILED},
        // The cipher index is looked at before the key and the nonce.
        {"cipher index 1", with(v, 3, 1), KEY, Kind::NotImplemented,
         "the algorithm in this payload was not found: 1"},
        {"cipher index 1, bad key", with(v, 3, 1), key31, Kind::NotImplemented,
         "the algorithm in this payload was not found: 1"},
        {"cipher index 255, bad nonce", cat(header(6, {255}, counting(11)), body), key33,
         Kind::NotImplemented, "the algorithm in this payload was not found: 255"},
        // Then the key, then the nonce.
        {"key 31 bytes", v, key31, Kind::BadData, DEC_BAD_KEY},
        {"key 33 bytes", v, key33, Kind::BadData, DEC_BAD_KEY},
        {"empty key", v, {}, Kind::BadData, DEC_BAD_KEY},
        {"bad key and bad nonce", cat(header(6, {0}, counting(11)), body), key31, Kind::BadData,
         DEC_BAD_KEY},
        {"nonce 11 bytes", cat(header(6, {0}, counting(11)), body), KEY, Kind::BadData,
         DEC_BAD_NONCE},
        {"nonce 13 bytes", cat(header(6, {0}, counting(13)), body), KEY, Kind::BadData,
         DEC_BAD_NONCE},
        {"empty nonce", cat(header(6, {0}, {}), body), KEY, Kind::BadData, DEC_BAD_NONCE},
        // Authentication.
        {"wrong key", v, OTHER_KEY, Kind::Authentication, AUTH_FAILED},
        {"changed nonce byte", with(v, 5, v[5] ^ 1), KEY, Kind::Authentication, AUTH_FAILED},
        {"changed ciphertext byte", with(v, 17, v[17] ^ 0x80), KEY, Kind::Authentication,
         AUTH_FAILED},
        {"changed tag byte", with(v, v.size() - 1, v.back() ^ 1), KEY, Kind::Authentication,
         AUTH_FAILED},
        {"16 zero bytes after header", cat(h, Bytes(16)), KEY, Kind::Authentication, AUTH_FAILED},
        {"one byte appended", cat(v, {0}), KEY, Kind::Authentication, AUTH_FAILED},
    };
    // Fewer bytes after the header than a tag holds.
    for (size_t n = 1; n <= 15; ++n) {
        // Starts at 1 because a header with nothing after it is malformed. From one byte on, the
        // format is accepted and the short body fails as authentication.
        cases.push_back({std::to_string(n) + " bytes after header", cat(h, first(body, n)), KEY,
                         Kind::Authentication, AUTH_FAILED});
    }
    return cases;
}

TEST(PayloadDecrypt, FailuresAndTheirOrder) {
    for (const auto& c : decrypt_failures()) {
        SCOPED_TRACE(c.name);
        auto r = decrypt(Key(c.key), std::span<const uint8_t>(c.payload));
        // Fatal, since error() may not be read from a result that holds a value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        EXPECT_EQ(r.error().message(), c.text);
    }
}

// The additional data is rebuilt from the values read with a one-byte description, so bytes
// after the first description byte are skipped, not authenticated.
TEST(PayloadDecrypt, ExtraDescriptionBytesAreNotAuthenticated) {
    const Bytes& v = valid();
    // The header grows to 18 bytes, but the ciphertext and tag were made with the 17-byte one.
    // Dropping 0x5a when the header is rebuilt gives those 17 bytes again, so the tag fits. This
    // is the reverse of sealed_under_own_header.
    const Bytes widened = cat(header(6, {0, 0x5a}, NONCE), Bytes(v.begin() + 17, v.end()));
    auto r = decrypt(Key(KEY), std::span<const uint8_t>(widened));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, bytes_of("hello, payload"));
}

TEST(PayloadDecrypt, SixteenBytesAfterHeaderIsEmptyPlaintext) {
    const Bytes p = encrypt_fixed(KEY, {});
    // 16 is the smallest body that can succeed, one above the longest of the short bodies in
    // decrypt_failures.
    ASSERT_EQ(p.size(), 17u + 16u);
    auto r = decrypt(Key(KEY), std::span<const uint8_t>(p));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->empty());
}

// One refused encryption. An absent nonce asks for a fresh one, while a present but empty nonce is
// a bad length; the table writes these as {} and Bytes{}.
struct EncryptFailure {
    std::string name;
    std::string cipher;
    std::optional<Bytes> nonce;
    Bytes key;
    Kind kind;
    std::string text;
};

TEST(PayloadEncrypt, FailuresAndTheirOrder) {
    // Begins with a space and follows the name exactly as given, so the name with a trailing space
    // yields two spaces and the empty name yields two after the colon.
    const std::string try_it = " (try \"chacha20poly1305\")";
    // The cipher name is checked first, then the key, then the nonce. "aes-256-gcm" with a 31-byte
    // key and a 3-byte nonce therefore reports the name.
    const std::vector<EncryptFailure> cases = {
        {"name in other case",
         "ChaCha20Poly1305",
         {},
         KEY,
         Kind::NotImplemented,
         "mode not implemented: ChaCha20Poly1305" + try_it},
        {"one letter upper case",
         "Chacha20poly1305",
         {},
         KEY,
         Kind::NotImplemented,
         "mode not implemented: Chacha20poly1305" + try_it},
        {"trailing space",
         "chacha20poly1305 ",
         {},
         KEY,
         Kind::NotImplemented,
         "mode not implemented: chacha20poly1305 " + try_it},
        {"empty name", "", {}, KEY, Kind::NotImplemented, "mode not implemented: " + try_it},
        {"unknown cipher, bad key and nonce", "aes-256-gcm", counting(3), counting(31),
         Kind::NotImplemented, "mode not implemented: aes-256-gcm" + try_it},
        {"key 31 bytes", "chacha20poly1305", {}, counting(31), Kind::BadData, ENC_BAD_KEY},
        {"key 33 bytes", "chacha20poly1305", {}, counting(33), Kind::BadData, ENC_BAD_KEY},
        {"empty key", "chacha20poly1305", {}, {}, Kind::BadData, ENC_BAD_KEY},
        {"bad key and bad nonce", "chacha20poly1305", counting(11), counting(31), Kind::BadData,
         ENC_BAD_KEY},
        {"nonce 11 bytes", "chacha20poly1305", counting(11), KEY, Kind::BadData, ENC_BAD_NONCE},
        {"nonce 13 bytes", "chacha20poly1305", counting(13), KEY, Kind::BadData, ENC_BAD_NONCE},
        {"empty nonce", "chacha20poly1305", Bytes{}, KEY, Kind::BadData, ENC_BAD_NONCE},
        {"nonce 300 bytes", "chacha20poly1305", counting(300), KEY, Kind::BadData, ENC_BAD_NONCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fields are set directly because new_with_nonce refuses unknown names, and encrypt's own
        // check would never be reached.
        CryptoOp op;
        op.cipher = c.cipher;
        op.nonce = c.nonce;
        const Bytes data = bytes_of("data");
        auto r = encrypt(Key(c.key), std::span<const uint8_t>(data), op);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        EXPECT_EQ(r.error().message(), c.text);
        // A buffer handed over with room to be sealed in place fails the same way.
        Bytes roomy;
        // 400 spare bytes are enough even for the 300-byte nonce, whose header of 305 bytes plus
        // the tag would take 321.
        roomy.reserve(data.size() + 400);
        roomy.insert(roomy.end(), data.begin(), data.end());
        auto in_place = encrypt(Key(c.key), std::move(roomy), op);
        ASSERT_FALSE(in_place.has_value());
        EXPECT_EQ(in_place.error().message(), c.text);
    }
}

TEST(CryptoOpTest, NewWithNonce) {
    // The match is case-sensitive. Here an unknown name is a Msg error with its own text, unlike
    // the NotImplemented error from encrypt.
    auto bad = CryptoOp::new_with_nonce("CHACHA20POLY1305", NONCE);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Kind::Msg);
    EXPECT_EQ(bad.error().message(), "not found: CHACHA20POLY1305");

    // The nonce is kept as given, whatever its length; only its use checks it.
    auto odd = CryptoOp::new_with_nonce("chacha20poly1305", counting(5));
    ASSERT_TRUE(odd.has_value());
    // Also fails if no nonce is stored, since an empty optional never equals a value.
    EXPECT_EQ(odd->nonce, counting(5));

    const CryptoOp def = CryptoOp::new_op();
    EXPECT_EQ(def.cipher, "chacha20poly1305");
    EXPECT_FALSE(def.nonce.has_value());
}

// The texts a host sees inside the core's crypto error, and the debug forms in logs.
TEST(CryptoErrorTexts, DisplayAndDebug) {
    // Each result is produced while the table is being built; the loop below just compares its two
    // texts.
    struct Row {
        std::string name;
        std::expected<Bytes, CryptoError> result;
        std::string display;
        std::string debug;
    };
    const Bytes& v = valid();
    const Bytes data = bytes_of("x");
    CryptoOp upper;
    upper.cipher = "Chacha20poly1305";
    // Display puts "crypto:" and a phrase for the kind before the message. Debug gives the kind's
    // name with the message in quotes, and the last row shows that quotes inside the message are
    // escaped.
    Row rows[] = {
        {"authentication", decrypt(Key(OTHER_KEY), std::span<const uint8_t>(v)),
         "crypto: authentication error: crypto::low::decrypt() -- authentication failed while "
         "decrypting",
         "Authentication(\"crypto::low::decrypt() -- authentication failed while decrypting\")"},
        {"bad data", decrypt(Key(KEY), std::span<const uint8_t>(first(v, 2))),
         "crypto: bad data: crypto::deserialize() -- malformed data passed",
         "BadData(\"crypto::deserialize() -- malformed data passed\")"},
        {"msg", decrypt(Key(KEY), Bytes{0, 6, 0}),
         "crypto: error: PayloadDescription::from - bad desc length (< 2)",
         "Msg(\"PayloadDescription::from - bad desc length (< 2)\")"},
        {"not implemented", decrypt(Key(KEY), with(v, 3, 1)),
         "crypto: not implemented: the algorithm in this payload was not found: 1",
         "NotImplemented(\"the algorithm in this payload was not found: 1\")"},
        {"mode", encrypt(Key(KEY), std::span<const uint8_t>(data), upper),
         "crypto: not implemented: mode not implemented: Chacha20poly1305 (try "
         "\"chacha20poly1305\")",
         "NotImplemented(\"mode not implemented: Chacha20poly1305 (try "
         "\\\"chacha20poly1305\\\")\")"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error().display(), r.display);
        EXPECT_EQ(r.result.error().debug(), r.debug);
    }
}

// Many threads at once, each with its own key and data, including fresh random nonces.
TEST(PayloadConcurrency, ParallelRoundTrips) {
    constexpr int threads = 8, rounds = 200;
    // One counter per thread, so no lock is needed: each thread writes its own element and the
    // totals are read after the joins.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The vector is captured by
        // reference and outlives the threads, which are joined below.
        pool.emplace_back([t, &failures] {
            const Key key = Key::random();
            for (int i = 0; i < rounds; ++i) {
                // Sizes run from 0 to 199 * 7 + 7 = 1400 bytes, and the start value makes the
                // contents differ between threads.
                const Bytes data = counting(static_cast<size_t>(i) * 7 + static_cast<size_t>(t),
                                            static_cast<uint8_t>(t));
                auto p = encrypt(key, std::span<const uint8_t>(data));
                // A failed encryption is turned into a failed result, so the check below counts it
                // once and never dereferences an empty payload.
                auto back = p ? decrypt(key, std::span<const uint8_t>(*p))
                              : std::expected<Bytes, CryptoError>(
                                    std::unexpected(CryptoError::msg("encrypt failed")));
                if (!back || *back != data) ++failures[static_cast<size_t>(t)];
            }
        });
    }
    // Must come before the counters are read, and before the vector of threads is destroyed:
    // destroying a joinable std::thread ends the program.
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
}

}  // namespace

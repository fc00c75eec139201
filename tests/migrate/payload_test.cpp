// The older payload formats against the independent reference data: every version opens, the
// writers reproduce the reference bytes, every damaged or cut payload fails with the kind the
// reference gives (and never reads past its end: the suite runs under the sanitizers), and the
// stream form of the decryption agrees with the whole-buffer one on all of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "migrate/crypto/mod.h"
#include "migrate/old_data.h"

namespace crypto = migrate::crypto;
namespace low = migrate::crypto::low;
using crypto::Bytes;
using crypto::CryptoError;
using crypto::key::Key;
using quilm_test::from_hex;
using quilm_test::to_hex;

namespace {

// Turns an error kind into the name the reference rows use. The enumerator's numeric value indexes
// the table directly, so the names must stay in the enum's order and a new kind needs its entry
// here.
const char* kind_name(CryptoError::Kind k) {
    static const char* const names[] = {"Boxed", "Msg", "Authentication", "NotImplemented",
                                        "Cipher"};
    return names[static_cast<int>(k)];
}

// The key is stored as hex in the rows; tamper cases hold it once per case, not in each row.
Key key_of(const ravo::Value& row) {
    return Key(from_hex(row.at("key").get<std::string>()));
}

// Checks one outcome row: {"ok": plaintext} or {"kind", "display"}.
void expect_outcome(const low::Result<Bytes>& got, const ravo::Value& want) {
    // A failed ASSERT here returns from this helper only, so the callers' loops still go on to
    // their next row or piece size.
    if (want.contains("ok")) {
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(to_hex(*got), want.at("ok").get<std::string>());
    } else {
        ASSERT_FALSE(got) << "decrypted to " << to_hex(*got);
        // Kind and text are compared separately, so a failure that reads right but carries the
        // wrong kind is still caught.
        EXPECT_EQ(kind_name(got.error().kind()), want.at("kind").get<std::string>());
        EXPECT_EQ(got.error().display(), want.at("display").get<std::string>());
    }
}

// A payload in memory, read through the stream form, on the heap at exactly its size so that the
// sanitizer sees any read past its end.
class MemorySource final : public crypto::PayloadSource {
public:
    // An empty payload still gets one allocated byte, but size_ stays 0, so read() refuses any
    // request for a byte of it.
    explicit MemorySource(const Bytes& bytes)
        : bytes_(new uint8_t[bytes.empty() ? 1 : bytes.size()]), size_(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), bytes_.get());
    }
    uint64_t size() const override { return size_; }
    low::Result<void> read(uint64_t offset, std::span<uint8_t> out) override {
        // A range may end exactly at size_: with 38 bytes, offset 21 and length 17 is allowed,
        // length 18 is not. The EXPECT only records the failure and goes on, so the return after
        // it is what keeps the copy inside the buffer. The test then fails even where the
        // decryption would have handled the error.
        EXPECT_LE(offset + out.size(), size_) << "read past the payload";
        if (offset + out.size() > size_) return std::unexpected(CryptoError::msg("past the end"));
        std::copy_n(bytes_.get() + offset, out.size(), out.begin());
        return {};
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    uint64_t size_;
};

// The plaintext as the stream form hands it over, with the bound it announced.
class Collect final : public crypto::PlainSink {
public:
    // The bound has to come once and before the first piece. Keeping it as an optional tells an
    // announced bound of 0 from none at all.
    void expect(uint64_t most) override {
        EXPECT_FALSE(most_.has_value()) << "told the bound twice";
        most_ = most;
    }
    void write(low::ByteView piece) override {
        EXPECT_TRUE(most_.has_value()) << "a piece before the bound";
        EXPECT_FALSE(piece.empty()) << "an empty piece";
        bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    }
    const Bytes& bytes() const { return bytes_; }
    std::optional<uint64_t> most() const { return most_; }

private:
    std::optional<uint64_t> most_;
    Bytes bytes_;
};

// decrypt_stream over `payload` read `piece` bytes at a time, as a result like decrypt's.
low::Result<Bytes> stream_decrypt(const Key& key, const Bytes& payload, size_t piece) {
    // Source and sink are new for each call, so no bound or plaintext carries over from one piece
    // size to the next.
    MemorySource in(payload);
    Collect out;
    auto done = crypto::decrypt_stream(key, in, out, piece);
    // On failure the pieces already collected are dropped and only the error is compared. The
    // bound is not checked on this path, since the decryption may fail before announcing one.
    if (!done) return std::unexpected(std::move(done.error()));
    // These are EXPECTs because an ASSERT can only be used in a function returning void. The bound
    // is an upper limit, not the exact length; if it was never announced, value_or(0) lets only an
    // empty plaintext pass the second check.
    EXPECT_TRUE(out.most().has_value());
    EXPECT_LE(out.bytes().size(), out.most().value_or(0)) << "more plaintext than announced";
    return out.bytes();
}

// Piece sizes around the block size and the header lengths, and one that holds everything.
constexpr size_t PIECES[] = {1, 3, 15, 16, 17, 64, crypto::STREAM_PIECE};

class MigratePayload : public ::testing::Test {
protected:
    // The skip must come before old_data, which would otherwise try to run the script without an
    // interpreter. After a skip or a failed ASSERT here, googletest does not run the test body, so
    // the tests can use data_ without checking it.
    void SetUp() override {
        SKIP_WITHOUT_PYTHON3();
        data_ = quilm_test::old_data("payloads.json");
        ASSERT_FALSE(data_.is_null());
    }
    ravo::Value data_;
};

}  // namespace

TEST_F(MigratePayload, EveryVersionOpens) {
    // Gathers the versions met, so that a table lacking one of them fails below instead of passing
    // with fewer rows.
    std::set<int> versions;
    for (const auto& row : data_.at("ok")) {
        SCOPED_TRACE(row.at("name").get<std::string>());
        auto plain = crypto::decrypt(key_of(row), from_hex(row.at("payload").get<std::string>()));
        ASSERT_TRUE(plain) << plain.error().display();
        EXPECT_EQ(to_hex(*plain), row.at("decrypted").get<std::string>());
        versions.insert(row.at("version").get<int>());
    }
    for (int v : {0, 1, 2, 3, 4, 5, 6, 2000}) EXPECT_TRUE(versions.count(v)) << v;
    // The set is ordered, so rbegin() is the largest version, but reading it from an empty set is
    // undefined; hence the ASSERT first.
    ASSERT_FALSE(versions.empty());
    EXPECT_GT(*versions.rbegin(), 2000);  // the text form
}

// The stored form (base64 or text form, as JSON keeps it) goes through recognition first, and
// the decrypted JSON through decrypt_val.
TEST_F(MigratePayload, StoredFormsAreRecognised) {
    for (const auto& row : data_.at("ok")) {
        SCOPED_TRACE(row.at("name").get<std::string>());
        // Recognition has to give the very bytes that EveryVersionOpens decrypts, so the two tests
        // together cover the way from stored text to plaintext.
        auto bytes = migrate::detect_old_format(row.at("stored").get<std::string>());
        ASSERT_TRUE(bytes) << bytes.error().display();
        EXPECT_EQ(to_hex(*bytes), row.at("payload").get<std::string>());
    }
    for (const auto& row : data_.at("detect")) {
        const std::string stored = row.at("stored");
        SCOPED_TRACE(stored);
        auto bytes = migrate::detect_old_format(stored);
        // A row holds either the expected bytes or the expected error text; every refusal is
        // expected to have the Crypto kind.
        if (row.contains("bytes")) {
            ASSERT_TRUE(bytes) << bytes.error().display();
            EXPECT_EQ(to_hex(*bytes), row.at("bytes").get<std::string>());
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().kind(), migrate::MError::Kind::Crypto);
            EXPECT_EQ(bytes.error().display(), row.at("error").get<std::string>());
        }
    }
}

TEST_F(MigratePayload, WritersReproduceTheReferenceBytes) {
    int encrypt_rows = 0, v0_rows = 0;
    for (const auto& row : data_.at("ok")) {
        // Rows without a writer entry are for reading only. The two counters show at the end that
        // both writers were exercised.
        if (!row.contains("writer")) continue;
        SCOPED_TRACE(row.at("name").get<std::string>());
        const auto& w = row.at("writer");
        const Bytes iv = from_hex(w.at("iv").get<std::string>());
        const Bytes data = from_hex(w.at("data").get<std::string>());
        if (w.at("fn") == "encrypt") {
            // The IV and the leading byte are the inputs encrypt would otherwise draw at random;
            // with both given, the output can be compared byte for byte.
            auto op = crypto::CryptoOp::new_with_iv_utf8("aes", "gcm", iv, w.at("utf8_byte"));
            ASSERT_TRUE(op);
            auto out = crypto::encrypt(key_of(row), data, *op);
            ASSERT_TRUE(out) << out.error().display();
            EXPECT_EQ(to_hex(*out), row.at("payload").get<std::string>());
            ++encrypt_rows;
        } else {
            // encrypt_v0 returns the stored text itself, not raw bytes, so it is compared with
            // "stored" and without hex. Any writer name other than "encrypt" comes here.
            auto out = crypto::encrypt_v0(key_of(row), iv, data);
            ASSERT_TRUE(out) << out.error().display();
            EXPECT_EQ(*out, row.at("stored").get<std::string>());
            ++v0_rows;
        }
    }
    EXPECT_GT(encrypt_rows, 0);
    EXPECT_GT(v0_rows, 0);
}

TEST_F(MigratePayload, FailuresHaveTheirKindAndText) {
    for (const auto& row : data_.at("errors")) {
        SCOPED_TRACE(row.at("name").get<std::string>());
        expect_outcome(crypto::decrypt(key_of(row), from_hex(row.at("payload").get<std::string>())),
                       row);
    }
}

// The stream form gives what decrypt gives, whatever the pieces it reads.
TEST_F(MigratePayload, TheStreamFormOpensAndFailsAsDecryptDoes) {
    for (const char* table : {"ok", "errors"}) {
        for (const auto& row : data_.at(table)) {
            const Bytes payload = from_hex(row.at("payload").get<std::string>());
            ravo::Value want = row;
            // An "ok" row keeps its plaintext under "decrypted", while expect_outcome looks for
            // "ok". Adding it to a copy lets both tables go through the same check; a row without
            // it is passed on as a failure row.
            if (want.contains("decrypted")) want["ok"] = want.at("decrypted");
            for (size_t piece : PIECES) {
                SCOPED_TRACE(row.at("name").get<std::string>() + " piece " + std::to_string(piece));
                expect_outcome(stream_decrypt(key_of(row), payload, piece), want);
            }
        }
    }
}

TEST_F(MigratePayload, KeyConversion) {
    for (const auto& row : data_.at("fix_key")) {
        SCOPED_TRACE(row.at("key").get<std::string>());
        // The row gives either the converted key or the error text. Only the text is compared
        // here, not the kind.
        auto fixed = crypto::fix_utf8_key(key_of(row));
        if (row.contains("fixed")) {
            ASSERT_TRUE(fixed) << fixed.error().display();
            EXPECT_EQ(to_hex(fixed->bytes()), row.at("fixed").get<std::string>());
        } else {
            ASSERT_FALSE(fixed);
            EXPECT_EQ(fixed.error().display(), row.at("error").get<std::string>());
        }
    }
}

// Every byte flipped and every shorter prefix of payloads of each layout.
TEST(MigratePayloadDamage, FlipsAndCutsFailAsTheReferenceSays) {
    // This test has no fixture, so it repeats the skip and the null check that SetUp does for the
    // others.
    SKIP_WITHOUT_PYTHON3();
    const auto data = quilm_test::old_data("tamper.json");
    ASSERT_FALSE(data.is_null());
    for (const auto& c : data.at("cases")) {
        const std::string name = c.at("name");
        const Key key = key_of(c);
        const Bytes payload = from_hex(c.at("payload").get<std::string>());
        for (const auto& row : c.at("rows")) {
            // Each row starts from the undamaged payload, so damage never adds up from row to row.
            Bytes p = payload;
            if (row.at("op") == "flip") {
                const size_t at = row.at("at").get<size_t>();
                ASSERT_LT(at, p.size()) << name;
                // The mask picks the bits to change: a byte 0x05 with mask 0x01 becomes 0x04.
                p[at] ^= row.at("xor").get<uint8_t>();
            } else {
                // Shrinking a vector keeps its capacity, so a read past the cut would still land
                // in memory that p owns. That is why the bytes are copied out again before
                // decrypting.
                p.resize(row.at("len").get<size_t>());
            }
            SCOPED_TRACE(name + " " + row.dump());
            // A copy on the heap of exactly the payload's size, so that the sanitizer sees any
            // read past its end.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size() ? p.size() : 1]);
            std::copy(p.begin(), p.end(), exact.get());
            expect_outcome(crypto::decrypt(key, low::ByteView(exact.get(), p.size())), row);
            // Pieces of 1 split every field that is longer than a byte, and pieces of 17 drift by
            // one against the 16-byte blocks.
            for (size_t piece : {size_t{1}, size_t{17}, crypto::STREAM_PIECE}) {
                SCOPED_TRACE("stream form, piece " + std::to_string(piece));
                expect_outcome(stream_decrypt(key, p, piece), row);
            }
        }
    }
}

// The header rebuilds the stored one for descriptions of 2 to 4 bytes: version, MAC (layout A),
// length, description, IV.
TEST(MigratePayloadParts, HeaderAndDescriptionBytes) {
    // mac is the number of MAC bytes between the version and the description length; 0 means the
    // layout has none there.
    struct Case {
        uint16_t version;
        Bytes desc;
        size_t mac;
    };
    for (const Case& c : {Case{5, {0, 1}, 0}, Case{2000, {0, 1, 9}, 0}, Case{1, {0, 0, 3, 4}, 32},
                          Case{0, {0, 0}, 32}}) {
        // The version is written high byte first: 2000 is 0x07d0 and gives 07 d0. For version 5
        // the stored header is 00 05 02 00 01 and 16 IV bytes, 21 in all; for version 1 it is 2 +
        // 32 + 1 + 4 + 16 = 55.
        Bytes stored{static_cast<uint8_t>(c.version >> 8), static_cast<uint8_t>(c.version)};
        stored.insert(stored.end(), c.mac, 0xcc);
        stored.push_back(static_cast<uint8_t>(c.desc.size()));
        stored.insert(stored.end(), c.desc.begin(), c.desc.end());
        stored.insert(stored.end(), 16, 0x1f);
        Bytes payload = stored;
        // Each field has its own filler byte, so a field cut at the wrong offset shows up in the
        // comparisons below.
        payload.insert(payload.end(), 32, 0xee);
        auto parsed = crypto::parse_payload(payload);
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(parsed->desc.as_vec(), c.desc);
        EXPECT_EQ(parsed->ciphertext, Bytes(32, 0xee));
        auto header = crypto::serialize_header(*parsed);
        ASSERT_TRUE(header);
        EXPECT_EQ(to_hex(*header), to_hex(stored));
    }
    // Bytes after the fourth are not kept, and the IV still starts after all of them.
    const Bytes five{0x00, 0x05, 0x05, 0,    1,    2,    3,    4,    0x1f, 0x1f, 0x1f, 0x1f, 0x1f,
                     0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0x1f, 0xee};
    // The length byte says 5, so the IV starts at offset 3 + 5 = 8. Skipping only the four kept
    // bytes would start it at 7, with 04 as its first byte and one 1f left over in the ciphertext.
    auto parsed = crypto::parse_payload(five);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->desc.as_vec(), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(parsed->iv, Bytes(16, 0x1f));
    EXPECT_EQ(parsed->ciphertext, Bytes{0xee});
}

TEST(MigratePayloadWriter, EncryptWithoutIvOrLeadingByteDrawsThem) {
    const Key key(Bytes(32, 0x42));
    const Bytes data = quilm_test::bytes_of("{\"title\":\"random\"}");
    // The two empty optionals are the IV and the leading byte, which encrypt then has to draw
    // itself.
    crypto::CryptoOp op{"aes", "gcm", std::nullopt, std::nullopt};
    auto a = crypto::encrypt(key, data, op);
    auto b = crypto::encrypt(key, data, op);
    ASSERT_TRUE(a && b);
    // The 38 extra bytes are 2 for the version, 1 for the description length, 2 for the
    // description, 16 for the IV, 1 for the leading byte and 16 for the GCM tag. The 18 bytes of
    // data thus give 56.
    ASSERT_EQ(a->size(), data.size() + 38);
    ASSERT_EQ(b->size(), data.size() + 38);
    EXPECT_EQ(to_hex(Bytes(a->begin(), a->begin() + 5)), "0005020001");
    // Bytes 5 to 20 are the IV. Two random 16-byte values are equal so rarely that a match means
    // the IV is not drawn afresh.
    EXPECT_NE(Bytes(a->begin() + 5, a->begin() + 21), Bytes(b->begin() + 5, b->begin() + 21));
    for (const auto& p : {*a, *b}) {
        auto plain = crypto::decrypt(key, p);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, data);
    }
    // The drawn leading byte is below 128: open the GCM part directly to see it.
    for (int i = 0; i < 64; ++i) {
        // With empty data the sealed plaintext is the leading byte alone, hence the size of 1
        // checked below. decrypt would strip that byte, so the test goes to the lower-level call.
        auto p = crypto::encrypt(key, {}, op);
        ASSERT_TRUE(p);
        auto parts = crypto::parse_payload(*p);
        ASSERT_TRUE(parts);
        // The header is authenticated along with the ciphertext, so it must be rebuilt exactly or
        // the tag check fails.
        auto header = crypto::serialize_header(*parts);
        ASSERT_TRUE(header) << header.error().display();
        auto whole = low::aes_gcm_decrypt(key.bytes(), parts->iv, parts->ciphertext, *header);
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->size(), 1u);
        // One draw below 128 proves little; a byte drawn from the full range would pass all 64
        // rounds with a chance of only 1 in 2^64.
        EXPECT_LT((*whole)[0], 128);
    }
}

TEST(MigratePayloadWriter, OperationNamesAreChecked) {
    struct Case {
        const char* cipher;
        const char* mode;
        const char* error;  // null: accepted
    };
    // The cipher is checked before the mode: "des" with "ctr" names des, and ctr is only reported
    // once the cipher is accepted.
    for (const Case c : {Case{"des", "gcm", "crypto: error: not found: des"},
                         Case{"des", "ctr", "crypto: error: not found: des"},
                         Case{"aes", "ctr", "crypto: error: not found: ctr"},
                         Case{"aes", "cbc", nullptr}, Case{"aes", "gcm", nullptr}}) {
        auto op = crypto::CryptoOp::new_with_iv_utf8(c.cipher, c.mode, Bytes(16), 1);
        if (c.error) {
            ASSERT_FALSE(op);
            EXPECT_EQ(op.error().display(), c.error);
        } else {
            ASSERT_TRUE(op);
            EXPECT_EQ(op->iv, Bytes(16));
            EXPECT_EQ(op->utf8_byte, 1);
        }
    }
    // "cbc" is an accepted name, but encrypt does not write it. The refusal therefore comes from
    // encrypt, with its own kind, and not from building the operation.
    auto cbc = crypto::CryptoOp::new_with_iv_utf8("aes", "cbc", Bytes(16), 1);
    ASSERT_TRUE(cbc) << cbc.error().display();
    auto refused = crypto::encrypt(Key(Bytes(32)), {}, *cbc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CryptoError::Kind::NotImplemented);
    EXPECT_EQ(refused.error().display(),
              "crypto: not implemented: mode not implemented: aes-cbc (try \"aes-gcm\")");
}

// decrypt_val: the item's "body" as stored, opened and parsed; each step fails with its own kind.
TEST(MigrateDecryptVal, OpensAnItemBodyAndNamesEachFailure) {
    const Key key(Bytes(32, 7));
    // `text` sealed under `with` as the body of an item, base64; a failure, and "", when the
    // sealing fails.
    const auto seal_with = [](const Key& with, std::string_view text) -> std::string {
        // A fixed IV and leading byte make the sealed body the same on every run. The lambda
        // returns a string, so it records failures with ADD_FAILURE, as ASSERT would not compile
        // in it.
        auto op = crypto::CryptoOp::new_with_iv_utf8("aes", "gcm", Bytes(16, 3), 9);
        if (!op) {
            ADD_FAILURE() << op.error().display();
            return "";
        }
        auto sealed = crypto::encrypt(with, quilm_test::bytes_of(text), *op);
        if (!sealed) {
            ADD_FAILURE() << sealed.error().display();
            return "";
        }
        return low::to_base64(*sealed);
    };
    const auto seal = [&](std::string_view text) { return seal_with(key, text); };
    auto ok = migrate::decrypt_val(key, {{"id", "n1"}, {"body", seal(R"({"title":"t","n":[1]})")}});
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(*ok, ravo::Value::parse(R"({"title":"t","n":[1]})"));

    using K = migrate::MError::Kind;
    struct Case {
        const char* name;
        ravo::Value item;
        K kind;
    };
    // The cases follow the steps in order, each passing the earlier ones: find the body, read it
    // as text, decode base64, decrypt, check UTF-8, parse. The wrong-key body seals "{}", which
    // would parse if it opened, so only the key can make it fail. A missing body and unparsable
    // text share the JSON kind.
    const Case cases[] = {
        {"no body", {{"id", "n1"}}, K::JSON},
        {"body not text", {{"body", 5}}, K::JSON},
        {"not base64", {{"body", "***"}}, K::Crypto},
        {"wrong key", {{"body", seal_with(Key(Bytes(32, 8)), "{}")}}, K::Crypto},
        {"not utf-8", {{"body", seal("\xff\xfe")}}, K::Boxed},
        {"not json", {{"body", seal("not json")}}, K::JSON},
    };
    for (const Case& c : cases) {
        auto got = migrate::decrypt_val(key, c.item);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().display();
    }
    auto bad_utf8 = migrate::decrypt_val(key, {{"body", seal("\xff")}});
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().display(), "error: invalid utf-8");
}

TEST(MigrateKey, ReadsFromJsonBase64) {
    Bytes b64_bytes(64);
    // The largest value is 63 * 3 = 189, so nothing wraps and all 64 bytes differ; a lost or moved
    // byte would show.
    for (size_t i = 0; i < 64; ++i) b64_bytes[i] = static_cast<uint8_t>(i * 3);
    auto key = ravo::get<Key>({"k"}, ravo::Value{{"k", low::to_base64(b64_bytes)}});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), b64_bytes);

    auto number = ravo::get<Key>({"k"}, ravo::Value{{"k", 5}});
    ASSERT_FALSE(number);
    // Only a part of the message is searched for, so text around it, such as the path to the
    // value, may change freely.
    EXPECT_NE(number.error().display().find("invalid type: integer `5`, expected a string"),
              std::string::npos);
    // The asterisk is outside the base64 alphabet, so the value is a string but fails to decode.
    // The error must say so without quoting the input, unlike the number case above, whose message
    // repeats the 5.
    auto not_b64 = ravo::get<Key>({"k"}, ravo::Value{{"k", "sec*ret"}});
    ASSERT_FALSE(not_b64);
    const std::string text = not_b64.error().display();
    EXPECT_NE(text.find("Key.deserialize() -- invalid base64"), std::string::npos) << text;
    EXPECT_EQ(text.find("sec*ret"), std::string::npos) << "a key's text is never shown";
}

// crypto::key::Key: separate buffers per copy, constant-time equality, never printable, and its
// JSON form (standard padded base64 in a JSON string).

#include "crypto/key.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "ravo/ravo.h"
#include "test_support.h"

namespace {

using crypto_test::counting;
using quilm_core::crypto::key::Key;
using quilm_test::Bytes;
using quilm_test::bytes_of;

Bytes bytes(const Key& k) {
    return Bytes(k.bytes().begin(), k.bytes().end());
}

// A key has no text form a log line could pick up by accident.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };
static_assert(!Streamable<Key>);
static_assert(!std::is_convertible_v<Key, std::string>);

TEST(KeyTest, CopiesAreSeparateBuffersAndMovesEmpty) {
    const Key a(counting(32));
    Key b = a;
    EXPECT_EQ(bytes(b), counting(32));
    EXPECT_NE(b.bytes().data(), a.bytes().data());

    Key c(counting(16, 9));
    c = a;  // overwrite with a longer key
    EXPECT_EQ(bytes(c), counting(32));
    EXPECT_NE(c.bytes().data(), a.bytes().data());
    c = Key(counting(3));  // and with a shorter one
    EXPECT_EQ(bytes(c), counting(3));

    Key moved = std::move(b);
    EXPECT_EQ(bytes(moved), counting(32));
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(b.bytes().size(), 0u);

    c = std::move(moved);
    EXPECT_EQ(bytes(c), counting(32));
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    Key& same = c;
    c = same;  // self-assignment keeps the bytes
    EXPECT_EQ(bytes(c), counting(32));
}

TEST(KeyTest, Equality) {
    struct Row {
        const char* name;
        Bytes a, b;
        bool equal;
    };
    const Row rows[] = {
        {"same bytes", counting(32), counting(32), true},
        {"both empty", {}, {}, true},
        {"last byte differs", counting(32),
         [] {
             auto b = counting(32);
             b[31] ^= 1;
             return b;
         }(),
         false},
        {"first byte differs", counting(32), counting(32, 1), false},
        {"prefix", counting(31), counting(32), false},
        {"empty and not", {}, counting(1), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Key(r.a) == Key(r.b), r.equal);
        EXPECT_EQ(Key(r.b) == Key(r.a), r.equal);
    }
}

TEST(KeyTest, RandomKeys) {
    for (size_t n : {0u, 1u, 32u, 64u}) {
        EXPECT_EQ(Key::random(n).size(), n);
    }
    EXPECT_EQ(Key::random().size(), 32u);
    EXPECT_FALSE(Key::random() == Key::random());
}

TEST(KeyTest, DebugFormHidesBytes) {
    EXPECT_EQ(Key(counting(32)).debug(), "Key(<redacted>)");
    EXPECT_EQ(Key().debug(), "Key(<redacted>)");
}

// The examples of RFC 4648 section 10, a 32-byte key, and the two characters where the standard
// alphabet differs from the URL-safe one.
TEST(KeyJson, WritesStandardPaddedBase64AndReadsItBack) {
    struct Row {
        Bytes bytes;
        std::string text;
    };
    const Row rows[] = {
        {{}, ""},
        {bytes_of("f"), "Zg=="},
        {bytes_of("fo"), "Zm8="},
        {bytes_of("foo"), "Zm9v"},
        {bytes_of("foob"), "Zm9vYg=="},
        {bytes_of("fooba"), "Zm9vYmE="},
        {bytes_of("foobar"), "Zm9vYmFy"},
        {counting(32), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {{0xfb, 0xff}, "+/8="},
        {{0xfb, 0xef, 0xbe}, "++++"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const Key key(r.bytes);
        auto value = ravo::to_value(key);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, ravo::Value(r.text));
        auto text = ravo::stringify(key);  // straight to JSON text: the same base64
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "\"" + r.text + "\"");

        auto back = ravo::from_value<Key>(ravo::Value(r.text));
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(bytes(*back), r.bytes);
    }
}

TEST(KeyJson, ReadsAnyLengthAndLeavesTheCheckToTheUser) {
    // 16 bytes: read without complaint; a cipher refuses it later.
    auto key = ravo::parse<Key>("\"AAECAwQFBgcICQoLDA0ODw==\"");
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(bytes(*key), counting(16));
    auto used = quilm_core::crypto::encrypt(*key, bytes_of("x"));
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().message(), "crypto::low::encrypt() -- bad key given");

    auto random = Key::random();
    auto text = ravo::stringify(random);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 44u + 2u);
    EXPECT_EQ(text->substr(44), "=\"");
    auto back = ravo::parse<Key>(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == random);
}

// Strict decoding: only exactly padded text of the standard alphabet. The failure text never
// carries the rejected text (it may be most of a secret).
TEST(KeyJson, RefusesAnythingButExactBase64) {
    const char* const texts[] = {
        "AAECAwQFBgcICQoLDA0ODw",     // padding left out
        "AAECAwQFBgcICQoLDA0ODw=",    // padding cut short
        "AAECAwQFBgcICQoLDA0ODw===",  // one "=" too many
        "Zg==Zg==",                   // data after the padding
        "Zh==",                       // stray bits in the last character
        "Zm9=",                       // the same with one "="
        "Zm9v\n",                     // a line break
        " Zm9v",                      // a space
        "Zm 9v",
        "-_8=",   // URL-safe alphabet
        "Zm9v!",  // outside any alphabet
        "Z",      // a single character
        "====",
        "\xc3\xa9Zm9v",  // a non-ASCII character
        "\xc3\xa9Zm",    // the same at a length that would decode
        // A 32-byte key's text with its "=" turned into a byte above 0x7f.
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\xff",
    };
    const std::string expected =
        "invalid value: string, expected Key.deserialize() -- invalid base64";
    for (const char* t : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(t)));
        auto key = ravo::from_value<Key>(ravo::Value(t));
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().text(), expected);
        EXPECT_EQ(key.error().display(), "json: parse error: " + expected);
        EXPECT_FALSE(Key::from_base64(t).has_value());
    }
}

TEST(KeyJson, OtherValuesFailWithTheReadersTypeError) {
    struct Row {
        const char* json;
        const char* text;
    };
    const Row rows[] = {
        {"5", "invalid type: integer `5`, expected a string"},
        {"-1", "invalid type: integer `-1`, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"[\"Zm9v\"]", "invalid type: sequence, expected a string"},
        {"{\"k\":\"Zm9v\"}", "invalid type: map, expected a string"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        auto key = ravo::parse<Key>(r.json);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().text(), r.text);
    }
}

TEST(KeyJson, InRecordsAndPaths) {
    const auto doc = ravo::parse_value(R"({"k":"Zm9v","none":null,"bad":"Zm9v="})");
    ASSERT_TRUE(doc.has_value());
    auto k = ravo::get<Key>({"k"}, *doc);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(bytes(*k), bytes_of("foo"));

    // An optional key is absent when null; present keys still have to decode.
    auto none = ravo::get<std::optional<Key>>({"none"}, *doc);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto bad = ravo::get<std::optional<Key>>({"bad"}, *doc);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(
        bad.error().text(),
        "get: [\"bad\"]: invalid value: string, expected Key.deserialize() -- invalid base64");
    EXPECT_FALSE(ravo::get_opt<Key>({"bad"}, *doc).has_value());

    // Writing a key into a document puts the base64 text there.
    ravo::Value out = ravo::Value::object();
    ASSERT_TRUE(ravo::set({"key"}, out, Key(bytes_of("foobar"))).has_value());
    EXPECT_EQ(out, ravo::Value::parse(R"({"key":"Zm9vYmFy"})"));
}

}  // namespace

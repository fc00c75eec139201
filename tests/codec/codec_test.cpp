// Base64 and hexadecimal: agreement with Python's encoders, and the strict decoders' refusals
// with the offsets and lengths they report.

#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ser/ser.h"
#include "support/python.h"

namespace {

using quilm_core::codec::base64_decode;
using quilm_core::codec::base64_encode;
using quilm_core::codec::DecodeError;
using quilm_core::codec::hex_decode;
using quilm_core::codec::hex_encode;
using Bytes = std::vector<uint8_t>;
using Kind = DecodeError::Kind;

std::string run_python(const std::string& code) {
    auto r = quilm_test::run_python_code(code);
    return r.exit_code == 0 ? r.output : std::string();
}

// Python's base64 and hex of pseudo-random byte strings of every length up to 70 (each length
// class of the last base64 group, with and without padding, several times over) and of a few
// long ones, which run the decoder's main loop over many groups.
TEST(Codec, AgreesWithPython) {
    SKIP_WITHOUT_PYTHON3();
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (size_t n : {1000, 1001, 1002, 4099}) lengths.push_back(n);
    std::string list;
    for (size_t n : lengths) list += std::to_string(n) + ",";
    const std::string out = run_python(
        "import base64, random\n"
        "r = random.Random(7)\n"
        "for n in [" +
        list +
        "]:\n"
        "    b = bytes(r.randrange(256) for _ in range(n))\n"
        "    print('h:' + b.hex(), 'b:' + base64.b64encode(b).decode())\n");
    ASSERT_FALSE(out.empty()) << "python failed";

    std::istringstream lines(out);
    std::string hex_field, b64_field;
    size_t count = 0;
    while (lines >> hex_field >> b64_field) {
        ASSERT_LT(count, lengths.size());
        const std::string hex = hex_field.substr(2), b64 = b64_field.substr(2);
        auto bytes = hex_decode(hex);
        ASSERT_TRUE(bytes) << hex;
        EXPECT_EQ(bytes->size(), lengths[count]);
        EXPECT_EQ(hex_encode(*bytes), hex);
        EXPECT_EQ(base64_encode(*bytes), b64);
        auto decoded = base64_decode(b64);
        ASSERT_TRUE(decoded) << b64;
        EXPECT_EQ(*decoded, *bytes);
        ++count;
    }
    EXPECT_EQ(count, lengths.size());
}

TEST(Codec, AcceptedForms) {
    struct Case {
        std::string text;
        Bytes bytes;
    };
    const std::vector<Case> base64_cases = {
        {"", {}},
        {"QQ==", {0x41}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        {"+/8=", {0xfb, 0xff}},
        {"AAAA////", {0, 0, 0, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : base64_cases) {
        auto got = base64_decode(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().display();
        EXPECT_EQ(*got, c.bytes) << c.text;
    }
    const std::vector<Case> hex_cases = {
        {"", {}},
        {"0aFf", {0x0a, 0xff}},
        {"DEADbeef", {0xde, 0xad, 0xbe, 0xef}},
    };
    for (const auto& c : hex_cases) {
        auto got = hex_decode(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().display();
        EXPECT_EQ(*got, c.bytes) << c.text;
    }
    EXPECT_EQ(hex_encode(Bytes{0xab, 0x01}), "ab01");  // always small letters
}

struct Refusal {
    std::string text;
    Kind kind;
    size_t where;
    std::string display;
};

TEST(Codec, Base64Refusals) {
    const std::vector<Refusal> cases = {
        {"Q", Kind::InvalidLength, 1, "invalid length (1 characters)"},
        {"QQ", Kind::InvalidLength, 2, "invalid length (2 characters)"},  // padding left out
        {"QQ=", Kind::InvalidLength, 3, "invalid length (3 characters)"},
        {"QUI", Kind::InvalidLength, 3, "invalid length (3 characters)"},
        {"QUJDQQ", Kind::InvalidLength, 6, "invalid length (6 characters)"},
        {" QQ==", Kind::InvalidByte, 0, "invalid byte at offset 0"},
        {"QQ ==", Kind::InvalidByte, 2, "invalid byte at offset 2"},
        {"QQ==\n", Kind::InvalidByte, 4, "invalid byte at offset 4"},
        {"QUJD\nQUJD", Kind::InvalidByte, 4, "invalid byte at offset 4"},
        {"QQ*=", Kind::InvalidByte, 2, "invalid byte at offset 2"},
        {"QQ-_", Kind::InvalidByte, 2, "invalid byte at offset 2"},  // the URL-safe alphabet
        {"QQ\xc3\xa9", Kind::InvalidByte, 2, "invalid byte at offset 2"},
        {"=QQ=", Kind::InvalidByte, 0, "invalid byte at offset 0"},
        {"QQ=A", Kind::InvalidByte, 3, "invalid byte at offset 3"},
        {"QQ==QQ==", Kind::InvalidByte, 4, "invalid byte at offset 4"},  // data after padding
        {"QQ===", Kind::InvalidByte, 4, "invalid byte at offset 4"},
        {"QUI==", Kind::InvalidByte, 4, "invalid byte at offset 4"},
        {"QUJD====", Kind::InvalidByte, 4, "invalid byte at offset 4"},
        {"Q===", Kind::InvalidByte, 1, "invalid byte at offset 1"},
        // Loose bits after the last whole byte: "QQ==" and "QR==" must not both mean "A".
        {"QR==", Kind::InvalidByte, 1, "invalid byte at offset 1"},
        {"QUJ=", Kind::InvalidByte, 2, "invalid byte at offset 2"},
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind(), c.kind) << c.text;
        EXPECT_EQ(got.error().where(), c.where) << c.text;
        EXPECT_EQ(got.error().display(), c.display) << c.text;
        EXPECT_EQ(got.error().describe(),
                  c.kind == Kind::InvalidByte ? "invalid byte" : "invalid length");
    }
}

// The decoder reads four digits at a time: a bad byte is found in every position of a group and
// in every group, the last one included, and reported at its own offset. (Padding too early is
// refused as well; where it is reported depends on the digit before it, see above.)
TEST(Codec, Base64RefusesABadByteAnywhere) {
    Bytes bytes(35);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string good = base64_encode(bytes);  // 48 characters, the last one "="
    ASSERT_EQ(good.size(), 48u);
    for (const char bad : {'*', '-', '\0', '\xff', '='}) {
        for (size_t at = 0; at + 1 < good.size(); ++at) {
            std::string text = good;
            text[at] = bad;
            auto got = base64_decode(text);
            ASSERT_FALSE(got) << at;
            EXPECT_EQ(got.error().kind(), Kind::InvalidByte) << at;
            if (bad != '=') {
                EXPECT_EQ(got.error().where(), at) << at;
            }
        }
    }
}

TEST(Codec, HexRefusals) {
    const std::vector<Refusal> cases = {
        {"abc", Kind::OddLength, 3, "odd number of digits (3 characters)"},
        {" 00", Kind::OddLength, 3, "odd number of digits (3 characters)"},  // length first
        {"zz", Kind::InvalidCharacter, 0, "invalid character at offset 0"},
        {"0g", Kind::InvalidCharacter, 1, "invalid character at offset 1"},
        {"0x00", Kind::InvalidCharacter, 1, "invalid character at offset 1"},
        {"00 0", Kind::InvalidCharacter, 2, "invalid character at offset 2"},
        {"00\xc3\xa9", Kind::InvalidCharacter, 2, "invalid character at offset 2"},
    };
    for (const auto& c : cases) {
        auto got = hex_decode(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind(), c.kind) << c.text;
        EXPECT_EQ(got.error().where(), c.where) << c.text;
        EXPECT_EQ(got.error().display(), c.display) << c.text;
        EXPECT_EQ(got.error().describe(),
                  c.kind == Kind::OddLength ? "odd number of digits" : "invalid character");
    }
}

// The host sees the short description inside a crypto error, and the debug form has only the
// offset: no text of the input (which may be a secret) gets into either.
TEST(Codec, DecodeFailureAsCryptoError) {
    const std::string secret = "c2VjcmV0IGtleSBtYXRlcmlhbA*=";
    auto bad = base64_decode(secret);
    ASSERT_FALSE(bad);
    auto e = quilm_core::ser::decode_error(std::move(bad.error()));
    EXPECT_EQ(e.display(), R"({"message":"crypto: error: invalid byte","type":"crypto_error"})");
    EXPECT_EQ(e.debug(), "Crypto(Boxed(InvalidByte(26)))");

    auto odd = hex_decode("abc");
    ASSERT_FALSE(odd);
    EXPECT_EQ(quilm_core::ser::decode_error(std::move(odd.error())).display(),
              R"({"message":"crypto: error: odd number of digits","type":"crypto_error"})");
}

}  // namespace

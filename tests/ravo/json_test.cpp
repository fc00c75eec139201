// JSON text: the reader's values and exact error texts, duplicate members, the compact writer,
// and a round trip through another implementation (Python's json module).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ravo/ravo.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace {

using ravo::JSONError;
using ravo::Value;
using Kind = JSONError::Kind;
using Type = Value::value_t;

// Without a fraction or exponent, a number from 0 to UINT64_MAX is unsigned and a negative one
// down to INT64_MIN is signed; beyond those it becomes a double. "-0" is a double as well, because
// an integer would lose the sign. "1E2" is a double although it is whole. A number too small for a
// double becomes 0.0 with its sign kept, while one too large is an error in the next test.
TEST(ParseValue, KeepsIntegersThatFitAndMakesTheRestFloatingPoint) {
    struct Case {
        std::string text;
        Type type;
        const char* written;  // the value written back by the reference library
    } cases[] = {
        {"0", Type::number_unsigned, "0"},
        {"18446744073709551615", Type::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", Type::number_float, "1.8446744073709552e+19"},
        {"-1", Type::number_integer, "-1"},
        {"-9223372036854775808", Type::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", Type::number_float, "-9.223372036854776e+18"},
        {"-0", Type::number_float, "-0.0"},
        {"1.5", Type::number_float, "1.5"},
        {"1E2", Type::number_float, "100.0"},
        {"25e-1", Type::number_float, "2.5"},
        {"1e-400", Type::number_float, "0.0"},
        {"-1e-400", Type::number_float, "-0.0"},
        {"0.1e+1", Type::number_float, "1.0"},
        {" \t\r\n[1 ,\n2 ] \n", Type::array, "[1,2]"},
        {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", Type::string, R"("é😀/\b\f\n\r\t\"\\")"},
        {"\"raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f\"", Type::string, "\"raw é 😀 \x7f\""},
        {R"("\u0000")", Type::string, R"("\u0000")"},
        {R"({"b":1,"a":{"c":[]},"b":2})", Type::object, R"({"a":{"c":[]},"b":2})"},
        {R"({"":null})", Type::object, R"({"":null})"},
        {"[true,false,null,{}]", Type::array, "[true,false,null,{}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = ravo::parse_value(c.text);
        ASSERT_TRUE(v.has_value()) << v.error().display();
        EXPECT_EQ(v->type(), c.type);
        // Value's own dump is used instead of ravo::stringify, so a mistake in that writer cannot
        // hide one in the parser. dump writes large exponents as e+19 where stringify writes e19.
        EXPECT_EQ(v->dump(), c.written);
    }
}

TEST(ParseValue, ErrorsNameTheProblemAndItsPosition) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":})", "expected value at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("a\)", "EOF while parsing a string at line 1 column 3"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12zz")", "invalid escape at line 1 column 7"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"ab\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ea", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"[1]\n\n  x", "trailing characters at line 3 column 3"},
        {"{\"a\":\n  [1,\n   ]}", "trailing comma at line 3 column 4"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
         "column 0"},
        {"\v1", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = ravo::parse_value(c.text);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind(), Kind::Parse);
        EXPECT_EQ(v.error().text(), c.error);
        // text() is the bare message with its position, and display() puts the prefix for parse
        // errors before it.
        EXPECT_EQ(v.error().display(), std::string("json: parse error: ") + c.error);
    }
}

// Long strings are scanned several bytes at a time: a byte that needs attention is found at
// every offset of a word, in the first word and later ones, and the text around it is kept.
TEST(ParseValue, LongStringsKeepEveryByteAndPlaceEveryError) {
    const std::string filler = "abcdefghijklmnopqrstuvwxyz012345";  // 32 plain bytes
    struct Case {
        std::string insert;  // put into the string at each offset
        std::string value;   // what the string reads as, or "" when it fails
        std::string error;   // the error without its position, or "" when it reads
    } cases[] = {
        {"\\n", "\n", ""},
        {"\\\"", "\"", ""},
        {"\\u00e9", "\xc3\xa9", ""},
        {"\xc3\xa9", "\xc3\xa9", ""},
        {"\xf0\x9f\x93\x9d", "\xf0\x9f\x93\x9d", ""},
        {"\x7f", "\x7f", ""},
        {" ", " ", ""},
        {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\xff", "", "invalid unicode code point"},
        {"\\q", "", "invalid escape"},
    };
    for (const auto& c : cases) {
        // The bound is inclusive, giving 33 places: before each of the 32 filler bytes, and after
        // the last one, right before the closing quote.
        for (size_t at = 0; at <= filler.size(); ++at) {
            // PrintToString escapes control and invalid bytes, so the label stays readable.
            SCOPED_TRACE(testing::PrintToString(c.insert) + " at " + std::to_string(at));
            const std::string inner = filler.substr(0, at) + c.insert + filler.substr(at);
            auto v = ravo::parse_value("\"" + inner + "\"");
            if (c.error.empty()) {
                ASSERT_TRUE(v.has_value()) << v.error().text();
                EXPECT_EQ(v->get<std::string>(),
                          filler.substr(0, at) + c.value + filler.substr(at));
            } else {
                ASSERT_FALSE(v.has_value());
                // The column of the offending byte (the escape letter for an escape).
                const size_t col = 1 + at + (c.insert[0] == '\\' ? 2 : 1);
                EXPECT_EQ(v.error().text(), c.error + " at line 1 column " + std::to_string(col));
            }
        }
    }
    // A string cut off inside a long plain run.
    auto cut = ravo::parse_value("\"" + filler + filler);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text(), "EOF while parsing a string at line 1 column 65");
}

// Error texts may end up in logs, so a password in the input must not appear in them. The rows put
// the secret in a string value, a member name, a bare word and after a digit, each with a
// different mistake near it.
TEST(ParseValue, ErrorsNeverQuoteTheInput) {
    const std::string secret = "hunter2secret";
    const std::string texts[] = {
        R"({"password":")" + secret,
        R"({"password":")" + secret + "\x01\"}",
        "[" + secret + "]",
        R"({")" + secret + R"(" 1})",
        R"({")" + secret + R"(":1,})",
        R"(")" + secret + R"(\q")",
        secret,
        R"(")" + secret + "\xff\"",
        "1" + secret,
    };
    for (const auto& text : texts) {
        auto v = ravo::parse_value(text);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_EQ(v.error().display().find(secret), std::string::npos) << v.error().display();
        // Searching for the beginning alone also catches a message that quotes a shortened piece
        // of the input.
        EXPECT_EQ(v.error().display().find("hunter"), std::string::npos);
    }
}

TEST(ParseValue, NestingIsLimitedTo127Levels) {
    for (const char* pair : {"[]", "{}"}) {
        // Builds `depth` containers around a single 1. Each object level is opened with {"k": so
        // that the next level is its member's value.
        auto nest = [&](int depth) {
            std::string open, close;
            for (int i = 0; i < depth; ++i) {
                open += pair[0] == '[' ? "[" : R"({"k":)";
                close += pair[1];
            }
            open += '1';
            open += close;
            return open;
        };
        EXPECT_TRUE(ravo::parse_value(nest(127)).has_value()) << pair;
        auto deep = ravo::parse_value(nest(128));
        ASSERT_FALSE(deep.has_value());
        // The error is placed at the 128th opening bracket. For arrays that is byte 128. Each
        // object level takes the 5 bytes {"k": so 127 of them fill 635 bytes and the next brace is
        // column 636.
        const size_t column = pair[0] == '[' ? 128 : 127 * 5 + 1;
        EXPECT_EQ(deep.error().text(),
                  "recursion limit exceeded at line 1 column " + std::to_string(column));
    }
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_FALSE(ravo::parse_value(std::string(1'000'000, '[')).has_value());
}

// Duplicates are judged within one object, at each level separately. By default the later member
// replaces the earlier. With reject_duplicates the position is the closing quote of the repeated
// name, column 21 here, so the error comes before the second value is read.
TEST(ParseValue, DuplicateMembersKeepTheLastUnlessRefused) {
    const std::string text = R"({"a":1,"b":{"x":1,"x":2}})";
    EXPECT_EQ(ravo::parse_value(text).value().dump(), R"({"a":1,"b":{"x":2}})");

    auto refused = ravo::parse_value(text, {.reject_duplicates = true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "duplicate field `x` at line 1 column 21");
    // The same name in different objects is no duplicate.
    EXPECT_TRUE(ravo::parse_value(R"({"x":{"x":[{"x":1},{"x":2}]}})", {.reject_duplicates = true})
                    .has_value());
    // The typed parse honours the same option, and the failure is a Parse error just as it is for
    // the untyped one.
    auto typed =
        ravo::parse<std::map<std::string, int>>(R"({"k":1,"k":2})", {.reject_duplicates = true});
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().kind(), Kind::Parse);
}

// Whole doubles keep a ".0", so that they read back as doubles and not as integers. Plain notation
// is used up to 1e15 and down to 0.00001; 1e16 and 1e-6 switch to an exponent, written without a
// plus sign. NaN and the infinities have no JSON form and become null. Quotes, backslashes and
// control characters are escaped, while the slash, 0x7f and non-ASCII text are written as they
// are.
TEST(Stringify, WritesCompactTextWithMinimalEscapes) {
    struct Case {
        Value value;
        const char* text;
    } cases[] = {
        {nullptr, "null"},
        {true, "true"},
        {0, "0"},
        {-5, "-5"},
        {UINT64_MAX, "18446744073709551615"},
        {INT64_MIN, "-9223372036854775808"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {1234.5, "1234.5"},
        {-2.5e-3, "-0.0025"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.5e300, "1.5e300"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {NAN, "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"é😀", "\"é😀\""},
        {Value::array(), "[]"},
        {Value::object(), "{}"},
        {Value::parse(R"({"b":[1,{"k\n":null}],"a":"","é":[[]]})"),
         R"({"a":"","b":[1,{"k\n":null}],"é":[[]]})"},
    };
    for (const auto& c : cases) {
        auto text = ravo::stringify(c.value);
        ASSERT_TRUE(text.has_value()) << c.text;
        EXPECT_EQ(*text, c.text);
    }
}

// The broken bytes sit in a plain string, an array element, a member's value and a member's name,
// so the check has to reach nested text and names. They cover a stray byte, a cut-off sequence, an
// encoded surrogate and an overlong form.
TEST(Stringify, RefusesTextThatIsNotUtf8WithoutShowingIt) {
    const Value cases[] = {
        Value("secret\xff"),
        Value::array({1, Value("secret\xc3")}),
        Value::object({{"k", Value("secret\xed\xa0\x80")}}),
        Value::object({{"secret\xe0\x80\x80", 1}}),
    };
    for (const auto& v : cases) {
        auto text = ravo::stringify(v);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().kind(), Kind::Stringify);
        EXPECT_EQ(text.error().display().find("secret"), std::string::npos);
        // Just the start of the message is fixed, so further detail may follow as long as it does
        // not contain the text.
        EXPECT_TRUE(text.error().display().starts_with("json: stringify error: invalid UTF-8"));
    }
}

// A reproducible nested value holding every kind, awkward strings and random doubles.
class Generator {
public:
    // The engine's output for a seed is laid down by the C++ standard, so a failing seed gives the
    // same value again.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    Value value(int depth) {
        // Cases 7 and 8, the containers, can be drawn while depth is above 0. At 0 the draw stops
        // at 6, a scalar, which ends the recursion and keeps nesting far below the parser's limit
        // of 127.
        switch (pick(depth > 0 ? 9 : 7)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 1;
            case 2:
                return rng_();  // unsigned 64-bit
            case 3:
                // The first shift clears the top bit so the cast fits, and the second, by 0 to 62,
                // varies the magnitude. Negating and subtracting 1 gives -1 down to INT64_MIN
                // without overflow. The result has to be negative, because the parser reads
                // non-negative integers back as unsigned.
                return -static_cast<int64_t>((rng_() >> 1) >> pick(63)) - 1;
            case 4:
                return finite_double();
            case 5:
                // Eighths from 0.0 to 124.875 are exact in binary. They include whole values such
                // as 3.0, which must come back as doubles.
                return pick(1000) / 8.0;
            case 6:
                return text();
            case 7: {
                Value a = Value::array();
                for (int i = pick(5); i > 0; --i) a.push_back(value(depth - 1));
                return a;
            }
            default: {
                Value o = Value::object();
                // The right side of an assignment is evaluated first, so the value is drawn before
                // the name. A name drawn twice overwrites its member, so the object may end up
                // with fewer members than draws.
                for (int i = pick(5); i > 0; --i) o[text()] = value(depth - 1);
                return o;
            }
        }
    }

private:
    // Gives 0 to n - 1. n must be positive, since 0 would divide by zero.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

    // Takes 64 random bits as a double, which reaches subnormals, extreme exponents and -0.0.
    // Infinities and NaN are drawn again, because they would be written as null and could not come
    // back.
    double finite_double() {
        for (;;) {
            uint64_t bits = rng_();
            double d;
            // memcpy is the permitted way to view the bits as a double; reading them through a
            // cast pointer would be undefined behaviour.
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }

    // Joins 0 to 5 pieces. Each piece is a complete UTF-8 character, so any joining of them is
    // valid text and stringify has no reason to refuse it. The characters are ones that JSON must
    // escape, may escape or uses as syntax.
    std::string text() {
        static const char* pieces[] = {"a",    "Z", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                       "\x7f", "é", "€",  "😀", " ", "{",  "]",  ":",    ","};
        std::string s;
        for (int i = pick(6); i > 0; --i) s += pieces[pick(std::size(pieces))];
        return s;
    }

    std::mt19937_64 rng_;
};

TEST(RoundTrip, GeneratedValuesComeBackUnchanged) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        Value original = Generator(seed).value(5);
        auto text = ravo::stringify(original);
        ASSERT_TRUE(text.has_value());
        auto back = ravo::parse_value(*text);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, original) << *text;
        // Comparing texts is stricter than comparing values: -0.0 and 0.0 are equal as doubles but
        // are written differently.
        EXPECT_EQ(ravo::stringify(*back).value(), *text);  // same number kinds too
        EXPECT_EQ(back->dump(), original.dump());
    }
}

// Opened in binary so that no byte is translated. If the file cannot be read the result is empty,
// which parse_value then refuses.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Our text read and rewritten by Python's json module (once with every non-ASCII character as a
// \u escape, surrogate pairs included) reads back as the same value.
TEST(RoundTrip, AnotherImplementationReadsAndWritesTheSameValues) {
    SKIP_WITHOUT_PYTHON3();
    const std::string python = quilm_test::python3();
    const quilm_test::TempDir folder{"ravo_json"};
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir = folder.path();
    // Collects all the values in one array, so Python is started once for each setting and not
    // once for each value.
    Value all = Value::array();
    for (uint32_t seed = 1; seed <= 50; ++seed) all.push_back(Generator(seed).value(4));
    const std::string ours = ravo::stringify(all).value();
    // The stream is a temporary, so the text is flushed and the file closed at the semicolon,
    // before Python opens it.
    std::ofstream(dir / "in.json", std::ios::binary) << ours;
    // These words are pasted into the script as Python literals for ensure_ascii.
    for (const char* ascii : {"True", "False"}) {
        // The script stands in single quotes for the shell, which leaves its double quotes for
        // Python. The input and output files are passed as its two arguments.
        std::string cmd = python +
                          " -c 'import json,sys; v=json.load(open(sys.argv[1], "
                          "encoding=\"utf-8\")); open(sys.argv[2], \"w\", encoding=\"utf-8\")"
                          ".write(json.dumps(v, ensure_ascii=" +
                          ascii + ", separators=(\",\", \":\")))' " + (dir / "in.json").string() +
                          " " + (dir / "out.json").string();
        // Stops the test on failure, because in the second round the out.json of the first is
        // still there and would be read instead.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        auto theirs = ravo::parse_value(read_file(dir / "out.json"));
        ASSERT_TRUE(theirs.has_value()) << theirs.error().display();
        // Python's text is not compared directly, since it writes some numbers differently, such
        // as 1e+16 for 1e16. Parsing it and writing it again with stringify brings both sides to
        // one form.
        EXPECT_EQ(ravo::stringify(*theirs).value(), ours) << "ensure_ascii=" << ascii;
    }
}

}  // namespace

// The field converters: what each accepts and refuses with its exact texts, and how their
// errors surface through a record's reader and writer.

#include "ser/ser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ravo/ravo.h"

namespace {

namespace ser = quilm_core::ser;
using ravo::Value;
using Bytes = std::vector<uint8_t>;

// Values come from JSON text, so integers arrive exactly as the JSON reader delivers them
// (unsigned when not negative, floating point with a fraction or an exponent).
Value json(const std::string& text) {
    // A text that fails to parse marks the test as failed but does not stop it; the caller goes on
    // with a default Value, which the converters read as null.
    auto v = ravo::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value();
}

// An expected outcome of a reading: the value read, or the error text.
template <class T>
struct Outcome {
    std::string input;
    // Engaged means the reading must succeed. When T is itself optional the two layers differ:
    // ok<Opt>("null", Opt()) holds an engaged outer value around an empty inner one, so it expects
    // a success that yields nothing.
    std::optional<T> value;
    std::string error;
};

// T is named at the call so that a literal converts on the way in: ok<Opt>("7", "7") turns the
// second text into an engaged optional string.
template <class T>
Outcome<T> ok(std::string input, T value) {
    return {std::move(input), std::move(value), {}};
}

// Leaving the value empty is what sends check_reads down its failure branch; the error text alone
// does not decide it.
template <class T>
Outcome<T> err(std::string input, std::string error) {
    return {std::move(input), std::nullopt, std::move(error)};
}

// T has to be given explicitly, because it cannot be deduced from a braced list of cases; F is
// deduced from the converter passed in. A failed ASSERT leaves this helper at that case, so later
// cases of the same table are not tried.
template <class T, class F>
void check_reads(const std::vector<Outcome<T>>& cases, F read) {
    for (const auto& c : cases) {
        auto got = read(json(c.input));
        if (c.value) {
            // This has to be an ASSERT, not an EXPECT: the next line dereferences the result,
            // which holds no value after a failed reading.
            ASSERT_TRUE(got) << c.input << ": " << got.error();
            EXPECT_EQ(*got, *c.value) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error(), c.error) << c.input;
        }
    }
}

// Integers become their decimal text and strings pass through unchecked, so "abc" is accepted here
// and is refused later, on writing. The integer limit is that of the JSON reader:
// 18446744073709551615 still arrives as an unsigned integer, while one more arrives as floating
// point and is refused with that type's text.
TEST(IntConverter, Deserialize) {
    auto type = [](const std::string& found) {
        return "invalid type: " + found + ", expected string or i64";
    };
    using S = std::string;
    check_reads<S>(
        {
            ok<S>("42", "42"),
            ok<S>("-7", "-7"),
            ok<S>("0", "0"),
            ok<S>("18446744073709551615", "18446744073709551615"),
            ok<S>("-9223372036854775808", "-9223372036854775808"),
            ok<S>(R"("abc")", "abc"),
            ok<S>(R"("")", ""),
            ok<S>(R"(" 12")", " 12"),  // strings are kept as they are
            err<S>("4.5", type("floating point `4.5`")),
            err<S>("1e3", type("floating point `1000.0`")),
            err<S>("18446744073709551616", type("floating point `1.8446744073709552e19`")),
            err<S>("true", type("boolean `true`")),
            err<S>("null", type("unit value")),
            err<S>("[]", type("sequence")),
            err<S>("{}", type("map")),
        },
        ser::int_converter::deserialize);
}

TEST(IntConverter, Serialize) {
    struct Case {
        std::string text;
        std::optional<std::string> written;  // the JSON text, or absent for a failed write
    };
    // Writing normalizes the text: a plus sign and leading zeros go, and an empty text becomes 0.
    // The range is that of a signed 64-bit integer, narrower than what reading accepts:
    // 9223372036854775807 is written, 9223372036854775808 fails, although the reader takes
    // unsigned integers beyond it.
    const std::vector<Case> cases = {
        {"42", "42"},
        {"+42", "42"},
        {"-3", "-3"},
        {"007", "7"},
        {"", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4x", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"4.0", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ser::int_converter::serialize(c.text);
        if (c.written) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_TRUE(got->is_number_integer()) << c.text;
            EXPECT_EQ(got->dump(), *c.written) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(),
                      "int_converter: the field does not hold a signed 64-bit decimal number");
        }
    }
}

TEST(IntConverter, FromValue) {
    // The display text carries the reporting file and line, so the comparison covers these too. If
    // the place that raises the error moves, this text has to follow it.
    const std::string bad_type =
        R"j({"err":{"message":"expecting int or string (got another type)","type":"bad_value"},)j"
        R"("file":"src/util/ser","line":90,"wrapped":true})";
    struct Case {
        std::string input;
        std::optional<std::string> text;  // for a success
        std::string error;                // else the error's display text
    };
    // An empty error marks a success, so the row for 1.5 expects a call that succeeds and yields
    // no text. That is a third outcome beside a text and an error, and it differs from
    // deserialize, which refuses 1.5.
    const std::vector<Case> cases = {
        {"12", "12", ""},
        {R"("12")", "12", ""},
        {"-12", "-12", ""},
        {R"("x")", "x", ""},
        {"1.5", std::nullopt, ""},  // absent: the merged field keeps its old value
        {"null", std::nullopt, bad_type},
        {"true", std::nullopt, bad_type},
        {"[1]", std::nullopt, bad_type},
        {"{}", std::nullopt, bad_type},
    };
    for (const auto& c : cases) {
        auto got = ser::int_converter::from_value(json(c.input));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.input << ": " << got.error().display();
            EXPECT_EQ(*got, c.text) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().display(), c.error) << c.input;
        }
    }
}

// Inputs that int_converter refuses, such as a fraction, a boolean or a list, give an empty
// optional here instead of an error. The record's reader below relies on this when it dereferences
// the result without a check.
TEST(IntOptConverter, NeverFails) {
    using Opt = std::optional<std::string>;
    check_reads<Opt>(
        {
            ok<Opt>("7", "7"),
            ok<Opt>("-7", "-7"),
            ok<Opt>(R"("x")", "x"),
            ok<Opt>(R"("")", ""),
            ok<Opt>("1.5", Opt()),
            ok<Opt>("null", Opt()),
            ok<Opt>("false", Opt()),
            ok<Opt>("[1]", Opt()),
            ok<Opt>("{}", Opt()),
        },
        ser::int_opt_converter::deserialize);
}

TEST(StrI64Converter, Deserialize) {
    // The texts separate three failures: a string that is not a signed 64-bit decimal, a JSON
    // number that is not an integer, and a value that is neither string nor number. So 1.0 fails
    // as a number, while the quoted "1.0" fails as unparsable text.
    const std::string unparsable = "str_i64_converter: bad number: couldn't parse";
    const std::string not_integer = "str_i64_converter: bad number: expected i64 or u64";
    const std::string unknown = "str_i64_converter: unknown type encountered";
    using I = int64_t;
    // The same digits can give different results by form. Unquoted 9223372036854775808 is 2^63 and
    // keeps its bits, which read as INT64_MIN; 18446744073709551615 has every bit set and reads as
    // -1. Quoted, 9223372036854775808 goes through the signed parser and is out of range.
    check_reads<I>(
        {
            ok<I>(R"("123")", 123),
            ok<I>("123", 123),
            ok<I>(R"("+5")", 5),
            ok<I>(R"("-5")", -5),
            ok<I>("-5", -5),
            ok<I>(R"("007")", 7),
            ok<I>(R"("-9223372036854775808")", INT64_MIN),
            ok<I>("9223372036854775807", INT64_MAX),
            // Unsigned integers keep their 64 bits.
            ok<I>("9223372036854775808", INT64_MIN),
            ok<I>("18446744073709551615", -1),
            err<I>(R"("")", unparsable),
            err<I>(R"("12a")", unparsable),
            err<I>(R"(" 1")", unparsable),
            err<I>(R"("1.0")", unparsable),
            err<I>(R"("9223372036854775808")", unparsable),
            err<I>("1.0", not_integer),
            err<I>("1e2", not_integer),
            err<I>("null", unknown),
            err<I>("true", unknown),
            err<I>("[1]", unknown),
            err<I>(R"({"a":1})", unknown),
        },
        ser::str_i64_converter::deserialize);
}

// Numbers go out quoted even when they came in unquoted, so a value read from 123 is written back
// as "123".
TEST(StrI64Converter, SerializeWritesDecimalStrings) {
    EXPECT_EQ(ser::str_i64_converter::serialize(123)->dump(), R"("123")");
    EXPECT_EQ(ser::str_i64_converter::serialize(-1)->dump(), R"("-1")");
    EXPECT_EQ(ser::str_i64_converter::serialize(INT64_MIN)->dump(), R"("-9223372036854775808")");
}

TEST(OptVecStrI64Converter, Deserialize) {
    using List = std::optional<std::vector<int64_t>>;
    // null gives no list and [] gives an empty one, and the two must stay apart. Elements follow
    // the rules of str_i64_converter, including 18446744073709551615 read as -1, but their errors
    // carry this converter's own prefix.
    check_reads<List>(
        {
            ok<List>("null", List()),
            ok<List>("[]", List(std::vector<int64_t>{})),
            ok<List>(R"([1,"2",-3])", List({1, 2, -3})),
            ok<List>(R"(["+4",18446744073709551615])", List({4, -1})),
            err<List>("[1,null]", "opt_vec_str_i64_converter: unknown type encountered"),
            err<List>("[1,2.5]", "opt_vec_str_i64_converter: bad number: expected i64 or u64"),
            // The first element that fails decides.
            err<List>(R"([1,"x",2.5])", "opt_vec_str_i64_converter: bad number: couldn't parse"),
            err<List>("[[1]]", "opt_vec_str_i64_converter: unknown type encountered"),
            err<List>("5", "invalid type: integer `5`, expected a sequence"),
            err<List>(R"("1")", "invalid type: string, expected a sequence"),
            err<List>("{}", "invalid type: map, expected a sequence"),
        },
        ser::opt_vec_str_i64_converter::deserialize);
}

TEST(OptVecStrI64Converter, Serialize) {
    // Serializing keeps the same distinction as reading: an empty list is written as [] and a
    // missing one as null.
    EXPECT_EQ(ser::opt_vec_str_i64_converter::serialize(std::vector<int64_t>{1, 2, -3})->dump(),
              R"(["1","2","-3"])");
    EXPECT_EQ(ser::opt_vec_str_i64_converter::serialize(std::vector<int64_t>{})->dump(), "[]");
    EXPECT_EQ(ser::opt_vec_str_i64_converter::serialize(std::nullopt)->dump(), "null");
}

TEST(Base64Converter, RoundTrip) {
    // The lengths cover each padding case: one byte needs two padding signs, two bytes need one,
    // three need none, and 1000 = 3 * 333 + 1 needs two again. The bytes 0xff and 0xfe are not
    // valid UTF-8, so they show that the data is not treated as text.
    const std::vector<Bytes> cases = {{}, {0}, {0xff, 0xfe}, {1, 2, 3}, Bytes(1000, 0xa5)};
    for (const auto& bytes : cases) {
        auto written = ser::base64_converter::serialize(bytes);
        ASSERT_TRUE(written);
        ASSERT_TRUE(written->is_string());
        auto read = ser::base64_converter::deserialize(*written);
        ASSERT_TRUE(read) << read.error();
        // The reading is optional, so for the empty case this also checks that the result is an
        // engaged empty byte list and not an absent one.
        EXPECT_EQ(*read, bytes);
        auto merged = ser::base64_converter::from_value(*written);
        ASSERT_TRUE(merged) << merged.error().display();
        EXPECT_EQ(*merged, bytes);
    }
    EXPECT_EQ(ser::base64_converter::serialize(Bytes{})->dump(), R"("")");
    EXPECT_EQ(ser::base64_converter::serialize(Bytes{'h', 'i'})->dump(), R"("aGk=")");
    EXPECT_EQ(ser::base64_converter::serialize(std::nullopt)->dump(), "null");
}

TEST(Base64Converter, Deserialize) {
    using Opt = std::optional<Bytes>;
    // Bad characters and bad length share this one text; wrong JSON types get a type error
    // instead. In the case with \n the raw literal leaves the escape to the JSON reader, so the
    // converter sees a real newline after the padding.
    const std::string invalid = "invalid base64 given";
    check_reads<Opt>(
        {
            ok<Opt>("null", Opt()),
            ok<Opt>(R"("aGk=")", Bytes{'h', 'i'}),
            err<Opt>(R"("aG k=")", invalid),
            err<Opt>(R"("aGk=\n")", invalid),
            err<Opt>(R"("aG*=")", invalid),
            err<Opt>(R"("aGk")", invalid),  // padding is required
            err<Opt>("12", "invalid type: integer `12`, expected a string"),
            err<Opt>("[]", "invalid type: sequence, expected a string"),
        },
        ser::base64_converter::deserialize);
}

TEST(Base64Converter, FromValue) {
    const std::string bad_type =
        R"({"err":{"message":"expecting base64 string","type":"bad_value"},)"
        R"("file":"src/util/ser","line":179,"wrapped":true})";
    struct Case {
        std::string input;
        std::string error;
    };
    // Unlike deserialize, from_value refuses null, and it tells the causes of bad base64 apart:
    // the star in "aG*=" is an invalid byte, while "aGk" has three characters, not a multiple of
    // four, and is an invalid length.
    const std::vector<Case> cases = {
        {"12", bad_type},
        {"null", bad_type},
        {R"({"a":"aGk="})", bad_type},
        {R"("aG*=")", R"({"message":"crypto: error: invalid byte","type":"crypto_error"})"},
        {R"("aGk")", R"({"message":"crypto: error: invalid length","type":"crypto_error"})"},
    };
    for (const auto& c : cases) {
        auto got = ser::base64_converter::from_value(json(c.input));
        ASSERT_FALSE(got) << c.input;
        EXPECT_EQ(got.error().display(), c.error) << c.input;
    }
}

TEST(ParseI64, SignedDecimalOnly) {
    EXPECT_EQ(ser::parse_i64("0"), 0);
    EXPECT_EQ(ser::parse_i64("-0"), 0);
    EXPECT_EQ(ser::parse_i64("+9223372036854775807"), INT64_MAX);
    // The whole text must be an optional single sign and ASCII digits; the last entry is a digit
    // outside ASCII. The empty text is refused here, although int_converter writes an empty field
    // as 0.
    for (const char* bad : {"", "+", "-", "--1", "+-1", "1_000", "\t1", "0x10", "١"}) {
        EXPECT_EQ(ser::parse_i64(bad), std::nullopt) << bad;
    }
}

// A record whose reader and writer use the converters, as a model's do.
struct Record {
    // Holds whatever text was read, numeric or not; whether it is a number is checked when the
    // record is written.
    std::string user_id;
    std::optional<std::string> id;
    int64_t member_id = 0;
    std::optional<std::vector<int64_t>> sync_ids;
    std::optional<Bytes> data;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialization of a ravo template
// must be declared in a namespace that encloses ravo. It also has to come before the tests that
// first use it.
template <>
struct ravo::Reader<Record> {
    static std::expected<Record, std::string> read(const Value& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Record"));
        Record r;
        // A missing field is read as null, so each converter decides whether it is required:
        // user_id and member_id refuse null, while id, sync_ids and data become empty.
        auto field = [&](const char* name) { return v.contains(name) ? v.at(name) : Value(); };
        // Fields are read in a fixed order and the first failure is returned with the converter's
        // text unchanged, so a record with several bad fields reports the earliest of them in this
        // order.
        auto user_id = ser::int_converter::deserialize(field("user_id"));
        if (!user_id) return std::unexpected(user_id.error());
        r.user_id = *user_id;
        r.id = *ser::int_opt_converter::deserialize(field("id"));
        auto member_id = ser::str_i64_converter::deserialize(field("member_id"));
        if (!member_id) return std::unexpected(member_id.error());
        r.member_id = *member_id;
        auto sync_ids = ser::opt_vec_str_i64_converter::deserialize(field("sync_ids"));
        if (!sync_ids) return std::unexpected(sync_ids.error());
        r.sync_ids = *sync_ids;
        auto data = ser::base64_converter::deserialize(field("data"));
        if (!data) return std::unexpected(data.error());
        r.data = *data;
        return r;
    }
};

template <>
struct ravo::Writer<Record> {
    static std::expected<Value, std::string> write(const Record& r) {
        Value out = Value::object();
        // This write can fail because the field is free text; "4x" ends here, and the converter's
        // error is passed on as the record's.
        auto user_id = ser::int_converter::serialize(r.user_id);
        if (!user_id) return user_id;
        out["user_id"] = *user_id;
        // An absent id leaves its key out, while absent sync_ids and data are written as null. A
        // present id is written as a string, so one read from the number 3 comes back as "3".
        if (r.id) out["id"] = *r.id;
        out["member_id"] = *ser::str_i64_converter::serialize(r.member_id);
        out["sync_ids"] = *ser::opt_vec_str_i64_converter::serialize(r.sync_ids);
        out["data"] = *ser::base64_converter::serialize(r.data);
        return out;
    }
};

namespace {

// Reading from JSON text and from a parsed value gives the same record and the same error; the
// error reaches the host as a json_error.
TEST(ConvertedRecord, TextAndValueFormsAgree) {
    struct Case {
        std::string text;
        std::string error;  // the QError display, empty for a success
    };
    const std::vector<Case> cases = {
        {R"({"user_id":5,"id":"abc","member_id":"17","sync_ids":[1,"2"],"data":"aGk="})", ""},
        {R"({"user_id":"5","id":3,"member_id":17,"sync_ids":null,"data":null})", ""},
        {R"({"user_id":null,"member_id":1})",
         R"({"message":"json: parse error: invalid type: unit value, expected string or i64",)"
         R"("type":"json_error"})"},
        {R"({"user_id":1,"member_id":"x"})",
         R"({"message":"json: parse error: str_i64_converter: bad number: couldn't parse",)"
         R"("type":"json_error"})"},
        {R"({"user_id":1,"member_id":1,"sync_ids":[true]})",
         R"({"message":"json: parse error: opt_vec_str_i64_converter: unknown type encountered",)"
         R"("type":"json_error"})"},
        {R"({"user_id":1,"member_id":1,"data":"a b="})",
         R"({"message":"json: parse error: invalid base64 given","type":"json_error"})"},
    };
    for (const auto& c : cases) {
        auto from_text = ravo::parse<Record>(c.text);
        auto from_value = ravo::from_value<Record>(json(c.text));
        if (c.error.empty()) {
            ASSERT_TRUE(from_text) << c.text << ": " << from_text.error().display();
            ASSERT_TRUE(from_value) << c.text;
            // Record has no equality operator, so the two readings are compared through their
            // written JSON. This shows that they agree with each other, not that they match a
            // given text.
            EXPECT_EQ(ravo::to_value(*from_text)->dump(), ravo::to_value(*from_value)->dump());
        } else {
            ASSERT_FALSE(from_text) << c.text;
            ASSERT_FALSE(from_value) << c.text;
            EXPECT_EQ(quilm_core::QError(std::move(from_text.error())).display(), c.error);
            EXPECT_EQ(quilm_core::QError(std::move(from_value.error())).display(), c.error);
        }
    }
}

TEST(ConvertedRecord, WrittenForms) {
    Record r{"42", "some-id", -9, std::vector<int64_t>{7}, Bytes{'h', 'i'}};
    // The keys come out in alphabetical order, not in the order the writer sets them. user_id is a
    // bare number, while member_id and the sync_ids elements are quoted.
    EXPECT_EQ(*ravo::stringify(r),
              R"({"data":"aGk=","id":"some-id","member_id":"-9","sync_ids":["7"],"user_id":42})");
    r = Record{"", std::nullopt, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(*ravo::stringify(r), R"({"data":null,"member_id":"0","sync_ids":null,"user_id":0})");
}

// A user id that is not a number is only noticed when the record is written: it can then be
// neither turned into a value (generic) nor into text (json_error).
TEST(ConvertedRecord, NonNumericUserIdFailsTheWrite) {
    auto r = ravo::parse<Record>(R"({"user_id":"4x","member_id":1})");
    ASSERT_TRUE(r);
    // The same converter text surfaces in two ways: to_value passes it on as it is, which becomes
    // a generic error, while stringify puts "json: stringify error: " before it and becomes a
    // json_error.
    auto as_value = ravo::to_value(*r);
    ASSERT_FALSE(as_value);
    EXPECT_EQ(quilm_core::QError(std::move(as_value.error())).display(),
              R"({"message":"int_converter: the field does not hold a signed 64-bit decimal )"
              R"(number","type":"generic"})");
    auto as_text = ravo::stringify(*r);
    ASSERT_FALSE(as_text);
    EXPECT_EQ(quilm_core::QError(std::move(as_text.error())).display(),
              R"({"message":"json: stringify error: int_converter: the field does not hold a )"
              R"(signed 64-bit decimal number","type":"json_error"})");
}

// The cryptography's error as the host sees it, and its debug form for log lines.
TEST(CryptoError, AsTheCoreReportsIt) {
    namespace crypto_error = quilm_core::crypto::error;
    // The display form adds a prefix naming the kind of failure to the given message, and the type
    // becomes crypto_error. The debug form below keeps the variant name and the bare message
    // instead.
    auto e = to_qerror(crypto_error::CryptoError::authentication(
        "crypto::low::decrypt() -- authentication failed while decrypting"));
    EXPECT_EQ(e.kind(), quilm_core::QError::Kind::Crypto);
    EXPECT_EQ(
        e.display(),
        R"({"message":"crypto: authentication error: crypto::low::decrypt() -- authentication failed while decrypting","type":"crypto_error"})");
    EXPECT_EQ(to_qerror(crypto_error::CryptoError::bad_data("x")).debug(),
              R"(Crypto(BadData("x")))");
}

}  // namespace

// Typed reading and writing: the readers' exact descriptions, and how parse, from_value,
// to_value and the typed stringify report failures.

#include <gtest/gtest.h>

#include <functional>

#include "ravo/ravo.h"

namespace {

using ravo::JSONError;
using ravo::Value;
using Kind = JSONError::Kind;

// Reads a T from a value and writes it back: the JSON text, or the reader's failure.
template <class T>
std::function<ravo::Result<std::string>(const Value&)> read_as() {
    // The lambda drops T from the type, so readers of different types fit in one table. A failed
    // read returns early with the reader's error. The second `value()` assumes that what was just
    // read can be written again, and would throw if it could not.
    return [](const Value& v) -> ravo::Result<std::string> {
        auto read = ravo::from_value<T>(v);
        if (!read) return std::unexpected(std::move(read.error()));
        return ravo::stringify(ravo::to_value(*read).value());
    };
}

// The rows pair a limit with the first number past it: 255 reads as u8, 256 does not. A wrong kind
// gives "invalid type", while an integer out of range gives "invalid value". Floats are refused by
// the integer readers even when whole, as with `1.0`, but integers do read as double, so `5` comes
// back as `5.0`.
TEST(Readers, AcceptOnlyTheirOwnKindAndRangeAndDescribeWhatWasFound) {
    struct Case {
        std::function<ravo::Result<std::string>(const Value&)> read;
        const char* input;
        const char* expected;  // the value read back, or the failure's text
        bool ok;
    } cases[] = {
        {read_as<std::string>(), R"("x")", R"("x")", true},
        {read_as<std::string>(), "5", "invalid type: integer `5`, expected a string", false},
        {read_as<std::string>(), "true", "invalid type: boolean `true`, expected a string", false},
        {read_as<std::string>(), "null", "invalid type: null, expected a string", false},
        {read_as<std::string>(), "[]", "invalid type: sequence, expected a string", false},
        {read_as<bool>(), "false", "false", true},
        {read_as<bool>(), "0", "invalid type: integer `0`, expected a boolean", false},
        {read_as<bool>(), R"("true")", "invalid type: string, expected a boolean", false},
        {read_as<uint8_t>(), "255", "255", true},
        {read_as<uint8_t>(), "256", "invalid value: integer `256`, expected u8", false},
        {read_as<uint8_t>(), R"("7")", "invalid type: string, expected u8", false},
        {read_as<int8_t>(), "-128", "-128", true},
        {read_as<int8_t>(), "-129", "invalid value: integer `-129`, expected i8", false},
        {read_as<int8_t>(), "128", "invalid value: integer `128`, expected i8", false},
        {read_as<uint16_t>(), "65536", "invalid value: integer `65536`, expected u16", false},
        {read_as<int16_t>(), "-32769", "invalid value: integer `-32769`, expected i16", false},
        {read_as<uint32_t>(), "4294967295", "4294967295", true},
        {read_as<uint32_t>(), "4294967296", "invalid value: integer `4294967296`, expected u32",
         false},
        {read_as<int>(), "-2147483648", "-2147483648", true},
        {read_as<int>(), "2147483648", "invalid value: integer `2147483648`, expected i32", false},
        {read_as<uint64_t>(), "18446744073709551615", "18446744073709551615", true},
        {read_as<uint64_t>(), "-1", "invalid value: integer `-1`, expected u64", false},
        {read_as<uint64_t>(), "1.5", "invalid type: floating point `1.5`, expected u64", false},
        {read_as<uint64_t>(), "1.0", "invalid type: floating point `1.0`, expected u64", false},
        {read_as<long>(), "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64", false},
        {read_as<long long>(), "-9223372036854775808", "-9223372036854775808", true},
        {read_as<unsigned long>(), "-5", "invalid value: integer `-5`, expected u64", false},
        {read_as<int64_t>(), "1e-7", "invalid type: floating point `1e-7`, expected i64", false},
        {read_as<int64_t>(), "-0.0", "invalid type: floating point `-0.0`, expected i64", false},
        {read_as<double>(), "5", "5.0", true},
        {read_as<double>(), "-5", "-5.0", true},
        {read_as<double>(), "0.25", "0.25", true},
        {read_as<double>(), R"("1")", "invalid type: string, expected f64", false},
        {read_as<double>(), "null", "invalid type: null, expected f64", false},
        {read_as<std::vector<int>>(), "[1,2]", "[1,2]", true},
        {read_as<std::vector<int>>(), "{}", "invalid type: map, expected a sequence", false},
        {read_as<std::vector<int>>(), "[1,true]", "invalid type: boolean `true`, expected i32",
         false},
        {read_as<std::vector<std::vector<uint8_t>>>(), "[[1],[2,999]]",
         "invalid value: integer `999`, expected u8", false},
        {read_as<std::map<std::string, int>>(), R"({"b":2,"a":1})", R"({"a":1,"b":2})", true},
        {read_as<std::map<std::string, int>>(), "[]", "invalid type: sequence, expected a map",
         false},
        {read_as<std::map<std::string, std::string>>(), R"({"a":1})",
         "invalid type: integer `1`, expected a string", false},
        {read_as<std::optional<int>>(), "null", "null", true},
        {read_as<std::optional<int>>(), "3", "3", true},
        {read_as<std::optional<int>>(), R"("x")", "invalid type: string, expected i32", false},
        {read_as<std::vector<std::optional<bool>>>(), "[null,true]", "[null,true]", true},
        {read_as<Value>(), R"({"any":[1,"x",null]})", R"({"any":[1,"x",null]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The text becomes a Value before the reader runs, so a failure in `got` comes from the
        // typed read and not from JSON syntax.
        auto got = c.read(Value::parse(c.input));
        if (c.ok) {
            // This has to stop the test, because the next line dereferences `got`, which is
            // undefined when it holds an error.
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), Kind::Parse);
            // `text()` is the bare description. `display()` would put "json: parse error: " in
            // front of it, as TypedText checks below.
            EXPECT_EQ(got.error().text(), c.expected);
        }
    }
}

// Numbers and booleans are quoted back in a failure, but a string is named just by its kind, so a
// secret held in one does not reach a log through the error.
TEST(Readers, NeverShowTheTextOfAString) {
    Value v = Value::parse(R"({"pw":"correct horse battery"})");
    // The key is present and just its type is wrong, yet `get` reports this under "key not found",
    // with the path and then the reader's own description.
    auto got = ravo::get<uint8_t>({"pw"}, v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              R"(json: key not found: get: ["pw"]: invalid type: string, expected u8)");
    using Record = std::map<std::string, int>;
    // Here the string is met one level down, by the reader of the map's values, so the rule has to
    // hold for nested failures too.
    EXPECT_EQ(ravo::from_value<Record>(v).error().text().find("horse"), std::string::npos);
}

TEST(Writers, KeepSignednessAndShape) {
    // UINT64_MAX does not fit a signed 64-bit integer, so it has to be kept as unsigned.
    EXPECT_TRUE(ravo::to_value(uint64_t{UINT64_MAX}).value().is_number_unsigned());
    // Signedness follows the C++ type and not the number: 5 would fit either way, but an int64_t
    // stays signed. In the same way `1.0f` stays a float although it is whole.
    EXPECT_TRUE(ravo::to_value(int64_t{5}).value().is_number_integer());
    EXPECT_FALSE(ravo::to_value(int64_t{5}).value().is_number_unsigned());
    EXPECT_TRUE(ravo::to_value(1.0f).value().is_number_float());
    std::map<std::string, std::vector<std::optional<int>>> record = {{"b", {1, std::nullopt}},
                                                                     {"a", {}}};
    // The keys come out in the map's sorted order, not in the order of the initializer. An empty
    // optional is written as null and keeps its place in the list.
    EXPECT_EQ(ravo::stringify(record).value(), R"({"a":[],"b":[1,null]})");
    EXPECT_EQ(ravo::stringify(std::string("x\"")).value(), R"("x\"")");
    // The magnitude of INT64_MIN is one more than int64_t can hold, so a writer that negated the
    // number before printing its digits would overflow.
    EXPECT_EQ(ravo::stringify(int64_t{INT64_MIN}).value(), "-9223372036854775808");
}

// Its Writer below fails on every call, which gives the tests a write error to follow through
// `to_value` and `stringify`.
struct Unwritable {};

}  // namespace

// A specialization of a ravo template cannot be declared inside the unnamed namespace, so that
// namespace is closed here and reopened afterwards. It must also come before the first use that
// would instantiate `Writer<Unwritable>`.
template <>
struct ravo::Writer<Unwritable> {
    // A writer fails with a plain string. The operation that called it turns the string into a
    // JSONError of its own kind.
    static std::expected<Value, std::string> write(const Unwritable&) {
        return std::unexpected(std::string("user id is not a decimal integer"));
    }
};

namespace {

TEST(TypedText, EachOperationReportsItsOwnKind) {
    // `300` is valid JSON, so the failure comes from the u8 reader and carries no position. The
    // cut text below fails as syntax and does have a line and column.
    auto parsed = ravo::parse<uint8_t>("300");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(),
              "json: parse error: invalid value: integer `300`, expected u8");

    auto bad_text = ravo::parse<std::vector<int>>("[1,");
    ASSERT_FALSE(bad_text.has_value());
    EXPECT_EQ(bad_text.error().display(),
              "json: parse error: EOF while parsing a value at line 1 column 3");

    auto ok = ravo::parse<std::map<std::string, std::vector<int>>>(R"({"a":[1,2]})");
    ASSERT_TRUE(ok.has_value());
    // The parentheses around the vector keep the comma in its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ok->at("a"), (std::vector<int>{1, 2}));

    // One element is enough to make the vector's writer meet the failure of its element and pass
    // it on unchanged.
    auto to = ravo::to_value(std::vector<Unwritable>(1));
    ASSERT_FALSE(to.has_value());
    EXPECT_EQ(to.error().kind(), Kind::Boxed);
    EXPECT_EQ(to.error().display(), "json: error: user id is not a decimal integer");
    // The next line dereferences `inner()`, so a null pointer must end the test here.
    ASSERT_NE(to.error().inner(), nullptr);
    EXPECT_EQ(to.error().inner()->display(), "user id is not a decimal integer");

    // The same writer failure is reported under "stringify error" here, where `to_value` boxed it.
    auto text = ravo::stringify(Unwritable{});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), "json: stringify error: user id is not a decimal integer");
}

}  // namespace

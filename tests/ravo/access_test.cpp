// Key paths: index syntax, walk, get / get_opt, set, remove, and the texts of JSONError.

#include <gtest/gtest.h>

#include <functional>

#include "ravo/ravo.h"

namespace {

using ravo::JSONError;
using ravo::Path;
using ravo::Value;
using Kind = JSONError::Kind;

// Test inputs go through Value's own parse, and text_of through its dump, so these tests do not
// depend on ravo::parse_value or ravo::stringify, which json_test.cpp covers.
Value json(const char* text) {
    return Value::parse(text);
}

std::string text_of(const Value& v) {
    return v.dump();
}

// An index is at most one plus sign followed by at least one ASCII digit. Leading zeros are
// harmless, so "007" is 7. One past UINT64_MAX gives no index instead of wrapping to 0, and signs,
// spaces, fractions and exponents are refused as well.
TEST(ParseIndex, AcceptsOptionalPlusAndDigitsWithinU64) {
    struct Case {
        std::string key;
        std::optional<uint64_t> index;
    } cases[] = {
        {"0", 0},
        {"+3", 3},
        {"007", 7},
        {"+007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) EXPECT_EQ(ravo::parse_index(c.key), c.index) << c.key;
}

// Three failures are told apart. NotFound means a missing member or an index past the end,
// InvalidKey means a key that is no index was used on an array, and DeadEnd means a key was
// applied to a scalar. The first two carry the key where the walk stopped: {"a":{}} with a, b, c
// reports "b". DeadEnd carries no text.
TEST(Walk, FollowsMembersAndIndexesOrFailsWithTheFailingKey) {
    struct Case {
        const char* value;
        std::vector<std::string> path;
        const char* found;  // JSON text of the addressed value, or null for an error
        // Rows that succeed leave kind and text at empty values, which the loop does not look at.
        Kind kind;
        const char* text;
    } cases[] = {
        {R"({"a":{"b":[10,20]}})", {}, R"({"a":{"b":[10,20]}})", {}, ""},
        {R"({"a":{"b":[10,20]}})", {"a", "b", "1"}, "20", {}, ""},
        {R"({"a":{"b":[10,20]}})", {"a", "b", "+1"}, "20", {}, ""},
        {R"({"a":{"b":[10,20]}})", {"a", "b", "01"}, "20", {}, ""},
        {"[0,1,2,3,4,5,6,7]", {"007"}, "7", {}, ""},
        {"[]", {"0"}, nullptr, Kind::NotFound, "0"},
        {"[1,2]", {"2"}, nullptr, Kind::NotFound, "2"},
        {"[1]", {"18446744073709551615"}, nullptr, Kind::NotFound, "18446744073709551615"},
        {"[1]", {"filedata"}, nullptr, Kind::InvalidKey, "filedata"},
        {"[1]", {"-1"}, nullptr, Kind::InvalidKey, "-1"},
        {"[1]", {""}, nullptr, Kind::InvalidKey, ""},
        {"[1]", {" 0"}, nullptr, Kind::InvalidKey, " 0"},
        {R"({"a":1})", {"A"}, nullptr, Kind::NotFound, "A"},
        {R"({"a":{}})", {"a", "b", "c"}, nullptr, Kind::NotFound, "b"},
        {R"({"a":[{"x":1}]})", {"a", "0", "y"}, nullptr, Kind::NotFound, "y"},
        {R"({"":5})", {""}, "5", {}, ""},
        {"null", {"x"}, nullptr, Kind::DeadEnd, ""},
        {"true", {"0"}, nullptr, Kind::DeadEnd, ""},
        {"5", {"x"}, nullptr, Kind::DeadEnd, ""},
        {R"("str")", {"0"}, nullptr, Kind::DeadEnd, ""},
        {R"({"a":"str"})", {"a", "b"}, nullptr, Kind::DeadEnd, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " @ " + Path(c.path).list_form());
        const Value v = json(c.value);
        auto got = ravo::walk(Path(c.path), v);
        // walk_mut needs a value it may change, so it gets a copy. `got` refers into v, which
        // therefore has to stay alive and untouched until the checks are done.
        Value mutable_copy = v;
        auto got_mut = ravo::walk_mut(Path(c.path), mutable_copy);
        if (c.found) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            // The first dereference takes the place out of the result, the second reads the value
            // there.
            EXPECT_EQ(text_of(**got), c.found);
            ASSERT_TRUE(got_mut.has_value());
            EXPECT_EQ(text_of(**got_mut), c.found);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), c.kind);
            EXPECT_EQ(got.error().text(), c.text);
            ASSERT_FALSE(got_mut.has_value());
            EXPECT_EQ(got_mut.error().kind(), c.kind);
        }
    }
}

// Path a, 1, b passes through an object, an array and an object again. Had walk_mut handed back a
// copy, the assignment would leave the 2 in v and the last check would fail.
TEST(Walk, MutableWalkAddressesThePlaceInsideTheValue) {
    Value v = json(R"({"a":[1,{"b":2}]})");
    auto place = ravo::walk_mut({"a", "1", "b"}, v);
    ASSERT_TRUE(place.has_value());
    **place = "changed";
    EXPECT_EQ(text_of(v), R"({"a":[1,{"b":"changed"}]})");
}

// What get and get_opt made of one case: the value read (as JSON text) or the error.
struct Outcome {
    // Set when get succeeded. When it is empty, kind and text describe the error.
    std::optional<std::string> value;
    Kind kind{};
    std::string text;
    // Taken from a separate get_opt call on the same path, so each row can check that get and
    // get_opt agree about success.
    bool opt_present = false;
};

// Hides T behind one function type, so a single table can hold reads of many types. The lambda
// copies the vector of keys, but the keys are string_views, so the characters they refer to must
// outlive the call; the string literals in the table do.
template <class T>
std::function<Outcome(const Value&)> probe(const std::vector<std::string_view>& keys) {
    return [keys](const Value& v) {
        Path path(keys);
        Outcome out;
        auto got = ravo::get<T>(path, v);
        out.opt_present = ravo::get_opt<T>(path, v).has_value();
        if (got) {
            // Converting the typed result back to JSON makes all types comparable as text. A
            // double read from the integer 5 shows as "5.0", and an empty optional as "null".
            out.value = text_of(ravo::to_value(*got).value());
        } else {
            out.kind = got.error().kind();
            out.text = got.error().text();
        }
        return out;
    };
}

// Reading converts very little: an integer may be read as a double, but 1.0 is not accepted as an
// integer, nor true as a string. A number of the right sort but outside the range, such as 300 for
// u8, is an "invalid value"; a different sort of value is an "invalid type". null is accepted for
// an optional and refused for a bool.
TEST(Get, ReadsStrictlyAndReportsThePathAndTheReadersDescription) {
    // This is a raw string, so the escapes in the last member are JSON's: its name is weird, a
    // quote, a backslash and a newline. The matching probe spells the same name with C++ escapes,
    // and the error text must escape it again.
    const Value doc = json(R"({
        "s": "text", "n": 5, "big": 300, "neg": -1, "f": 1.5, "one": 1.0, "huge": 1e20,
        "b": true, "nul": null, "u8max": 255, "zero": 0, "i32over": 2147483648,
        "list": ["a", "b"], "mixed": ["a", 1], "m": {"x": 1}, "weird\"\\\n": 7
    })");
    // Kept in a named string because the first row holds its c_str(). It is also the reference for
    // the final check that no read changed the document.
    const std::string whole = doc.dump();
    struct Case {
        std::function<Outcome(const Value&)> run;
        const char* value;  // JSON text read, or null when get fails
        // A value of the wrong type is reported as NotFound too. The text tells it from a missing
        // key: it starts with "get:" and the whole path, while a failed walk gives just the key.
        Kind kind;
        const char* text;
    } cases[] = {
        {probe<Value>({}), whole.c_str(), {}, ""},
        {probe<std::string>({"s"}), R"("text")", {}, ""},
        {probe<bool>({"b"}), "true", {}, ""},
        {probe<uint8_t>({"u8max"}), "255", {}, ""},
        {probe<uint8_t>({"zero"}), "0", {}, ""},
        {probe<uint64_t>({"zero"}), "0", {}, ""},
        {probe<int32_t>({"neg"}), "-1", {}, ""},
        {probe<double>({"n"}), "5.0", {}, ""},
        {probe<std::vector<std::string>>({"list"}), R"(["a","b"])", {}, ""},
        {probe<std::map<std::string, Value>>({"m"}), R"({"x":1})", {}, ""},
        {probe<std::optional<std::string>>({"nul"}), "null", {}, ""},
        {probe<std::string>({"list", "1"}), R"("b")", {}, ""},
        {probe<std::string>({"n"}), nullptr, Kind::NotFound,
         R"(get: ["n"]: invalid type: integer `5`, expected a string)"},
        {probe<uint8_t>({"big"}), nullptr, Kind::NotFound,
         R"(get: ["big"]: invalid value: integer `300`, expected u8)"},
        {probe<uint64_t>({"neg"}), nullptr, Kind::NotFound,
         R"(get: ["neg"]: invalid value: integer `-1`, expected u64)"},
        {probe<uint64_t>({"f"}), nullptr, Kind::NotFound,
         R"(get: ["f"]: invalid type: floating point `1.5`, expected u64)"},
        {probe<int64_t>({"one"}), nullptr, Kind::NotFound,
         R"(get: ["one"]: invalid type: floating point `1.0`, expected i64)"},
        {probe<std::string>({"huge"}), nullptr, Kind::NotFound,
         R"(get: ["huge"]: invalid type: floating point `1e20`, expected a string)"},
        {probe<int32_t>({"i32over"}), nullptr, Kind::NotFound,
         R"(get: ["i32over"]: invalid value: integer `2147483648`, expected i32)"},
        {probe<bool>({"s"}), nullptr, Kind::NotFound,
         R"(get: ["s"]: invalid type: string, expected a boolean)"},
        {probe<bool>({"nul"}), nullptr, Kind::NotFound,
         R"(get: ["nul"]: invalid type: null, expected a boolean)"},
        {probe<std::string>({"b"}), nullptr, Kind::NotFound,
         R"(get: ["b"]: invalid type: boolean `true`, expected a string)"},
        {probe<std::vector<std::string>>({"mixed"}), nullptr, Kind::NotFound,
         R"(get: ["mixed"]: invalid type: integer `1`, expected a string)"},
        {probe<std::vector<std::string>>({"m"}), nullptr, Kind::NotFound,
         R"(get: ["m"]: invalid type: map, expected a sequence)"},
        {probe<std::map<std::string, Value>>({"list"}), nullptr, Kind::NotFound,
         R"(get: ["list"]: invalid type: sequence, expected a map)"},
        {probe<std::string>({"m", "x"}), nullptr, Kind::NotFound,
         R"(get: ["m", "x"]: invalid type: integer `1`, expected a string)"},
        {probe<std::string>({"weird\"\\\n"}), nullptr, Kind::NotFound,
         R"(get: ["weird\"\\\n"]: invalid type: integer `7`, expected a string)"},
        // A failed walk comes back unchanged.
        {probe<std::string>({"m", "y"}), nullptr, Kind::NotFound, "y"},
        {probe<std::string>({"list", "x"}), nullptr, Kind::InvalidKey, "x"},
        {probe<std::string>({"list", "2"}), nullptr, Kind::NotFound, "2"},
        {probe<std::string>({"s", "x"}), nullptr, Kind::DeadEnd, ""},
    };
    for (const auto& c : cases) {
        // Failing rows have a null value, so their error text serves as the label.
        SCOPED_TRACE(c.value ? c.value : c.text);
        Outcome out = c.run(doc);
        if (c.value) {
            ASSERT_TRUE(out.value.has_value()) << out.text;
            EXPECT_EQ(*out.value, c.value);
            // Holds for the null read as an optional string as well: get_opt reports that the read
            // worked, not that the value inside is set.
            EXPECT_TRUE(out.opt_present);
        } else {
            ASSERT_FALSE(out.value.has_value());
            EXPECT_EQ(out.kind, c.kind);
            EXPECT_EQ(out.text, c.text);
            // get_opt turns a failed walk and a failed conversion alike into an empty optional;
            // the reason is available from get alone.
            EXPECT_FALSE(out.opt_present);
        }
    }
    EXPECT_EQ(doc.dump(), whole);
}

TEST(Path, ListFormQuotesAndEscapesEachKey) {
    EXPECT_EQ(Path({}).list_form(), "[]");
    EXPECT_EQ(Path({"api", "endpoint"}).list_form(), R"(["api", "endpoint"])");
    // The last key is built with an explicit length, since a plain "\0" literal would end at its
    // first byte and give an empty key.
    EXPECT_EQ(Path({"q\"", "b\\s", "t\tn\n", std::string_view("\0", 1)}).list_form(),
              R"(["q\"", "b\\s", "t\tn\n", "\0"])");
    // Path also accepts a vector of strings. It is a named variable so that the strings exist for
    // as long as the path is used.
    std::vector<std::string> owned = {"0", "1"};
    EXPECT_EQ(Path(owned).list_form(), R"(["0", "1"])");
}

// A record whose conversion to JSON fails, as a model with a malformed user id does.
struct Unwritable {};

}  // namespace

// A specialization of ravo::Writer cannot be declared inside the unnamed namespace, so that
// namespace is closed above and opened again below. It has to appear before the first set with an
// Unwritable, which would otherwise use the general template.
template <>
struct ravo::Writer<Unwritable> {
    static std::expected<Value, std::string> write(const Unwritable&) {
        return std::unexpected(std::string("user id is not a decimal integer"));
    }
};

namespace {

// set walks to the parent and then writes the last key. In an object that key may be new or
// present; in an array it must be an existing index, so "2" on [1,2] is NotFound and does not
// append. Missing parents are not created: {} with api, endpoint fails at "api". An empty path has
// no last key and is an InvalidKey with its own message.
TEST(Set, WritesOnlyWhereTheParentExistsAndNeverAppends) {
    struct Case {
        const char* start;
        std::vector<std::string> path;
        const char* after;  // the value afterwards, or null when set fails (value unchanged)
        Kind kind;
        const char* text;
    } cases[] = {
        {R"({"api":{}})", {"api", "endpoint"}, R"({"api":{"endpoint":"new"}})", {}, ""},
        {R"({"api":{"endpoint":"old"}})",
         {"api", "endpoint"},
         R"({"api":{"endpoint":"new"}})",
         {},
         ""},
        {"{}", {"k"}, R"({"k":"new"})", {}, ""},
        {"[1,2]", {"1"}, R"([1,"new"])", {}, ""},
        {"[1,2]", {"+0"}, R"(["new",2])", {}, ""},
        {R"({"l":[{},{}]})", {"l", "1", "k"}, R"({"l":[{},{"k":"new"}]})", {}, ""},
        {"{}", {"api", "endpoint"}, nullptr, Kind::NotFound, "api"},
        {R"({"api":"s"})", {"api", "endpoint"}, nullptr, Kind::DeadEnd, ""},
        {"[1,2]", {"2"}, nullptr, Kind::NotFound, "2"},
        {"[]", {"0"}, nullptr, Kind::NotFound, "0"},
        {"[1,2]", {"a"}, nullptr, Kind::InvalidKey, "a"},
        {"[[1]]", {"x", "0"}, nullptr, Kind::InvalidKey, "x"},
        {"null", {"k"}, nullptr, Kind::DeadEnd, ""},
        {"7", {"k"}, nullptr, Kind::DeadEnd, ""},
        {R"({"a":1})", {}, nullptr, Kind::InvalidKey, "set: no keys given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " @ " + Path(c.path).list_form());
        Value v = json(c.start);
        // Each row writes the same string, so the outcome depends on the start value and the path
        // alone.
        auto done = ravo::set(Path(c.path), v, std::string("new"));
        if (c.after) {
            ASSERT_TRUE(done.has_value()) << done.error().display();
            EXPECT_EQ(text_of(v), c.after);
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().kind(), c.kind);
            EXPECT_EQ(done.error().text(), c.text);
            // Compares with the start text directly, which works because the failing rows write it
            // just as dump does: compact and without spaces.
            EXPECT_EQ(text_of(v), c.start);
        }
    }
}

// The value may be of any type with a conversion to JSON. A uint8_t has to come out as the number
// 255 and not as a character, and an empty optional as null. "a" replaces an existing null while
// the other members are added.
TEST(Set, ConvertsTypedValues) {
    Value v = json(R"({"a":null})");
    ASSERT_TRUE(ravo::set({"a"}, v, "literal").has_value());
    ASSERT_TRUE(ravo::set({"b"}, v, uint8_t{255}).has_value());
    ASSERT_TRUE(ravo::set({"c"}, v, std::vector<int64_t>{-1, 2}).has_value());
    ASSERT_TRUE(ravo::set({"d"}, v, std::optional<bool>()).has_value());
    ASSERT_TRUE(ravo::set({"e"}, v, Value::parse(R"({"x":[]})")).has_value());
    EXPECT_EQ(text_of(v), R"({"a":"literal","b":255,"c":[-1,2],"d":null,"e":{"x":[]}})");
}

// The rows fix the order of the checks. The walk to the parent comes first, so {} with x, y is
// NotFound. Next the key must suit the container, so "x" on an array is InvalidKey. Then the value
// is converted, and last the index is compared with the length, so "5" on [1] gives the conversion
// error.
TEST(Set, AFailedConversionIsBoxedAndChangesNothing) {
    struct Case {
        const char* start;
        std::vector<std::string> path;
        Kind kind;
    } cases[] = {
        {R"({"a":1})", {"a"}, Kind::Boxed}, {"[1]", {"0"}, Kind::Boxed},
        {"[1]", {"5"}, Kind::Boxed},  // converted before the index is checked
        {"[1]", {"x"}, Kind::InvalidKey},   {"{}", {"x", "y"}, Kind::NotFound},
    };
    for (const auto& c : cases) {
        Value v = json(c.start);
        auto done = ravo::set(Path(c.path), v, Unwritable{});
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().kind(), c.kind) << c.start;
        EXPECT_EQ(text_of(v), c.start);
        if (c.kind == Kind::Boxed) {
            // The writer's own message follows the "json: error: " prefix unchanged.
            EXPECT_EQ(done.error().display(), "json: error: user id is not a decimal integer");
        }
    }
}

// Removing something absent succeeds and changes nothing, even where the walk to the parent fails:
// {"a":[1]} with a, x, y is fine although "x" is no index. The last key is held to more. Applied
// to an array it must have the form of an index, so "filedata" is an error while "5" on three
// elements is not. Elements after a removed one move down.
TEST(Remove, WhatIsNotThereCountsAsRemoved) {
    struct Case {
        const char* start;
        std::vector<std::string> path;
        const char* after;  // null when remove fails (value unchanged)
        const char* error_text;
    } cases[] = {
        {R"({"title":"n"})", {"file", "filedata"}, R"({"title":"n"})", ""},
        {R"({"file":{"filedata":"x","name":"y"}})",
         {"file", "filedata"},
         R"({"file":{"name":"y"}})",
         ""},
        {"[1,2,3]", {"0"}, "[2,3]", ""},
        {"[1,2,3]", {"+1"}, "[1,3]", ""},
        {"[1,2,3]", {"5"}, "[1,2,3]", ""},
        {R"([[1,2]])", {"0", "1"}, "[[1]]", ""},
        {R"({"a":1,"b":2})", {"a"}, R"({"b":2})", ""},
        {R"({"a":1})", {"b"}, R"({"a":1})", ""},
        {R"({"a":5})", {"a", "b"}, R"({"a":5})", ""},
        {R"({"a":[1]})", {"a", "x", "y"}, R"({"a":[1]})", ""},
        {R"({"a":[1]})", {"a", "3", "y"}, R"({"a":[1]})", ""},
        {R"("s")", {"x"}, R"("s")", ""},
        {"[1,2,3]", {"filedata"}, nullptr, "filedata"},
        {"[1]", {"-0"}, nullptr, "-0"},
        {R"({"a":1})", {}, nullptr, "remove: no keys given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " @ " + Path(c.path).list_form());
        Value v = json(c.start);
        auto done = ravo::remove(Path(c.path), v);
        if (c.after) {
            ASSERT_TRUE(done.has_value()) << done.error().display();
            EXPECT_EQ(text_of(v), c.after);
        } else {
            ASSERT_FALSE(done.has_value());
            // InvalidKey is the one kind expected of a failing remove, so the table has no column
            // for it.
            EXPECT_EQ(done.error().kind(), Kind::InvalidKey);
            EXPECT_EQ(done.error().text(), c.error_text);
            EXPECT_EQ(text_of(v), c.start);
        }
    }
}

// display is the message with a prefix for its kind, and debug names the kind with its payload
// quoted. The key a"b shows the difference: display prints it as it is, debug writes the quote as
// \". A null debug column means that form is not checked for the row.
TEST(JSONErrorText, DisplayAndDebugOfEachKind) {
    struct Case {
        JSONError error;
        const char* display;
        const char* debug;
    };
    Case cases[] = {
        {ravo::boxed_json_error("bad value"), "json: error: bad value",
         R"(Boxed(Json("bad value")))"},
        {JSONError::boxed_io(dyn_error::IoError::from_errno(ENOENT)),
         "json: error: No such file or directory (os error 2)", nullptr},
        {JSONError::parse("expected value at line 1 column 1"),
         "json: parse error: expected value at line 1 column 1", nullptr},
        {JSONError::stringify("invalid UTF-8 in string"),
         "json: stringify error: invalid UTF-8 in string", nullptr},
        {JSONError::dead_end(), "json: lookup dead end", "DeadEnd"},
        {JSONError::not_found("2"), "json: key not found: 2", R"(NotFound("2"))"},
        {JSONError::not_found(R"(a"b)"), R"(json: key not found: a"b)", R"(NotFound("a\"b"))"},
        {JSONError::invalid_key("set: no keys given"),
         "json: invalid key for object: set: no keys given", R"(InvalidKey("set: no keys given"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        if (c.debug) {
            EXPECT_EQ(c.error.debug(), c.debug);
        }
    }
    // The kind reaches the caller through the result of the operation.
    Value v = json("{}");
    EXPECT_EQ(ravo::set({}, v, 1).error().display(),
              "json: invalid key for object: set: no keys given");
    // The parsed null is a temporary that lasts until the end of this statement, so the walk and
    // the reading of its error have to stay together here.
    EXPECT_EQ(ravo::walk({"x"}, json("null")).error().display(), "json: lookup dead end");
}

}  // namespace

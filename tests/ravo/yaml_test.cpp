// YAML text to JSON values: how scalars resolve, the shape of mappings and sequences, aliases,
// and the errors (boxed, with libyaml's problem or ours, never the text itself).

#include <gtest/gtest.h>

#include "ravo/ravo.h"

namespace {

using ravo::JSONError;
using ravo::Value;
using Kind = JSONError::Kind;

// Quoted and block scalars stay strings, even under a tag: `!!int '5'` gives "5". Plain ones are
// tried as null, boolean and number before they fall back to a string. A leading zero does not
// mean octal, so `012` is 12. 18446744073709551616 is one past the largest uint64_t and becomes a
// float.
TEST(Yaml, ScalarsResolveByStyleTagAndTheOrderOfThePlainRules) {
    struct Case {
        const char* scalar;  // written after "v: "
        const char* json;    // the value of "v", as JSON text
    } cases[] = {
        {"60", "60"},
        {"-3", "-3"},
        {"+5", "5"},
        {"012", "12"},
        {"0x10", "16"},
        {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"0o17", "15"},
        {"0xg", R"("0xg")"},
        {"0o8", R"("0o8")"},
        {"0x", R"("0x")"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.5", "1.5"},
        {"1e3", "1000.0"},
        {"-0.25", "-0.25"},
        {".5", "0.5"},
        {"2.", "2.0"},
        {"inf", "null"},
        {"-Infinity", "null"},
        {"NaN", "null"},
        {"1e400", "null"},
        {".inf", R"(".inf")"},
        {"1_000", R"("1_000")"},
        {"1.2.3", R"("1.2.3")"},
        {"true", "true"},
        {"false", "false"},
        {"True", R"("True")"},
        {"yes", R"("yes")"},
        {"on", R"("on")"},
        {"~", "null"},
        {"null", "null"},
        {"Null", R"("Null")"},
        {"", "null"},
        {"hello world", R"("hello world")"},
        {"'60'", R"("60")"},
        {"\"true\"", R"("true")"},
        {"''", R"("")"},
        {"|\n  5\n", R"("5\n")"},
        {">\n  a\n  b\n", R"("a b\n")"},
        {"!!str 5", R"("5")"},
        {"!!int 5", "5"},
        {"!!int -5", "-5"},
        {"!!float 1", "1.0"},
        {"!!float inf", "null"},
        {"!!bool true", "true"},
        {"!!null ~", "null"},
        {"!!null null", "null"},
        {"!!int '5'", R"("5")"},
        {"!!binary abc", R"("abc")"},
        {"!custom 5", R"("5")"},
        {"! 5", R"("5")"},
        {"[a, 1, ~, '']", R"(["a",1,null,""])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        // The scalar is read as a mapping's value, so the empty row is `v: ` with nothing after it
        // and gives null. An empty document would be an error instead.
        auto v = ravo::parse_yaml(std::string("v: ") + c.scalar);
        ASSERT_TRUE(v.has_value()) << v.error().display();
        // Comparing JSON text keeps integers and floats apart: `1e3` must give `1000.0`, not
        // `1000`. Infinities and NaN show up as null.
        EXPECT_EQ(ravo::stringify(v->at("v")).value(), c.json);
    }
}

// A key keeps its source text and is not resolved, so `~` becomes the key "~". An alias follows
// the place where it is used: after `&k 1: x`, `*k` as a value is the number 1. A repeated key or
// anchor takes its latest definition. The space in `*k : 2` keeps the colon out of the alias name.
TEST(Yaml, MappingsSequencesAndAliases) {
    struct Case {
        const char* yaml;
        const char* json;
    } cases[] = {
        {"5", "5"},
        {"---\n", "null"},
        {"--- 'x'\n...\n", R"("x")"},
        {"1: a\ntrue: b\n~: c\n", R"({"1":"a","true":"b","~":"c"})"},
        {"'q': 1\n\"d\": 2\n", R"({"d":2,"q":1})"},
        {"k: 1\nk: 2\n", R"({"k":2})"},
        {"b: 1\na: 2\n", R"({"a":2,"b":1})"},
        {"- z\n- a\n-\n- [1, {x: y}]\n", R"(["z","a",null,[1,{"x":"y"}]])"},
        {"empty:\nlist: []\nmap: {}\n", R"({"empty":null,"list":[],"map":{}})"},
        {"base: &b {x: 1, y: [2]}\nother: *b\n",
         R"({"base":{"x":1,"y":[2]},"other":{"x":1,"y":[2]}})"},
        {"a: &n 0x10\nb: *n\n", R"({"a":16,"b":16})"},
        {"a: &k name\n*k : 2\n", R"({"a":"name","name":2})"},
        {"&k 1: x\nv: *k\n", R"({"1":"x","v":1})"},
        {"a: &x 1\nb: &x 2\nc: *x\n", R"({"a":1,"b":2,"c":2})"},
        {"api:\n  endpoint: https://example.test\n  timeout: 30\n",
         R"({"api":{"endpoint":"https://example.test","timeout":30}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto v = ravo::parse_yaml(c.yaml);
        ASSERT_TRUE(v.has_value()) << v.error().display();
        EXPECT_EQ(ravo::stringify(*v).value(), c.json);
    }
}

// Positions count from 1 and point at the start of the node, tag included: in `v: !!int abc` the
// tag starts at column 4. For an alias used as a key the position is that of the alias, not of its
// anchor. In `a: &r [*r]` the anchor is still unknown, because its sequence has not ended.
TEST(Yaml, ErrorsAreBoxedAndNeverShowTheText) {
    struct Case {
        std::string yaml;
        std::string message;  // the boxed error's text
    } cases[] = {
        {"", "EOF while parsing a value"},
        {"# only a comment\n", "EOF while parsing a value"},
        {"a: 1\n---\nb: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"v: !!int abc", "invalid value: string, expected an integer at line 1 column 4"},
        {"v: !!int 0x10", "invalid value: string, expected an integer at line 1 column 4"},
        {"v: !!bool yes", "invalid value: string, expected a boolean at line 1 column 4"},
        {"v: !!float x1", "invalid value: string, expected a float at line 1 column 4"},
        {"v: !!null 0", "invalid value: string, expected null at line 1 column 4"},
        {"[1]: x", "invalid type: sequence, expected a string at line 1 column 1"},
        {"? {a: 1}\n: x", "invalid type: map, expected a string at line 1 column 3"},
        {"s: &s [1]\n*s : x", "invalid type: sequence, expected a string at line 2 column 1"},
        {"a: *nope", "unknown anchor at line 1 column 4"},
        {"a: &r [*r]", "unknown anchor at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto v = ravo::parse_yaml(c.yaml);
        ASSERT_FALSE(v.has_value());
        // This must stop the test on any other kind, since the next line dereferences `inner()`.
        ASSERT_EQ(v.error().kind(), Kind::Boxed);
        EXPECT_EQ(v.error().inner()->display(), c.message);
        EXPECT_EQ(v.error().display(), "json: error: " + c.message);
        // Just the start of the debug text is compared. It shows that the boxed error is a YAML
        // one, which `display()` does not say.
        EXPECT_TRUE(v.error().debug().starts_with("Boxed(Yaml(")) << v.error().debug();
    }
}

TEST(Yaml, SyntaxErrorsGiveTheReadersProblemAndPosition) {
    struct Case {
        std::string yaml;
        std::string message;
    } cases[] = {
        {"a: [1, 2",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
         "sequence at line 1 column 4"},
        {"key: \"secretword",
         "found unexpected end of stream at line 1 column 17, while "
         "scanning a quoted scalar at line 1 column 6"},
        {"a: 1\n b: secretword\n",
         "mapping values are not allowed in this context at line 2 "
         "column 3"},
        {"a: 1\n---\nb: [secretword\n",
         "did not find expected ',' or ']' at line 4 column 1, "
         "while parsing a flow sequence at line 3 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto v = ravo::parse_yaml(c.yaml);
        ASSERT_FALSE(v.has_value());
        ASSERT_EQ(v.error().kind(), Kind::Boxed);
        EXPECT_EQ(v.error().inner()->display(), c.message);
        // The word stands in or near the faulty place in the later rows, where a message that
        // quoted its surroundings would reveal it.
        EXPECT_EQ(v.error().display().find("secretword"), std::string::npos);
    }
}

TEST(Yaml, AliasExpansionAndNestingAreBounded) {
    // Nine levels of ten aliases each would be a billion nodes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        char prev = static_cast<char>(level - 1);
        // Starting from a std::string makes each `+` a concatenation. A char added to a literal
        // would move the pointer instead.
        bomb += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
    }
    auto v = ravo::parse_yaml(bomb);
    ASSERT_FALSE(v.has_value());
    // The position is left out of the comparison, so the test does not depend on the exact alias
    // at which the node bound is reached.
    EXPECT_TRUE(v.error().inner()->display().starts_with("repetition limit exceeded at line"))
        << v.error().display();

    // Ordinary reuse stays well inside the bound: four levels, about 11,000 nodes.
    std::string reuse = bomb.substr(0, bomb.find("\ne:") + 1);
    // The cut falls just after the newline before `e:`, which leaves a to d. Counting each list as
    // a node, they expand to 11, 111, 1,111 and 11,111 nodes.
    auto ok = ravo::parse_yaml(reuse);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->at("d").size(), 10u);
    // The indexes go down through the copies of c, b and a to the last scalar, which shows that
    // the aliases were expanded at each level.
    EXPECT_EQ(ok->at("d")[9][9][9][9], "x");

    // 127 levels are the most that can be read. With 128, the error is at column 128, the opening
    // bracket that goes one too deep.
    EXPECT_TRUE(ravo::parse_yaml(std::string(127, '[') + std::string(127, ']')).has_value());
    auto deep = ravo::parse_yaml(std::string(128, '[') + std::string(128, ']'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().inner()->display(), "recursion limit exceeded at line 1 column 128");
}

// `name: &name [*target, *target, ...]` with `n` aliases, one line.
std::string aliases(char name, char target, int n) {
    // The part before the first alias is 7 characters and each alias with its separator takes 4,
    // so alias number k starts at column 4k + 4. The error columns in the size test below follow
    // from this: the 5th is at 24 and the 17th at 72.
    std::string line = std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < n; ++i) line += std::string(i ? ", *" : "*") + target;
    return line + "]\n";
}

std::string repeated(std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
}

// Few nodes can still be a huge value when they hold long scalars: what aliases copy is bounded
// in bytes as well. The documents that fail would take 30 MB or more if read; the bound stops
// them near 16 MiB, at the alias that crosses it.
TEST(Yaml, AliasesCopyABoundedNumberOfBytes) {
    const std::string words = repeated("secretword", 300);  // 3,000 characters
    std::string nested = "a: &a " + words + "\n";
    for (char level = 'b'; level <= 'e'; ++level) {
        nested += aliases(level, static_cast<char>(level - 1), 10);
    }
    // At 1,048,576 bytes, 16 copies come to exactly 16 MiB and are still read, so the bound is
    // inclusive. The 17th copy is the first to fail, whether the alias stands as a value or as a
    // key.
    const std::string mib(size_t{1} << 20, 'm');
    // A key this long has to be written as an explicit one.
    const std::string long_key = "? &a " + mib + "\n: 1\n";

    struct Case {
        const char* what;
        std::string yaml;
        std::string error;  // empty: read, with `b` a list of this many copies of `a`
        size_t copies = 0;
    } cases[] = {
        // 3,000 bytes, 10,000 times; 11,000 nodes, far inside the node bound.
        {"a long scalar behind four levels of ten aliases", nested,
         "alias expansion size limit exceeded at line 5 column 24"},
        {"exactly 16 MiB", "a: &a " + mib + "\n" + aliases('b', 'a', 16), "", 16},
        {"one more", "a: &a " + mib + "\n" + aliases('b', 'a', 17),
         "alias expansion size limit exceeded at line 2 column 72"},
        {"keys count too", long_key + "b: [" + repeated("{*a : 1}, ", 17) + "]\n",
         "alias expansion size limit exceeded at line 3 column 166"},
        {"a long scalar aliased a few times", nested.substr(0, nested.find("\nc:") + 1), "", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = ravo::parse_yaml(c.yaml);
        if (c.error.empty()) {
            ASSERT_TRUE(v.has_value()) << v.error().display();
            // The size is checked first because the loop below would pass without comparing
            // anything if `b` were empty.
            ASSERT_EQ(v->at("b").size(), c.copies);
            for (const Value& copy : v->at("b")) EXPECT_EQ(copy, v->at("a"));
            continue;
        }
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().inner()->display(), c.error);
        EXPECT_EQ(v.error().display().find("secretword"), std::string::npos);
    }
}

}  // namespace

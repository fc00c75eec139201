// ravo::JsonReader over a text that arrives piece by piece: it reads what parse_value reads of
// the whole text and fails where and as parse_value fails, however the text is cut, also where a
// string, a number or the lines before a fault span many refills of its window; and its walk
// of arrays and objects gives the same steps, errors and nesting limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/json_reader.h"
#include "ravo/ravo.h"

namespace {

using ravo::JsonReader;
using ravo::Value;
using Step = JsonReader::Step;

// Hands `text` over in pieces whose sizes are taken from `sizes` in turn; counts the calls made
// after it has said the text ended.
struct Pieces {
    std::string_view text;
    std::vector<size_t> sizes;
    size_t at = 0;
    size_t turn = 0;
    size_t calls_after_end = 0;
    bool ended = false;

    JsonReader::ReadSome source() {
        return [this](std::span<char> into) {
            if (ended) ++calls_after_end;
            const size_t n =
                std::min({sizes[turn++ % sizes.size()], into.size(), text.size() - at});
            std::copy_n(text.data() + at, n, into.data());
            at += n;
            ended = n == 0;
            return n;
        };
    }
};

// What parse_value makes of the whole text: the value written back, or the error text.
std::string whole_reading(std::string_view text, ravo::ParseOptions options) {
    auto v = ravo::parse_value(text, options);
    return v ? "value " + v->dump() : "error " + v.error().text();
}

std::string piecewise_reading(std::string_view text, const std::vector<size_t>& sizes,
                              ravo::ParseOptions options, size_t& calls_after_end) {
    Pieces pieces{.text = text, .sizes = sizes};
    const JsonReader::ReadSome source = pieces.source();
    JsonReader reader(source, options);
    Value v;
    const bool ok = reader.value(v) && reader.finish();
    calls_after_end = pieces.calls_after_end;
    return ok ? "value " + v.dump() : "error " + reader.error();
}

TEST(JsonReader, PiecesReadAsTheWholeText) {
    const std::string digits(100'000, '7');
    const std::string lines(70'000, '\n');
    const std::string plain(150'000, 'p');
    struct Case {
        const char* name;
        std::string text;
        ravo::ParseOptions options{};
    } cases[] = {
        {"values of every kind",
         "{\"a\": [0, -0, 1.5, -2e3, 1E+2, 18446744073709551616, -9223372036854775808],\r\n"
         " \"s\": \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 \xc3\xa9\xf0\x9f\x98\x80\","
         " \"t\": true, \"f\": false, \"z\": null, \"o\": {\"d\": [[{}], []]}, \"a\": 2}"},
        {"a duplicate refused", R"({"k":1, "o": {"x":1,"x":2}})", {.reject_duplicates = true}},
        {"an integer longer than the window", "[" + digits + "]"},
        {"a float longer than the window", "[1." + digits + "e-99990]"},
        {"a number out of range after the window", "[" + digits + "]" + "x"},
        {"a number cut off after the window", "[" + digits + "e"},
        {"a fault after many lines", "[1," + lines + "  tru]"},
        {"trailing characters after many lines", "[1]" + lines + " \t2"},
        {"a control character after many lines", "[\"" + plain + "\n" + lines + "\"]"},
        {"a string longer than the window", "[\"" + plain + "\\u00e9" + plain + "\"]"},
        {"a string cut off after the window", "\"" + plain},
        {"a bad escape after the window", "[\"" + plain + "\\ud800\\u00e9\"]"},
        {"a cut escape", "\"\\ud83d\\ude0"},
        {"a cut sequence", "\"\xf0\x9f\x98"},
        {"a bad sequence after lines", lines + "\"\xf0\x9f\x98 \""},
        {"empty", ""},
        {"only lines", lines},
    };
    for (const Case& c : cases) {
        const std::string want = whole_reading(c.text, c.options);
        for (const auto& sizes : {std::vector<size_t>{1}, std::vector<size_t>{3, 1},
                                  std::vector<size_t>{4093}, std::vector<size_t>{1 << 20}}) {
            size_t calls_after_end = 0;
            EXPECT_EQ(piecewise_reading(c.text, sizes, c.options, calls_after_end), want)
                << c.name << ", pieces of " << sizes[0];
            EXPECT_EQ(calls_after_end, 0u) << c.name;
        }
    }
}

// A walk of a text over the steps, against the whole text: each key and each element (read
// whole) in order, until the end or the first fault.
std::string walk(JsonReader& reader) {
    std::string out;
    auto keep = [&](Value& v) {
        out += v.dump() + " ";
        return true;
    };
    const auto first = reader.peek();
    if (first != '[' && first != '{') {
        Value v;
        if (!reader.value(v) || !keep(v)) return out + "| " + reader.error();
    } else {
        if (!reader.enter()) return out + "| " + reader.error();
        for (;;) {
            std::string key;
            const Step step = first == '[' ? reader.item() : reader.member(key);
            if (step == Step::End) break;
            if (step == Step::Failed) return out + "| " + reader.error();
            if (first == '{') out += key + ": ";
            Value v;
            if (!reader.value(v)) return out + "| " + reader.error();
            keep(v);
        }
    }
    if (!reader.finish()) return out + "| " + reader.error();
    return out + "| end";
}

TEST(JsonReader, WalkingStepsThroughMembersAndElements) {
    struct Case {
        std::string text;
        std::string steps;
    } cases[] = {
        {R"({"a": [1, 2], "b": {}, "a": null})", R"(a: [1,2] b: {} a: null | end)"},
        {"[1, \"x\", [[]], {\"k\": 1}]", R"(1 "x" [[]] {"k":1} | end)"},
        {" [ ] ", "| end"},
        {"{}", "| end"},
        {"7 ", "7 | end"},
        {R"({"a": 1 "b": 2})", "a: 1 | expected `,` or `}` at line 1 column 9"},
        {R"({"a" 1})", "| expected `:` at line 1 column 6"},
        {R"({"a": 1,})", "a: 1 | trailing comma at line 1 column 9"},
        {R"({5: 1})", "| key must be a string at line 1 column 2"},
        {"[1,\n 2 3]", "1 2 | expected `,` or `]` at line 2 column 4"},
        {"[1,", "1 | EOF while parsing a value at line 1 column 3"},
        {"[1", "1 | EOF while parsing a list at line 1 column 2"},
        {"{\"a\": 1", "a: 1 | EOF while parsing an object at line 1 column 7"},
        {"[1] [", "1 | trailing characters at line 1 column 5"},
    };
    for (const Case& c : cases) {
        for (const auto& sizes : {std::vector<size_t>{1}, std::vector<size_t>{1 << 16}}) {
            Pieces pieces{.text = c.text, .sizes = sizes};
            const JsonReader::ReadSome source = pieces.source();
            JsonReader streamed(source);
            EXPECT_EQ(walk(streamed), c.steps) << c.text;
        }
        JsonReader whole(c.text);
        EXPECT_EQ(walk(whole), c.steps) << c.text;
        // Where the walk fails, parse_value fails with the same text.
        const size_t bar = c.steps.rfind("| ");
        if (c.steps.substr(bar) != "| end") {
            auto v = ravo::parse_value(c.text);
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().text(), c.steps.substr(bar + 2)) << c.text;
        }
    }
}

// The levels a walk enters count with those value() enters below them: 127 in all, whichever
// way they are shared.
TEST(JsonReader, WalkedLevelsCountTowardsTheNestingLimit) {
    for (int walked : {1, 60, 126}) {
        for (int depth : {127, 128}) {
            const std::string text = std::string(depth, '[') + std::string(depth, ']');
            JsonReader reader(text);
            for (int i = 0; i < walked; ++i) {
                ASSERT_EQ(reader.peek(), '[');
                ASSERT_TRUE(reader.enter()) << reader.error();
                ASSERT_EQ(reader.item(), Step::Next);
            }
            Value rest;
            if (depth == 128) {
                EXPECT_FALSE(reader.value(rest));
                EXPECT_EQ(reader.error(), "recursion limit exceeded at line 1 column 128");
                continue;
            }
            ASSERT_TRUE(reader.value(rest)) << reader.error();
            for (int i = 0; i < walked; ++i) ASSERT_EQ(reader.item(), Step::End);
            EXPECT_TRUE(reader.finish()) << reader.error();
        }
    }
    // Walked all the way down.
    const std::string text = std::string(128, '[');
    JsonReader reader(text);
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(reader.enter()) << i;
        ASSERT_EQ(reader.item(), Step::Next);
    }
    EXPECT_FALSE(reader.enter());
    EXPECT_EQ(reader.error(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace

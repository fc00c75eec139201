// The files folder, folder creation and the text-or-JSON rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "ravo/json_or_string.h"
#include "support/temp_dir.h"
#include "unicode/utf8.h"
#include "util/files.h"

namespace {

namespace config = quilm_core::config;
namespace util = quilm_core::util;
namespace unicode = quilm_core::unicode;
using ravo::Value;

void configure(const char* json) {
    ASSERT_TRUE(config::load_config(":null:"));
    ASSERT_TRUE(config::merge(Value::parse(json)));
}

TEST(FileFolder, Cases) {
    struct Case {
        const char* config;
        std::optional<std::string_view> sub;
        const char* result;  // null: fails
    } cases[] = {
        {R"({"data_folder":"/d"})", "files", "/d/files"},
        {R"({"data_folder":"/d"})", std::nullopt, "/d"},
        // A real data folder needs no test-only key, and ignores it when present.
        {R"({"data_folder":"/d","integration_tests":{"data_folder":"/t"}})", "files", "/d/files"},
        {R"({"data_folder":":memory:","integration_tests":{"data_folder":"/t"}})", "files", "/t"},
        {R"({"data_folder":":memory:","integration_tests":{"data_folder":"/t"}})", std::nullopt,
         "/t"},
        {R"({"data_folder":":memory:"})", "files", nullptr},
        {R"({})", "files", nullptr},
        {R"({"data_folder":5})", "files", nullptr},
    };
    for (const auto& c : cases) {
        configure(c.config);
        auto r = util::file_folder(c.sub);
        if (c.result) {
            ASSERT_TRUE(r) << c.config;
            EXPECT_EQ(*r, c.result) << c.config;
        } else {
            ASSERT_FALSE(r) << c.config;
            EXPECT_EQ(r.error().kind(), quilm_core::QError::Kind::JSON) << c.config;
        }
    }
}

TEST(CreateDir, ExistingFolderFileAndFolderBelowFile) {
    const quilm_test::TempDir folder{"quilm-mkdir"};
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path base = folder.at("base");  // made by the first call
    const auto nested = (base / "a" / "b" / "c").string();
    ASSERT_TRUE(util::create_dir(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(util::create_dir(nested)) << "an existing folder is success";

    const auto file = (base / "file").string();
    std::ofstream(file) << "x";
    auto on_file = util::create_dir(file);
    ASSERT_FALSE(on_file) << "a name that exists as a file is not a folder";
    EXPECT_EQ(on_file.error().kind(), quilm_core::QError::Kind::Io);
    auto below = util::create_dir(file + "/sub");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().kind(), quilm_core::QError::Kind::Io);
}

TEST(JsonOrString, Cases) {
    struct Case {
        const char* text;
        Value expected;
    } cases[] = {
        {R"({"a":1})", Value::parse(R"({"a":1})")},
        {"not_found", "not_found"},
        {"123", 123},
        {"null", nullptr},
        {"", ""},
        {"1 2", "1 2"},
        {" [true] ", Value::parse("[true]")},
        {"\"quoted\"", "quoted"},
        {"{\"a\":1}x", "{\"a\":1}x"},
    };
    for (const auto& c : cases) EXPECT_EQ(ravo::json_or_string(c.text), c.expected) << c.text;
}

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"a\xe2\x82", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unicode::is_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// Plain ASCII is passed over several bytes at a time: a sequence is judged, and placed, the same
// at every offset of a word, in the first word and later ones.
TEST(Utf8, ErrorsArePlacedAtTheirOffsetAnywhere) {
    const std::string ascii = "abcdefghijklmnopqrstuvwx";  // three words
    struct Case {
        std::string insert;
        const char* error;  // followed by the offset; null when valid
    } cases[] = {
        {"\xc3\xa9", nullptr},
        {"\xf0\x9f\x98\x80", nullptr},
        {"\x7f", nullptr},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index "},
        {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index "},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index "},
    };
    for (const auto& c : cases) {
        for (size_t at = 0; at <= ascii.size(); ++at) {
            // An incomplete sequence is only incomplete at the end of the text.
            const bool at_end = c.error && std::string_view(c.error).starts_with("incomplete");
            const std::string text =
                ascii.substr(0, at) + c.insert + (at_end ? "" : ascii.substr(at));
            SCOPED_TRACE(::testing::PrintToString(text));
            auto got = unicode::utf8_error(text);
            if (!c.error) {
                EXPECT_FALSE(got) << *got;
            } else {
                ASSERT_TRUE(got);
                EXPECT_EQ(*got, c.error + std::to_string(at));
            }
        }
    }
}

// Bytes that arrive in pieces are judged as the whole text is, wherever the cuts fall: inside
// a sequence, right after its lead byte, between two faults.
TEST(Utf8, StreamedPiecesAreJudgedAsTheWholeText) {
    const std::vector<std::string> texts = {
        "plain ascii text",
        "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac end",
        "ok \xf0\x9f\x98",             // cut short at the end
        "ok \xe2\x28\xa1 later \xff",  // a bad second byte, then another fault
        "\xed\xa0\x80 surrogate",
        "\xc3",
        "tail \xc3\xa9\xf4\x90\x80\x80",  // beyond U+10FFFF
    };
    for (const std::string& text : texts) {
        const auto whole = unicode::utf8_error(text);
        for (size_t a = 0; a <= text.size(); ++a) {
            for (size_t b = a; b <= text.size(); ++b) {
                unicode::Utf8Stream stream;
                stream.update(std::string_view(text).substr(0, a));
                stream.update(std::string_view(text).substr(a, b - a));
                stream.update(std::string_view(text).substr(b));
                EXPECT_EQ(stream.finish(), whole)
                    << ::testing::PrintToString(text) << " cut at " << a << ", " << b;
            }
        }
    }
}

}  // namespace

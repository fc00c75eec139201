// The table of configuration keys: its accessors reach the keys it names, and the configuration
// tables of README.md and docs/protocol.md list exactly its keys with its types and defaults.

#include "config/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace config = quilm_core::config;
using ravo::Value;

// The comment that stands before each document's table of keys.
constexpr std::string_view MARKER =
    "<!-- configuration keys: checked against src/config/keys.h -->";

// One documented key as read from a table, with the number of its line in the document, counted
// from 1, for use in failure messages.
struct Row {
    std::string type;
    std::string fallback;
    int line = 0;
};

// Removes spaces only, not tabs, and gives an empty string for text that is all spaces. For "  a b
// " first is 2 and last is 4, so the three characters "a b" remain.
std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// Each bar closes a cell, even one inside backticks, and text after the last bar is dropped: "| a
// | b |" gives "a" and "b".
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string_view rest(line);
    rest.remove_prefix(1);  // the leading '|'
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos;) {
        out.push_back(trim(rest.substr(0, bar)));
        rest.remove_prefix(bar + 1);
    }
    return out;
}

// The code spans of a cell: "`a.b`, `c`" names the keys a.b and c.
std::vector<std::string> code_spans(const std::string& cell) {
    std::vector<std::string> out;
    for (size_t open = cell.find('`'); open != std::string::npos;) {
        const size_t close = cell.find('`', open + 1);
        // A backtick without a partner ends the search, and the spans found before it are kept.
        if (close == std::string::npos) break;
        out.push_back(cell.substr(open + 1, close - open - 1));
        // Continues behind the closing backtick, which would otherwise be taken for the opening
        // one of the next span.
        open = cell.find('`', close + 1);
    }
    return out;
}

// Documents may set a default as code, while the key table holds the plain text. Removing the
// backticks makes the two comparable.
std::string without_backticks(std::string text) {
    std::erase(text, '`');
    return text;
}

// The rows of the table after the marker, by key; a key listed twice, a row without a key or a
// table without the columns key, type and default is a failure.
std::map<std::string, Row> read_table(const std::string& name) {
    std::ifstream in(std::string(QUILM_SOURCE_DIR) + "/" + name);
    EXPECT_TRUE(in) << name << ": cannot be read";
    std::map<std::string, Row> rows;
    std::string line;
    int number = 0;
    bool marked = false;
    // The flag is tested before reading, so the line after the marker is not consumed here. The
    // marker has to be the entire line.
    while (!marked && std::getline(in, line)) {
        ++number;
        marked = line == MARKER;
    }
    EXPECT_TRUE(marked) << name << ": no line " << MARKER;
    while (std::getline(in, line) && line.empty()) ++number;
    // The loop above stops on the header row without counting it, so it is counted here.
    ++number;
    const auto header = cells(line);
    // Columns are found by title, so their order is free and further columns do no harm. For a
    // missing title the index equals the header's width, which the size check below catches for
    // rows no wider than the header.
    const auto column = [&](std::string_view title) {
        const auto at = std::find(header.begin(), header.end(), title);
        EXPECT_NE(at, header.end()) << name << ":" << number << ": no column " << title;
        return static_cast<size_t>(at - header.begin());
    };
    const size_t key = column("key");
    const size_t type = column("type");
    const size_t fallback = column("default");
    std::getline(in, line);  // the separator row
    ++number;
    while (std::getline(in, line) && line.starts_with('|')) {
        ++number;
        const auto row = cells(line);
        if (row.size() <= std::max({key, type, fallback})) {
            ADD_FAILURE() << name << ":" << number << ": too few cells";
            continue;
        }
        const auto keys = code_spans(row[key]);
        EXPECT_FALSE(keys.empty()) << name << ":" << number << ": a row without a key";
        for (const auto& k : keys) {
            // An insertion that finds the key present changes nothing, so the first row is kept
            // and the repetition is reported. Keys sharing a row get the same type and default.
            const bool added =
                rows.emplace(k, Row{row[type], without_backticks(row[fallback]), number}).second;
            EXPECT_TRUE(added) << name << ":" << number << ": " << k << " is listed twice";
        }
    }
    return rows;
}

// The comparison runs both ways: each key of the table is looked up in the document and its row
// removed once checked, so whatever remains is documented but unknown to the table.
TEST(ConfigKeysTest, DocumentsListExactlyTheTableWithItsTypesAndDefaults) {
    std::set<std::string_view> paths;
    for (const auto& entry : config::KEY_TABLE) {
        EXPECT_TRUE(paths.insert(entry.path).second) << entry.path << " is in the table twice";
    }
    for (const std::string name : {"README.md", "docs/protocol.md"}) {
        SCOPED_TRACE(name);
        auto rows = read_table(name);
        for (const auto& entry : config::KEY_TABLE) {
            const auto row = rows.find(std::string(entry.path));
            if (row == rows.end()) {
                ADD_FAILURE() << name << " does not list " << entry.path;
                continue;
            }
            // Built before the row is erased, because the iterator is invalid afterwards.
            const std::string where = name + ":" + std::to_string(row->second.line) + ": ";
            EXPECT_EQ(row->second.type, entry.type) << where << entry.path;
            EXPECT_EQ(row->second.fallback, entry.fallback) << where << entry.path;
            rows.erase(row);
        }
        for (const auto& [key, row] : rows) {
            ADD_FAILURE() << name << ":" << row.line << ": " << key
                          << " is no key of src/config/keys.h";
        }
    }
}

TEST(ConfigKeysTest, AccessorsReachTheNestedKeyTheDottedPathNames) {
    // There is no fixture here, so the process-wide configuration is reset by hand before the
    // merge.
    ASSERT_TRUE(config::load_config(":null:"));
    ASSERT_TRUE(config::merge(
        Value::parse(R"({"logging":{"rotation":{"size":5}},"wrap_errors":true,"api":{}})")));
    EXPECT_EQ(config::get(config::LOGGING_ROTATION_SIZE).value(), 5u);
    EXPECT_EQ(config::get(config::WRAP_ERRORS).value(), true);
    // The sibling "size" is set but "keep" is not, and the read fails for the missing member
    // alone.
    EXPECT_FALSE(config::get(config::LOGGING_ROTATION_KEEP));

    // The parent object "v6" has to exist before the set, which adds the missing "endpoint" to it.
    ASSERT_TRUE(config::merge(Value::parse(R"({"api":{"v6":{}}})")));
    ASSERT_TRUE(config::set(config::API_V6_ENDPOINT, std::string("http://old")));
    EXPECT_EQ(config::dump()["api"], Value::parse(R"({"v6":{"endpoint":"http://old"}})"));
    EXPECT_EQ(config::get(config::API_V6_ENDPOINT).value(), "http://old");
}

}  // namespace

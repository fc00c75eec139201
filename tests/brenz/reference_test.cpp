// A generated set of documents stored, replaced, moved and deleted; then a Python script reads
// the database file with its own sqlite3 module, derives the index rows each document must have
// by its own reading of the rules, and answers prefix lookups by brute force over the rows. The
// store's rows and its find must agree with it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "support.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace {

using namespace brenz_test;

// An index without a "name" is addressed by its field names joined with an underscore, so the
// third index of a is "tags_k" in the queries further down, while the second goes by its given
// name. Table c has an entry but no "indexes".
const char* SCHEMA = R"({
    "a": {"indexes": [{"fields": ["k"]}, {"fields": ["k", "m"], "name": "km"},
                      {"fields": ["tags", "k"]}]},
    "b": {"indexes": [{"fields": ["m"]}, {"fields": ["tags"]}]},
    "c": {}
})";

// Texts chosen to trip a prefix match: wildcards, the escape, the separator, case, non-ASCII.
const std::vector<std::string> WORDS = {"x", "X", "xy", "x_", "x%", "x\\", "x|y", "%",
                                        "_", "é", "É",  "",   "y",  "xY",  "ÿ",   "xÿ"};

// Draws 6, 7 and 8 have no case of their own and reach the default, so plain texts come up in
// three of nine draws and each other kind in one.
Value member(std::mt19937& rng) {
    auto word = [&] { return Value(WORDS[rng() % WORDS.size()]); };
    switch (rng() % 9) {
        case 0:
            return nullptr;
        case 1:
            return rng() % 2 == 0;
        case 2:
            // The cast comes before the subtraction because the generator's numbers are unsigned:
            // a draw of 5 has to become -995, not wrap to a huge positive number.
            return static_cast<int64_t>(rng() % 2000) - 1000;
        case 3:
            // Eighths from -50.0 to 49.875 are exact in binary, so two programs that print them
            // have no rounding to disagree about.
            return static_cast<double>(static_cast<int>(rng() % 800) - 400) / 8.0;
        case 4:
            return Value::object({{"w", word()}});
        case 5: {
            Value list = Value::array();
            // Zero to three elements. Zero matters: an empty list gives its index no row at all,
            // unlike a null or missing member, which gives an empty value.
            for (unsigned n = rng() % 4; n > 0; --n) {
                switch (rng() % 4) {
                    case 0:
                        list.push_back(word());
                        break;
                    case 1:
                        list.push_back(static_cast<int64_t>(rng() % 10));
                        break;
                    case 2:
                        list.push_back(nullptr);
                        break;
                    default:
                        list.push_back(word());
                }
            }
            return list;
        }
        default:
            return word();
    }
}

TEST(BrenzReference, RowsAndLookupsAgreeWithAnIndependentReading) {
    SKIP_WITHOUT_PYTHON3();
    const quilm_test::TempDir folder{"brenz-ref"};
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir = folder.path();
    const std::string db = (dir / "store.sqlite").string();

    const Brenz store(Value::parse(SCHEMA));
    auto opened = Connection::open(db);
    ASSERT_TRUE(opened) << opened.error().display();
    Connection& conn = *opened;
    ASSERT_TRUE(store.init(conn));

    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(7);
    const char* tables[] = {"a", "b", "c"};
    auto tx = brenz::sqlite::Transaction::begin(conn);  // one sync of the file, not 4500
    ASSERT_TRUE(tx);
    for (int step = 0; step < 1500; ++step) {
        // Ids also hold the awkward characters; a small id space makes replacements and moves
        // frequent.
        const std::string id = WORDS[rng() % WORDS.size()] + std::to_string(rng() % 300);
        // The table is drawn independently of the id, so an id already stored under a can come
        // back under b, which is a move and not a replacement.
        const char* table = tables[rng() % 3];
        if (rng() % 10 == 0) {
            // The id may never have been stored, or may now belong to another table; a remove has
            // to succeed in both cases.
            ASSERT_TRUE(store.remove(conn, table, id));
            continue;
        }
        Value d = Value::object({{"id", id}});
        for (const char* field : {"k", "m", "tags"}) {
            if (rng() % 5 != 0) d[field] = member(rng);
        }
        auto r = store.store(conn, table, d);
        ASSERT_TRUE(r) << r.error().display();
    }
    // The script reads the file through a connection of its own and would see none of these rows
    // before the commit.
    ASSERT_TRUE(tx->commit());

    Value queries = Value::array();
    // Each query is a triple of table, index and list of leading values. With 16 words an index
    // gets 1 + 32 + 3 = 36 queries, 216 over the six names. The k asked of c is an index its
    // schema does not define.
    const std::vector<std::pair<const char*, std::vector<const char*>>> indexes = {
        {"a", {"k", "km", "tags_k"}}, {"b", {"m", "tags"}}, {"c", {"k"}}};
    for (const auto& [table, names] : indexes) {
        for (const char* index : names) {
            queries.push_back(Value::array({table, index, Value::array()}));
            for (const auto& w : WORDS) {
                queries.push_back(Value::array({table, index, Value::array({w})}));
                queries.push_back(
                    Value::array({table, index, Value::array({w, WORDS[rng() % WORDS.size()]})}));
            }
            queries.push_back(Value::array({table, index, Value::array({"1"})}));
            queries.push_back(Value::array({table, index, Value::array({"-"})}));
            queries.push_back(Value::array({table, index, Value::array({"true"})}));
        }
    }
    {
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // both files are complete before the script starts.
        std::ofstream(dir / "schema.json") << SCHEMA;
        std::ofstream(dir / "queries.json") << *ravo::stringify(queries);
    }
    using quilm_test::shell_quote;
    const auto run = quilm_test::run_python_script(
        "tests/brenz/reference.py", shell_quote(db) + " " +
                                        shell_quote((dir / "schema.json").string()) + " " +
                                        shell_quote((dir / "queries.json").string()));
    const std::string& out = run.output;
    ASSERT_EQ(run.exit_code, 0) << out;
    auto answer = ravo::parse_value(out);
    ASSERT_TRUE(answer) << answer.error().display();
    for (const Value& problem : (*answer)["problems"]) ADD_FAILURE() << problem.get<std::string>();

    const Value& expected = (*answer)["find"];
    // The answers are matched to the queries by position alone, so a differing length has to stop
    // the test before the loop indexes into them.
    ASSERT_EQ(expected.size(), queries.size());
    size_t non_empty = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        const Value& q = queries[i];
        const auto values = q[2].get<std::vector<std::string>>();
        auto found = store.find(conn, q[0].get<std::string>(), q[1].get<std::string>(), values);
        ASSERT_TRUE(found) << found.error().display();
        std::vector<std::string> ids;
        for (const Value& d : *found) ids.push_back(d.at("id").get<std::string>());
        // Comparing whole lists also checks the order of the documents and that none is given
        // twice.
        EXPECT_EQ(ids, expected[i].get<std::vector<std::string>>()) << q.dump();
        if (!ids.empty()) ++non_empty;
    }
    // Guards against a run in which both sides agree only because nearly every answer is empty: of
    // 216 queries, more than 72 must find a document.
    EXPECT_GT(non_empty, queries.size() / 3) << "the queries should mostly find something";
    (void)conn.close();
}

}  // namespace

// Finding documents: by the leading values of an index (literal, so "%", "_" and "\" in ids
// match only themselves) or by one whole value, all of a table with a limit, by many ids at once;
// the key/value area; several operations in one transaction.

#include <algorithm>
#include <random>
#include <set>

#include "support.h"

namespace {

using namespace brenz_test;
using brenz::sqlite::Transaction;
using BrenzArea = StoreFixture;

// Adds a fixed set of documents to the base fixture for the lookup tests. They go in out of id
// order (r0 last, n5 before n1), so the id order of the expected lists does not coincide with the
// order of insertion. Many values differ by one character or by case alone, so that a wildcard or
// a prefix taken too freely picks up a neighbour.
class BrenzFind : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the puts below would run on a fixture that was not fully set up.
        if (HasFatalFailure()) return;
        put("sync", R"({"id":"r1","type":"note","frozen":false})");
        put("sync", R"({"id":"r2","type":"note","frozen":true})");
        put("sync", R"({"id":"r3","type":"file:incoming","frozen":false})");
        put("sync", R"({"id":"r4","type":"file","frozen":false})");
        put("sync", R"({"id":"r0","type":"board","frozen":false})");
        put("notes", R"({"id":"n5","space_id":"s_1","board_id":"b%2"})");
        put("notes", R"({"id":"n4","space_id":"sx1","board_id":"b%22"})");
        // In the raw string the two backslashes are a JSON escape for one, so the stored value is
        // s\1.
        put("notes", R"({"id":"n3","space_id":"s\\1","board_id":"bx2"})");
        put("notes", R"({"id":"n2","space_id":"S_1","board_id":"b_"})");
        put("notes", R"({"id":"n1","space_id":"s_10"})");
        // The JSON escape decodes to a zero byte, so this value ends in one. The search for "bÿ"
        // below must still find n6 by the part before it.
        put("notes", R"({"id":"n6","space_id":"t","board_id":"Bÿ\u0000"})");
        // Has the same space_id as n5 but lies in another table, so a lookup that forgot to filter
        // by table would return both.
        put("boards", R"({"id":"b1","space_id":"s_1"})");
    }
};

TEST_F(BrenzFind, MatchesTheLeadingValuesLiterally) {
    // The given values are joined with "|" and compared with the start of each stored row:
    // {"note", "true"} looks for rows beginning with "note|true" and finds r2. No values at all
    // match every row of the index, and an unknown index gives an empty result, not an error.
    struct Case {
        const char* table;
        const char* index;
        std::vector<std::string> values;
        const char* ids;
    };
    const std::vector<Case> cases = {
        {"sync", "sync", {"note"}, "r1,r2"},
        {"sync", "sync", {"note", "true"}, "r2"},
        {"sync", "sync", {"note", "false"}, "r1"},
        {"sync", "sync", {}, "r0,r1,r2,r3,r4"},
        {"sync", "sync", {"file"}, "r3,r4"},  // a prefix match: file:incoming too
        {"sync", "sync", {"file|"}, "r4"},    // ... unless the "|" is given
        {"sync", "sync", {"NOTE"}, "r1,r2"},  // ASCII letters regardless of case
        {"sync", "sync", {"", "false"}, ""},  // an empty first value leaves "false%"
        {"sync", "nosuchindex", {}, ""},
        {"notes", "space_id", {"s_1"}, "n1,n2,n5"},  // "_" is no wildcard: not sx1
        {"notes", "space_id", {"s\\1"}, "n3"},       // nor is "\"
        {"notes", "space_id", {"s\\"}, "n3"},
        {"notes", "board_id", {"b%"}, "n4,n5"},  // "%" is no wildcard: not bx2 or b_
        {"notes", "board_id", {"b%22"}, "n4"},
        {"notes", "board_id", {"b_"}, "n2"},
        {"notes", "board_id", {""}, "n1,n2,n3,n4,n5,n6"},  // n1 has the empty board_id row
        {"notes", "board_id", {"b"}, "n2,n3,n4,n5,n6"},
        {"notes", "board_id", {"bÿ"}, "n6"},  // bytes past ASCII: exact, not folded
        {"notes", "board_id", {"Bý"}, ""},
        {"boards", "space_id", {"s_1"}, "b1"},  // only the table's own documents
        {"notes", "has_file", {}, "n1,n2,n3,n4,n5,n6"},
    };
    for (const auto& c : cases) {
        std::string values;
        // The brackets keep an empty list (nothing printed) apart from a list holding one empty
        // value (printed as []).
        for (const auto& v : c.values) values += "[" + v + "]";
        SCOPED_TRACE(std::string(c.table) + " " + c.index + " " + values);
        auto found = store_.find(conn(), c.table, c.index, c.values);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(ids_of(*found), c.ids);
    }
}

// One value, matched whole and as stored: no prefix, no folding of case, no wildcard.
TEST_F(BrenzFind, FindExactMatchesTheWholeValue) {
    // Here the value is one string, so for an index of two fields the caller passes the joined
    // form, such as "note|true". Where the prefix search for "s_1" gives n1, n2 and n5, this one
    // gives n5 alone.
    struct Case {
        const char* table;
        const char* index;
        const char* value;
        const char* ids;
    };
    const std::vector<Case> cases = {
        {"notes", "space_id", "s_1", "n5"},  // not s_10 (a longer value), nor S_1
        {"notes", "space_id", "S_1", "n2"},  {"notes", "space_id", "s_", ""},
        {"notes", "board_id", "", "n1"},  // the empty row of a missing member
        {"notes", "board_id", "b%2", "n5"},  {"sync", "sync", "note|true", "r2"},
        {"boards", "space_id", "s_1", "b1"},  // only the table's own documents
        {"notes", "nosuchindex", "s_1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.index + " [" + c.value + "]");
        auto found = store_.find_exact(conn(), c.table, c.index, c.value);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(ids_of(*found), c.ids);
    }
}

TEST_F(BrenzFind, ADocumentMatchingSeveralRowsComesOnce) {
    // A second store with its own schema works on the same connection. It is not initialised here
    // and relies on the tables the fixture has already set up.
    const Brenz tagged(Value::parse(R"({"t":{"indexes":[{"fields":["tags"]}]}})"));
    put("notes", R"({"id":"n9","space_id":"s"})");
    // Each of the tags x, xy and x begins with the searched "x", so a plain join of index rows and
    // documents would return z more than once.
    ASSERT_TRUE(tagged.store(conn(), "t", doc(R"({"id":"z","tags":["x","xy","x"]})")));
    ASSERT_TRUE(tagged.store(conn(), "t", doc(R"({"id":"a","tags":["xz"]})")));
    ASSERT_TRUE(tagged.store(conn(), "t", doc(R"({"id":"e","tags":[]})")));
    auto found = tagged.find(conn(), "t", "tags", std::vector<std::string>{"x"});
    ASSERT_TRUE(found);
    EXPECT_EQ(ids_of(*found), "a,z");
    auto all = tagged.find(conn(), "t", "tags", {});
    ASSERT_TRUE(all);
    EXPECT_EQ(ids_of(*all), "a,z") << "an empty list gives no row, so e is never found";
}

TEST_F(BrenzFind, AllLimitListsTheTableInIdOrder) {
    struct Case {
        std::optional<int32_t> limit;
        const char* ids;
    };
    // A missing limit and a negative one both give the whole table, as SQLite's own LIMIT treats a
    // negative number. Zero is a real limit and gives nothing, and a limit above the row count is
    // harmless.
    for (const Case& c : {Case{std::nullopt, "r0,r1,r2,r3,r4"}, Case{2, "r0,r1"}, Case{0, ""},
                          Case{-1, "r0,r1,r2,r3,r4"}, Case{99, "r0,r1,r2,r3,r4"}}) {
        auto got = store_.all_limit(conn(), "sync", c.limit);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(ids_of(*got), c.ids) << (c.limit ? std::to_string(*c.limit) : "none");
    }
    // A table with no documents is a success with an empty list.
    auto none = store_.all_limit(conn(), "spaces", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(BrenzFind, ByIdReturnsEachDocumentOnceInIdOrder) {
    // The ids form a set of requests: repeats collapse into one document, and ids that are unknown
    // or belong to another table are left out without an error.
    struct Case {
        const char* table;
        std::vector<std::string> ids;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"notes", {"n2", "n1", "n2"}, "n1,n2"},
        {"notes", {}, ""},
        {"notes", {"n_", "n%", "N1", "n"}, ""},  // no pattern, no case folding
        {"notes", {"b1", "n5", "r1"}, "n5"},     // other tables' ids are skipped
        {"sync", {"r4", "r3", "r2", "r1", "r0", "r9"}, "r0,r1,r2,r3,r4"},
    };
    for (const auto& c : cases) {
        auto got = store_.by_id(conn(), c.table, c.ids);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(ids_of(*got), c.expected);
    }
}

// Many ids at once, past any limit on bound values: the same documents as the whole table
// filtered by hand, also with the limit turned down far below the batch size.
TEST(BrenzById, FiveThousandIdsAndMoreAtAnyValueLimit) {
    auto opened = Connection::open_memory();
    ASSERT_TRUE(opened);
    Connection& conn = *opened;
    const Brenz store(user_schema());
    ASSERT_TRUE(store.init(conn));
    // The fixed seed makes the generated ids the same on every run. The order std::shuffle
    // produces may still differ between standard libraries, so nothing below depends on it.
    std::mt19937 rng(20240611);
    std::vector<std::string> stored;
    {
        // One transaction spares 6000 separate commits.
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx);
        // The counter at the end keeps ids unique even when the random part repeats. Multiples of
        // 7 go to boards: 858 of the 6000, which leaves 5142 notes.
        for (int i = 0; i < 6000; ++i) {
            // Varied lengths and bytes, so that batches split at arbitrary places.
            std::string id =
                std::to_string(rng() % 1000000) + (i % 3 ? "_" : "%") + std::to_string(i);
            Value d = {{"id", id}, {"space_id", "s"}};
            ASSERT_TRUE(store.store(conn, i % 7 ? "notes" : "boards", d));
            if (i % 7) stored.push_back(id);
        }
        ASSERT_TRUE(tx->commit());
    }
    std::vector<std::string> ask;
    std::shuffle(stored.begin(), stored.end(), rng);
    // Needs at least 5000 stored notes. The 142 left over are never asked for, so returning the
    // whole table would fail.
    ask.assign(stored.begin(), stored.begin() + 5000);
    for (int i = 0; i < 300; ++i) ask.push_back(ask[rng() % ask.size()]);  // repeats
    // Stored ids begin with a digit, so these cannot match one. The request now has 5000 + 300 +
    // 200 = 5500 entries, of which 5000 name a distinct note.
    for (int i = 0; i < 200; ++i) ask.push_back("missing" + std::to_string(i));
    std::shuffle(ask.begin(), ask.end(), rng);

    // The expected list is built from all_limit, so by_id must agree with it in both content and
    // order. The count check below stops a short listing from becoming the yardstick.
    const std::set<std::string> wanted(ask.begin(), ask.end());
    std::string expected;
    auto all = store.all_limit(conn, "notes", std::nullopt);
    ASSERT_TRUE(all);
    size_t expected_count = 0;
    for (const Value& d : *all) {
        if (wanted.count(d.at("id").get<std::string>())) {
            if (!expected.empty()) expected += ",";
            expected += d.at("id").get<std::string>();
            ++expected_count;
        }
    }
    ASSERT_EQ(expected_count, 5000u);

    for (int limit : {250000, 999, 3, 2}) {
        SCOPED_TRACE("bound-value limit " + std::to_string(limit));
        // Changes the limit for this connection only; SQLite lowers a value above its built-in
        // maximum to that maximum. With small limits, repeats of an id can fall into different
        // batches, so removing duplicates within one query would not be enough.
        sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
        auto got = store.by_id(conn, "notes", ask);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->size(), 5000u);
        EXPECT_EQ(ids_of(*got), expected);
    }
}

// Removing many at once: exactly the listed documents of the table go, with their index rows,
// whatever the batches; another table's document of a listed id and the rest stay.
TEST(BrenzRemoveMany, RemovesTheListedDocumentsOfTheTableAndTheirRows) {
    // Each limit gets a fresh database, because the removal uses up the data.
    for (int limit : {250000, 3}) {
        SCOPED_TRACE("bound-value limit " + std::to_string(limit));
        auto opened = Connection::open_memory();
        ASSERT_TRUE(opened);
        Connection& conn = *opened;
        const Brenz store(user_schema());
        ASSERT_TRUE(store.init(conn));
        std::vector<std::string> gone, kept;
        for (int i = 0; i < 1500; ++i) {
            std::string id = std::to_string(i);
            id.insert(0, 1, 'n');
            // Multiples of 3 are kept: 500 notes stay and 1000 are to go.
            ASSERT_TRUE(store.store(conn, "notes", Value{{"id", id}, {"space_id", "s"}}));
            (i % 3 ? gone : kept).push_back(id);
        }
        ASSERT_TRUE(store.store(conn, "boards", Value{{"id", "b1"}, {"space_id", "s"}}));
        std::vector<std::string> ask = gone;
        ask.push_back("b1");       // lies in another table
        ask.push_back("missing");  // not stored at all
        // The eighth entry of gone is n11, so that id is listed twice.
        ask.push_back(gone[7]);    // a repeat
        // Lowered only after the documents are stored, so that just the removal and the checks run
        // under it.
        sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
        ASSERT_TRUE(store.remove_many(conn, "notes", ask));

        auto left = store.all_limit(conn, "notes", std::nullopt);
        ASSERT_TRUE(left);
        std::string expected;
        std::vector<std::string> sorted = kept;
        // The ids were collected in numeric order, but the listing compares them as text, where
        // n12 comes before n3.
        std::sort(sorted.begin(), sorted.end());
        for (const auto& id : sorted) expected += (expected.empty() ? "" : ",") + id;
        EXPECT_EQ(ids_of(*left), expected);
        EXPECT_EQ(query(conn, "SELECT id FROM brenz_objects WHERE table_name = 'boards'"),
                  (std::vector<std::vector<std::string>>{{"b1"}}));
        // Each of these notes has three index rows, so the 500 kept ones account for 1500. A
        // higher count means rows of removed notes stayed behind.
        EXPECT_EQ(query(conn, "SELECT COUNT(*) FROM brenz_index WHERE table_name = 'notes'"),
                  (std::vector<std::vector<std::string>>{{std::to_string(kept.size() * 3)}}));
    }
}

TEST_F(BrenzArea, KeyValueCycle) {
    auto absent = store_.kv_get(conn(), "sync_id");
    // The result has two layers: the outer one tells whether the call succeeded, the inner one
    // whether the key exists. The outer must be checked before it is dereferenced.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    ASSERT_TRUE(store_.kv_set(conn(), "sync_id", "41"));
    ASSERT_TRUE(store_.kv_set(conn(), "sync_id", "42"));  // replaces
    ASSERT_TRUE(store_.kv_set(conn(), "sync:incoming:ignore", "[\"a\",\"b\"]"));
    ASSERT_TRUE(store_.kv_set(conn(), "empty", ""));
    // ":" sorts before "_", hence sync:incoming:ignore comes ahead of sync_id.
    EXPECT_EQ(query(conn(), "SELECT key, value FROM brenz_kv ORDER BY key"),
              (std::vector<std::vector<std::string>>{
                  {"empty", ""}, {"sync:incoming:ignore", "[\"a\",\"b\"]"}, {"sync_id", "42"}}));
    auto got = store_.kv_get(conn(), "sync_id");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "42");
    auto empty = store_.kv_get(conn(), "empty");
    ASSERT_TRUE(empty && *empty) << "an empty value is present, not absent";
    EXPECT_EQ(**empty, "");
    EXPECT_FALSE(*store_.kv_get(conn(), "SYNC_ID")) << "keys match exactly";
    ASSERT_TRUE(store_.kv_delete(conn(), "sync_id"));
    EXPECT_FALSE(*store_.kv_get(conn(), "sync_id"));
    EXPECT_TRUE(store_.kv_delete(conn(), "sync_id")) << "deleting a missing key succeeds";
    EXPECT_EQ(count(conn(), "brenz_kv"), 2u);
}

TEST_F(BrenzArea, OperationsInOneTransactionStayOrGoTogether) {
    // Stored outside any transaction, so it must survive the removal that is rolled back below.
    put("notes", R"({"id":"keep","space_id":"S"})");
    {
        auto tx = Transaction::begin(conn());
        ASSERT_TRUE(tx);
        put("notes", R"({"id":"a","space_id":"S"})");
        ASSERT_TRUE(store_.kv_set(conn(), "sync_id", "7"));
        ASSERT_TRUE(store_.remove(conn(), "notes", "keep"));
        ASSERT_TRUE(tx->rollback());
    }
    {
        auto tx = Transaction::begin(conn());
        ASSERT_TRUE(tx);
        put("notes", R"({"id":"b","space_id":"S"})");
        // Leaving the scope without a commit rolls back.
    }
    EXPECT_EQ(query(conn(), "SELECT id FROM brenz_objects"),
              (std::vector<std::vector<std::string>>{{"keep"}}));
    // These are the three rows of "keep" alone: its removal was undone together with its index
    // rows, and a and b left none.
    EXPECT_EQ(count(conn(), "brenz_index"), 3u);
    EXPECT_EQ(count(conn(), "brenz_kv"), 0u);
    {
        auto tx = Transaction::begin(conn());
        ASSERT_TRUE(tx);
        put("notes", R"({"id":"c","space_id":"S"})");
        ASSERT_TRUE(store_.kv_set(conn(), "sync_id", "8"));
        ASSERT_TRUE(tx->commit());
    }
    // The two documents are "keep" and the committed "c"; the single key is sync_id.
    EXPECT_EQ(count(conn(), "brenz_objects"), 2u);
    EXPECT_EQ(count(conn(), "brenz_kv"), 1u);
    EXPECT_FALSE(conn().in_transaction());

    // Held in a variable so that the transaction is still open when the second begin runs. That
    // one is refused with SQLite's own message rather than turned into a savepoint. The first
    // rolls back at the end of the test body, before the fixture is torn down.
    auto nested_ok = Transaction::begin(conn());
    ASSERT_TRUE(nested_ok);
    auto nested = Transaction::begin(conn());
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().display(), "cannot start a transaction within a transaction");
}

}  // namespace

// Storing documents: the tables init creates, the index rows each kind of member gives (read back
// with plain SQL), replacing and moving documents, deleting, and the error texts of the store.

#include <optional>

#include "support.h"
#include "support/temp_dir.h"

namespace {

using namespace brenz_test;

TEST(BrenzInit, CreatesTheSchemaAndARepeatedInitKeepsEverything) {
    const quilm_test::TempDir folder{"brenz-init"};
    ASSERT_FALSE(folder.path().empty());
    const std::string file = folder.at("db.sqlite");
    // The store holds the schema and no connection; each call is given one, so the same store
    // serves both openings of the file.
    const Brenz store(user_schema());
    {
        auto conn = Connection::open(file);
        ASSERT_TRUE(conn) << conn.error().display();
        ASSERT_TRUE(store.init(*conn));
        ASSERT_TRUE(store.store(*conn, "notes", doc(R"({"id":"n1","space_id":"s"})")));
        ASSERT_TRUE(store.kv_set(*conn, "client_id", "abc"));
        ASSERT_TRUE(store.init(*conn));  // again on the same connection
    }
    // The first connection went out of scope with the block above, so what is checked from here on
    // was read back from the file.
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn);
    auto again = store.init(*conn);
    ASSERT_TRUE(again) << again.error().display();

    // The schema is part of the file format: exactly these tables and indexes.
    const std::vector<std::vector<std::string>> expected = {
        {"brenz_idx_index",
         "CREATE INDEX brenz_idx_index ON brenz_index (table_name, index_name, vals)"},
        {"brenz_idx_index_obj",
         "CREATE INDEX brenz_idx_index_obj ON brenz_index (table_name, object_id)"},
        {"brenz_idx_kv", "CREATE UNIQUE INDEX brenz_idx_kv ON brenz_kv (key)"},
        {"brenz_idx_objects_table",
         "CREATE INDEX brenz_idx_objects_table ON brenz_objects (table_name, id)"},
        {"brenz_index",
         "CREATE TABLE brenz_index (id INTEGER PRIMARY KEY, table_name VARCHAR(32), "
         "index_name VARCHAR(32), vals VARCHAR(256), object_id VARCHAR(64))"},
        {"brenz_kv", "CREATE TABLE brenz_kv (key VARCHAR(32) PRIMARY KEY, value TEXT)"},
        {"brenz_objects",
         "CREATE TABLE brenz_objects (id VARCHAR(64) PRIMARY KEY, table_name VARCHAR(32), "
         "data TEXT)"},
    };
    // The indexes SQLite makes by itself for the VARCHAR primary keys have no sql text and are
    // left out by the condition. SQLite keeps the wording of the definitions, so even a changed
    // column type or spacing in init shows up here.
    EXPECT_EQ(query(*conn,
                    "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                    "ORDER BY name"),
              expected);

    EXPECT_EQ(
        query(*conn, "SELECT id, table_name, data FROM brenz_objects"),
        (std::vector<std::vector<std::string>>{{"n1", "notes", R"({"id":"n1","space_id":"s"})"}}));
    // One note gives three rows, one for each index of notes, although board_id and has_file are
    // missing from it. More than three would mean that a repeated init had added rows again.
    EXPECT_EQ(index_rows(*conn).size(), 3u);
    auto kv = store.kv_get(*conn, "client_id");
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->value_or("<absent>"), "abc");
    (void)conn->close();
}

// One document stored in an empty database and the index rows it must give. Only index name and
// value are listed, since the table and the document's id are the same for all its rows and are
// filled in by the test.
struct RowsCase {
    const char* name;
    const char* schema;
    const char* table;
    const char* document;
    std::vector<std::pair<std::string, std::string>> rows;  // (index name, value) in order
};

// The value of an index row is the text of its fields joined with |, but the | is added only once
// some text stands before it. A missing type with frozen false therefore gives "false", while type
// "note" with a missing frozen gives "note|".
TEST(BrenzIndexRows, EachKindOfMemberGivesItsValues) {
    const char* user = nullptr;  // the user schema
    // A boolean counts differently by place: as the member itself it gives "true" or "false", as a
    // list element it gives the empty value. Elements that give the empty value still get a row
    // each, so the mixed list of seven has seven rows. Two lists of two give 2 x 2 = 4 rows, and
    // an empty list makes the product, and so the rows, zero.
    const std::vector<RowsCase> cases = {
        {"note with space, board and file",
         user,
         "notes",
         R"({"id":"N","space_id":"S","board_id":"B","has_file":true})",
         {{"space_id", "S"}, {"board_id", "B"}, {"has_file", "true"}}},
        {"missing and null members give the empty value",
         user,
         "notes",
         R"({"id":"N","space_id":"S","board_id":null})",
         {{"space_id", "S"}, {"board_id", ""}, {"has_file", ""}}},
        {"two fields joined with |",
         user,
         "sync",
         R"({"id":"R","type":"note","frozen":false})",
         {{"sync", "note|false"}}},
        {"an empty leading value leaves no |",
         user,
         "sync",
         R"({"id":"R","frozen":false})",
         {{"sync", "false"}}},
        {"an empty trailing value keeps the |",
         user,
         "sync",
         R"({"id":"R","type":"note"})",
         {{"sync", "note|"}}},
        {"table without an entry", user, "users", R"({"id":"U","space_id":"S"})", {}},
        {"entry without indexes", user, "invites", R"({"id":"I","space_id":"S"})", {}},
        {"list elements: numbers, texts, anything else empty",
         R"({"t":{"indexes":[{"fields":["v"]}]}})",
         "t",
         R"({"id":"D","v":[1,"x",true,null,[2],{"a":1},-3.5]})",
         {{"v", "1"}, {"v", "x"}, {"v", ""}, {"v", ""}, {"v", ""}, {"v", ""}, {"v", "-3.5"}}},
        {"an empty list gives no row",
         R"({"t":{"indexes":[{"fields":["v"]},{"fields":["w"]}]}})",
         "t",
         R"({"id":"D","v":[],"w":"x"})",
         {{"w", "x"}}},
        {"numbers in decimal",
         R"({"t":{"indexes":[{"fields":["a"]},{"fields":["b"]},{"fields":["c"]},{"fields":["d"]}]}})",
         "t",
         R"({"id":"D","a":-42,"b":18446744073709551615,"c":0.1,"d":2.0})",
         {{"a", "-42"}, {"b", "18446744073709551615"}, {"c", "0.1"}, {"d", "2.0"}}},
        {"objects and booleans",
         R"({"t":{"indexes":[{"fields":["o"]},{"fields":["f"]}]}})",
         "t",
         R"({"id":"D","o":{"x":1},"f":false})",
         {{"o", ""}, {"f", "false"}}},
        {"lists combine as a product, the first field slowest",
         R"({"t":{"indexes":[{"fields":["a","b"]}]}})",
         "t",
         R"({"id":"D","a":["x","y"],"b":[1,2]})",
         {{"a_b", "x|1"}, {"a_b", "x|2"}, {"a_b", "y|1"}, {"a_b", "y|2"}}},
        {"a field is one member name, dots and all",
         R"({"t":{"indexes":[{"fields":["a.b"],"name":"dotted"}]}})",
         "t",
         R"({"id":"D","a":{"b":"deep"},"a.b":"flat"})",
         {{"dotted", "flat"}}},
        {"text values are kept as they are",
         R"({"t":{"indexes":[{"fields":["v"]}]}})",
         "t",
         R"({"id":"D","v":"a|b%_\\ é"})",
         {{"v", "a|b%_\\ é"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so the rows read back can only come from this document.
        auto conn = Connection::open_memory();
        ASSERT_TRUE(conn);
        const Brenz store(c.schema ? Value::parse(c.schema) : user_schema());
        ASSERT_TRUE(store.init(*conn));
        const Value d = Value::parse(c.document);
        auto r = store.store(*conn, c.table, d);
        ASSERT_TRUE(r) << r.error().display();
        // Each expected row is table, index name, value and document id, the same four parts that
        // index_rows reads back.
        std::vector<IndexRow> expected;
        for (const auto& [index, value] : c.rows) {
            expected.emplace_back(c.table, index, value, d.at("id").get<std::string>());
        }
        // The order is compared too; this is what pins the first field as the slowest in x|1, x|2,
        // y|1, y|2.
        EXPECT_EQ(index_rows(*conn), expected);
        // The document itself: compact, members sorted.
        EXPECT_EQ(query(*conn, "SELECT data FROM brenz_objects").at(0).at(0), *ravo::stringify(d));
    }
}

using BrenzStore = StoreFixture;
using brenz::sqlite::Transaction;

// The second version changes two of the three indexed members, so a row left over from the first
// would show as B1 or "true".
TEST_F(BrenzStore, StoringAgainReplacesTheDocumentAndItsRows) {
    put("notes", R"({"id":"N","space_id":"S","board_id":"B1","has_file":true})");
    put("notes", R"({"id":"N","space_id":"S","board_id":"B2","has_file":false})");
    // Three rows and not six: the rows of the old version are removed, including the one for
    // space_id, whose value did not change.
    EXPECT_EQ(index_rows(conn()), (std::vector<IndexRow>{{"notes", "space_id", "S", "N"},
                                                         {"notes", "board_id", "B2", "N"},
                                                         {"notes", "has_file", "false", "N"}}));
    EXPECT_EQ(count(conn(), "brenz_objects"), 1u);
    auto got = store_.get(conn(), "notes", "N");
    // The outer result says whether the read worked, the inner one whether there is such a
    // document, so both are checked before the double dereference.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, doc(R"({"id":"N","space_id":"S","board_id":"B2","has_file":false})"));
}

// The id is the primary key of brenz_objects across all tables, so one id can have only one
// document row. Storing X under boards takes that row over from notes, whereas index rows carry
// their own table name and are replaced only for the table being stored to.
TEST_F(BrenzStore, AnIdStoredUnderAnotherTableMovesThereAndLeavesItsOldRows) {
    put("notes", R"({"id":"X","space_id":"S"})");
    put("boards", R"({"id":"X","space_id":"S2"})");
    EXPECT_EQ(query(conn(), "SELECT table_name FROM brenz_objects"),
              (std::vector<std::vector<std::string>>{{"boards"}}));
    // The notes rows stay until a delete under "notes" removes them.
    EXPECT_EQ(index_rows(conn()).size(), 5u);
    auto in_notes = store_.get(conn(), "notes", "X");
    ASSERT_TRUE(in_notes);
    EXPECT_FALSE(*in_notes);
    // A lookup in the old table finds nothing through the stale rows.
    auto found = store_.find(conn(), "notes", "space_id", std::vector<std::string>{"S"});
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());

    // The remove works by table and id on both tables of the database. Under notes it finds the
    // three stale index rows but no document row, since that one belongs to boards.
    ASSERT_TRUE(store_.remove(conn(), "notes", "X"));
    EXPECT_EQ(count(conn(), "brenz_objects"), 1u) << "the boards document is not in notes";
    EXPECT_EQ(index_rows(conn()), (std::vector<IndexRow>{{"boards", "space_id", "S2", "X"},
                                                         {"boards", "user_id", "", "X"}}));
    ASSERT_TRUE(store_.remove(conn(), "boards", "X"));
    EXPECT_EQ(count(conn(), "brenz_objects"), 0u);
    EXPECT_EQ(count(conn(), "brenz_index"), 0u);
    EXPECT_TRUE(store_.remove(conn(), "boards", "X")) << "deleting what is gone succeeds";
}

// The lean read gives each kind of member as the documents' own reader would see its text,
// only for the named table, in id order.
TEST_F(BrenzStore, MemberPairsReadTwoMembersOfEveryDocumentOfOneTable) {
    put("sync", R"({"id":"3","type":"note","item_id":"n"})");
    put("sync", R"({"id":"1","type":"file","item_id":42})");
    put("sync", R"({"id":"2","type":null,"item_id":{"a":1}})");
    put("sync", R"({"id":"4","item_id":["x"],"type":"ä \"q\""})");
    put("notes", R"({"id":"5","type":"note","item_id":"other"})");
    auto got = store_.member_pairs(conn(), "sync", "type", "item_id");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::string>>{
                        {"file", "42"}, {"", ""}, {"note", "n"}, {"ä \"q\"", ""}}));
    // A table without documents gives an empty list, not an error.
    auto none = store_.member_pairs(conn(), "boards", "type", "item_id");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Reading page by page gives every document of the table once, in id order, and none of
// another table, whatever the page size.
TEST_F(BrenzStore, PagesAfterAnIdWalkOneTableOnce) {
    // Stored out of order, so the sorted result must come from the query and not from the order of
    // insertion.
    for (const char* id : {"b", "a", "d", "c", "e"})
        put("notes", (std::string(R"({"id":")") + id + "\"}").c_str());
    put("boards", R"({"id":"bb"})");
    // The sizes lie around the five documents. With 2 the pages are a b, c d, e and then an empty
    // one; with 5 the first page holds everything and a second, empty one is needed to learn that;
    // 9 asks for more than there is.
    for (int32_t size : {1, 2, 5, 9}) {
        std::vector<std::string> seen;
        // The empty text sorts before every id used here, so it serves as the start of the walk.
        std::string after;
        for (;;) {
            auto page = store_.page_after(conn(), "notes", after, size);
            ASSERT_TRUE(page) << page.error().display();
            if (page->empty()) break;
            EXPECT_LE(page->size(), static_cast<size_t>(size));
            for (const auto& doc : *page) seen.push_back(doc["id"].get<std::string>());
            // The next page starts strictly after this id. If it included the id, the last
            // document would be returned again without end. The break above guarantees that seen
            // is not empty here.
            after = seen.back();
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"})) << size;
    }
}

TEST_F(BrenzStore, GetReadsOnlyItsTable) {
    put("notes", R"({"id":"N","space_id":"S","title":"ä \"q\""})");
    auto got = store_.get(conn(), "notes", "N");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)["title"], "ä \"q\"");
    // Each pair is a near miss: another table, another letter case, a wildcard that a LIKE would
    // honour, and an empty id. A document that is not there is a successful read with an empty
    // result.
    for (auto [table, id] : {std::pair{"boards", "N"}, std::pair{"notes", "n"},
                             std::pair{"notes", "N%"}, std::pair{"notes", ""}}) {
        auto absent = store_.get(conn(), table, id);
        ASSERT_TRUE(absent);
        EXPECT_FALSE(*absent) << table << " " << id;
    }
}

// A statement of a store or remove that fails half-way (here refused by a trigger, as a full disk
// would refuse it) leaves nothing of that operation, with or without a transaction of the caller;
// what the caller's transaction did before stays in it.
TEST_F(BrenzStore, AStoreOrRemoveThatFailsHalfWayLeavesNothingOfItself) {
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves earlier statements
    // and any open transaction in place. What the operation wrote before that point therefore has
    // to be undone by the store itself.
    exec(conn(),
         "CREATE TRIGGER refuse_insert BEFORE INSERT ON brenz_index WHEN NEW.vals = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
         "CREATE TRIGGER refuse_delete BEFORE DELETE ON brenz_index WHEN OLD.vals = 'sticky' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The id also serves as the trace name and as the key of the kv entry. Each case needs its
    // own, because the "sticky" row refuses deletion and so the documents of earlier cases stay in
    // the database.
    struct Case {
        const char* id;
        bool in_transaction;
        bool remove;  // else a store of a new version of the document
    };
    for (const Case& c : {Case{"store", false, false}, Case{"store-in-tx", true, false},
                          Case{"remove", false, true}, Case{"remove-in-tx", true, true}}) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        // Succeeds despite the triggers: this id has no rows to delete yet, and "sticky" is
        // refused only on deletion.
        ASSERT_TRUE(store_.store(conn(), "notes",
                                 doc(("{\"id\":\"" + id + "\",\"space_id\":\"sticky\"}").c_str())));
        // Taken after the first store and before the caller's transaction, so it is the state that
        // both the failed operation and the later commit must leave. It includes the rows of
        // earlier cases.
        const auto objects = query(conn(), "SELECT id, data FROM brenz_objects ORDER BY id");
        const auto rows = index_rows(conn());

        // Lives outside the block below so that the transaction stays open during the operation
        // and until the commit.
        std::optional<Transaction> tx;
        if (c.in_transaction) {
            auto begun = Transaction::begin(conn());
            ASSERT_TRUE(begun);
            // The moved-from object is destroyed at the end of this block. It must no longer roll
            // back by then, or the transaction would be over before the operation starts.
            tx.emplace(std::move(*begun));
            ASSERT_TRUE(store_.kv_set(conn(), id, "kept"));
        }
        // A store of the new version meets both triggers, one for the old "sticky" row and one for
        // the new "boom" row, so it fails whichever statement comes first. A remove meets only the
        // delete trigger.
        auto r = c.remove
                     ? store_.remove(conn(), "notes", id)
                     : store_.store(conn(), "notes",
                                    doc(("{\"id\":\"" + id + "\",\"space_id\":\"boom\"}").c_str()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "SQL error: refused");
        // Without a transaction of the caller, none may be left open. With one, it must still be
        // open, so the store cannot clean up with a full ROLLBACK, which would end the caller's
        // transaction and lose the kv entry.
        EXPECT_EQ(conn().in_transaction(), c.in_transaction);
        if (tx) {
            ASSERT_TRUE(tx->commit());
            auto kept = store_.kv_get(conn(), id);
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->value_or("<absent>"), "kept") << "the transaction's earlier work stays";
        }
        // In the transaction cases this runs after the commit, so it also shows that nothing of
        // the failed operation was waiting to be written with it.
        EXPECT_EQ(query(conn(), "SELECT id, data FROM brenz_objects ORDER BY id"), objects);
        EXPECT_EQ(index_rows(conn()), rows);
    }
}

struct StoreError {
    const char* name;
    const char* schema;  // null: the user schema
    const char* table;
    // A value and not JSON text like the other members, so that a case can carry a text that is
    // not UTF-8.
    Value document;
    const char* error;
    size_t objects_after;  // document rows left behind
    size_t index_rows_after;
};

TEST(BrenzStoreErrors, RefusedDocumentsAndSchemasGiveTheseTexts) {
    // One message covers a missing id, an id that is not a text, and documents that are not
    // objects at all. The error members below point into this string, so it has to outlive the
    // list.
    const std::string no_id =
        "error: Brenz.store() -- object being saved to table `notes` is "
        "missing `id` field";
    Value bad_utf8 = Value::object();
    bad_utf8["id"] = "N";
    bad_utf8["title"] = std::string("\xff\xfe");
    // Bad documents are refused before anything is written, hence 0 and 0. A bad index entry is
    // noticed only after the document row is in, and that row stays although store reports an
    // error, unlike after a failed SQL statement. In the case without fields, the first index has
    // already written its row for a when the second entry fails, so one index row remains too.
    const std::vector<StoreError> cases = {
        {"no id", nullptr, "notes", doc(R"({"space_id":"S"})"), no_id.c_str(), 0, 0},
        {"id that is a number", nullptr, "notes", doc(R"({"id":5})"), no_id.c_str(), 0, 0},
        {"id that is null", nullptr, "notes", doc(R"({"id":null})"), no_id.c_str(), 0, 0},
        {"a list", nullptr, "notes", doc(R"([{"id":"N"}])"), no_id.c_str(), 0, 0},
        {"a text", nullptr, "notes", doc(R"("N")"), no_id.c_str(), 0, 0},
        {"text that is not UTF-8", nullptr, "notes", bad_utf8,
         "JSON error: json: stringify error: invalid UTF-8 in string", 0, 0},
        {"table entry that is a list", R"({"t":[{"fields":["a"]}]})", "t", doc(R"({"id":"D"})"),
         "JSON error: json: invalid key for object: indexes", 1, 0},
        {"index entry without fields", R"({"t":{"indexes":[{"fields":["a"]},{"name":"n"}]}})", "t",
         doc(R"({"id":"D","a":"x"})"), "JSON error: json: key not found: fields", 1, 1},
        {"field that is not a text", R"({"t":{"indexes":[{"fields":["a",1]}]}})", "t",
         doc(R"({"id":"D"})"),
         "JSON error: json: key not found: get: [\"fields\"]: invalid type: integer `1`, "
         "expected a string",
         1, 0},
        {"index entry that is not an object", R"({"t":{"indexes":["a"]}})", "t",
         doc(R"({"id":"D"})"), "JSON error: json: lookup dead end", 1, 0},
        {"index entry with neither fields nor name", R"({"t":{"indexes":[{"fields":[]}]}})", "t",
         doc(R"({"id":"D"})"),
         "error: Brenz.store() -- index 0 of table `t` has neither fields nor a name", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = Connection::open_memory();
        ASSERT_TRUE(conn);
        const Brenz store(c.schema ? Value::parse(c.schema) : user_schema());
        ASSERT_TRUE(store.init(*conn));
        auto r = store.store(*conn, c.table, c.document);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        // The counts are taken after the failure, so they show how far the store had come when it
        // stopped.
        EXPECT_EQ(count(*conn, "brenz_objects"), c.objects_after);
        EXPECT_EQ(count(*conn, "brenz_index"), c.index_rows_after);
    }
}

TEST(BrenzStoreErrors, TablesOfOddSchemasFollowTheSameRules) {
    // A schema that is not an object: no table has an entry, except that a list schema cannot
    // be looked into by name.
    struct Case {
        const char* schema;
        const char* error;  // null: stored without index rows
    };
    // Looking up notes by name in null or in 7 just finds no entry, which is the same as a table
    // the schema does not mention. In a list a name is not a valid key, and that is reported as an
    // error.
    for (const Case& c : {Case{"null", nullptr}, Case{"7", nullptr},
                          Case{"[1]", "JSON error: json: invalid key for object: notes"}}) {
        SCOPED_TRACE(c.schema);
        auto conn = Connection::open_memory();
        ASSERT_TRUE(conn);
        const Brenz store(Value::parse(c.schema));
        ASSERT_TRUE(store.init(*conn));
        auto r = store.store(*conn, "notes", doc(R"({"id":"N","space_id":"S"})"));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        // Holds in both branches: either there was no index to write, or the store stopped before
        // the first one.
        EXPECT_EQ(count(*conn, "brenz_index"), 0u);
    }
}

TEST(BrenzSqlErrors, EveryOperationOnADatabaseWithoutTheTablesFails) {
    auto opened = Connection::open_memory();
    ASSERT_TRUE(opened);
    Connection& conn = *opened;
    // init is deliberately not called on this database, so each statement meets a missing table.
    const Brenz store(user_schema());
    const std::vector<std::string> one{"x"};
    const std::string objects = "SQL error: no such table: brenz_objects";
    const std::string kv = "SQL error: no such table: brenz_kv";
    // The calls run while the list is built and only their error texts are kept. The expected text
    // also tells which table an operation reaches first: store, remove and find fail on
    // brenz_objects although they also deal with brenz_index. all_limit appears twice, without a
    // limit and with one.
    const std::vector<std::pair<std::string, std::string>> results = {
        {objects, err_text(store.store(conn, "notes", doc(R"({"id":"N"})")))},
        {objects, err_text(store.remove(conn, "notes", "N"))},
        {objects, err_text(store.get(conn, "notes", "N"))},
        {objects, err_text(store.find(conn, "notes", "space_id", one))},
        {objects, err_text(store.all_limit(conn, "notes", std::nullopt))},
        {objects, err_text(store.all_limit(conn, "notes", 3))},
        {objects, err_text(store.by_id(conn, "notes", one))},
        {kv, err_text(store.kv_set(conn, "k", "v"))},
        {kv, err_text(store.kv_get(conn, "k"))},
        {kv, err_text(store.kv_delete(conn, "k"))},
    };
    // Compared without stopping, so one run shows all operations whose text differs.
    for (const auto& [expected, got] : results) EXPECT_EQ(got, expected);

    // Called once more because the list above kept only the texts, and the kind and debug form
    // need the error itself. Only the start of the debug form is compared; the 1 in it is
    // SQLITE_ERROR.
    auto r = store.get(conn, "notes", "N");
    EXPECT_EQ(r.error().kind(), brenz::BError::Kind::SqlError);
    EXPECT_TRUE(r.error().debug().starts_with("SqlError(SqliteFailure { code: 1,"))
        << r.error().debug();
}

// The rows are written with plain SQL because store refuses to produce them. Each lies in a table
// of its own, so a read of one table cannot fail on the bad row of another.
TEST_F(BrenzStore, StoredRowsThatAreNotDocumentsFailTheRead) {
    exec(conn(), "INSERT INTO brenz_objects VALUES ('B', 'notes', x'7b7d')");      // a blob
    exec(conn(), "INSERT INTO brenz_objects VALUES ('J', 'boards', '{\"id\":')");  // cut short
    exec(conn(), "INSERT INTO brenz_objects VALUES ('Z', 'spaces', NULL)");
    exec(conn(), "INSERT INTO brenz_kv VALUES ('n', x'31')");
    // The document row was inserted without the store and so has no index row; this one is what
    // lets find arrive at B.
    exec(conn(),
         "INSERT INTO brenz_index (table_name, index_name, vals, object_id) "
         "VALUES ('notes', 'space_id', 'S', 'B')");
    const std::vector<std::string> b{"B"};
    const std::string blob = "error: brenz: notes: B: `data` field is not a string";
    // The text ends after six characters, just where the value of id should begin, which is the
    // column named in the message.
    const std::string parse =
        "JSON error: json: parse error: EOF while parsing a value at line 1 "
        "column 6";
    // Data that is not a text is refused by its type, before any parsing, and the message names
    // table and id, or the key for a kv entry. The text cut short passes that check and fails in
    // the parser, whose message carries only the position.
    const std::vector<std::pair<std::string, std::string>> results = {
        {blob, err_text(store_.get(conn(), "notes", "B"))},
        {blob, err_text(store_.find(conn(), "notes", "space_id", {}))},
        {blob, err_text(store_.all_limit(conn(), "notes", std::nullopt))},
        {blob, err_text(store_.by_id(conn(), "notes", b))},
        {parse, err_text(store_.get(conn(), "boards", "J"))},
        {parse, err_text(store_.all_limit(conn(), "boards", 1))},
        {"error: brenz: spaces: Z: `data` field is not a string",
         err_text(store_.get(conn(), "spaces", "Z"))},
        {"error: brenz: kv: n: `value` field is not a string",
         err_text(store_.kv_get(conn(), "n"))},
    };
    for (const auto& [expected, got] : results) EXPECT_EQ(got, expected);
    // The debug form shows the nesting of the error, where the display form puts a prefix for each
    // level in front of the same parser message.
    EXPECT_EQ(store_.get(conn(), "boards", "J").error().debug(),
              "JSON(Parse(Error(\"EOF while parsing a value at line 1 column 6\")))");
}

}  // namespace

// The local databases: where they live, opening and reopening, the model tables and their
// stored forms, lookups, failures, and closing.

#include "storage/storage.h"

#include <set>
#include <span>
#include <vector>

#include "models/protected.h"
#include "schema/schema.h"
#include "support.h"

namespace {

using namespace storage_test;
using quilm_core::QError;
using quilm_core::models::board::Board;
using quilm_core::models::invite::Invite;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::user::User;
using quilm_core::storage::db_location;
using quilm_core::storage::Storage;
namespace protected_ = quilm_core::models::protected_;

Storage open_memory(Value schema = quilm_core::schema::get_schema()) {
    auto s = Storage::open(":memory:", std::move(schema));
    EXPECT_TRUE(s) << err_text(s);
    return std::move(*s);
}

std::vector<std::string> ids(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.id.value_or("<none>"));
    return out;
}

Note note(const std::string& id, const std::string& board = "B") {
    const Value v = {{"id", id}, {"space_id", "S"}, {"board_id", board}, {"user_id", 7}};
    return must_read<Note>(ravo::stringify(v).value());
}

// ---- where the databases live -------------------------------------------------------------------

TEST(DbLocation, DataFolderDecides) {
    struct Case {
        const char* config;
        const char* name;
        const char* want;  // null: the configuration's error
    };
    const Case cases[] = {
        {R"({"data_folder":"/data"})", "quilm-kv", "/data/quilm-kv.sqlite"},
        {R"({"data_folder":"/data/"})", "quilm-user-7", "/data//quilm-user-7.sqlite"},
        {R"({"data_folder":":memory:"})", "quilm-kv", ":memory:"},
        {R"({"data_folder":":memory:"})", "quilm-user-7", ":memory:"},
        {R"({})", "quilm-kv", nullptr},
        {R"({"data_folder":7})", "quilm-kv", nullptr},
    };
    for (const Case& c : cases) {
        configure(Value::parse(c.config));
        auto got = db_location(c.name);
        if (c.want) {
            ASSERT_TRUE(got) << c.config << ": " << err_text(got);
            EXPECT_EQ(*got, c.want) << c.config;
        } else {
            ASSERT_FALSE(got) << c.config;
            EXPECT_EQ(got.error().kind(), QError::Kind::JSON) << got.error().display();
        }
    }
}

// ---- opening ----------------------------------------------------------------------------------

TEST(StorageOpen, TwoInMemoryDatabasesAreSeparate) {
    Storage a = open_memory();
    Storage b = open_memory();
    for (Storage* s : {&a, &b}) {
        EXPECT_EQ(
            rows(s->conn(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"brenz_index"}, {"brenz_kv"}, {"brenz_objects"}}));
    }
    ASSERT_TRUE(a.save(note("n1")));
    ASSERT_TRUE(a.kv_set("k", "v"));
    EXPECT_EQ(a.get<Note>("notes", "n1")->has_value(), true);
    EXPECT_EQ(b.get<Note>("notes", "n1")->has_value(), false);
    EXPECT_EQ(*b.kv_get("k"), std::nullopt);
}

TEST(StorageOpen, ReopeningAFileKeepsEverything) {
    TempDir dir;
    const std::string file = dir.at("db.sqlite");
    {
        auto s = Storage::open(file, quilm_core::schema::get_schema());
        ASSERT_TRUE(s) << err_text(s);
        ASSERT_TRUE(s->save(note("n1", "B1")));
        ASSERT_TRUE(s->save(note("n2", "B2")));
        ASSERT_TRUE(s->kv_set("sync_id", "41"));
    }
    // Opening runs the table creation again; it must leave rows and index rows alone.
    for (int round = 0; round < 2; ++round) {
        auto s = Storage::open(file, quilm_core::schema::get_schema());
        ASSERT_TRUE(s) << err_text(s);
        EXPECT_EQ(ids(*s->all<Note>("notes")), (std::vector<std::string>{"n1", "n2"}));
        EXPECT_EQ(ids(*s->find<Note>("notes", "board_id", std::vector<std::string>{"B2"})),
                  std::vector<std::string>{"n2"});
        EXPECT_EQ(*s->kv_get("sync_id"), std::optional<std::string>("41"));
        EXPECT_EQ(rows(s->conn(), "SELECT COUNT(*) FROM brenz_index")[0][0], "6");
    }
}

TEST(StorageOpen, FailuresAreClearErrors) {
    TempDir dir;
    // The folder is not created: the open fails with SQLite's message.
    auto missing = Storage::open(dir.at("no/such/db.sqlite"), Value::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), QError::Kind::Boxed);
    EXPECT_EQ(missing.error().display(),
              R"({"message":"unable to open database file","type":"generic"})");

    // A file that is not a database: the table creation fails with the store's error.
    const std::string junk = dir.at("junk.sqlite");
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string text(4096, 'x');
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    auto not_db = Storage::open(junk, Value::object());
    ASSERT_FALSE(not_db);
    EXPECT_EQ(not_db.error().kind(), QError::Kind::Brenz);
    EXPECT_EQ(not_db.error().display(),
              R"({"message":"SQL error: file is not a database","type":"brenz_error"})");
}

// The store's errors as the host sees them: a store error that only carries another error
// arrives as that error itself.
TEST(StorageErrors, AsTheCoreReportsThem) {
    struct Case {
        const char* name;
        brenz::BError (*make)();
        QError::Kind kind;
        const char* json;
        const char* debug;
    };
    const Case cases[] = {
        {"sql", [] { return brenz::BError::sql("no such table: x"); }, QError::Kind::Brenz,
         R"({"message":"SQL error: no such table: x","type":"brenz_error"})",
         R"(Brenz(SqlError("no such table: x")))"},
        {"boxed",
         [] {
             return brenz::BError::boxed(
                 dyn_error::make<dyn_error::Message>("Sqlite", "disk I/O error"));
         },
         QError::Kind::Boxed, R"({"message":"disk I/O error","type":"generic"})",
         R"(Boxed(Sqlite("disk I/O error")))"},
    };
    for (const auto& c : cases) {
        const QError e = to_qerror(c.make());
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.display(), c.json) << c.name;
        EXPECT_EQ(e.debug(), c.debug) << c.name;
    }
}

// ---- the schema -------------------------------------------------------------------------------

TEST(Schema, IsTheUserDatabaseIndexTable) {
    EXPECT_EQ(quilm_core::schema::get_schema(), Value::parse(R"({
        "boards": {"indexes": [{"fields": ["space_id"]}, {"fields": ["user_id"]}]},
        "keychain": {"indexes": [{"fields": ["item_id"]}]},
        "notes": {"indexes": [{"fields": ["space_id"]}, {"fields": ["board_id"]},
                              {"fields": ["has_file"]}]},
        "spaces": {"indexes": [{"fields": ["user_id"]}]},
        "sync": {"indexes": [{"name": "sync", "fields": ["type", "frozen"]},
                             {"name": "item", "fields": ["item_id"]}]},
        "invites": {}
    })"));
}

// ---- model tables -----------------------------------------------------------------------------

// Saving each model type: the table it lands in, and the index rows the schema gives it.
TEST(StorageModels, EachTypeHasItsTableAndIndexRows) {
    Storage s = open_memory();
    struct Case {
        std::string id;
        std::string table;
        std::vector<std::string> index_rows;  // "index=value", in written order
    };
    std::vector<Case> cases = {
        {"u1", "users", {}},
        {"i1", "invites", {}},
        {"n1", "notes", {"space_id=S", "board_id=B", "has_file=true"}},
        {"k1", "keychain", {"item_id=S"}},
        {"r1", "sync", {"sync=note|false", "item=n1"}},
        {"s1", "spaces", {"user_id=7"}},
        {"b1", "boards", {"space_id=S", "user_id=7"}},
    };
    ASSERT_TRUE(s.save(must_read<User>(R"({"id":"u1","username":"ann"})")));
    ASSERT_TRUE(s.save(must_read<Invite>(
        R"({"id":"i1","space_id":"S","from_user_id":7,"from_username":"u","to_user":"t",)"
        R"("role":"member","is_passphrase_protected":false,"is_pubkey_protected":true,"title":"x"})")));
    ASSERT_TRUE(s.save(must_read<Note>(
        R"({"id":"n1","space_id":"S","board_id":"B","user_id":7,"has_file":true})")));
    ASSERT_TRUE(s.save(
        must_read<KeychainEntry>(R"({"id":"k1","type":"space","item_id":"S","user_id":7})")));
    ASSERT_TRUE(s.save(must_read<SyncRecord>(
        R"({"id":"r1","action":"add","item_id":"n1","user_id":7,"type":"note"})")));
    ASSERT_TRUE(s.save(must_read<Space>(R"({"id":"s1","user_id":7})")));
    ASSERT_TRUE(s.save(must_read<Board>(R"({"id":"b1","user_id":7,"space_id":"S"})")));

    for (const Case& c : cases) {
        EXPECT_EQ(rows(s.conn(), "SELECT table_name FROM brenz_objects WHERE id = '" + c.id + "'"),
                  (std::vector<std::vector<std::string>>{{c.table}}))
            << c.id;
        std::vector<std::string> got;
        for (auto& r : rows(s.conn(),
                            "SELECT index_name, vals, table_name FROM brenz_index "
                            "WHERE object_id = '" +
                                c.id + "' ORDER BY id")) {
            EXPECT_EQ(r[2], c.table);
            got.push_back(r[0] + "=" + r[1]);
        }
        EXPECT_EQ(got, c.index_rows) << c.id;
    }
    // The sync record is kept whole, the others in their clear form.
    auto record = s.get_document("sync", "r1");
    ASSERT_TRUE(record && *record);
    for (const char* member :
         {"action", "item_id", "user_id", "type", "errcount", "frozen", "blocked"}) {
        EXPECT_TRUE((*record)->contains(member)) << member;
    }
}

TEST(StorageModels, ANoteKeepsItsPrivateFieldsOnlyInTheBody) {
    Storage s = open_memory();
    Note n = must_read<Note>(
        R"({"id":"n1","space_id":"S","board_id":"B","user_id":7,"title":"my title",)"
        R"("text":"my text","tags":["x"],"color":3})");
    n.set_key(quilm_core::crypto::key::Key(std::vector<uint8_t>(32, 9)));
    ASSERT_TRUE(protected_::seal(n));
    ASSERT_TRUE(s.save(n));

    const std::string stored = rows(s.conn(), "SELECT data FROM brenz_objects")[0][0];
    for (const char* secret : {"my title", "my text", "\"tags\"", "\"color\""}) {
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
    }
    auto back = s.get<Note>("notes", "n1");
    ASSERT_TRUE(back && *back) << err_text(back);
    Note& read = **back;
    EXPECT_EQ(read.space_id, "S");
    EXPECT_EQ(read.board_id, std::optional<std::string>("B"));
    EXPECT_EQ(read.user_id, "7");
    EXPECT_FALSE(read.title);
    ASSERT_TRUE(read.body);
    read.set_key(quilm_core::crypto::key::Key(std::vector<uint8_t>(32, 9)));
    ASSERT_TRUE(protected_::open(read));
    EXPECT_EQ(read.title, std::optional<std::string>("my title"));
    EXPECT_EQ(read.tags, std::optional<std::vector<std::string>>({"x"}));
}

TEST(StorageModels, ReadsAndTheirFailures) {
    Storage s = open_memory();
    ASSERT_TRUE(s.save(note("n1")));
    ASSERT_TRUE(s.save(note("n2")));

    // Absent is not an error, neither for a missing id nor for an id of another table.
    EXPECT_EQ(s.get<Note>("notes", "nope")->has_value(), false);
    ASSERT_TRUE(s.save(must_read<Board>(R"({"id":"b1","user_id":7,"space_id":"S"})")));
    EXPECT_EQ(s.get<Note>("notes", "b1")->has_value(), false);

    // Deleting a model without id fails and deletes nothing.
    Note no_id = note("x");
    no_id.id.reset();
    auto removed = s.remove(no_id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(
        removed.error().display(),
        R"({"err":{"message":"Note.id","type":"missing_field"},"file":"src/models/note","line":14,"wrapped":true})");
    EXPECT_EQ(ids(*s.all<Note>("notes")), (std::vector<std::string>{"n1", "n2"}));

    // Deleting works by id, and a second delete is no error.
    ASSERT_TRUE(s.remove(note("n2")));
    ASSERT_TRUE(s.remove(note("n2")));
    EXPECT_EQ(ids(*s.all<Note>("notes")), std::vector<std::string>{"n1"});
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM brenz_index WHERE object_id = 'n2'")[0][0], "0");

    // One document that is not a note fails the whole list, and a get of it.
    ASSERT_TRUE(s.save_document("notes", Value::parse(R"({"id":"n3","space_id":5,"user_id":7})")));
    auto all = s.all<Note>("notes");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), QError::Kind::JSON);
    EXPECT_EQ(all.error().display(),
              R"({"message":"json: parse error: invalid type: integer `5`, expected a string",)"
              R"("type":"json_error"})");
    EXPECT_FALSE(s.get<Note>("notes", "n3"));
    EXPECT_TRUE(s.get<Note>("notes", "n1"));
}

TEST(StorageModels, LookupsStayInTheirTableAndTakeValuesLiterally) {
    Storage s = open_memory();
    // Ids and board ids that a pattern would confuse: wildcards, the escape, letter case.
    for (const char* board : {"b_1", "bx1", "b%", "bzz", "b\\", "B_1"}) {
        ASSERT_TRUE(s.save(note(std::string("n-") + board, board)));
    }
    // A board holding the same index value "S" for space_id.
    ASSERT_TRUE(s.save(must_read<Board>(R"({"id":"board-1","user_id":7,"space_id":"S"})")));

    struct Case {
        std::vector<std::string> values;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{"b_1"}, {"n-B_1", "n-b_1"}},  // letters match regardless of case, "_" only itself
        {{"b%"}, {"n-b%"}},
        {{"b\\"}, {"n-b\\"}},
        {{"b"}, {"n-B_1", "n-b%", "n-b\\", "n-b_1", "n-bx1", "n-bzz"}},  // a prefix
        {{"bx1", "more"}, {}},
    };
    for (const Case& c : cases) {
        auto found = s.find<Note>("notes", "board_id", c.values);
        ASSERT_TRUE(found) << err_text(found);
        EXPECT_EQ(ids(*found), c.want) << c.values[0];
    }
    // The space index holds the board's row too; a note lookup never returns the board.
    auto in_space = s.find<Note>("notes", "space_id", std::vector<std::string>{"S"});
    ASSERT_TRUE(in_space) << err_text(in_space);
    EXPECT_EQ(in_space->size(), 6u);
    auto by_id = s.by_id<Note>("notes", std::vector<std::string>{"board-1", "n-bzz", "n-bzz"});
    ASSERT_TRUE(by_id) << err_text(by_id);
    EXPECT_EQ(ids(*by_id), std::vector<std::string>{"n-bzz"});
}

TEST(StorageModels, ManyIdsAndLimits) {
    Storage s = open_memory();
    std::vector<std::string> wanted;
    {
        auto tx = brenz::sqlite::Transaction::begin(s.conn());
        ASSERT_TRUE(tx);
        for (int i = 0; i < 2500; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "n%05d", i);
            ASSERT_TRUE(s.save(note(id)));
            if (i % 2 == 1) wanted.emplace_back(id);
        }
        ASSERT_TRUE(tx->commit());
    }
    wanted.emplace_back("not-there");
    auto got = s.by_id<Note>("notes", wanted);
    ASSERT_TRUE(got) << err_text(got);
    ASSERT_EQ(got->size(), 1250u);
    EXPECT_EQ(got->front().id, std::optional<std::string>("n00001"));
    EXPECT_EQ(got->back().id, std::optional<std::string>("n02499"));

    struct Case {
        std::optional<int32_t> limit;
        size_t want;
    };
    for (const Case& c : {Case{std::nullopt, 2500}, Case{3, 3}, Case{0, 0}, Case{-1, 2500}}) {
        auto some = s.all_limit<Note>("notes", c.limit);
        ASSERT_TRUE(some) << err_text(some);
        EXPECT_EQ(some->size(), c.want) << c.limit.value_or(999);
    }
}

// ---- key/value area and closing ---------------------------------------------------------------

// ---- new documents in bulk ----------------------------------------------------------------------

// The stored form of `n` notes and their queued records, as the save path makes them: more than
// one statement's rows, some on a board, one with an attachment.
std::vector<Value> note_docs(size_t n, const std::string& prefix) {
    std::vector<Value> out;
    for (size_t i = 0; i < n; ++i) {
        Value v = {{"id", numbered(prefix, i)},
                   {"space_id", "S"},
                   {"user_id", 7},
                   {"has_file", i == 3},
                   {"body", "sealed"}};
        v["board_id"] = i % 2 == 0 ? Value(numbered("B", i % 4)) : Value(nullptr);
        out.push_back(std::move(v));
    }
    return out;
}

// Every row of the store's two tables, in a fixed order, without the index rows' own numbers.
std::vector<std::vector<std::string>> all_rows(Storage& s) {
    auto out = rows(s.conn(), "SELECT id, table_name, data FROM brenz_objects ORDER BY id");
    auto index = rows(s.conn(),
                      "SELECT table_name, index_name, vals, object_id FROM brenz_index "
                      "ORDER BY object_id, table_name, index_name, vals");
    out.insert(out.end(), index.begin(), index.end());
    return out;
}

// New documents stored in bulk are the rows that saving them one by one makes: each document
// and the same index rows, found by the same look-ups.
TEST(StorageNewDocuments, StoreWhatSavingEachStores) {
    const std::vector<Value> docs = note_docs(150, "n");
    Storage bulk = open_memory();
    Storage each = open_memory();
    ASSERT_TRUE(bulk.save_new_documents("notes", docs));
    for (const Value& d : docs) ASSERT_TRUE(each.save_document("notes", d));
    EXPECT_EQ(all_rows(bulk), all_rows(each));
    const std::string board[] = {"B2"};
    auto found = bulk.find<Note>("notes", "board_id", std::span<const std::string>(board));
    ASSERT_TRUE(found) << err_text(found);
    EXPECT_EQ(found->size(), 37u);
    EXPECT_TRUE(bulk.save_new_documents("notes", std::span<const Value>{}));
}

// An id that turns out to be taken is never doubled nor replaced: the call fails with the
// constraint's error and stores none of its documents, wherever the id sits among them. Inside a
// transaction of the caller the failure rolls the whole transaction back (a step that failed
// in the middle of a chunk leaves nothing of the chunk).
TEST(StorageNewDocuments, ATakenIdStoresNoneOfThem) {
    struct Case {
        const char* what;
        const char* table;      // where the taken id is stored first ("" : nowhere)
        size_t taken_at;        // the place of the taken id among the new documents
        bool repeated_in_docs;  // the id is taken by an earlier document of the same call
    };
    const Case cases[] = {
        {"stored in the same table, first", "notes", 0, false},
        {"stored in the same table, in the middle", "notes", 70, false},
        {"stored in another table, last", "boards", 149, false},
        {"given twice in the call", "", 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Storage s = open_memory();
        std::vector<Value> docs = note_docs(150, "n");
        const std::string taken = docs[c.taken_at]["id"].get<std::string>();
        if (c.repeated_in_docs) docs[c.taken_at + 1]["id"] = taken;
        if (*c.table) {
            ASSERT_TRUE(s.save_document(c.table, Value{{"id", taken}, {"space_id", "old"}}));
        }
        const auto before = all_rows(s);
        auto stored = s.save_new_documents("notes", docs);
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().display().find("UNIQUE constraint failed"), std::string::npos)
            << stored.error().display();
        EXPECT_EQ(all_rows(s), before);

        // The same call as the failing step of a transaction that stored something before it.
        auto tx = s.in_transaction([&]() -> quilm_core::Result<void> {
            QTRY(s.save_document("notes", Value{{"id", "earlier"}, {"space_id", "S"}}));
            return s.save_new_documents("notes", docs);
        });
        EXPECT_FALSE(tx);
        EXPECT_EQ(all_rows(s), before);
    }
}

TEST(StorageKv, SetGetReplaceDelete) {
    Storage s = open_memory(Value::object());
    EXPECT_EQ(*s.kv_get("client_id"), std::nullopt);
    ASSERT_TRUE(s.kv_set("client_id", "one"));
    ASSERT_TRUE(s.kv_set("client_id", "two"));
    ASSERT_TRUE(s.kv_set("sync:incoming:ignore", "[1,2]"));
    EXPECT_EQ(*s.kv_get("client_id"), std::optional<std::string>("two"));
    ASSERT_TRUE(s.kv_delete("client_id"));
    ASSERT_TRUE(s.kv_delete("client_id"));
    EXPECT_EQ(*s.kv_get("client_id"), std::nullopt);
    EXPECT_EQ(*s.kv_get("sync:incoming:ignore"), std::optional<std::string>("[1,2]"));
}

TEST(StorageClose, LeavesAnEmptyDatabaseThatRefusesWork) {
    TempDir dir;
    const std::string file = dir.at("db.sqlite");
    auto s = Storage::open(file, quilm_core::schema::get_schema());
    ASSERT_TRUE(s) << err_text(s);
    ASSERT_TRUE(s->save(note("n1")));
    ASSERT_TRUE(s->close());

    auto saved = s->save(note("n2"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(),
              R"({"message":"SQL error: no such table: brenz_objects","type":"brenz_error"})");
    EXPECT_FALSE(s->kv_get("client_id"));

    // The file was closed whole and keeps what was written.
    auto again = Storage::open(file, quilm_core::schema::get_schema());
    ASSERT_TRUE(again) << err_text(again);
    EXPECT_EQ(ids(*again->all<Note>("notes")), std::vector<std::string>{"n1"});
}

}  // namespace

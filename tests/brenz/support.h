#pragma once
// Shared by the document store tests: a store on a fresh in-memory database, the document
// schema of the user database, and the store's tables read back with plain SQL.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "brenz/brenz.h"
#include "support/sqlite_rows.h"

namespace brenz_test {

using brenz::Brenz;
using brenz::Value;
using brenz::sqlite::Connection;

// The schema the user database is opened with.
inline Value user_schema() {
    return Value::parse(R"({
        "boards": {"indexes": [{"fields": ["space_id"]}, {"fields": ["user_id"]}]},
        "keychain": {"indexes": [{"fields": ["item_id"]}]},
        "notes": {"indexes": [{"fields": ["space_id"]}, {"fields": ["board_id"]},
                              {"fields": ["has_file"]}]},
        "spaces": {"indexes": [{"fields": ["user_id"]}]},
        "sync": {"indexes": [{"name": "sync", "fields": ["type", "frozen"]}]},
        "invites": {}
    })");
}

inline Value doc(const char* json) {
    return Value::parse(json);
}

// The display text of a failed result, or a marker when it did not fail.
template <class R>
std::string err_text(const R& r) {
    return r ? std::string("<no error>") : r.error().display();
}

inline std::string ids_of(const std::vector<Value>& docs) {
    std::string out;
    for (const Value& d : docs) {
        if (!out.empty()) out += ",";
        out += d.at("id").get<std::string>();
    }
    return out;
}

// One row of brenz_index, without its row number.
using IndexRow = std::tuple<std::string, std::string, std::string, std::string>;

// Plain SQL, so the tests see what is stored rather than what the store says.
inline std::vector<std::vector<std::string>> query(Connection& conn, const std::string& sql) {
    return quilm_test::sqlite_rows(conn.handle(), sql);
}

inline void exec(Connection& conn, const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
}

// Index rows in the order they were written.
inline std::vector<IndexRow> index_rows(Connection& conn) {
    std::vector<IndexRow> out;
    for (auto& r : query(conn,
                         "SELECT table_name, index_name, vals, object_id FROM brenz_index "
                         "ORDER BY id")) {
        out.emplace_back(r[0], r[1], r[2], r[3]);
    }
    return out;
}

inline size_t count(Connection& conn, const std::string& table) {
    return std::stoul(query(conn, "SELECT COUNT(*) FROM " + table).at(0).at(0));
}

// A store with the user schema on an initialised in-memory database.
class StoreFixture : public testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open_memory();
        ASSERT_TRUE(opened) << opened.error().display();
        conn_.emplace(std::move(*opened));
        auto r = store_.init(conn());
        ASSERT_TRUE(r) << r.error().display();
    }

    Connection& conn() { return *conn_; }

    void put(const char* table, const char* json) {
        auto r = store_.store(conn(), table, doc(json));
        ASSERT_TRUE(r) << json << ": " << r.error().display();
    }

    Brenz store_{user_schema()};
    std::optional<Connection> conn_;
};

}  // namespace brenz_test

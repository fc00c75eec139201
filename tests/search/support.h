#pragma once
// Shared by the search tests: notes from JSON, ids with a known creation time, and the index's
// tables read back with plain SQL.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "models/model.h"
#include "models/note.h"
#include "ravo/ravo.h"
#include "search/search.h"
#include "support/sqlite_rows.h"

namespace search_test {

using quilm_core::models::note::Note;
using quilm_core::search::Query;
using quilm_core::search::Search;
using ravo::Value;

// A prefix and a number, appended: g++ 12 warns falsely on `"n" + std::to_string(i)`.
inline std::string numbered(std::string prefix, uint64_t n) {
    prefix += std::to_string(n);
    return prefix;
}

inline Note note_from(const Value& v) {
    auto n = quilm_core::models::model::from_value<Note>(v);
    EXPECT_TRUE(n) << v.dump() << ": " << (n ? "" : n.error().display());
    return n ? std::move(*n) : Note{};
}

// An 80-character id made at `ms` with a fixed client id and counter `n`.
inline std::string id_at(uint64_t ms, unsigned n) {
    char head[16];
    char tail[8];
    std::snprintf(head, sizeof head, "%012llx", static_cast<unsigned long long>(ms));
    std::snprintf(tail, sizeof tail, "%04x", n & 0xffff);
    return std::string(head) + std::string(64, 'c') + tail;
}

inline Query query_from(const Value& v) {
    auto q = ravo::from_value<Query>(v);
    EXPECT_TRUE(q) << v.dump() << ": " << (q ? "" : q.error().display());
    return q ? std::move(*q) : Query{};
}

inline std::vector<std::vector<std::string>> rows(brenz::sqlite::Connection& conn,
                                                  const std::string& sql) {
    return quilm_test::sqlite_rows(conn.handle(), sql);
}

template <class R>
std::string err_text(const R& r) {
    return r ? std::string("<no error>") : r.error().display();
}

inline Search new_search() {
    auto s = Search::create();
    EXPECT_TRUE(s) << err_text(s);
    return std::move(*s);
}

}  // namespace search_test

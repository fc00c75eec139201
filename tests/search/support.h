#pragma once
// Shared by the search tests: notes from JSON, ids with a known creation time, and the index's
// tables read back with plain SQL.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <ostream>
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

using quilm_core::search::TagCount;

// A tag no note carries: excluding it matches every note, and sends a search the general way.
inline constexpr const char* NO_SUCH_TAG = "\x01no such tag";

struct Answer {
    std::string error;  // empty: no error
    std::vector<std::string> ids;
    int32_t total = 0;
    std::vector<TagCount> tags;

    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    if (!a.error.empty()) return os << "error " << a.error;
    os << "total " << a.total << ", ids";
    for (const auto& id : a.ids) os << ' ' << id;
    os << ", tags";
    for (const auto& [t, n] : a.tags) os << ' ' << t << ':' << n;
    return os;
}

inline Answer ask(Search& s, const Query& q) {
    Answer a;
    auto found = s.find(q);
    auto tags = s.find_tags(q);
    if (!found) a.error = "find " + found.error().display();
    if (!tags) a.error += "find_tags " + tags.error().display();
    if (!a.error.empty()) return a;
    a.ids = found->ids;
    a.total = found->total;
    a.tags = *tags;
    return a;
}

}  // namespace search_test

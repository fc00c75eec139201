/*
 * Stores id and text rows in an in-memory SQLite FTS4 table and returns SQLite's errors boxed in
 * its own error type. The table is made before the object exists, so the row operations can rely
 * on it until close() swaps in an empty database. They share one shape: take a cached statement
 * from the single connection, bind the values, step, and leave at the first failure.
 */
#include "delvanor/delvanor.h"

#include <sqlite3.h>

namespace delvanor {

namespace {

using brenz::sqlite::Connection;

// FTS4 keeps only the first word of each column definition: two untyped text columns, no key.
constexpr std::string_view CREATE_OBJECTS =
    "CREATE VIRTUAL TABLE objects USING fts4 (id VARCHAR(64) PRIMARY KEY, content TEXT)";
constexpr std::string_view INDEX = "INSERT OR REPLACE INTO objects (id, content) VALUES (?, ?)";
// FTS4 has no index for plain equality on a column, so this scans the table and its cost grows
// with the number of rows.
constexpr std::string_view UNINDEX = "DELETE FROM objects WHERE id = ?";
// Naming the content column limits the match to it; words that occur only in an id are not found.
constexpr std::string_view FIND = "SELECT id FROM objects WHERE content match ? ORDER BY id ASC";

// Takes the error over and converts to a Result of any value type, so each method can return it
// directly.
std::unexpected<KError> fail(brenz::sqlite::Error e) {
    return std::unexpected(KError::boxed(dyn_error::make<brenz::sqlite::Error>(std::move(e))));
}

// SQLite's syntax error for a query quotes the whole query ("malformed MATCH expression: [...]");
// the query is what the user typed, so the error keeps only the message.
brenz::sqlite::Error without_query(brenz::sqlite::Error e) {
    constexpr std::string_view MALFORMED = "malformed MATCH expression";
    // Only the prefix is compared, since the query text follows it; other errors pass through
    // whole. Both SQLite codes survive the shortening.
    if (!e.message().starts_with(MALFORMED)) return e;
    return brenz::sqlite::Error(e.code(), e.extended_code(), std::string(MALFORMED));
}

}  // namespace

namespace {
constexpr dyn_error::KindText BOXED{"Boxed", "error: "};
}  // namespace

std::string KError::display() const {
    return dyn_error::format_display(BOXED, dyn_error::Detail::of(inner_.get()));
}

std::string KError::describe() const {
    return inner_ ? inner_->describe() : std::string();
}

std::string KError::debug() const {
    return dyn_error::format_debug(BOXED, dyn_error::Detail::of(inner_.get()));
}

Result<Delvanor> Delvanor::create() {
    auto conn = Connection::open_memory();
    if (!conn) return fail(std::move(conn.error()));
    if (auto r = conn->execute(CREATE_OBJECTS); !r)
        return fail(std::move(r.error()));  // closes conn
    return Delvanor(std::move(*conn));
}

Result<void> Delvanor::index(std::string_view id, std::string_view content) {
    auto stmt = conn_.prepare_cached(INDEX);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_each(id, content); !b) return fail(std::move(b.error()));
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return {};
}

Result<void> Delvanor::unindex(std::string_view id) {
    auto stmt = conn_.prepare_cached(UNINDEX);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind(1, id); !b) return fail(std::move(b.error()));
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    return {};
}

Result<std::vector<std::string>> Delvanor::find(std::string_view query) {
    auto stmt = conn_.prepare_cached(FIND);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind(1, query); !b) return fail(std::move(b.error()));
    // The statement selects a single column, so 0 is the right fallback.
    const int column = stmt->column_index("id").value_or(0);
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        // A failure midway drops the ids collected so far; callers get the full list or an error.
        if (!row) return fail(without_query(std::move(row.error())));
        if (!*row) return ids;
        auto id = stmt->column_text(column);
        if (!id) {
            return fail(brenz::sqlite::Error(SQLITE_MISMATCH, "column `id` is not text"));
        }
        // Copied into a string now, because SQLite may reuse the row's text at the next step().
        ids.emplace_back(*id);
    }
}

Result<void> Delvanor::close() {
    auto fresh = Connection::open_memory();
    if (!fresh) return fail(std::move(fresh.error()));
    // Swapping before closing means conn_ holds an open connection even if the close below fails.
    Connection old = std::exchange(conn_, std::move(*fresh));
    if (auto r = old.close(); !r) return fail(std::move(r.error()));
    return {};
}

}  // namespace delvanor

#pragma once
// brenz::sqlite: a small owning layer over the SQLite C interface, shared by the document store,
// the full-text index and the databases built on them.
//
//   Connection   one open database; closes on destruction. Keeps a cache of prepared
//                statements keyed by their SQL text.
//   Statement    one prepared statement: bind (1-based), step, read columns. A statement taken
//                from the cache goes back to it, reset and with its values cleared, when it is
//                destroyed.
//   Transaction  "BEGIN TRANSACTION" ... "COMMIT TRANSACTION"; rolled back on destruction unless
//                committed.
//   Error        an SQLite failure: result codes and SQLite's own message. A dyn_error::Error,
//                so it can be boxed into any library's error unchanged.
//
// Threading: every connection is opened with SQLITE_OPEN_NOMUTEX (read-write, create, URI file
// names, no per-connection mutex: flags 0x8046). Each database of this system has exactly one
// owner that serialises all use behind its own lock, so SQLite's serialisation would only add
// cost; and the statement cache of a Connection is not thread-safe either. So a Connection and
// its Statements must never be used by two threads at once; they may be created on one thread
// and used on another.
//
// A Statement must not outlive its Connection. Every value of a statement is bound; statement
// texts are built only from fixed pieces (see pick_fixed and placeholders). Values are numbered
// from 1: "?" in order of appearance, and "$1"-style names in the order they first appear (they
// are names, not numbers, to SQLite), so such names are written in ascending order.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brenz/search_val.h"
#include "dyn_error/dyn_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brenz::sqlite {

class Error final : public dyn_error::Error {
public:
    // A failure of the layer itself (misuse such as a closed connection), with SQLite's code.
    Error(int code, std::string message);
    Error(int code, int extended_code, std::string message);

    int code() const { return code_; }  // the primary result code (SQLITE_BUSY, ...)
    int extended_code() const { return extended_code_; }
    const std::string& message() const { return message_; }

    // SQLite's message, such as "no such table: brenz_objects".
    std::string display() const override { return message_; }
    std::string debug() const override;

private:
    int code_;
    int extended_code_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Connection;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding; indexes start at 1. Texts are copied, so the caller's buffers may go at once.
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    // A text bound where it lies, not copied: for a caller whose buffer outlives the statement's
    // run (a bulk insert of texts it holds), to spare copying them.
    Result<void> bind_in_place(int index, std::string_view text);
    Result<void> bind(int index, int64_t value);
    Result<void> bind(int index, int32_t value) { return bind(index, static_cast<int64_t>(value)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, const SearchVal& value);
    Result<void> bind_null(int index);
    // Binds values to the placeholders 1, 2, ... in order.
    Result<void> bind_all(std::span<const SearchVal> values);
    // Binds its arguments to the placeholders 1, 2, ... in order; stops at the first failure.
    template <class... Args>
    Result<void> bind_each(const Args&... args) {
        int index = 0;
        Result<void> out;
        (void)(... && (out = bind(++index, args)).has_value());
        return out;
    }
    int parameter_count() const;

    // One step: true when a row is ready to be read, false when the statement is done.
    Result<bool> step();
    // Steps until done, for statements that return no rows of interest.
    Result<void> run();
    // Makes the statement ready to run again; bound values stay.
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string_view column_name(int column) const;
    std::optional<int> column_index(std::string_view name) const;
    ColumnType column_type(int column) const;
    // The column's text when it holds text (not NULL, a number or a blob); valid until the next
    // step, reset or destruction.
    std::optional<std::string_view> column_text(int column) const;
    int64_t column_int64(int column) const;
    double column_double(int column) const;

    std::string_view sql() const;

private:
    friend class Connection;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using CacheMap = std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;
    struct Cache {
        CacheMap statements;
    };

    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Error last_error(int rc) const;
    // Hands the statement back to its cache, or finalizes it.
    void release() noexcept;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::weak_ptr<Cache> home_;  // set for a statement that returns to a connection's cache
    CacheMap::node_type node_;   // its cache entry (key and handle) while it is out
};

class Connection {
public:
    // Opens the database at `location` (a file name, a "file:" URI or ":memory:"), creating it
    // when missing; see the header comment for the flags.
    static Result<Connection> open(const std::string& location);
    // A private in-memory database that lives as long as its connection.
    static Result<Connection> open_memory() { return open(":memory:"); }

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Closes the database and reports a failure. The handle is released in every case (SQLite
    // frees it once any outstanding statement is gone); afterwards every operation fails with
    // SQLITE_MISUSE "connection is closed".
    Result<void> close();
    bool is_open() const { return db_ != nullptr; }

    // Runs one or more statements that take no values.
    Result<void> execute(std::string_view sql);
    // Prepares one statement; text after the first statement is refused.
    Result<Statement> prepare(std::string_view sql);
    // As prepare, but reuses a statement prepared earlier with the same text.
    Result<Statement> prepare_cached(std::string_view sql);

    int64_t changes() const;
    int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // The most values one statement may bind on this connection.
    int bound_value_limit() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    std::shared_ptr<Statement::Cache> cache_;
};

class Transaction {
public:
    // Runs "BEGIN TRANSACTION". The connection must outlive the transaction.
    static Result<Transaction> begin(Connection& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Rolls back a transaction that was neither committed nor rolled back.
    ~Transaction();

    // "COMMIT TRANSACTION". When the commit fails and SQLite keeps the transaction open, it is
    // still rolled back on destruction.
    Result<void> commit();
    // "ROLLBACK TRANSACTION".
    Result<void> rollback();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// "?,?,?" for three values, "" for none.
std::string placeholders(size_t count);

// Picks a statement piece (a column name, a sort direction) from a fixed list, matching the
// wanted text without regard to ASCII case. The result is the list's own spelling, so only
// fixed texts ever reach a statement; nothing when the text is not in the list.
std::optional<std::string_view> pick_fixed(std::string_view wanted,
                                           std::span<const std::string_view> allowed);

}  // namespace brenz::sqlite

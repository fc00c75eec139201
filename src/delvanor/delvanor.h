#pragma once
// delvanor::Delvanor: a small full-text index. It keeps pairs of an id and a content text in an
// SQLite FTS4 table "objects" (columns id and content) inside a private in-memory database and
// answers full-text queries with the matching ids. Nothing is written to disk; the index lives
// as long as its owner.
//
// Queries use FTS4's syntax with the enhanced operators (AND, OR, NOT, parentheses) and SQLite's
// default tokenizer: a token is a run of ASCII letters and digits and of bytes outside ASCII;
// ASCII letters are folded to lower case, nothing else is.
//
// The table has no key: indexing an id twice adds a second row, so re-index with unindex first.
// The owner may run its own statements on conn() (ordinary tables beside "objects", its own
// transactions).
//
// Threading: the connection is opened without SQLite's per-connection mutex (SQLITE_OPEN_NOMUTEX),
// as every database here: the owner serialises all calls. An index may be created on one thread
// and used on another, never by two at once.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "brenz/sqlite.h"
#include "dyn_error/dyn_error.h"

namespace delvanor {

// The index's error: one kind, Boxed, holding the SQLite error.
//   display      "error: " and the inner error's display text
//   debug        "Boxed(" and the inner error's debug form and ")"
//   description  the inner error's description
// It is itself a dyn_error::Error, so an owner can box it whole.
class KError final : public dyn_error::Error {
public:
    enum class Kind { Boxed };

    static KError boxed(dyn_error::Box inner) { return KError(std::move(inner)); }

    KError(KError&&) noexcept = default;
    KError& operator=(KError&&) noexcept = default;

    Kind kind() const { return Kind::Boxed; }
    const dyn_error::Error* inner() const { return inner_.get(); }

    std::string display() const override;
    std::string describe() const override;
    std::string debug() const override;

private:
    explicit KError(dyn_error::Box inner) : inner_(std::move(inner)) {}
    dyn_error::Box inner_;
};

template <class T>
using Result = std::expected<T, KError>;

class Delvanor {
public:
    // Opens a private in-memory database and creates the table "objects".
    static Result<Delvanor> create();

    Delvanor(Delvanor&&) noexcept = default;
    Delvanor& operator=(Delvanor&&) noexcept = default;

    // Adds a row (id, content).
    Result<void> index(std::string_view id, std::string_view content);
    // Removes every row of the id; an id that is not there is no error.
    Result<void> unindex(std::string_view id);
    // The ids of the rows whose content matches the query, one per matching row, in ascending
    // byte order. The empty query, or one of separators only, matches nothing.
    Result<std::vector<std::string>> find(std::string_view query);
    // Puts a fresh, empty in-memory database in place of the index's and closes the old one.
    // When the fresh one cannot be opened nothing changes; when closing the old one fails it is
    // released anyway and the failure returned. Afterwards index, unindex and find fail (no such
    // table).
    Result<void> close();

    brenz::sqlite::Connection& conn() { return conn_; }

private:
    explicit Delvanor(brenz::sqlite::Connection conn) : conn_(std::move(conn)) {}
    brenz::sqlite::Connection conn_;
};

}  // namespace delvanor

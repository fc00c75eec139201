#pragma once
// brenz::BError: the error of the JSON document store.
//
//   Msg       "error: " and the message
//   Boxed     "error: " and the held error's description
//   SqlError  "SQL error: " and the SQLite layer's description (SQLite's own message)
//   JSON      "JSON error: " and the display text of the key-path access error
//
// The debug form is the kind's name with the held value. Moved, never copied; safe to move
// between threads.

#include <string>

#include "dyn_error/dyn_error.h"

namespace ravo {
class JSONError;
}

namespace brenz {

namespace sqlite {
class Error;
}

class BError {
public:
    enum class Kind { Msg, Boxed, SqlError, JSON };

    static BError msg(std::string text) { return BError(Kind::Msg, std::move(text), {}); }
    static BError boxed(dyn_error::Box inner) { return BError(Kind::Boxed, {}, std::move(inner)); }
    // The SQLite layer's description of the error (sqlite3_errmsg / sqlite3_errstr).
    static BError sql(std::string description) {
        return BError(Kind::SqlError, std::move(description), {});
    }
    static BError sql(const sqlite::Error& e);
    // The JSON reader's or writer's error text.
    static BError json(std::string text) { return BError(Kind::JSON, std::move(text), {}); }
    // A key-path access, reading or writing error: its display text, and its debug form for
    // the debug form of this error.
    static BError json(const ravo::JSONError& e);

    BError(BError&&) noexcept = default;
    BError& operator=(BError&&) noexcept = default;

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The held error of Boxed (null for the other kinds), so that the core can carry it on
    // as its own boxed error.
    const dyn_error::Error* inner() const { return inner_.get(); }
    dyn_error::Box take_inner() && { return std::move(inner_); }
    std::string display() const;
    std::string debug() const;

private:
    dyn_error::Detail detail() const;
    BError(Kind kind, std::string text, dyn_error::Box inner)
        : kind_(kind), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string text_;
    dyn_error::Box inner_;
    std::string debug_;  // the held value's own debug form, when it has one
};

}  // namespace brenz

#pragma once
// brenz::BError: the error of the JSON document store.

#include <string>

#include "dyn_error/dyn_error.h"

namespace brenz {

class BError {
public:
    enum class Kind { Msg, Boxed, SqlError, JSON };

    static BError msg(std::string text) { return BError(Kind::Msg, std::move(text), {}); }
    static BError boxed(dyn_error::Box inner) { return BError(Kind::Boxed, {}, std::move(inner)); }
    // The SQLite layer's description of the error (sqlite3_errmsg / sqlite3_errstr).
    static BError sql(std::string description) { return BError(Kind::SqlError, std::move(description), {}); }
    // The JSON reader's or writer's error text.
    static BError json(std::string text) { return BError(Kind::JSON, std::move(text), {}); }

    BError(BError&&) noexcept = default;
    BError& operator=(BError&&) noexcept = default;

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string display() const;
    std::string debug() const;

private:
    BError(Kind kind, std::string text, dyn_error::Box inner)
        : kind_(kind), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string text_;
    dyn_error::Box inner_;
};

}  // namespace brenz

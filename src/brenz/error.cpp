/*
 * Turns errors of the SQLite layer and of JSON access into the store's own error, and writes such
 * an error as display or debug text, where the kind picks the prefix and detail() supplies the
 * body.
 */
#include "brenz/error.h"

#include "brenz/sqlite.h"
#include "ravo/json_error.h"

namespace brenz {

namespace {

// In the order of BError::Kind.
constexpr dyn_error::KindText KINDS[] = {
    {"Msg", "error: "},
    {"Boxed", "error: "},
    {"SqlError", "SQL error: "},
    {"JSON", "JSON error: "},
};

}  // namespace

BError BError::sql(const sqlite::Error& e) {
    BError out(Kind::SqlError, e.display(), {});
    out.debug_ = e.debug();
    return out;
}

BError BError::json(const ravo::JSONError& e) {
    BError out(Kind::JSON, e.display(), {});
    out.debug_ = e.debug();
    return out;
}

// An empty debug_ means that just a text was given, so text_ alone goes on; the overloads taking a
// whole error fill debug_ after construction.
dyn_error::Detail BError::detail() const {
    if (kind_ == Kind::Boxed) return dyn_error::Detail::described(inner_.get());
    if (!debug_.empty()) return dyn_error::Detail::shown(text_, debug_);
    return dyn_error::Detail::text(text_);
}

std::string BError::display() const {
    return dyn_error::format_display(KINDS[static_cast<int>(kind_)], detail());
}

std::string BError::debug() const {
    return dyn_error::format_debug(KINDS[static_cast<int>(kind_)], detail());
}

}  // namespace brenz

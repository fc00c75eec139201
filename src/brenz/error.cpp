#include "brenz/error.h"

#include "brenz/sqlite.h"
#include "ravo/json_error.h"

namespace brenz {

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

std::string BError::display() const {
    switch (kind_) {
        case Kind::Msg:
            return "error: " + text_;
        case Kind::Boxed:
            return "error: " + (inner_ ? inner_->describe() : std::string());
        case Kind::SqlError:
            return "SQL error: " + text_;
        case Kind::JSON:
            return "JSON error: " + text_;
    }
    return {};
}

std::string BError::debug() const {
    const std::string held = debug_.empty() ? dyn_error::debug_quote(text_) : debug_;
    switch (kind_) {
        case Kind::Msg:
            return "Msg(" + dyn_error::debug_quote(text_) + ")";
        case Kind::Boxed:
            return "Boxed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::SqlError:
            return "SqlError(" + held + ")";
        case Kind::JSON:
            return "JSON(" + held + ")";
    }
    return {};
}

}  // namespace brenz

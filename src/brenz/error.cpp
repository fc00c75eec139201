#include "brenz/error.h"

namespace brenz {

std::string BError::display() const {
    switch (kind_) {
        case Kind::Msg: return "error: " + text_;
        case Kind::Boxed: return "error: " + (inner_ ? inner_->describe() : std::string());
        case Kind::SqlError: return "SQL error: " + text_;
        case Kind::JSON: return "JSON error: " + text_;
    }
    return {};
}

std::string BError::debug() const {
    switch (kind_) {
        case Kind::Msg: return "Msg(" + dyn_error::debug_quote(text_) + ")";
        case Kind::Boxed: return "Boxed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::SqlError: return "SqlError(" + dyn_error::debug_quote(text_) + ")";
        case Kind::JSON: return "JSON(" + dyn_error::debug_quote(text_) + ")";
    }
    return {};
}

}  // namespace brenz

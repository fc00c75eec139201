#include "migrate/error.h"

namespace migrate {

namespace {
const char* kind_name(MError::Kind k) {
    static const char* const names[] = {
        "Boxed",  "Msg",  "BadValue", "MissingField", "MissingData", "MissingCommand", "NotFound",
        "Crypto", "JSON", "Io",       "Api",          "TryAgain",    "NotImplemented"};
    return names[static_cast<int>(k)];
}
}  // namespace

std::string MError::display() const {
    switch (kind_) {
        case Kind::Boxed:
            return "error: " + (inner_ ? inner_->display() : std::string());
        case Kind::Msg:
            return "error: " + text_;
        case Kind::BadValue:
            return "bad value: " + text_;
        case Kind::MissingField:
            return "missing field: " + text_;
        case Kind::MissingData:
            return "missing data: " + text_;
        case Kind::MissingCommand:
            return "unknown command: " + text_;
        case Kind::NotFound:
            return "not found: " + text_;
        case Kind::Crypto:
            return "crypto error: " + text_;
        case Kind::JSON:
            return "JSON error: " + text_;
        case Kind::Io:
            return "io error: " + text_;
        case Kind::Api:
            return std::string("api error (") + dyn_error::http_reason(status_) + "): " + text_;
        case Kind::TryAgain:
            return "try again";
        case Kind::NotImplemented:
            return "not implemented";
    }
    return {};
}

std::string MError::debug() const {
    switch (kind_) {
        case Kind::Boxed:
            return "Boxed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::Api:
            return "Api(" + std::to_string(status_) + ", " + dyn_error::debug_quote(text_) + ")";
        case Kind::TryAgain:
        case Kind::NotImplemented:
            return kind_name(kind_);
        default:
            return std::string(kind_name(kind_)) + "(" + dyn_error::debug_quote(text_) + ")";
    }
}

}  // namespace migrate

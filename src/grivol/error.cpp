#include "grivol/error.h"

namespace grivol {

std::string KError::display() const {
    switch (kind_) {
        case Kind::Msg:
            return "error: " + text_;
        case Kind::Boxed:
            return "error: " + (inner_ ? inner_->describe() : std::string());
        case Kind::Http:
            return std::string("http error (") + dyn_error::http_reason(status_) + "): " + text_;
        case Kind::Io:
            return "io error: " + text_;
        case Kind::Url:
            return "url parse error: " + text_;
        case Kind::Selector:
            return "selector parse error: " + text_;
        case Kind::Yaml:
            return "yaml error: " + text_;
    }
    return {};
}

std::string KError::debug() const {
    auto q = [](const std::string& s) { return dyn_error::debug_quote(s); };
    switch (kind_) {
        case Kind::Msg:
            return "Msg(" + q(text_) + ")";
        case Kind::Boxed:
            return "Boxed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::Http:
            return "Http(" + std::to_string(status_) + ", " + q(text_) + ")";
        case Kind::Io:
            return "Io(" + io_debug_ + ")";
        case Kind::Url:
            return "Url(" + q(text_) + ")";
        case Kind::Selector:
            return "Selector(" + q(text_) + ")";
        case Kind::Yaml:
            return "Yaml(" + q(text_) + ")";
    }
    return {};
}

}  // namespace grivol

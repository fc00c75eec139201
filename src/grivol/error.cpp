/*
 * Turns a KError into its display and debug text: detail() picks the payload that fits the kind,
 * and display() and debug() hand it to dyn_error's formatters with the KINDS row found by the
 * kind's number.
 */
#include "grivol/error.h"

namespace grivol {

namespace {

// In the order of KError::Kind. Http's display text goes on with the status's reason phrase.
constexpr dyn_error::KindText KINDS[] = {
    {"Msg", "error: "},       {"Boxed", "error: "},         {"Http", "http error"},
    {"Io", "io error: "},     {"Url", "url parse error: "}, {"Selector", "selector parse error: "},
    {"Yaml", "yaml error: "},
};

}  // namespace

dyn_error::Detail KError::detail() const {
    switch (kind_) {
        case Kind::Boxed:
            return dyn_error::Detail::described(inner_.get());
        case Kind::Http:
            return dyn_error::Detail::status(status_, text_);
        case Kind::Io:
            return dyn_error::Detail::shown(text_, io_debug_);
        // Msg, Url, Selector and Yaml carry nothing but their text.
        default:
            return dyn_error::Detail::text(text_);
    }
}

std::string KError::display() const {
    return dyn_error::format_display(KINDS[static_cast<int>(kind_)], detail());
}

std::string KError::debug() const {
    return dyn_error::format_debug(KINDS[static_cast<int>(kind_)], detail());
}

}  // namespace grivol

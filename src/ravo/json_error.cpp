/*
 * Renders a JSONError as text in two forms: display gives a message with a "json:" prefix, and
 * debug names the kind and quotes its payload. Both switch on kind_, and for Boxed both recurse
 * into the inner error.
 */
#include "ravo/json_error.h"

namespace ravo {

std::string JSONError::display() const {
    switch (kind_) {
        case Kind::Boxed:
            // The inner error is null after take_inner has moved it out; the prefix then stands
            // alone.
            return "json: error: " + (inner_ ? inner_->display() : std::string());
        case Kind::Parse:
            return "json: parse error: " + text_;
        case Kind::Stringify:
            return "json: stringify error: " + text_;
        case Kind::DeadEnd:
            return "json: lookup dead end";
        case Kind::NotFound:
            return "json: key not found: " + text_;
        case Kind::InvalidKey:
            return "json: invalid key for object: " + text_;
    }
    // Each enumerator returns above; this covers a kind_ outside them, so control cannot run off
    // the end.
    return {};
}

std::string JSONError::debug() const {
    switch (kind_) {
        case Kind::Boxed:
            return "Boxed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::Parse:
            // The payload is nested one level deeper than in NotFound: text x gives
            // Parse(Error(...)) around the quoted x.
            return "Parse(Error(" + dyn_error::debug_quote(text_) + "))";
        case Kind::Stringify:
            return "Stringify(Error(" + dyn_error::debug_quote(text_) + "))";
        case Kind::DeadEnd:
            return "DeadEnd";
        case Kind::NotFound:
            return "NotFound(" + dyn_error::debug_quote(text_) + ")";
        case Kind::InvalidKey:
            return "InvalidKey(" + dyn_error::debug_quote(text_) + ")";
    }
    return {};
}

}  // namespace ravo

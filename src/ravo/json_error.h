#pragma once
// ravo::JSONError: the error of key-path access, JSON text handling and the configuration.
// Moved, never copied; safe to move between threads (its boxed payload is immutable).

#include <string>
#include <utility>

#include "dyn_error/dyn_error.h"

namespace ravo {

class JSONError {
public:
    enum class Kind { Boxed, Parse, Stringify, DeadEnd, NotFound, InvalidKey };

    static JSONError boxed(dyn_error::Box inner) {
        return JSONError(Kind::Boxed, {}, std::move(inner));
    }
    static JSONError boxed_io(dyn_error::IoError io) {
        return boxed(dyn_error::make<dyn_error::IoError>(std::move(io)));
    }
    // The JSON reader's error text, such as "expected value at line 1 column 7".
    static JSONError parse(std::string reader_error) {
        return JSONError(Kind::Parse, std::move(reader_error), {});
    }
    static JSONError stringify(std::string writer_error) {
        return JSONError(Kind::Stringify, std::move(writer_error), {});
    }
    static JSONError dead_end() { return JSONError(Kind::DeadEnd, {}, {}); }
    static JSONError not_found(std::string text) {
        return JSONError(Kind::NotFound, std::move(text), {});
    }
    static JSONError invalid_key(std::string text) {
        return JSONError(Kind::InvalidKey, std::move(text), {});
    }

    JSONError(JSONError&&) noexcept = default;
    JSONError& operator=(JSONError&&) noexcept = default;
    JSONError(const JSONError&) = delete;
    JSONError& operator=(const JSONError&) = delete;

    Kind kind() const { return kind_; }
    // The payload text of Parse, Stringify, NotFound and InvalidKey; empty otherwise.
    const std::string& text() const { return text_; }
    // The boxed inner error (Boxed only; null otherwise).
    const dyn_error::Error* inner() const { return inner_.get(); }
    dyn_error::Box take_inner() && { return std::move(inner_); }

    std::string display() const;
    std::string debug() const;

private:
    JSONError(Kind kind, std::string text, dyn_error::Box inner)
        : kind_(kind), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string text_;
    dyn_error::Box inner_;
};

}  // namespace ravo

/*
 * Holds one failure as a kind plus the payload that kind needs. The private constructor leaves the
 * static factories as the way to build one, and they set the fields their kind does not use to
 * empty or zero. display() and debug() then choose by kind what to show.
 */
#pragma once
// grivol::KError: the error of the web clipper.

#include <cstdint>
#include <string>

#include "dyn_error/dyn_error.h"

namespace grivol {

class KError {
public:
    // These values index KINDS in error.cpp, so a new kind needs its row at the same place there.
    enum class Kind { Msg, Boxed, Http, Io, Url, Selector, Yaml };

    static KError msg(std::string text) { return KError(Kind::Msg, 0, std::move(text), {}); }
    static KError boxed(dyn_error::Box inner) {
        return KError(Kind::Boxed, 0, {}, std::move(inner));
    }
    static KError http(uint16_t status, std::string text) {
        return KError(Kind::Http, status, std::move(text), {});
    }
    // Both texts are taken over at once, so the result does not refer to e afterwards.
    static KError io(const dyn_error::IoError& e) {
        KError k(Kind::Io, 0, e.display(), {});
        k.io_debug_ = e.debug();
        return k;
    }
    static KError url(std::string text) { return KError(Kind::Url, 0, std::move(text), {}); }
    static KError selector(std::string text) {
        return KError(Kind::Selector, 0, std::move(text), {});
    }
    static KError yaml(std::string text) { return KError(Kind::Yaml, 0, std::move(text), {}); }

    // Declaring the moves rules out copies.
    KError(KError&&) noexcept = default;
    KError& operator=(KError&&) noexcept = default;

    Kind kind() const { return kind_; }
    uint16_t status() const { return status_; }
    std::string display() const;
    std::string debug() const;

private:
    dyn_error::Detail detail() const;
    KError(Kind kind, uint16_t status, std::string text, dyn_error::Box inner)
        : kind_(kind), status_(status), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind_;
    uint16_t status_;
    std::string text_;
    dyn_error::Box inner_;
    std::string io_debug_;  // Io: the I/O error's own debug form
};

}  // namespace grivol

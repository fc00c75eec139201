#pragma once
// migrate::MError: the one error of the migration from the older format. Every fallible operation
// of the migration library returns its value or an MError. Moved, never copied; safe to move
// between threads (every payload is immutable).

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "dyn_error/dyn_error.h"
#include "migrate/crypto/low.h"
#include "migrate/try.h"
#include "ravo/json_error.h"

namespace migrate {

class MError {
public:
    enum class Kind {
        Boxed,
        Msg,
        BadValue,
        MissingField,
        MissingData,
        MissingCommand,
        NotFound,
        Crypto,
        JSON,
        Io,
        Api,
        TryAgain,
        NotImplemented
    };

    static MError boxed(dyn_error::Box inner) {
        return MError(Kind::Boxed, 0, Payload(std::move(inner)));
    }
    static MError msg(std::string t) { return text_kind(Kind::Msg, std::move(t)); }
    static MError bad_value(std::string t) { return text_kind(Kind::BadValue, std::move(t)); }
    static MError missing_field(std::string t) {
        return text_kind(Kind::MissingField, std::move(t));
    }
    static MError missing_data(std::string t) { return text_kind(Kind::MissingData, std::move(t)); }
    static MError missing_command(std::string t) {
        return text_kind(Kind::MissingCommand, std::move(t));
    }
    static MError not_found(std::string t) { return text_kind(Kind::NotFound, std::move(t)); }
    static MError crypto(crypto::low::CryptoError e) {
        return MError(Kind::Crypto, 0, Payload(std::move(e)));
    }
    // A boxed JSON error keeps its inner error as Boxed; every other kind becomes JSON.
    static MError json(ravo::JSONError e);
    static MError io(dyn_error::IoError e) { return MError(Kind::Io, 0, Payload(std::move(e))); }
    static MError api(uint16_t status, std::string t) {
        return MError(Kind::Api, status, Payload(std::move(t)));
    }
    static MError try_again() { return MError(Kind::TryAgain, 0, Payload()); }
    static MError not_implemented() { return MError(Kind::NotImplemented, 0, Payload()); }

    // The conversions of the errors that arrive from below, so that a Result of theirs
    // propagates as an MError.
    MError(crypto::low::CryptoError e) : MError(crypto(std::move(e))) {}
    MError(ravo::JSONError e) : MError(json(std::move(e))) {}
    MError(dyn_error::IoError e) : MError(io(std::move(e))) {}

    MError(MError&&) noexcept = default;
    MError& operator=(MError&&) noexcept = default;
    MError(const MError&) = delete;
    MError& operator=(const MError&) = delete;

    Kind kind() const { return kind_; }
    // The status code of Api; 0 otherwise.
    uint16_t status() const { return status_; }
    // The text of the text-carrying kinds and the body of Api; empty otherwise.
    const std::string& text() const;
    // The carried error of Boxed, Crypto, JSON and Io; null for the other kinds.
    const dyn_error::Error* inner() const;
    const crypto::low::CryptoError* crypto_error() const;
    const ravo::JSONError* json_error() const;
    const dyn_error::IoError* io_error() const;

    std::string display() const;
    // The kind's name with its fields, for log lines.
    std::string debug() const;

private:
    dyn_error::Detail detail() const;
    using Payload = std::variant<std::monostate, std::string, dyn_error::Box,
                                 crypto::low::CryptoError, ravo::JSONError, dyn_error::IoError>;
    static MError text_kind(Kind kind, std::string t) {
        return MError(kind, 0, Payload(std::move(t)));
    }
    MError(Kind kind, uint16_t status, Payload payload)
        : kind_(kind), status_(status), payload_(std::move(payload)) {}
    Kind kind_;
    uint16_t status_;
    Payload payload_;
};

template <class T>
using MResult = std::expected<T, MError>;

}  // namespace migrate

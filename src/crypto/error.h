/*
 * Carries a failure as one kind plus either a text or a boxed error. The constructor taking them
 * is private, so new errors come from the named factories, which keep the kind and the filled
 * member in step; the text functions later rely on that pairing when they read the kind to choose
 * what to show.
 */
#pragma once
// crypto::error::CryptoError: the error of the cryptography. Six kinds; every kind but Boxed
// holds one message text. Never carries key material or plaintext.

#include <string>
#include <utility>

#include "dyn_error/dyn_error.h"

namespace quilm_core::crypto::error {

class CryptoError {
public:
    // These values index the prefix table in error.cpp, so adding, removing or moving a kind needs
    // the same change there; otherwise errors print under another kind's prefix.
    enum class Kind { Boxed, Msg, Authentication, BadData, OperationFailed, NotImplemented };

    static CryptoError boxed(dyn_error::Box inner) {
        return CryptoError(Kind::Boxed, {}, std::move(inner));
    }
    static CryptoError msg(std::string m) { return CryptoError(Kind::Msg, std::move(m), {}); }
    static CryptoError authentication(std::string m) {
        return CryptoError(Kind::Authentication, std::move(m), {});
    }
    static CryptoError bad_data(std::string m) {
        return CryptoError(Kind::BadData, std::move(m), {});
    }
    static CryptoError operation_failed(std::string m) {
        return CryptoError(Kind::OperationFailed, std::move(m), {});
    }
    static CryptoError not_implemented(std::string m) {
        return CryptoError(Kind::NotImplemented, std::move(m), {});
    }

    // Errors move but never copy, so passing one on to another result type takes
    // std::move(r.error()).
    CryptoError(CryptoError&&) noexcept = default;
    CryptoError& operator=(CryptoError&&) noexcept = default;
    CryptoError(const CryptoError&) = delete;
    CryptoError& operator=(const CryptoError&) = delete;

    Kind kind() const { return kind_; }
    // Empty for Boxed, whose text comes from the inner error.
    const std::string& message() const { return message_; }
    const dyn_error::Error* inner() const { return inner_.get(); }

    std::string display() const;
    std::string debug() const;

private:
    dyn_error::Detail detail() const;
    CryptoError(Kind kind, std::string message, dyn_error::Box inner)
        : kind_(kind), message_(std::move(message)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string message_;
    dyn_error::Box inner_;
};

}  // namespace quilm_core::crypto::error

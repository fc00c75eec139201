/*
 * Turns a crypto error into display and debug text by pairing the prefix its kind selects from a
 * table with the message, or with the boxed error's own description, and handing both to the
 * dyn_error formatters.
 */
#include "crypto/error.h"

namespace quilm_core::crypto::error {

namespace {

// In the order of CryptoError::Kind.
constexpr dyn_error::KindText KINDS[] = {
    {"Boxed", "crypto: error: "},
    {"Msg", "crypto: error: "},
    {"Authentication", "crypto: authentication error: "},
    {"BadData", "crypto: bad data: "},
    {"OperationFailed", "crypto: operation failed: "},
    {"NotImplemented", "crypto: not implemented: "},
};

}  // namespace

dyn_error::Detail CryptoError::detail() const {
    if (kind_ == Kind::Boxed) return dyn_error::Detail::described(inner_.get());
    return dyn_error::Detail::text(message_);
}

std::string CryptoError::display() const {
    // The kind's numeric value is the row in KINDS: Authentication is 2 and takes the third.
    return dyn_error::format_display(KINDS[static_cast<int>(kind_)], detail());
}

std::string CryptoError::debug() const {
    return dyn_error::format_debug(KINDS[static_cast<int>(kind_)], detail());
}

}  // namespace quilm_core::crypto::error

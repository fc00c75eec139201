#include "crypto/error.h"

namespace quilm_core::crypto::error {

std::string CryptoError::display() const {
    switch (kind_) {
        case Kind::Boxed:
            return "crypto: error: " + (inner_ ? inner_->describe() : std::string());
        case Kind::Msg:
            return "crypto: error: " + message_;
        case Kind::Authentication:
            return "crypto: authentication error: " + message_;
        case Kind::BadData:
            return "crypto: bad data: " + message_;
        case Kind::OperationFailed:
            return "crypto: operation failed: " + message_;
        case Kind::NotImplemented:
            return "crypto: not implemented: " + message_;
    }
    return {};
}

std::string CryptoError::debug() const {
    auto q = [](const std::string& s) { return dyn_error::debug_quote(s); };
    switch (kind_) {
        case Kind::Boxed:
            return "Boxed(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::Msg:
            return "Msg(" + q(message_) + ")";
        case Kind::Authentication:
            return "Authentication(" + q(message_) + ")";
        case Kind::BadData:
            return "BadData(" + q(message_) + ")";
        case Kind::OperationFailed:
            return "OperationFailed(" + q(message_) + ")";
        case Kind::NotImplemented:
            return "NotImplemented(" + q(message_) + ")";
    }
    return {};
}

}  // namespace quilm_core::crypto::error

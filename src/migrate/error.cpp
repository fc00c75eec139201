#include "migrate/error.h"

namespace migrate {

namespace {
const char* kind_name(MError::Kind k) {
    static const char* const names[] = {
        "Boxed",  "Msg",  "BadValue", "MissingField", "MissingData", "MissingCommand", "NotFound",
        "Crypto", "JSON", "Io",       "Api",          "TryAgain",    "NotImplemented"};
    return names[static_cast<int>(k)];
}

const std::string kEmpty;
}  // namespace

MError MError::json(ravo::JSONError e) {
    if (e.kind() == ravo::JSONError::Kind::Boxed) return boxed(std::move(e).take_inner());
    return MError(Kind::JSON, 0, Payload(std::move(e)));
}

const std::string& MError::text() const {
    const auto* t = std::get_if<std::string>(&payload_);
    return t ? *t : kEmpty;
}

const dyn_error::Error* MError::inner() const {
    if (const auto* b = std::get_if<dyn_error::Box>(&payload_)) return b->get();
    if (const auto* io = std::get_if<dyn_error::IoError>(&payload_)) return io;
    return nullptr;
}

const crypto::low::CryptoError* MError::crypto_error() const {
    return std::get_if<crypto::low::CryptoError>(&payload_);
}

const ravo::JSONError* MError::json_error() const {
    return std::get_if<ravo::JSONError>(&payload_);
}

const dyn_error::IoError* MError::io_error() const {
    return std::get_if<dyn_error::IoError>(&payload_);
}

std::string MError::display() const {
    switch (kind_) {
        case Kind::Boxed:
            return "error: " + (inner() ? inner()->display() : std::string());
        case Kind::Msg:
            return "error: " + text();
        case Kind::BadValue:
            return "bad value: " + text();
        case Kind::MissingField:
            return "missing field: " + text();
        case Kind::MissingData:
            return "missing data: " + text();
        case Kind::MissingCommand:
            return "unknown command: " + text();
        case Kind::NotFound:
            return "not found: " + text();
        case Kind::Crypto:
            return "crypto error: " + (crypto_error() ? crypto_error()->display() : std::string());
        case Kind::JSON:
            return "JSON error: " + (json_error() ? json_error()->display() : std::string());
        case Kind::Io:
            return "io error: " + (io_error() ? io_error()->display() : std::string());
        case Kind::Api:
            return std::string("api error (") + dyn_error::http_reason(status_) + "): " + text();
        case Kind::TryAgain:
            return "try again";
        case Kind::NotImplemented:
            return "not implemented";
    }
    return {};
}

std::string MError::debug() const {
    std::string name = kind_name(kind_);
    switch (kind_) {
        case Kind::Boxed:
        case Kind::Io:
            return name + "(" + (inner() ? inner()->debug() : std::string()) + ")";
        case Kind::Crypto:
            return name + "(" + (crypto_error() ? crypto_error()->debug() : std::string()) + ")";
        case Kind::JSON:
            return name + "(" + (json_error() ? json_error()->debug() : std::string()) + ")";
        case Kind::Api:
            return name + "(" + std::to_string(status_) + ", " + dyn_error::debug_quote(text()) +
                   ")";
        case Kind::TryAgain:
        case Kind::NotImplemented:
            return name;
        default:
            return name + "(" + dyn_error::debug_quote(text()) + ")";
    }
}

}  // namespace migrate

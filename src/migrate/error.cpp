/*
 * Turns a migration error into its display and debug text and gives typed access to what it
 * carries. The payload variant is the single store: each accessor asks it for one type and falls
 * back to null or an empty text. Both texts pair the kind's table row with the same detail, so
 * they differ only in formatting.
 */
#include "migrate/error.h"

namespace migrate {

namespace {
// In the order of MError::Kind. Api's display text goes on with the status's reason phrase.
constexpr dyn_error::KindText KINDS[] = {
    {"Boxed", "error: "},
    {"Msg", "error: "},
    {"BadValue", "bad value: "},
    {"MissingField", "missing field: "},
    {"MissingData", "missing data: "},
    {"MissingCommand", "unknown command: "},
    {"NotFound", "not found: "},
    {"Crypto", "crypto error: "},
    {"JSON", "JSON error: "},
    {"Io", "io error: "},
    {"Api", "api error"},
    {"TryAgain", "try again"},
    {"NotImplemented", "not implemented"},
};

// text() returns a reference, so its fallback must outlive the call.
const std::string EMPTY;
}  // namespace

// The result of a boxed error has kind Boxed, so json_error() is null for it.
MError MError::json(ravo::JSONError e) {
    if (e.kind() == ravo::JSONError::Kind::Boxed) return boxed(std::move(e).take_inner());
    return MError(Kind::JSON, 0, Payload(std::move(e)));
}

const std::string& MError::text() const {
    const auto* t = std::get_if<std::string>(&payload_);
    return t ? *t : EMPTY;
}

// Null for Crypto and JSON too, which have their own accessors; the pointer is good only while
// this error stays alive and unmoved.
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

dyn_error::Detail MError::detail() const {
    switch (kind_) {
        case Kind::Boxed:
        case Kind::Io:
            return dyn_error::Detail::of(inner());
        case Kind::Crypto:
            return dyn_error::Detail::of(crypto_error());
        case Kind::JSON:
            return dyn_error::Detail::of(json_error());
        case Kind::Api:
            return dyn_error::Detail::status(status_, text());
        case Kind::TryAgain:
        case Kind::NotImplemented:
            return dyn_error::Detail::none();
        // The six text kinds land here, as would a new kind without its own case, with empty text
        // if it carries none.
        default:
            return dyn_error::Detail::text(text());
    }
}

// The kind's number is the row index, unchecked: Api is 10 and takes the eleventh row.
std::string MError::display() const {
    return dyn_error::format_display(KINDS[static_cast<int>(kind_)], detail());
}

std::string MError::debug() const {
    return dyn_error::format_debug(KINDS[static_cast<int>(kind_)], detail());
}

}  // namespace migrate

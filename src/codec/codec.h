#pragma once
// ser codecs: standard base64 (the RFC 4648 alphabet with "=" padding) and lowercase
// hexadecimal, the two text forms in which the core carries bytes (bodies, wrapped keys,
// attachment data, model ids, the client id).
//
// The decoders are strict: base64 must be padded to a multiple of four characters, carry no
// white space or line breaks and end in canonical bits; hexadecimal must have an even number of
// digits (either case). Anything else is refused with a DecodeError, whose texts name only
// positions and lengths, never the input: the input may be nearly a whole secret.
//
// This part has no dependency on the rest of the core, so the cryptography can use it too.
// Every function is a pure function of its arguments and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dyn_error/dyn_error.h"

namespace quilm_core::codec {

// Why a text did not decode. The short description ("invalid byte", "invalid length",
// "odd number of digits", "invalid character") is what reaches the host inside a crypto error;
// the display text adds the offset or the length.
class DecodeError final : public dyn_error::Error {
public:
    enum class Kind {
        InvalidByte,       // base64: a byte outside the alphabet, misplaced padding, loose bits
        InvalidLength,     // base64: not a whole number of padded four-character groups
        OddLength,         // hexadecimal: an odd number of digits
        InvalidCharacter,  // hexadecimal: a byte that is not a hexadecimal digit
    };

    DecodeError(Kind kind, size_t where) : kind_(kind), where_(where) {}

    Kind kind() const { return kind_; }
    // The byte offset of the offending byte, or the text's length for the two length kinds.
    size_t where() const { return where_; }

    std::string describe() const override;
    std::string display() const override;
    std::string debug() const override;

private:
    Kind kind_;
    size_t where_;
};

std::string base64_encode(std::span<const uint8_t> bytes);
std::expected<std::vector<uint8_t>, DecodeError> base64_decode(std::string_view text);

std::string hex_encode(std::span<const uint8_t> bytes);
std::expected<std::vector<uint8_t>, DecodeError> hex_decode(std::string_view text);

}  // namespace quilm_core::codec

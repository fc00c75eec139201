#pragma once
// Byte-level helpers shared by the JSON reader and writer, the YAML reader and the readers'
// descriptions. Internal to ravo.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravo::detail {

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`, or 0 when the bytes
// there are not one (overlong forms, surrogates and code points past U+10FFFF are refused).
size_t utf8_sequence(std::string_view s);
bool valid_utf8(std::string_view s);
void append_utf8(std::string& out, uint32_t code_point);

// The shortest text that reads back as `d`: integral values keep ".0" ("1.0"), decimal exponents
// from -5 to 16 are written out ("0.0001", "1000000000000000.0"), others use an exponent without
// "+" or leading zeros ("1e20", "1.5e-7"). Non-finite values give "NaN", "inf" or "-inf".
void append_float(std::string& out, double d);

// Converts a decimal number already checked against the grammar [-]digits[.digits][e[+-]digits]
// (either digit run before or after the point may be empty, not both). A magnitude too large
// gives +-infinity, one too small +-0.
double decimal_to_double(std::string_view text);

}  // namespace ravo::detail

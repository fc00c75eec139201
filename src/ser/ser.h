#pragma once
// ser: converters for single model fields whose JSON form differs from the form held in
// memory. The server sends some ids and counters as JSON integers and others (or the same ones
// at another time) as strings; the converters read both into one stable form. User ids held as
// text are written back as integers, member and sync ids travel as decimal strings, and byte
// strings as standard padded base64 (see ser/codec.h).
//
// A model's ravo::Reader / ravo::Writer calls a converter in place of the field type's own
// reading or writing:
//   - `deserialize(const ravo::Value&)` returns the held form or the reader's error text, which
//     the record's reader passes on unchanged (it ends the reading of the whole record);
//   - `serialize(held)` returns the JSON value to write or the writer's error text;
//   - `from_value` serves the models' merge operations and returns a Result.
// Records read from JSON text go through ravo::parse, which parses the text and then runs the
// same readers, so both forms give the same values and texts.
//
// The converters hold no state; any thread may call them at any time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "crypto/error.h"
#include "error/error.h"
#include "ravo/ravo.h"
#include "ser/crypto_error.h"

namespace quilm_core::ser {

template <class T>
using ReadResult = std::expected<T, std::string>;
using WriteResult = std::expected<ravo::Value, std::string>;
using codec::DecodeError;

// A decoding failure as the core reports it: QError::Crypto holding CryptoError::Boxed with the
// decoder's error (its text reads "crypto: error: invalid byte" and the like).
crypto::error::CryptoError crypto_error(DecodeError e);
QError decode_error(DecodeError e);

// Signed decimal parse: an optional "+" or "-", then one or more ASCII digits, within the signed
// 64-bit range. Nothing else (no blanks, no empty text).
std::optional<int64_t> parse_i64(std::string_view text);

// Ids that arrive as integers or strings, held as text; written back as an integer.
namespace int_converter {
// An integer gives its decimal text, a string its text unchanged (even empty or not numeric);
// anything else fails with "invalid type: ..., expected string or i64".
ReadResult<std::string> deserialize(const ravo::Value& v);
// The empty text writes 0; any other text must pass parse_i64, else the write fails.
WriteResult serialize(std::string_view text);
// An integer or a string as above; a floating-point number gives absent (a merge then keeps the
// field as it was); null, a boolean, an array or an object give BadValue "expecting int or
// string (got another type)", wrapped at "src/util/ser" line 90.
Result<std::optional<std::string>> from_value(const ravo::Value& v);
}  // namespace int_converter

// Optional ids: an integer or a string as int_converter, every other value absent. Never fails;
// such fields are written as an optional string.
namespace int_opt_converter {
ReadResult<std::optional<std::string>> deserialize(const ravo::Value& v);
}  // namespace int_opt_converter

// Signed 64-bit numbers (member ids, sync ids) read from an integer or a decimal string and
// written as a decimal string. An unsigned integer above the signed range keeps its 64 bits
// (18446744073709551615 reads as -1).
namespace str_i64_converter {
ReadResult<int64_t> deserialize(const ravo::Value& v);
WriteResult serialize(int64_t n);
}  // namespace str_i64_converter

// Optional lists of such numbers: null is absent, an array is read element by element with the
// rules of str_i64_converter (the first failure ends the reading); written as an array of
// decimal strings, absent as null.
namespace opt_vec_str_i64_converter {
ReadResult<std::optional<std::vector<int64_t>>> deserialize(const ravo::Value& v);
WriteResult serialize(const std::optional<std::vector<int64_t>>& list);
}  // namespace opt_vec_str_i64_converter

// Optional byte strings as standard padded base64: null is absent; a string that does not
// decode fails with "invalid base64 given". Written as base64 text, absent as null.
namespace base64_converter {
ReadResult<std::optional<std::vector<uint8_t>>> deserialize(const ravo::Value& v);
WriteResult serialize(const std::optional<std::vector<uint8_t>>& bytes);
// A string is decoded (failure: decode_error); any other value, null included, gives BadValue
// "expecting base64 string", wrapped at "src/util/ser" line 179.
Result<std::vector<uint8_t>> from_value(const ravo::Value& v);
}  // namespace base64_converter

}  // namespace quilm_core::ser

/*
 * Turns single JSON values into the forms the models hold, and back. The readers test the JSON
 * kind of a value in a fixed order and share a few helpers: integers become text through
 * integer_text or numbers through read_i64, decimal text goes through parse_i64, and bytes go
 * through the codec. The deserialize and serialize functions report a failure as plain text, while
 * from_value reports a QError, for which a codec error is first boxed as a CryptoError.
 */
#include "ser/ser.h"

#include <charconv>
#include <utility>

namespace quilm_core::crypto::error {

QError to_qerror(CryptoError e) {
    return QError::library(QError::Library::Crypto, dyn_error::box(std::move(e)));
}

}  // namespace quilm_core::crypto::error

namespace quilm_core::ser {

namespace {

// Locations of the converters' own errors, as they appear in wrapped error texts.
constexpr error::Site INT_FROM_VALUE_SITE{"src/util/ser", 90};
constexpr error::Site BASE64_FROM_VALUE_SITE{"src/util/ser", 179};

// The reader's description of a value that has no place in a "string or i64" field. The reader
// names null "unit value" here; the other descriptions are ravo's.
std::string string_or_int_type_error(const ravo::Value& v) {
    const std::string found = v.is_null() ? "unit value" : ravo::unexpected_desc(v);
    return "invalid type: " + found + ", expected string or i64";
}

// An integer value as its decimal text; absent for any other value.
std::optional<std::string> integer_text(const ravo::Value& v) {
    // Unsigned is tested first so that values above the signed range keep their digits:
    // 18446744073709551615 stays that text here, whereas read_i64 turns it into -1.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return std::nullopt;
}

// The rules of str_i64_converter, with the converter's name leading every error text.
ReadResult<int64_t> read_i64(const ravo::Value& v, std::string_view name) {
    // The cast does not fail on range, so the number 9223372036854775808 becomes
    // -9223372036854775808, while the same digits in a string are refused by parse_i64.
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float())
        return std::unexpected(std::string(name) + ": bad number: expected i64 or u64");
    if (v.is_string()) {
        if (auto n = parse_i64(v.get_ref<const std::string&>())) return *n;
        return std::unexpected(std::string(name) + ": bad number: couldn't parse");
    }
    return std::unexpected(std::string(name) + ": unknown type encountered");
}

}  // namespace

crypto::error::CryptoError crypto_error(DecodeError e) {
    return crypto::error::CryptoError::boxed(dyn_error::make<DecodeError>(std::move(e)));
}

// Goes through both conversions in turn; to_qerror is found through the namespace of its
// argument's type.
QError decode_error(DecodeError e) {
    return to_qerror(crypto_error(std::move(e)));
}

std::optional<int64_t> parse_i64(std::string_view text) {
    // from_chars takes a "-" but no "+", and must not see a sign after a "+".
    std::string_view digits = text;
    // Only this copy loses its sign; text keeps a "-" for from_chars to read.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Stops "", "+" and "-", so text[0] below has a character to read.
    if (digits.empty()) return std::nullopt;
    // Refuses a second sign: without this loop "+-5" would lose its "+" and then parse as -5.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (text[0] == '+') text.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Digits alone can still overflow: 9223372036854775808 ends here with an error code, while
    // -9223372036854775808 is accepted.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

namespace int_converter {

ReadResult<std::string> deserialize(const ravo::Value& v) {
    if (auto text = integer_text(v)) return std::move(*text);
    // The text is not checked for digits here, so "abc" is read without complaint and fails later,
    // in serialize.
    if (v.is_string()) return v.get_ref<const std::string&>();
    return std::unexpected(string_or_int_type_error(v));
}

WriteResult serialize(std::string_view text) {
    // A later read of this 0 gives "0", so an empty text does not come back empty.
    if (text.empty()) return ravo::Value(static_cast<int64_t>(0));
    // The number is written, not the text, so "+007" goes out as 7.
    if (auto n = parse_i64(text)) return ravo::Value(*n);
    // The text itself is left out: it could be anything a peer sent.
    return std::unexpected("int_converter: the field does not hold a signed 64-bit decimal number");
}

Result<std::optional<std::string>> from_value(const ravo::Value& v) {
    if (auto text = integer_text(v)) return text;
    if (v.is_string()) return std::optional<std::string>(v.get_ref<const std::string&>());
    // This is a success holding no value, so a caller has to test the optional as well as the
    // Result.
    if (v.is_number_float()) return std::optional<std::string>();
    return fail(QError::wrap(QError::bad_value("expecting int or string (got another type)"),
                             INT_FROM_VALUE_SITE));
}

}  // namespace int_converter

namespace int_opt_converter {

ReadResult<std::optional<std::string>> deserialize(const ravo::Value& v) {
    if (auto text = integer_text(v)) return text;
    if (v.is_string()) return std::optional<std::string>(v.get_ref<const std::string&>());
    return std::optional<std::string>();
}

}  // namespace int_opt_converter

namespace str_i64_converter {

ReadResult<int64_t> deserialize(const ravo::Value& v) {
    return read_i64(v, "str_i64_converter");
}

WriteResult serialize(int64_t n) {
    return ravo::Value(std::to_string(n));
}

}  // namespace str_i64_converter

namespace opt_vec_str_i64_converter {

ReadResult<std::optional<std::vector<int64_t>>> deserialize(const ravo::Value& v) {
    if (v.is_null()) return std::optional<std::vector<int64_t>>();
    if (!v.is_array()) return std::unexpected(ravo::invalid_type(v, "a sequence"));
    std::vector<int64_t> out;
    out.reserve(v.size());
    for (const ravo::Value& item : v.get_ref<const ravo::Value::array_t&>()) {
        auto n = read_i64(item, "opt_vec_str_i64_converter");
        // Elements read so far are dropped with the list, and the error text does not say which
        // element failed.
        if (!n) return std::unexpected(std::move(n.error()));
        out.push_back(*n);
    }
    return std::optional<std::vector<int64_t>>(std::move(out));
}

WriteResult serialize(const std::optional<std::vector<int64_t>>& list) {
    if (!list) return ravo::Value(nullptr);
    // Starting from an array keeps an empty list as [], distinct from the null of an absent one.
    ravo::Value out = ravo::Value::array();
    for (int64_t n : *list) out.push_back(std::to_string(n));
    return out;
}

}  // namespace opt_vec_str_i64_converter

namespace base64_converter {

ReadResult<std::optional<std::vector<uint8_t>>> deserialize(const ravo::Value& v) {
    if (v.is_null()) return std::optional<std::vector<uint8_t>>();
    if (!v.is_string()) return std::unexpected(ravo::invalid_type(v, "a string"));
    // An empty string decodes to an empty but present vector, unlike null.
    auto bytes = codec::base64_decode(v.get_ref<const std::string&>());
    // The decoder's reason and offset are dropped here; from_value keeps them.
    if (!bytes) return std::unexpected(std::string("invalid base64 given"));
    return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

WriteResult serialize(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes) return ravo::Value(nullptr);
    return ravo::Value(codec::base64_encode(*bytes));
}

Result<std::vector<uint8_t>> from_value(const ravo::Value& v) {
    if (!v.is_string())
        return fail(
            QError::wrap(QError::bad_value("expecting base64 string"), BASE64_FROM_VALUE_SITE));
    auto bytes = codec::base64_decode(v.get_ref<const std::string&>());
    if (!bytes) return fail(decode_error(std::move(bytes.error())));
    return std::move(*bytes);
}

}  // namespace base64_converter

}  // namespace quilm_core::ser

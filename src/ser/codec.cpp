#include "ser/codec.h"

#include <sodium.h>

namespace quilm_core::util::ser {

namespace {

// libsodium asks to be initialised before use; the codecs need nothing of it but its tables,
// so one call per process is enough and its result does not matter here.
void ensure_sodium() {
    [[maybe_unused]] static const int ready = sodium_init();
}

// The value of a base64 digit, or -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Finds the first reason the text is not strict padded base64, scanning left to right so that
// the offset reported is the earliest offending byte; a short text is reported last.
std::expected<void, DecodeError> check_base64(std::string_view text) {
    using Kind = DecodeError::Kind;
    const size_t n = text.size();
    size_t data = text.find('=');
    if (data == std::string_view::npos) data = n;

    for (size_t i = 0; i < data; ++i) {
        if (base64_value(static_cast<unsigned char>(text[i])) < 0)
            return std::unexpected(DecodeError(Kind::InvalidByte, i));
    }
    // The last group holds 2 or 3 digits of data; the bits past the last whole byte must be
    // zero, or two texts would decode to the same bytes.
    const size_t tail = data % 4;
    if (tail == 2 || tail == 3) {
        const int last = base64_value(static_cast<unsigned char>(text[data - 1]));
        const int loose = tail == 2 ? 0x0f : 0x03;
        if ((last & loose) != 0) return std::unexpected(DecodeError(Kind::InvalidByte, data - 1));
    }
    // A group of one digit cannot hold a byte, so no padding may follow it.
    const size_t padding = tail == 0 || tail == 1 ? 0 : 4 - tail;
    for (size_t i = data; i < n; ++i) {
        if (i - data >= padding || text[i] != '=')
            return std::unexpected(DecodeError(Kind::InvalidByte, i));
    }
    if (tail == 1 || n - data < padding)
        return std::unexpected(DecodeError(Kind::InvalidLength, n));
    return {};
}

}  // namespace

std::string DecodeError::describe() const {
    switch (kind_) {
        case Kind::InvalidByte:
            return "invalid byte";
        case Kind::InvalidLength:
            return "invalid length";
        case Kind::OddLength:
            return "odd number of digits";
        case Kind::InvalidCharacter:
            return "invalid character";
    }
    return {};
}

std::string DecodeError::display() const {
    switch (kind_) {
        case Kind::InvalidByte:
        case Kind::InvalidCharacter:
            return describe() + " at offset " + std::to_string(where_);
        case Kind::InvalidLength:
        case Kind::OddLength:
            return describe() + " (" + std::to_string(where_) + " characters)";
    }
    return {};
}

std::string DecodeError::debug() const {
    switch (kind_) {
        case Kind::InvalidByte:
            return "InvalidByte(" + std::to_string(where_) + ")";
        case Kind::InvalidLength:
            return "InvalidLength(" + std::to_string(where_) + ")";
        case Kind::OddLength:
            return "OddLength(" + std::to_string(where_) + ")";
        case Kind::InvalidCharacter:
            return "InvalidCharacter(" + std::to_string(where_) + ")";
    }
    return {};
}

std::string base64_encode(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    ensure_sodium();
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<std::vector<uint8_t>, DecodeError> base64_decode(std::string_view text) {
    auto checked = check_base64(text);
    if (!checked) return std::unexpected(checked.error());
    if (text.empty()) return std::vector<uint8_t>();  // libsodium takes no null buffers
    ensure_sodium();
    std::vector<uint8_t> out(text.size() / 4 * 3);
    size_t written = 0;
    // The text is known to be well formed; libsodium applies the same strict rules (no ignored
    // characters, padding required, canonical last digit) and would refuse anything else.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(DecodeError(DecodeError::Kind::InvalidLength, text.size()));
    }
    out.resize(written);
    return out;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    ensure_sodium();
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.resize(out.size() - 1);
    return out;
}

std::expected<std::vector<uint8_t>, DecodeError> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::unexpected(DecodeError(DecodeError::Kind::OddLength, text.size()));
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_hex_digit(static_cast<unsigned char>(text[i])))
            return std::unexpected(DecodeError(DecodeError::Kind::InvalidCharacter, i));
    }
    if (text.empty()) return std::vector<uint8_t>();
    ensure_sodium();
    std::vector<uint8_t> out(text.size() / 2);
    size_t written = 0;
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                       nullptr) != 0) {
        return std::unexpected(DecodeError(DecodeError::Kind::InvalidCharacter, 0));
    }
    out.resize(written);
    return out;
}

}  // namespace quilm_core::util::ser

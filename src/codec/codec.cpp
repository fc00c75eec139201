#include "codec/codec.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>

namespace quilm_core::codec {

namespace {

// libsodium asks to be initialised before use; the codecs need nothing of it but its tables,
// so one call per process is enough and its result does not matter here.
void ensure_sodium() {
    [[maybe_unused]] static const int ready = sodium_init();
}

// The value of a base64 digit, or -1.
constexpr int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The tables below lay bytes out in memory order of a little-endian word.
static_assert(std::endian::native == std::endian::little);

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two digits for every 12-bit value, in text order.
struct DigitPairs {
    std::array<uint16_t, 4096> pairs{};
    constexpr DigitPairs() {
        for (size_t v = 0; v < 4096; ++v) {
            const auto hi = static_cast<uint16_t>(static_cast<unsigned char>(ALPHABET[v >> 6]));
            const auto lo = static_cast<uint16_t>(static_cast<unsigned char>(ALPHABET[v & 0x3f]));
            // Copying the two bytes out of memory gives hi, then lo.
            pairs[v] = static_cast<uint16_t>(hi | lo << 8);
        }
    }
    constexpr const uint16_t& operator[](size_t v) const { return pairs[v]; }
};
constexpr DigitPairs DIGIT_PAIRS;

// Set in a decoded group by any byte outside the alphabet ("=" included): no valid group
// reaches bit 24.
constexpr uint32_t BAD_DIGIT = 0x01000000;

// The contribution of a digit at position 0..3 of its group to the group's three bytes (first
// byte lowest), or BAD_DIGIT.
struct DecodeTable {
    std::array<uint32_t, 256> t{};
    constexpr explicit DecodeTable(int position) {
        for (int c = 0; c < 256; ++c) {
            const int d = base64_value(static_cast<unsigned char>(c));
            if (d < 0) {
                t[static_cast<size_t>(c)] = BAD_DIGIT;
                continue;
            }
            // The group's 24 bits, first digit highest.
            const uint32_t bits = static_cast<uint32_t>(d) << (18 - 6 * position);
            const uint32_t b0 = bits >> 16, b1 = (bits >> 8) & 0xff, b2 = bits & 0xff;
            t[static_cast<size_t>(c)] = b0 | b1 << 8 | b2 << 16;
        }
    }
    constexpr uint32_t operator[](unsigned char c) const { return t[c]; }
};
constexpr DecodeTable DECODE0(0), DECODE1(1), DECODE2(2), DECODE3(3);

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
    const size_t n = bytes.size();
    std::string out((n + 2) / 3 * 4, '\0');
    const uint8_t* in = bytes.data();
    char* o = out.data();
    size_t i = 0;
    // Three bytes make four digits, written two at a time from the pair table.
    for (; i + 3 <= n; i += 3, o += 4) {
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(o, &DIGIT_PAIRS[v >> 12], 2);
        std::memcpy(o + 2, &DIGIT_PAIRS[v & 0xfff], 2);
    }
    if (n - i == 1) {
        const uint32_t v = uint32_t{in[i]} << 16;
        std::memcpy(o, &DIGIT_PAIRS[v >> 12], 2);
        o[2] = '=';
        o[3] = '=';
    } else if (n - i == 2) {
        const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
        std::memcpy(o, &DIGIT_PAIRS[v >> 12], 2);
        o[2] = ALPHABET[(v >> 6) & 0x3f];
        o[3] = '=';
    }
    return out;
}

std::expected<std::vector<uint8_t>, DecodeError> base64_decode(std::string_view text) {
    const size_t n = text.size();
    // Any refusal is described by check_base64, which finds the earliest offending byte; the
    // loop below only has to tell a good text from a bad one.
    auto refuse = [&] { return std::unexpected(check_base64(text).error()); };
    if (n % 4 != 0) return refuse();
    if (n == 0) return std::vector<uint8_t>();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t padding = in[n - 1] != '=' ? 0 : in[n - 2] != '=' ? 1 : 2;
    std::vector<uint8_t> out(n / 4 * 3 - padding);
    uint8_t* o = out.data();
    // Every group but the last: four digits give three bytes, stored as one 32-bit word whose
    // fourth byte the next group overwrites (there is always a next group here).
    const size_t last = n - 4;
    uint32_t bad = 0;
    for (size_t i = 0; i < last; i += 4, o += 3) {
        const uint32_t v =
            DECODE0[in[i]] | DECODE1[in[i + 1]] | DECODE2[in[i + 2]] | DECODE3[in[i + 3]];
        bad |= v;
        std::memcpy(o, &v, 4);
    }
    if (bad & BAD_DIGIT) return refuse();
    // The last group: two or three digits before the padding, whose loose bits must be zero.
    const unsigned char* g = in + last;
    if (padding == 0) {
        const uint32_t v = DECODE0[g[0]] | DECODE1[g[1]] | DECODE2[g[2]] | DECODE3[g[3]];
        if (v & BAD_DIGIT) return refuse();
        std::memcpy(o, &v, 3);
    } else if (padding == 1) {
        const uint32_t v = DECODE0[g[0]] | DECODE1[g[1]] | DECODE2[g[2]];
        if ((v & BAD_DIGIT) || (v & 0xff0000) != 0) return refuse();
        std::memcpy(o, &v, 2);
    } else {
        const uint32_t v = DECODE0[g[0]] | DECODE1[g[1]];
        if ((v & BAD_DIGIT) || (v & 0xffff00) != 0) return refuse();
        o[0] = static_cast<uint8_t>(v);
    }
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

}  // namespace quilm_core::codec

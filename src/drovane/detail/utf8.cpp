#include "drovane/detail/utf8.h"

#include <cstdint>

namespace drovane::detail {

std::string Utf8Error::describe() const {
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// The range allowed for the second byte of a sequence led by `lead`; this is where overlong
// forms, surrogates and values above U+10FFFF are excluded.
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
    switch (lead) {
        case 0xE0:
            return b >= 0xA0 && b <= 0xBF;
        case 0xED:
            return b >= 0x80 && b <= 0x9F;
        case 0xF0:
            return b >= 0x90 && b <= 0xBF;
        case 0xF4:
            return b >= 0x80 && b <= 0x8F;
        default:
            return is_continuation(b);
    }
}

// The length of the sequence `lead` starts, or 0 when it starts none.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        const std::size_t width = sequence_length(lead);
        if (width == 0) return Utf8Error{i, 1};
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const std::uint8_t b = bytes[i + k];
            const bool ok = k == 1 ? second_byte_ok(lead, b) : is_continuation(b);
            if (!ok) return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace drovane::detail

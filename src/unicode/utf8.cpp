#include "unicode/utf8.h"

#include <cstdint>
#include <cstring>

namespace quilm_core::unicode {

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Most text is plain ASCII, which is UTF-8 as it stands: eight bytes at a time until a
        // word holds a byte beyond it, which the loop below then looks at one by one.
        for (uint64_t word; i + 8 <= n; i += 8) {
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
        }
        if (i == n) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        for (size_t k = 1; k <= need; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            unsigned char cc = s[i + k];
            unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (cc < l || cc > h) {
                return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                       std::to_string(i);
            }
        }
        i += need + 1;
    }
    return std::nullopt;
}

}  // namespace quilm_core::unicode

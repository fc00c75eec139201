#include "unicode/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quilm_core::unicode {

namespace {

// The first fault of `bytes`: where its sequence begins, how many of its bytes were looked at,
// and whether the bytes merely ended inside it.
struct Fault {
    size_t index = 0;
    size_t length = 1;
    bool incomplete = false;
};

std::optional<Fault> first_fault(std::string_view bytes) {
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
            return Fault{i, 1, false};
        }
        for (size_t k = 1; k <= need; ++k) {
            if (i + k >= n) return Fault{i, k, true};
            unsigned char cc = s[i + k];
            unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (cc < l || cc > h) return Fault{i, k, false};
        }
        i += need + 1;
    }
    return std::nullopt;
}

std::string describe(const Fault& f, uint64_t base) {
    const std::string at = std::to_string(base + f.index);
    if (f.incomplete) return "incomplete utf-8 byte sequence from index " + at;
    return "invalid utf-8 sequence of " + std::to_string(f.length) + " bytes from index " + at;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto fault = first_fault(bytes);
    if (!fault) return std::nullopt;
    return describe(*fault, 0);
}

void Utf8Stream::update(std::string_view piece) {
    if (error_ || piece.empty()) return;
    if (!carry_.empty()) {
        // The sequence cut at the end of the last piece is at most four bytes long: it is judged
        // on its own, completed from the head of this piece.
        const size_t from_piece = std::min(piece.size(), 4 - carry_.size());
        std::string head = carry_ + std::string(piece.substr(0, from_piece));
        const auto fault = first_fault(head);
        const uint64_t head_at = offset_ - carry_.size();
        if (fault && fault->index == 0 && fault->incomplete) {
            carry_ = std::move(head);
            offset_ += piece.size();
            return;
        }
        if (fault && fault->index == 0) {
            error_ = describe(*fault, head_at);
            return;
        }
        // The cut sequence is whole: skip its bytes of this piece.
        const auto lead = static_cast<unsigned char>(head[0]);
        const size_t seq = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const size_t used = seq - carry_.size();
        carry_.clear();
        offset_ += used;
        piece.remove_prefix(used);
    }
    const auto fault = first_fault(piece);
    if (fault && fault->incomplete) {
        carry_ = std::string(piece.substr(fault->index));
    } else if (fault) {
        error_ = describe(*fault, offset_);
        return;
    }
    offset_ += piece.size();
}

std::optional<std::string> Utf8Stream::finish() {
    if (!error_ && !carry_.empty()) {
        error_ =
            "incomplete utf-8 byte sequence from index " + std::to_string(offset_ - carry_.size());
    }
    return error_;
}

}  // namespace quilm_core::unicode

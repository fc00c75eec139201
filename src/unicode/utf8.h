#pragma once
// UTF-8 validation of bytes that become text in memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilm_core::unicode {

// Returns nothing when the bytes are valid UTF-8, else a description of the first invalid
// sequence ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence
// from index 5"). The description names positions only, never the bytes.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) {
    return !utf8_error(bytes).has_value();
}

}  // namespace quilm_core::unicode

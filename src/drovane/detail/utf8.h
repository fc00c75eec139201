#pragma once
// Validation of channel names as UTF-8, with a description of the first fault for the
// messages the C functions print. Overlong forms, surrogates and code points above U+10FFFF are
// invalid. A fault is reported at the first byte that cannot start or continue a valid
// sequence, with the length of the longest prefix of a valid sequence found there (1 to 3),
// or as incomplete when the text ends inside a sequence that could still have been valid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::detail {

struct Utf8Error {
    std::size_t valid_up_to = 0;           // bytes before the fault are valid UTF-8
    std::optional<std::size_t> error_len;  // empty: the text ends inside a sequence

    // "invalid utf-8 sequence of N bytes from index I" or
    // "incomplete utf-8 byte sequence from index I".
    std::string describe() const;
};

// Nothing when `text` is valid UTF-8, else its first fault.
std::optional<Utf8Error> check_utf8(std::string_view text) noexcept;

}  // namespace drovane::detail

#pragma once
// UTF-8 validation of bytes that become text in memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm_core::unicode {

// Returns nothing when the bytes are valid UTF-8, else a description of the first invalid
// sequence ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence
// from index 5"). The description names positions only, never the bytes.
std::optional<std::string> utf8_error(std::string_view bytes);

// The check of utf8_error over bytes that arrive in pieces (a body streamed from the network):
// a sequence cut between two pieces is judged once its bytes are all in, and the description
// names positions counted from the first byte of the first piece.
class Utf8Stream {
public:
    void update(std::string_view piece);
    // After the last piece: the first fault, as utf8_error describes it for all the bytes.
    std::optional<std::string> finish();

private:
    std::string carry_;    // the bytes of a sequence cut at the end of the last piece
    uint64_t offset_ = 0;  // bytes handed over so far
    std::optional<std::string> error_;
};

inline bool is_utf8(std::string_view bytes) {
    return !utf8_error(bytes).has_value();
}

}  // namespace quilm_core::unicode

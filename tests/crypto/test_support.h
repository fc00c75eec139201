#pragma once
// Helpers shared by the crypto tests (beside the hex and bytes of support/bytes.h): counted bytes
// and reading reference files.

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace crypto_test {

using quilm_test::Bytes;

// 0, 1, 2, ... as bytes, offset by `start`.
inline Bytes counting(size_t n, uint8_t start = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace crypto_test

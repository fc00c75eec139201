#pragma once
// Small helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const uint8_t> bytes_of(const uint8_t* data, size_t size) {
    return {data, size};
}

// A property of the code under test that the input broke: reported as a crash, so that
// libFuzzer keeps the input.
// `about` names what the property was checked on (a record type, say), when there are several.
[[noreturn]] inline void broken(const char* what, std::string_view about = {}) {
    std::fprintf(stderr, "fuzz: property broken: %s%s%.*s\n", what, about.empty() ? "" : ": ",
                 static_cast<int>(about.size()), about.data());
    std::abort();
}

inline void check(bool ok, const char* what, std::string_view about = {}) {
    if (!ok) broken(what, about);
}

}  // namespace fuzz

#pragma once
// The published test vectors (../shared/vectors beside the checkout, QUILM_VECTORS_DIR), read at
// test time and never copied into the repository. Every test reading them goes through
// `read_vectors`, so that one rule decides what an absent folder means:
//  - in a clone used elsewhere (the environment variable CI unset or empty) the test is skipped
//    and says why;
//  - on CI (CI set to anything non-empty) it fails: there, a suite that skipped its known-answer
//    tests must not report that all passed.
// A folder that is there but lacks the file, or a file that cannot be read, is a failure always.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quilm_test {

// True when the environment says the suite runs on CI.
inline bool vectors_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// The text of `file` in the vectors folder `dir`, or nullopt after recording a skip or a failure
// on the running test. Callers return at once on nullopt:
//     auto text = quilm_test::read_vectors("rfc7914_scrypt.json");
//     if (!text) return;
inline std::optional<std::string> read_vectors(std::string_view file,
                                               const std::string& dir = QUILM_VECTORS_DIR) {
    const std::filesystem::path path = std::filesystem::path(dir) / file;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (vectors_required()) {
            ADD_FAILURE() << "vectors folder absent: " << dir << " (required because CI is set)";
        } else {
            // GTEST_SKIP returns from the function it is written in: here only the lambda, the
            // skip itself is recorded on the running test.
            [&] { GTEST_SKIP() << "vectors folder absent: " << dir; }();
        }
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        ADD_FAILURE() << "vectors file missing or unreadable: " << path.string();
        return std::nullopt;
    }
    return text.str();
}

}  // namespace quilm_test

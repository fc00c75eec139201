#pragma once
// The independent older-format test data: tests/migrate/make_old_data.py run once per content of
// the script into the build folder, and read from there by every test that needs it. Test
// programs run in parallel, so each writes into a folder of its own and renames it into place;
// the first rename wins and the others use its result (the script is deterministic).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo.h"
#include "support/bytes.h"
#include "support/python.h"

namespace quilm_test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder that holds the script's output, or empty after recording a failure (the caller
// skips first with SKIP_WITHOUT_PYTHON3).
inline std::filesystem::path old_data_dir() {
    static const std::filesystem::path dir = [] {
        const std::string script = "tests/migrate/make_old_data.py";
        const std::string text = read_file(std::string(QUILM_SOURCE_DIR) + "/" + script);
        const std::filesystem::path base = std::filesystem::path(QUILM_BINARY_DIR) / "old_data";
        std::filesystem::path final_dir = base / std::to_string(std::hash<std::string>{}(text));
        std::error_code ec;
        if (std::filesystem::exists(final_dir / "done", ec)) return final_dir;
        std::filesystem::create_directories(base, ec);
        const std::filesystem::path tmp = base / ("tmp-" + std::to_string(::getpid()));
        std::filesystem::remove_all(tmp, ec);
        const auto run = run_python_script(script, shell_quote(tmp.string()), true);
        if (run.exit_code != 0) {
            ADD_FAILURE() << "make_old_data.py failed:\n" << run.output;
            return std::filesystem::path();
        }
        std::ofstream(tmp / "done") << "ok\n";
        std::filesystem::rename(tmp, final_dir, ec);
        if (ec) std::filesystem::remove_all(tmp, ec);  // another program was first
        return final_dir;
    }();
    return dir;
}

// One JSON file of the output (null after recording a failure).
inline ravo::Value old_data(const std::string& name) {
    const auto dir = old_data_dir();
    if (dir.empty()) return nullptr;
    auto value = ravo::parse_value(read_file(dir / name));
    if (!value) {
        ADD_FAILURE() << name << ": " << value.error().display();
        return nullptr;
    }
    return std::move(*value);
}

}  // namespace quilm_test

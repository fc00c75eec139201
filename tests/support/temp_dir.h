#pragma once
// A folder of its own for a test under the system's temporary folder, removed with everything in
// it when it goes (unless told to keep it, for a failure that points at a file in it).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quilm_test {

class TempDir {
public:
    // Named from `prefix` and a random part; path() is empty when no folder could be made.
    explicit TempDir(std::string_view prefix = "quilm-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` (which may hold folders) inside it.
    std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Leaves the folder in place when it goes.
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace quilm_test

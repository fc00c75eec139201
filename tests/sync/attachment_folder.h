#pragma once
// A fresh folder for attachment files, named as the core's configuration for a data folder in
// memory, and what the tests read back from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ravo/ravo.h"
#include "support/temp_dir.h"

namespace quilm_test {

class AttachmentFolder {
public:
    // Makes the temporary folder and points the configuration at "<it>/files", which the first
    // attachment write creates.
    void make() {
        dir_.emplace("quilm-attach");
        ASSERT_FALSE(dir_->path().empty());
        folder_ = dir_->at("files");
        ASSERT_TRUE(quilm_core::config::merge(
            ravo::Value{{"integration_tests", {{"data_folder", folder_}}}}));
    }

    const std::string& folder() const { return folder_; }
    // The names in the folder, sorted; none when it does not exist.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string raw(const std::string& name) const {
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::optional<TempDir> dir_;  // made by make(), not before
    std::string folder_;
};

}  // namespace quilm_test

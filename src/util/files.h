#pragma once
// The folders in which the core keeps its files, and folder creation.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quilm_core::util {

// The folder in which files are kept: the data folder, or the data folder, a slash and the
// sub-folder. When the databases live in memory (data folder ":memory:"), files go to the folder
// named by `integration_tests.data_folder`, whatever the sub-folder. Only names the folder.
Result<std::string> file_folder(std::optional<std::string_view> sub_folder);

// Creates the folder and every missing parent, each the user's alone (0700, whatever the umask:
// env::Env::create_dir). An existing folder is success and keeps its mode; a name that exists and
// is not a folder is an error.
Result<void> create_dir(const std::string& path);

}  // namespace quilm_core::util

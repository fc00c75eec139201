/*
 * Works out the folder for the core's files from the configuration, passing on a failed lookup as
 * an error, and leaves folder creation to the real environment.
 */
#include "util/files.h"

#include "config/keys.h"
#include "env/env.h"

namespace quilm_core::util {

Result<std::string> file_folder(std::optional<std::string_view> sub_folder) {
    auto data_folder = config::get(config::DATA_FOLDER);
    if (!data_folder) return fail(QError(std::move(data_folder).error()));
    if (*data_folder == ":memory:") {
        auto test_folder = config::get(config::INTEGRATION_TESTS_DATA_FOLDER);
        if (!test_folder) return fail(QError(std::move(test_folder).error()));
        return std::move(*test_folder);
    }
    if (!sub_folder) return std::move(*data_folder);
    // With data folder "/d" and sub-folder "x" this gives "/d/x".
    return *data_folder + "/" + std::string(*sub_folder);
}

Result<void> create_dir(const std::string& path) {
    return env::real().create_dir(path);
}

}  // namespace quilm_core::util

#include "util/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "config/config.h"

namespace quilm_core::util {

Result<std::string> file_folder(std::optional<std::string_view> sub_folder) {
    auto data_folder = config::get<std::string>({"data_folder"});
    if (!data_folder) return fail(QError(std::move(data_folder).error()));
    if (*data_folder == ":memory:") {
        auto test_folder = config::get<std::string>({"integration_tests", "data_folder"});
        if (!test_folder) return fail(QError(std::move(test_folder).error()));
        return std::move(*test_folder);
    }
    if (!sub_folder) return std::move(*data_folder);
    return *data_folder + "/" + std::string(*sub_folder);
}

Result<void> create_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(QError(dyn_error::IoError::from_errno(ec.value())));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(QError(dyn_error::IoError::last_os_error()));
    if (!S_ISDIR(st.st_mode)) return fail(QError(dyn_error::IoError::from_errno(EEXIST)));
    return {};
}

}  // namespace quilm_core::util

/*
 * Looks up text settings through the host's reader, derives the migration folder from them, and
 * checks single file names.
 */
#include "migrate/util.h"

#include <utility>

namespace migrate::util {

ravo::Result<std::string> Host::config_text(const ravo::Path& keys) const {
    if (!config) return ravo::get<std::string>(keys, ravo::Value::object());
    auto value = config(keys);
    if (!value) return std::unexpected(std::move(value).error());
    // The empty path selects the value itself, leaving only the conversion to text.
    return ravo::get<std::string>({}, *value);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

MResult<std::string> Host::file_folder() const {
    auto folder = config_text({"data_folder"});
    // The second lookup replaces the first result, so its error is the one returned.
    if (folder && *folder == ":memory:") folder = config_text({"integration_tests", "data_folder"});
    if (!folder) return std::unexpected(MError(std::move(folder).error()));
    return *folder + "/migration";
}

}  // namespace migrate::util

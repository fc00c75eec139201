#include "migrate/util.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace migrate::util {

namespace {

struct Holder {
    std::shared_mutex lock;
    std::shared_ptr<const ConfigReader> reader;
};

Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

void set_config_reader(ConfigReader reader) {
    auto next = std::make_shared<const ConfigReader>(std::move(reader));
    Holder& h = holder();
    std::unique_lock g(h.lock);
    h.reader = std::move(next);
}

ravo::Result<std::string> config_text(const ravo::Path& keys) {
    std::shared_ptr<const ConfigReader> reader;
    {
        Holder& h = holder();
        std::shared_lock g(h.lock);
        reader = h.reader;
    }
    if (!reader || !*reader) return ravo::get<std::string>(keys, ravo::Value::object());
    auto value = (*reader)(keys);
    if (!value) return std::unexpected(std::move(value).error());
    return ravo::get<std::string>({}, *value);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

MResult<std::string> file_folder() {
    auto folder = config_text({"data_folder"});
    if (folder && *folder == ":memory:") folder = config_text({"integration_tests", "data_folder"});
    if (!folder) return std::unexpected(MError(std::move(folder).error()));
    return *folder + "/migration";
}

}  // namespace migrate::util

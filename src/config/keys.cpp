/*
 * Splits a table entry's dotted path into the key path that config::get and config::set take.
 */
#include "config/keys.h"

#include <vector>

namespace quilm_core::config {

ravo::Path key_path(const Entry& entry) {
    std::vector<std::string_view> keys;
    std::string_view rest = entry.path;
    for (;;) {
        const size_t dot = rest.find('.');
        // After the last dot, npos makes substr take the whole remainder.
        keys.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return ravo::Path(keys);
}

}  // namespace quilm_core::config

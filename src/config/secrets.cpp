/*
 * Hides secret settings in configuration that is about to be shown, by overwriting the values at
 * listed key paths in a copy or in freshly parsed text.
 */
#include "config/secrets.h"

#include "config/keys.h"

namespace quilm_core::config {

const std::vector<std::vector<std::string>>& secret_paths() {
    // Never destroyed: dispatch threads may read it while the process exits.
    static const auto* paths = [] {
        auto* made = new std::vector<std::vector<std::string>>();
        for (const Entry& secret : {LOGIN_TOKEN_KEY.entry}) {
            const auto keys = key_path(secret).keys();
            // Copied into owned strings, so the list does not depend on the temporary path.
            made->emplace_back(keys.begin(), keys.end());
        }
        return made;
    }();
    return *paths;
}

ravo::Value redact(ravo::Value value, const std::vector<std::vector<std::string>>& paths) {
    for (const auto& path : paths) {
        if (path.empty()) continue;
        auto found = ravo::walk_mut(ravo::Path(path), value);
        // Replaces the whole value, whatever its type; a path that is not found adds nothing.
        if (found) **found = std::string(REDACTED);
    }
    return value;
}

std::string redact_text(std::string_view text) {
    auto parsed = ravo::parse_value(text);
    if (parsed) {
        auto written = ravo::stringify(redact(std::move(*parsed)));
        if (written) return std::move(*written);
    }
    // Reached also when writing fails. Only the length is shown, as the text itself may hold a
    // secret: 12 bytes give "<12 bytes, not JSON>".
    std::string shown = "<";
    shown += std::to_string(text.size());
    shown += " bytes, not JSON>";
    return shown;
}

}  // namespace quilm_core::config

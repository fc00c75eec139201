#pragma once
// What the migration tests give the library in place of the core: a configuration (a JSON value
// the test sets) and a log that keeps every line for the checks.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/log.h"
#include "migrate/util.h"

namespace migrate_test {

struct LogLine {
    migrate::log::Level level;
    std::string target;
    std::string text;
};

inline std::mutex& log_lock() {
    static std::mutex m;
    return m;
}
inline std::vector<LogLine>& log_lines() {
    static std::vector<LogLine> lines;
    return lines;
}

inline void keep_line(migrate::log::Level level, std::string_view target, std::string_view text) {
    std::lock_guard g(log_lock());
    log_lines().push_back({level, std::string(target), std::string(text)});
}

inline std::vector<LogLine> logged() {
    std::lock_guard g(log_lock());
    return log_lines();
}

// The whole log as one text, a line each.
inline std::string log_text() {
    std::string out;
    for (const auto& l : logged()) out += "[" + l.target + "] " + l.text + "\n";
    return out;
}

// What the tests lend the library: the configuration use_config set and the kept log.
inline migrate::util::Host& host() {
    static migrate::util::Host h{.config = {}, .log = keep_line};
    return h;
}

// Sets the configuration the library reads through host() and empties the kept log.
inline void use_config(nlohmann::json config) {
    host().config = [config =
                         std::move(config)](const ravo::Path& keys) -> ravo::Result<ravo::Value> {
        auto v = ravo::walk(keys, config);
        if (!v) return std::unexpected(std::move(v).error());
        return **v;
    };
    std::lock_guard g(log_lock());
    log_lines().clear();
}

}  // namespace migrate_test

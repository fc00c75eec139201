/*
 * Loads, merges and copies out the process-wide configuration held in one Store. load_config picks
 * a file name, reads, checks and parses the file without the lock, and takes the write lock only
 * to put the finished value in place. merge then lays further objects over that value under the
 * same lock. The store starts as null, which merge_in_place refuses as a target, so a load comes
 * before the first merge.
 */
#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "unicode/utf8.h"

namespace quilm_core::config {

namespace detail {
Store& store() {
    // Never destroyed: threads may still read the configuration while the process exits.
    static Store* s = new Store();
    return *s;
}
}  // namespace detail

namespace {

// An environment value that is not valid UTF-8 counts as unset, so the default name is used.
std::string config_file_name(std::optional<std::string> file_name) {
    if (file_name) return std::move(*file_name);
    // Read once at start-up; the core never writes the environment.
    if (const char* env = std::getenv("QUILM_CONFIG_FILE");  // NOLINT(concurrency-mt-unsafe)
        env && unicode::is_utf8(env))
        return env;
    return "config.yaml";
}

// Writes to standard output, not the log, because the logger reads the configuration that is being
// loaded here.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

ravo::Result<void> load_config(std::optional<std::string> file_name) {
    const std::string name = config_file_name(std::move(file_name));
    if (name == ":null:") {
        auto& s = detail::store();
        std::unique_lock lock(s.lock);
        // An empty object rather than null, so that a following merge has an object to merge into.
        s.value = ravo::Value::object();
        return {};
    }
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
        // Captured first, since the printing below may change errno.
        auto io = dyn_error::IoError::last_os_error();
        say("config::load_config() -- error opening config file: " + name + ": " + io.display());
        return std::unexpected(ravo::JSONError::boxed_io(std::move(io)));
    }
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool read_failed = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    const int read_errno = errno;
    std::fclose(f);
    if (read_failed || !unicode::is_utf8(text)) {
        auto io = read_failed ? dyn_error::IoError::from_errno(read_errno)
                              : dyn_error::IoError::custom("stream did not contain valid UTF-8");
        say("config::load_config() -- error reading config file: " + name + ": " + io.display());
        return std::unexpected(ravo::JSONError::boxed_io(std::move(io)));
    }
    auto parsed = ravo::parse_yaml(text);
    if (!parsed) {
        say("config::load_config() -- error parsing config yaml: " + name + ": " +
            parsed.error().display());
        return std::unexpected(std::move(parsed).error());
    }
    auto& s = detail::store();
    std::unique_lock lock(s.lock);
    s.value = std::move(*parsed);
    return {};
}

namespace {

// Recurses only where the source holds an object; a null in the target counts as missing there.
// Target {"a":{"x":1},"b":null} with source {"a":{"y":2},"b":{"z":3}} becomes
// {"a":{"x":1,"y":2},"b":{"z":3}}. A null in the source replaces like any other plain value.
ravo::Result<void> merge_in_place(ravo::Value& target, const ravo::Value& source) {
    if (!target.is_object() || !source.is_object()) {
        return std::unexpected(ravo::JSONError::invalid_key("deep_merge() -- bad objects passed"));
    }
    for (const auto& [key, value] : source.items()) {
        if (value.is_object()) {
            auto it = target.find(key);
            if (it == target.end() || it->is_null()) {
                target[key] = ravo::Value::object();
                // Looked up again because the iterator may still be end(), and the recursion needs
                // the new member.
                it = target.find(key);
            } else if (!it->is_object()) {
                return std::unexpected(ravo::JSONError::invalid_key(
                    "deep_merge() -- trying to merge an object into a non-object"));
            }
            auto r = merge_in_place(*it, value);
            if (!r) return r;
        } else {
            target[key] = value;
        }
    }
    return {};
}

}  // namespace

ravo::Result<void> merge(const ravo::Value& value) {
    auto& s = detail::store();
    std::unique_lock lock(s.lock);
    return merge_in_place(s.value, value);
}

// Takes no lock: a target shared between threads needs the caller's own.
ravo::Result<ravo::Value> deep_merge(ravo::Value& target, const ravo::Value& source) {
    auto r = merge_in_place(target, source);
    if (!r) return std::unexpected(std::move(r).error());
    return target;
}

ravo::Value dump() {
    auto& s = detail::store();
    std::shared_lock lock(s.lock);
    // The copy is complete before the lock is released.
    return s.value;
}

}  // namespace quilm_core::config

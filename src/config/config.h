#pragma once
// config: the whole configuration of the core, one process-wide JSON value behind a
// reader-writer lock. Loaded from a YAML file, then the host's start-up object is deep-merged
// over it; afterwards read and changed by key path.
//
// Thread-safety: any thread may read or write at any time. Readers share the lock; load, merge
// and set hold it exclusively for their whole step. get returns a copy, so no caller ever uses a
// value while holding the lock. No log record is written while the write lock is held (the
// logger reads the configuration).

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ravo/ravo.h"

namespace quilm_core::config {

namespace detail {
struct Store {
    std::shared_mutex lock;
    ravo::Value value;  // null until loaded
};
Store& store();
}  // namespace detail

// Replaces the whole configuration by the contents of a YAML file: the given name, else the
// environment variable QUILM_CONFIG_FILE, else "config.yaml". The name ":null:" means no file
// (an empty object). Failures print one line to standard output and leave the value unchanged.
ravo::Result<void> load_config(std::optional<std::string> file_name);

// Deep-merges a value into the configuration, in place.
ravo::Result<void> merge(const ravo::Value& value);

template <class T>
ravo::Result<void> merge(const T& value) {
    auto v = ravo::to_value(value);
    if (!v) return std::unexpected(std::move(v).error());
    return merge(*v);
}

// Merges source into target: objects recursively, everything else (arrays too) replaces.
// Returns a copy of the merged target. Works in place: on a failure, members merged before it
// stay merged.
ravo::Result<ravo::Value> deep_merge(ravo::Value& target, const ravo::Value& source);

template <class T>
ravo::Result<T> get(const ravo::Path& keys) {
    auto& s = detail::store();
    std::shared_lock lock(s.lock);
    return ravo::get<T>(keys, s.value);
}

template <class T>
ravo::Result<void> set(const ravo::Path& keys, const T& value) {
    auto& s = detail::store();
    std::unique_lock lock(s.lock);
    return ravo::set(keys, s.value, value);
}

// A deep copy of the whole configuration.
ravo::Value dump();

}  // namespace quilm_core::config

#pragma once
// migrate::util: what the core lends the migration library (its configuration and its log), and
// the migration folder. The library includes nothing of the core, so every entry point takes a
// Host that carries them; a Host without a reader reads every key as missing, one without a sink
// drops every log line.
//
// Thread-safety: a Host is read only; its reader and sink must allow calls from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "migrate/error.h"
#include "migrate/log.h"
#include "ravo/ravo.h"

namespace migrate::util {

// The configuration's value at a key path, or the key-path error.
using ConfigReader = std::function<ravo::Result<ravo::Value>(const ravo::Path&)>;

struct Host {
    ConfigReader config;
    log::Sink log = nullptr;

    // The configuration's text at `keys`; a missing key or another type is the key-path error.
    ravo::Result<std::string> config_text(const ravo::Path& keys) const;
    // The migration folder: `data_folder` (or, when that is exactly ":memory:",
    // `integration_tests.data_folder`) followed by "/migration".
    MResult<std::string> file_folder() const;
    // One line to the sink, if there is one.
    void write(log::Level level, std::string_view target, std::string_view message) const {
        if (log) log(level, target, message);
    }
};

// Whether `name` may stand as one file name inside a folder: not empty, not "." or "..", and
// without "/" (or a NUL byte, which no file name can hold).
bool is_plain_name(std::string_view name);

}  // namespace migrate::util

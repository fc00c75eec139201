#pragma once
// migrate::util: the configuration the migration library reads, and the migration folder. The
// library includes nothing of the core, so the core hands it a reader of its configuration
// (`set_config_reader`) before the first migration call; without one every key reads as missing.
//
// Thread-safety: the reader may be replaced at any time from any thread; each lookup takes a
// copy of it under its lock and calls it without the lock held.

#include <functional>
#include <string>
#include <string_view>

#include "migrate/error.h"
#include "ravo/ravo.h"

namespace migrate::util {

// The configuration's value at a key path, or the key-path error.
using ConfigReader = std::function<ravo::Result<ravo::Value>(const ravo::Path&)>;

void set_config_reader(ConfigReader reader);

// The configuration's text at `keys`; a missing key or another type is the key-path error.
ravo::Result<std::string> config_text(const ravo::Path& keys);

// Whether `name` may stand as one file name inside a folder: not empty, not "." or "..", and
// without "/" (or a NUL byte, which no file name can hold).
bool is_plain_name(std::string_view name);

// The migration folder: `data_folder` (or, when that is exactly ":memory:",
// `integration_tests.data_folder`) followed by "/migration".
MResult<std::string> file_folder();

}  // namespace migrate::util

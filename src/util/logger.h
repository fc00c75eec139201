#pragma once
// util::logger: the core's one process-wide logger. Every record that passes the level becomes one
// line, "<local time> - [LEVEL][target] message", written to standard output and, when the
// configuration names a log file, appended to that file (flushed after every record). The log file
// is rotated by size, checked with every 1000th record.
//
// Thread-safety: records come from every thread. Lines are written whole under one mutex; the
// rotation check runs outside the record counter's lock, on the thread whose record reached the
// count, and never overlaps another check.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quilm_core::util::logger {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The path of the log file, or none: `logging.file`, put under `data_folder` when relative.
std::optional<std::string> get_logfile();

// Installs the logger: level from QUILM_LOGLEVEL, else `logging.level`. Fails for a missing level
// and for a log file that cannot be opened.
Result<void> setup_logger();

// The last `lines` lines of the log file joined by "\n" (the whole file when lines < 0).
Result<std::string> read_log(int32_t lines);

bool has_init();

// True when a record of this level would be written.
bool enabled(Level level);

// Writes one record (runs the per-record step: counting and, at the count, the rotation check).
void write(Level level, std::string_view target, std::string_view message);

namespace detail {
// Tests only: removes the installed logger and resets the counters, so that set-up can be tried
// again in one process.
void reset_for_tests();
uint32_t prune_counter_for_tests();
}  // namespace detail

}  // namespace quilm_core::util::logger

#define QLOG(level, target, ...)                                                          \
    do {                                                                                  \
        if (::quilm_core::util::logger::enabled(level))                                   \
            ::quilm_core::util::logger::write(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define QLOG_ERROR(target, ...) QLOG(::quilm_core::util::logger::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(::quilm_core::util::logger::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(::quilm_core::util::logger::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(::quilm_core::util::logger::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(::quilm_core::util::logger::Level::Trace, target, __VA_ARGS__)

#pragma once
// Where the clipper's warnings go. The library has no logger of its own: the one that links it
// installs a sink (the core sends the lines to its log with the target "grivol"); without one,
// lines are dropped.
//
// Thread-safety: set_log_sink may be called at any time from any thread; lines already being
// written go to the sink that was installed when they started.

#include <string_view>

namespace grivol {

enum class LogLevel { Error, Warn };

using LogSink = void (*)(LogLevel level, std::string_view message);

// Installs `sink` (null: drop every line) and returns the one it replaces.
LogSink set_log_sink(LogSink sink);

namespace detail {
void log(LogLevel level, std::string_view message);
}  // namespace detail

}  // namespace grivol

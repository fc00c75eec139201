#pragma once
// Where the clipper's warnings go. The library has no logger of its own: its caller lends it a
// sink with each call (ClipOptions::log; the core sends the lines to its log with the target
// "grivol"); without one, lines are dropped.

#include <string_view>

namespace grivol {

enum class LogLevel { Error, Warn };

using LogSink = void (*)(LogLevel level, std::string_view message);

namespace detail {
inline void log(LogSink sink, LogLevel level, std::string_view message) {
    if (sink) sink(level, message);
}
}  // namespace detail

}  // namespace grivol

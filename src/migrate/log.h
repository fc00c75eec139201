#pragma once
// migrate::log: where the migration library's log lines go. The library depends on nothing of the
// core, so the core installs a sink once at start-up; without one, lines are dropped.
//
// Thread-safety: the sink pointer is atomic; set_sink may race with write.

#include <string_view>

namespace migrate::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs `sink` (null drops every line from now on).
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

}  // namespace migrate::log

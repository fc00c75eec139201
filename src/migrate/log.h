#pragma once
// migrate::log: the levels of the migration library's log lines and the sink they go to, which
// the core lends with every call (util::Host).

#include <string_view>

namespace migrate::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

}  // namespace migrate::log

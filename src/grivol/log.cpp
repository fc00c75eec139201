/*
 * Keeps one process-wide log sink in an atomic pointer, which can be swapped while messages are
 * sent.
 */
#include "grivol/log.h"

#include <atomic>

namespace grivol {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

LogSink set_log_sink(LogSink sink) {
    return g_sink.exchange(sink);
}

namespace detail {
void log(LogLevel level, std::string_view message) {
    if (LogSink sink = g_sink.load()) sink(level, message);
}
}  // namespace detail

}  // namespace grivol

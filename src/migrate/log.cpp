/*
 * Hands log lines to one process-wide sink, dropping them while it is null.
 */
#include "migrate/log.h"

#include <atomic>

namespace migrate::log {

namespace {
std::atomic<Sink> g_sink{nullptr};
}  // namespace

void set_sink(Sink sink) {
    g_sink.store(sink, std::memory_order_release);
}

void write(Level level, std::string_view target, std::string_view message) {
    // Loaded once, so a concurrent set_sink(nullptr) cannot null it between test and call.
    if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace migrate::log

#pragma once
// What the clipper's tests share: a sink that keeps the library's log lines, and rule builders.

#include <mutex>
#include <string>
#include <vector>

#include "grivol/lib.h"
#include "grivol/log.h"

namespace grivol_test {

struct LogLine {
    grivol::LogLevel level;
    std::string text;
};

// Keeps every line the library writes to its sink (from its making on).
class CapturedLog {
public:
    CapturedLog() {
        std::lock_guard g(lock());
        lines().clear();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    static grivol::LogSink sink() { return &CapturedLog::keep; }
    // Clip options whose warnings come here.
    static grivol::ClipOptions options() {
        grivol::ClipOptions o;
        o.log = sink();
        return o;
    }

    std::vector<LogLine> take() {
        std::lock_guard g(lock());
        return std::exchange(lines(), {});
    }
    // The lines that contain `needle`.
    static size_t count(const std::vector<LogLine>& lines, const std::string& needle) {
        size_t n = 0;
        for (const auto& l : lines) n += l.text.find(needle) != std::string::npos;
        return n;
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine>& lines() {
        static std::vector<LogLine> v;
        return v;
    }
    static void keep(grivol::LogLevel level, std::string_view text) {
        std::lock_guard g(lock());
        lines().push_back({level, std::string(text)});
    }
};

inline grivol::CustomParser rule(std::string domain) {
    grivol::CustomParser r;
    r.domain = std::move(domain);
    return r;
}

}  // namespace grivol_test

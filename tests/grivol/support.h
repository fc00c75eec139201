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

// Keeps every line the library writes while it lives.
class CapturedLog {
public:
    CapturedLog() {
        {
            std::lock_guard g(lock());
            lines().clear();
        }
        previous_ = grivol::set_log_sink(&CapturedLog::keep);
    }
    ~CapturedLog() { grivol::set_log_sink(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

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
    grivol::LogSink previous_ = nullptr;
};

inline grivol::CustomParser rule(std::string domain) {
    grivol::CustomParser r;
    r.domain = std::move(domain);
    return r;
}

}  // namespace grivol_test

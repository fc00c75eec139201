#pragma once
// A capture of the logger's output, for the tests that check what the core logs.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/logger.h"

namespace quilm_test {

// Captures what the logger writes to standard output (at `level` and above) while it lives.
class LogCapture {
public:
    explicit LogCapture(const char* level = "warn") {
        namespace logger = quilm_core::util::logger;
        logger::detail::reset_for_tests();
        ::setenv("QUILM_LOGLEVEL", level, 1);
        EXPECT_TRUE(logger::setup_logger());
        std::fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        if (!taken_) (void)take();
        quilm_core::util::logger::detail::reset_for_tests();
        ::unsetenv("QUILM_LOGLEVEL");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // What was written so far; capturing ends.
    std::string take() {
        taken_ = true;
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

}  // namespace quilm_test

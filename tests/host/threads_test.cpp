// Black-box tests of how many requests the core runs at once, through the C interface: each
// scenario runs in a fresh process (host_driver, which loads libquilm_core.so with dlopen):
// floods of mixed requests, the bound of requests in flight with requests held by a page that
// never answers, and a process limit on threads that the core cannot stay within.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/host_fixture.h"
#include "support/temp_dir.h"

namespace {

using host_test::DriverRun;
using host_test::Scenario;

// What host_driver exits with when the scenario cannot set up its condition here.
constexpr int CANNOT_SET_UP = 77;

class Threads : public ::testing::TestWithParam<Scenario> {};

TEST_P(Threads, Scenario) {
    const Scenario& s = GetParam();
    const quilm_test::TempDir dir("quilm-threads");
    ASSERT_FALSE(dir.path().empty());
    // Generous: the sanitizer builds make threads slowly (80,000 take most of a minute there); a
    // healthy release run takes seconds.
    const DriverRun run =
        host_test::run_driver(s.name, dir.path(), "", "data", std::chrono::seconds(420));
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == CANNOT_SET_UP) {
        GTEST_SKIP() << host_test::tail_of(run.output);
    }
    host_test::expect_scenario_passed(s, run);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, Threads,
    ::testing::Values(Scenario{"many_mixed_requests"},
                      Scenario{"bound_held", {"4 requests in flight: sync:status (mid over)"}},
                      Scenario{"thread_limit",
                               {"message processor: error spawning thread: ",
                                "message processor: no thread for clip"}}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

}  // namespace

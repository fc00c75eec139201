// Black-box tests of how many requests the core runs at once, through the C interface: each
// scenario runs in a fresh process (host_driver, which loads libquilm_core.so with dlopen):
// floods of mixed requests, the bound of requests in flight with requests held by a page that
// never answers, and a process limit on threads that the core cannot stay within.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// What host_driver exits with when the scenario cannot set up its condition here.
constexpr int kCannotSetUp = 77;

struct Scenario {
    const char* name;
    // Texts the scenario's output (the core's standard output included) must contain.
    std::vector<std::string> output_has = {};
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

struct DriverRun {
    int status = -1;
    bool timed_out = false;
    std::string output;
};

DriverRun run_driver(const std::string& scenario, const std::filesystem::path& dir,
                     std::chrono::seconds within) {
    const std::string out_file = (dir / "driver-output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::string driver = HOST_DRIVER;
    const std::string lib = QUILM_CORE_LIB;
    const std::string work = dir.string();
    std::vector<char*> argv = {const_cast<char*>(driver.c_str()), const_cast<char*>(lib.c_str()),
                               const_cast<char*>(scenario.c_str()), const_cast<char*>(work.c_str()),
                               nullptr};
    pid_t pid = 0;
    DriverRun run;
    const int spawned = posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "posix_spawn failed: " + std::to_string(spawned);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = status;
    std::ifstream in(out_file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    run.output = all.str();
    return run;
}

class Threads : public ::testing::TestWithParam<Scenario> {};

TEST_P(Threads, Scenario) {
    const Scenario& s = GetParam();
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-threads-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir(tmpl);
    // Generous: the sanitizer builds make threads slowly (80,000 take most of a minute there); a
    // healthy release run takes seconds.
    const DriverRun run = run_driver(s.name, dir, std::chrono::seconds(420));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const std::string tail =
        run.output.size() > 6000 ? "..." + run.output.substr(run.output.size() - 6000) : run.output;
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kCannotSetUp) {
        GTEST_SKIP() << tail;
    }
    EXPECT_FALSE(run.timed_out) << tail;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n"
        << tail;
    for (const auto& text : s.output_has) {
        EXPECT_NE(run.output.find(text), std::string::npos) << "missing in output: " << text;
    }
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

// Black-box tests through the C interface. Each scenario runs in a fresh process (host_driver,
// which loads libquilm_core.so with dlopen), so that every one starts from an empty process:
// the core can start only once at a time and its configuration is process-wide.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/python.h"

extern char** environ;

namespace {

struct Scenario {
    const char* name;
    // Texts the scenario's output (the core's standard output included) must contain.
    std::vector<std::string> output_has = {};
};

const Scenario kScenarios[] = {
    {"return_codes",
     {"quilmc_send() -- problem grabbing address (messaging.reqres) from config: ",
      "quilmc_start() -- error: parsing config: ",
      "config::load_config() -- error opening config file: "}},
    {"non_json_config", {"quilm::init() -- problem parsing runtime config: json: parse error: "}},
    {"threaded_two"},
    {"threaded_start_failing_later"},
    {"blocked_receive_outlives_shutdown", {"main::start() -- shutting down"}},
    {"ready_and_ping"},
    {"append_mid"},
    {"wrap_errors_off"},
    {"wrap_errors_on"},
    {"bad_requests_get_no_reply"},
    {"concurrent_requests"},
    {"finish_order"},
    {"blocking_start_and_shutdown", {"main::start() -- shutting down"}},
    {"forged_internal_event", {"internal event without the core's token"}},
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

struct DriverRun {
    int status = -1;
    bool timed_out = false;
    std::string output;
};

DriverRun run_driver(const std::string& scenario, const std::filesystem::path& dir) {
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
    // Generous: a loaded machine and the sanitizer builds are slow; a healthy run takes
    // well under a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

class Host : public ::testing::TestWithParam<Scenario> {};

TEST_P(Host, Scenario) {
    const Scenario& s = GetParam();
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir(tmpl);
    const DriverRun run = run_driver(s.name, dir);
    // The core's log goes to standard output: keep only the tail for the failure message.
    const std::string tail =
        run.output.size() > 6000 ? "..." + run.output.substr(run.output.size() - 6000) : run.output;
    EXPECT_FALSE(run.timed_out) << tail;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n"
        << tail;
    for (const auto& text : s.output_has) {
        EXPECT_NE(run.output.find(text), std::string::npos) << "missing in output: " << text;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The client id as the sqlite3 command line reads it from the key/value database.
std::string client_id_in(const std::filesystem::path& db) {
    std::string out =
        quilm_test::run_command("sqlite3 -readonly " + quilm_test::shell_quote(db.string()) +
                                " \"SELECT value FROM brenz_kv WHERE key = 'client_id'\" 2>&1")
            .output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool is_client_id(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Two starts of the core, each in a process of its own, on one data folder: the installation
// keeps one client id, and each start sets that one (the id every new model id carries).
TEST(HostKv, ClientIdSurvivesARestart) {
    if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the sqlite3 command line is not installed (scripts/setup installs it)";
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir(tmpl);
    const auto db = dir / "data" / "quilm-kv.sqlite";
    std::vector<std::string> seen;
    for (int start = 0; start < 2; ++start) {
        const DriverRun run = run_driver("kv_start", dir);
        const std::string tail =
            run.output.size() > 6000 ? run.output.substr(run.output.size() - 6000) : run.output;
        ASSERT_FALSE(run.timed_out) << tail;
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << tail;
        const std::string id = client_id_in(db);
        EXPECT_TRUE(is_client_id(id)) << "start " << start << ": " << id;
        EXPECT_NE(run.output.find("model -- set_client_id(): " + id), std::string::npos)
            << "start " << start << " did not set " << id << "\n"
            << tail;
        seen.push_back(id);
    }
    EXPECT_EQ(seen[0], seen[1]);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(CInterface, Host, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace

// Black-box tests of a core whose server trickles: one route at a time answers 200 and then one
// byte a second, for ever, while the core runs a scenario of host_driver (tests/host/driver.cpp,
// the "trickle_" ones) in a process of its own. Each scenario checks that every command answers
// within its own deadline ("sync:shutdown" within a second or two, with the commands sent while
// it runs); the test puts the fault on when the scenario is ready and tells it once the core's
// request is on the route, and again once a second one came.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sync_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quilm_test::Fault;
using quilm_test::Recorded;
using quilm_test::SyncServer;

struct DriverRun {
    int status = -1;
    bool timed_out = false;
    std::string output;
};

// Runs one scenario of the driver against the server at `origin`, the core's files in `data`.
DriverRun run_driver(const std::string& scenario, const std::filesystem::path& dir,
                     const std::string& origin, const std::string& data) {
    const std::string out_file = (dir / ("driver-output-" + data + ".txt")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::string driver = HOST_DRIVER;
    const std::string lib = QUILM_CORE_LIB;
    const std::string work = dir.string();
    std::vector<char*> argv = {const_cast<char*>(driver.c_str()),
                               const_cast<char*>(lib.c_str()),
                               const_cast<char*>(scenario.c_str()),
                               const_cast<char*>(work.c_str()),
                               const_cast<char*>(origin.c_str()),
                               const_cast<char*>(data.c_str()),
                               nullptr};
    pid_t pid = 0;
    DriverRun run;
    const int spawned = posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "posix_spawn failed: " + std::to_string(spawned);
        return run;
    }
    // Generous: a scenario takes a few seconds, more on a loaded machine or in a sanitizer
    // build; the driver's own checks hold the tight bounds.
    const auto deadline = Clock::now() + 80s;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    run.status = status;
    std::ifstream in(out_file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    run.output = all.str();
    return run;
}

// A body that outlasts every test at one byte a second.
Fault trickle() {
    return Fault::trickle(std::string(100000, ' '), 1000ms);
}

class HostTrickle : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "quilm-trickle-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        SyncServer::Options options;
        // Shorter than the cores' long poll, so that a poll is answered, not dropped.
        options.poll_hold = 500ms;
        options.log_path = (dir_ / "server.log").string();
        server_ = std::make_unique<SyncServer>(options);
        ASSERT_TRUE(server_->start());
        // Where attachments are fetched from in the download case.
        files_ = std::make_unique<SyncServer>();
        ASSERT_TRUE(files_->start());
    }

    void TearDown() override {
        files_->stop();
        server_->stop();
        std::error_code ec;
        if (!HasFailure())
            std::filesystem::remove_all(dir_, ec);
        else
            std::printf("work dir kept: %s\n", dir_.c_str());
    }

    // Runs `scenario` to its end; false when it failed (reported).
    bool run(const std::string& scenario, const std::string& data) {
        const DriverRun r = run_driver(scenario, dir_, server_->origin(), data);
        return reported(scenario, r);
    }

    bool reported(const std::string& scenario, const DriverRun& r) {
        const std::string tail =
            r.output.size() > 6000 ? "..." + r.output.substr(r.output.size() - 6000) : r.output;
        EXPECT_FALSE(r.timed_out) << scenario << "\n" << tail;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << scenario << ": status " << r.status << "\n"
            << tail;
        return !r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    }

    std::filesystem::path value_path(const std::string& name) const {
        return dir_ / "values" / name;
    }
    void put_value(const std::string& name) const {
        std::filesystem::create_directories(dir_ / "values");
        std::ofstream(value_path(name)) << "1";
    }
    // Waits until `done` holds or `stop` is set, at most `within`.
    static bool await(const std::function<bool()>& done, const std::atomic<bool>& stop,
                      Clock::duration within = 30s) {
        const auto deadline = Clock::now() + within;
        while (!done()) {
            if (stop || Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::filesystem::path dir_;
    std::unique_ptr<SyncServer> server_;
    std::unique_ptr<SyncServer> files_;
};

TEST_F(HostTrickle, EveryCommandAnswersWithinItsDeadline) {
    // The account, and a note with an attachment for the download.
    ASSERT_TRUE(run("trickle_setup", "setup"));
    struct Case {
        const char* scenario;
        const char* method;
        // The decoded path; "*" every path of the method.
        const char* path;
        // The route is the attachments' host, not the sync server.
        bool on_files = false;
    };
    const std::vector<Case> cases = {
        {"trickle_long_poll", "GET", "/sync"},        // a worker's long poll
        {"trickle_first_load", "GET", "/sync/full"},  // "sync:start" of a new installation
        {"trickle_auth", "POST", "/auth"},            // "user:login"
        {"trickle_upload", "PUT", "*"},               // an attachment going up
        {"trickle_download", "GET", "*", true},       // an attachment coming down
        {"trickle_clip", "GET", "/page"},             // "clip"
        // "user:change-password" joins the workers; last, as it changes the passphrase.
        {"trickle_password", "GET", "/sync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::error_code ec;
        std::filesystem::remove_all(dir_ / "values", ec);
        SyncServer& route = c.on_files ? *files_ : *server_;
        const auto on_route = [&] {
            size_t n = 0;
            for (const Recorded& r : route.requests())
                n += r.method == c.method && (std::string(c.path) == "*" || r.path == c.path);
            return n;
        };
        std::atomic<bool> ended{false};
        DriverRun result;
        std::thread driver([&] {
            result = run_driver(c.scenario, dir_, server_->origin(), c.scenario);
            ended = true;
        });
        // The test's side: the fault once the scenario is ready, then what the core did on it.
        const bool ready =
            await([&] { return std::filesystem::exists(value_path("ready")); }, ended);
        if (ready) {
            route.clear_requests();
            route.inject(c.method, c.path, trickle());
            if (c.on_files) server_->set_file_origin(files_->origin());
            put_value("injected");
            if (await([&] { return on_route() >= 1; }, ended)) {
                put_value("trickling");
                if (await([&] { return on_route() >= 2; }, ended)) put_value("retried");
            }
        }
        driver.join();
        reported(c.scenario, result);
        EXPECT_TRUE(ready) << "the scenario never got ready";
        route.clear_faults();
        server_->set_file_origin("");
    }
}

}  // namespace

// What the black-box tests share: a run of one host_driver scenario in a process of its own
// (which loads libquilm_core.so with dlopen, as a host application does), the checks of how it
// ended, and a fixture with a sync server and the folder the driver runs hand values over in.
// HOST_DRIVER and QUILM_CORE_LIB name the two files; the test's build defines them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sync_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace host_test {

struct Scenario {
    const char* name;
    // Texts the scenario's output (the core's standard output included) must contain.
    std::vector<std::string> output_has = {};
};

inline void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

struct DriverRun {
    int status = -1;
    bool timed_out = false;
    std::string output;
};

// Runs one scenario; with `origin`, one that talks to the sync server there, its core keeping
// its files in the folder `data` of `dir`. A run still going after `within` is killed.
inline DriverRun run_driver(const std::string& scenario, const std::filesystem::path& dir,
                            const std::string& origin = "", const std::string& data = "data",
                            std::chrono::seconds within = std::chrono::seconds(60)) {
    // One output file per data folder: two runs of a test may run at the same time.
    const std::string out_file = (dir / ("driver-output-" + data + ".txt")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::string driver = HOST_DRIVER;
    const std::string lib = QUILM_CORE_LIB;
    const std::string work = dir.string();
    std::vector<char*> argv = {const_cast<char*>(driver.c_str()), const_cast<char*>(lib.c_str()),
                               const_cast<char*>(scenario.c_str()),
                               const_cast<char*>(work.c_str())};
    if (!origin.empty()) {
        argv.push_back(const_cast<char*>(origin.c_str()));
        argv.push_back(const_cast<char*>(data.c_str()));
    }
    argv.push_back(nullptr);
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

// The core's log goes to standard output: only the tail of it goes into a failure message.
inline std::string tail_of(const std::string& output) {
    return output.size() > 6000 ? "..." + output.substr(output.size() - 6000) : output;
}

// Whether the run ended by itself with status 0; when not, the failure is reported.
inline bool ended_well(const std::string& scenario, const DriverRun& r) {
    const std::string tail = tail_of(r.output);
    EXPECT_FALSE(r.timed_out) << scenario << "\n" << tail;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << scenario << ": status " << r.status << "\n"
        << tail;
    return !r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// The run ended well and its output holds every text the scenario names.
inline void expect_scenario_passed(const Scenario& s, const DriverRun& r) {
    ended_well(s.name, r);
    for (const auto& text : s.output_has) {
        EXPECT_NE(r.output.find(text), std::string::npos) << "missing in output: " << text;
    }
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (at most `within`) until `done` holds; gives up early once `stop` is set.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds within = std::chrono::seconds(30),
                       const std::atomic<bool>* stop = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if ((stop != nullptr && *stop) || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One sync server per test, shared by the test's driver runs (each a core in a process of its
// own, on a data folder of its own unless a run reuses an earlier one); afterwards the test reads
// what the server got. Its request log goes to server.log in the work dir, which is kept when
// the test fails.
class HostServer : public ::testing::Test {
protected:
    HostServer() = default;
    explicit HostServer(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        temp_.emplace(prefix_);
        ASSERT_FALSE(temp_->path().empty());
        dir_ = temp_->path();
        quilm_test::SyncServer::Options options;
        // Shorter than the cores' one-second long poll, so that a poll is answered, not dropped.
        options.poll_hold = std::chrono::milliseconds(500);
        options.log_path = (dir_ / "server.log").string();
        server_ = std::make_unique<quilm_test::SyncServer>(options);
        ASSERT_TRUE(server_->start());
    }

    void TearDown() override {
        if (server_) server_->stop();
        // A failed test's folder stays, with its server.log and the cores' files.
        if (temp_ && HasFailure()) {
            temp_->keep();
            std::printf("work dir kept: %s\n", dir_.c_str());
        }
    }

    // Runs `scenario`, which ends by killing its own process, with the core's files in `data`;
    // false when it ended otherwise (reported).
    bool run_killed(const std::string& scenario, const std::string& data) {
        const DriverRun r = run_driver(scenario, dir_, server_->origin(), data);
        const bool killed = WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL;
        EXPECT_TRUE(killed && !r.timed_out) << scenario << ": status " << r.status << "\n"
                                            << r.output;
        return killed && !r.timed_out;
    }

    // Runs `scenario` with the core's files in `data`; false when it failed (reported).
    bool run(const std::string& scenario, const std::string& data = "data",
             std::chrono::seconds within = std::chrono::seconds(60)) {
        return ended_well(scenario, run_driver(scenario, dir_, server_->origin(), data, within));
    }

    // Runs `other` (the core's files in `other_data`) on a thread of its own while `scenario`
    // runs here; false when either failed (reported).
    bool run_beside(const std::string& other, const std::string& other_data,
                    const std::string& scenario, const std::string& data,
                    std::chrono::seconds within = std::chrono::seconds(60)) {
        bool other_done = false;
        std::thread beside([&] { other_done = run(other, other_data, within); });
        const bool done = run(scenario, data, within);
        beside.join();
        return done && other_done;
    }

    // A thread that runs `act` once a driver run hands over `name` (and nothing when none does
    // in time); the test joins it.
    std::thread when_value(const std::string& name, std::function<void()> act) const {
        return std::thread([this, name, act = std::move(act)] {
            if (await_value(name)) act();
        });
    }

    // The requests the server recorded after the driver's mark `name`, up to the next mark.
    std::vector<quilm_test::Recorded> after_mark(const std::string& name) const {
        std::vector<quilm_test::Recorded> out;
        bool in = false;
        for (auto& r : server_->requests()) {
            if (r.path.starts_with("/mark/")) {
                if (in) break;
                in = r.path == "/mark/" + name;
                continue;
            }
            if (in) out.push_back(r);
        }
        return out;
    }

    std::vector<quilm_test::Recorded> requests_to(const std::string& method,
                                                  const std::string& path) const {
        std::vector<quilm_test::Recorded> out;
        for (auto& r : server_->requests())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }

    std::filesystem::path value_path(const std::string& name) const {
        return dir_ / "values" / name;
    }
    // What a driver run handed over under `name`; empty when it did not.
    std::string value(const std::string& name) const { return read_file(value_path(name)); }
    void put_value(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(dir_ / "values");
        std::ofstream(value_path(name), std::ios::binary) << text;
    }
    // Waits (bounded) until a driver run hands over `name`; gives up early once `stop` is set.
    bool await_value(const std::string& name, const std::atomic<bool>* stop = nullptr) const {
        return eventually([&] { return std::filesystem::exists(value_path(name)); },
                          std::chrono::seconds(30), stop);
    }

    // The user database of alice's core in the data folder `data`.
    std::string user_db(const std::string& data) const {
        const std::string id = server_->user_id("alice").value_or("");
        return (dir_ / data /
                ("quilm-user-" + id + "-srv-http127001" + std::to_string(server_->port()) +
                 ".sqlite"))
            .string();
    }

    // The ids of the notes among alice's records on the server, in the order it stored them.
    std::vector<std::string> stored_notes() const {
        std::vector<std::string> out;
        for (const auto& r : server_->records(server_->user_id("alice").value_or("")))
            if (r.value("type", std::string()) == "note") out.push_back(r.value("item_id", ""));
        return out;
    }

    std::optional<quilm_test::TempDir> temp_;
    std::filesystem::path dir_;
    std::unique_ptr<quilm_test::SyncServer> server_;

private:
    std::string prefix_ = "quilm-host";
};

}  // namespace host_test

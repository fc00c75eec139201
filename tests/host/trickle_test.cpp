// Black-box tests of a core whose server trickles: one route at a time answers 200 and then one
// byte a second, for ever, while the core runs a scenario of host_driver (tests/host/driver/,
// the "trickle_" ones) in a process of its own. Each scenario checks that every command answers
// within its own deadline ("sync:shutdown" within a second or two, with the commands sent while
// it runs); the test puts the fault on when the scenario is ready and tells it once the core's
// request is on the route, and again once a second one came.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_fixture.h"
#include "support/sync_server.h"

namespace {

using namespace std::chrono_literals;
using host_test::DriverRun;
using host_test::ended_well;
using host_test::eventually;
using host_test::run_driver;
using quilm_test::Fault;
using quilm_test::Recorded;
using quilm_test::SyncServer;

// Generous: a scenario takes a few seconds, more on a loaded machine or in a sanitizer build;
// the driver's own checks hold the tight bounds.
constexpr std::chrono::seconds kWithin(80);

// A body that outlasts every test at one byte a second.
Fault trickle() {
    return Fault::trickle(std::string(100000, ' '), 1000ms);
}

class HostTrickle : public host_test::HostServer {
protected:
    HostTrickle() : HostServer("quilm-trickle") {}

    void SetUp() override {
        HostServer::SetUp();
        if (HasFatalFailure()) return;
        // Where attachments are fetched from in the download case.
        files_ = std::make_unique<SyncServer>();
        ASSERT_TRUE(files_->start());
    }

    void TearDown() override {
        if (files_) files_->stop();
        HostServer::TearDown();
    }

    std::unique_ptr<SyncServer> files_;
};

TEST_F(HostTrickle, EveryCommandAnswersWithinItsDeadline) {
    // The account, and a note with an attachment for the download.
    ASSERT_TRUE(run("trickle_setup", "setup", kWithin));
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
            result = run_driver(c.scenario, dir_, server_->origin(), c.scenario, kWithin);
            ended = true;
        });
        // The test's side: the fault once the scenario is ready, then what the core did on it.
        const bool ready = await_value("ready", &ended);
        if (ready) {
            route.clear_requests();
            route.inject(c.method, c.path, trickle());
            if (c.on_files) server_->set_file_origin(files_->origin());
            put_value("injected", "1");
            if (eventually([&] { return on_route() >= 1; }, 30s, &ended)) {
                put_value("trickling", "1");
                if (eventually([&] { return on_route() >= 2; }, 30s, &ended))
                    put_value("retried", "1");
            }
        }
        driver.join();
        ended_well(c.scenario, result);
        EXPECT_TRUE(ready) << "the scenario never got ready";
        route.clear_faults();
        server_->set_file_origin("");
    }
}

}  // namespace

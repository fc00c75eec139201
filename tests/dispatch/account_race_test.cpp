// The account commands race the readers of the user's data: logins, joins and logouts on some
// threads while others load notes, search and start sync, all through the dispatcher against
// the local sync server. Nothing may hang, and in the builds with the lock checker every lock
// must be taken in the state object's order (the checker aborts otherwise). A watchdog ends the
// test with a clear failure instead of letting a deadlock run into the test's time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "dispatch/dispatch.h"
#include "dispatch/support.h"
#include "quilm/quilm.h"
#include "support/sync_server.h"
#include "sync/sync.h"

namespace {

using quilm_core::dispatch::dispatch;
using ravo::Value;

constexpr auto kWatchdog = std::chrono::minutes(3);

Value request(const char* cmd, const Value& args = Value::array()) {
    Value req = Value::array({"1", cmd});
    for (const auto& a : args) req.push_back(a);
    return req;
}

TEST(AccountRace, ReadersNeverDeadlockWithLoginJoinAndLogout) {
    quilm_test::SyncServer server;
    ASSERT_TRUE(server.start());
    std::string dir = (std::filesystem::temp_directory_path() / "quilm-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string base = "inproc://account-race";
    road_test::configure(base, Value{{"data_folder", dir},
                                     {"api", {{"endpoint", server.origin()}}},
                                     {"sync", {{"poll_timeout", 1}}}});
    auto made = quilm_core::quilm::Quilm::make();
    ASSERT_TRUE(made) << made.error().display();
    quilm_core::QuilmRef quilm = std::move(*made);

    // The account the login thread uses.
    auto joined =
        dispatch("user:join", quilm, request("user:join", {"alice", "a long passphrase"}));
    ASSERT_TRUE(joined) << joined.error().display();
    ASSERT_TRUE(dispatch("user:logout", quilm, request("user:logout")));

    std::atomic<bool> writers_done{false};
    auto run = [&](auto body) { return std::async(std::launch::async, body); };
    std::vector<std::future<void>> threads;
    // Each stays logged in for a moment, so that the readers also run against a logged-in
    // core and a running sync, not only against one that is logged out. A start of sync that
    // finds no user database looks again once a second, so a stay of well over a second is
    // always seen by it.
    constexpr auto kLoggedIn = std::chrono::milliseconds(1500);
    threads.push_back(run([&] {
        for (int i = 0; i < 3; ++i) {
            (void)dispatch("user:login", quilm,
                           request("user:login", {"alice", "a long passphrase"}));
            std::this_thread::sleep_for(kLoggedIn);
            (void)dispatch("user:logout", quilm, request("user:logout"));
        }
    }));
    threads.push_back(run([&] {
        for (int i = 0; i < 2; ++i) {
            const std::string name = "bob" + std::to_string(i);
            (void)dispatch("user:join", quilm, request("user:join", {name, "another passphrase"}));
            std::this_thread::sleep_for(kLoggedIn);
            (void)dispatch("user:logout", quilm, request("user:logout"));
        }
    }));
    std::atomic<int> started{0};
    auto reader = [&](const char* cmd, const Value& args) {
        return [&, cmd, args] {
            while (!writers_done.load()) {
                auto r = dispatch(cmd, quilm, request(cmd, args));
                if (r && std::string_view(cmd) == "sync:start") ++started;
            }
        };
    };
    std::vector<std::future<void>> readers;
    readers.push_back(run(reader("profile:get-notes", Value::array({Value::array({"n1"})}))));
    readers.push_back(run(reader("profile:find-notes", Value::array({Value{{"space_id", "s1"}}}))));
    readers.push_back(run(reader("sync:start", Value::array())));

    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    for (auto& t : threads) {
        if (t.wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "account race: a login, join or logout never finished\n");
            std::abort();
        }
    }
    writers_done.store(true);
    for (auto& t : readers) {
        if (t.wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "account race: a reader never finished\n");
            std::abort();
        }
    }
    // The race reached a running sync at least once.
    EXPECT_GT(started.load(), 0);
    (void)quilm_core::sync::sync_shutdown(*quilm, true);
    (void)quilm_core::accounts::logout(*quilm);
    quilm.reset();
    road_test::drain(base + "-events");
    road_test::drain(base + "-core-out");
    road_test::drain(base + "-core-in");
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

// The account commands race the readers of the user's data: logins, joins and logouts on some
// threads while others load notes, search and start sync, all through the dispatcher against
// the local sync server; and logouts and wipes of every kind racing logins and joins, watched by
// a thread that holds the account lock. Nothing may hang, and in the builds with the lock checker
// every lock must be taken in the state object's order (the checker aborts otherwise). A watchdog
// ends a test with a clear failure instead of letting a deadlock run into the test's time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "api/api.h"
#include "dispatch/dispatch.h"
#include "dispatch/support.h"
#include "env/virtual_env.h"
#include "messaging/internal_events.h"
#include "quilm/quilm.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "sync/sync.h"

namespace {

using quilm_core::dispatch::dispatch;
using ravo::Value;

constexpr auto WATCHDOG = std::chrono::minutes(3);

Value request(const char* cmd, const Value& args = Value::array()) {
    Value req = Value::array({"1", cmd});
    for (const auto& a : args) req.push_back(a);
    return req;
}

// A hang is a deadlock: the test cannot go on, and the stacks of a core dump show where.
void finish_or_abort(std::future<void>& t, std::chrono::steady_clock::time_point deadline,
                     const std::string& what) {
    if (t.wait_until(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "account race: %s never finished\n", what.c_str());
        std::abort();
    }
}

// Stops sync, logs out and lets the core go, then empties its channels and stops the server.
void shut_down(quilm_core::QuilmRef& quilm, const std::string& base,
               quilm_test::SyncServer& server) {
    (void)quilm_core::sync::sync_shutdown(*quilm, true);
    (void)quilm_core::accounts::logout(*quilm);
    quilm.reset();
    road_test::drain(base + "-events");
    road_test::drain(base + "-core-out");
    road_test::drain(base + "-core-in");
    server.stop();
}

TEST(AccountRace, ReadersNeverDeadlockWithLoginJoinAndLogout) {
    quilm_test::SyncServer server;
    ASSERT_TRUE(server.start());
    const quilm_test::TempDir folder{"quilm-race"};
    ASSERT_FALSE(folder.path().empty());
    const std::string& dir = folder.path();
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
    constexpr auto LOGGED_IN = std::chrono::milliseconds(1500);
    threads.push_back(run([&] {
        for (int i = 0; i < 3; ++i) {
            (void)dispatch("user:login", quilm,
                           request("user:login", {"alice", "a long passphrase"}));
            std::this_thread::sleep_for(LOGGED_IN);
            (void)dispatch("user:logout", quilm, request("user:logout"));
        }
    }));
    threads.push_back(run([&] {
        for (int i = 0; i < 2; ++i) {
            const std::string name = "bob" + std::to_string(i);
            (void)dispatch("user:join", quilm, request("user:join", {name, "another passphrase"}));
            std::this_thread::sleep_for(LOGGED_IN);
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

    const auto deadline = std::chrono::steady_clock::now() + WATCHDOG;
    for (auto& t : threads) finish_or_abort(t, deadline, "a login, join or logout");
    writers_done.store(true);
    for (auto& t : readers) finish_or_abort(t, deadline, "a reader");
    // The race reached a running sync at least once.
    EXPECT_GT(started.load(), 0);
    shut_down(quilm, base, server);
}

// What the account operations change, read lock by lock in the state object's order.
struct Session {
    bool db = false;
    std::optional<std::string> user_id;
    std::optional<std::string> user;
    bool logged_in = false;
    bool credentials = false;

    static Session of(quilm_core::quilm::Quilm& q) {
        Session s;
        s.db = q.db->lock()->has_value();
        {
            auto u = q.user.read();
            s.user = u->id;
            s.logged_in = u->logged_in;
        }
        s.user_id = *q.user_id.read();
        s.credentials = q.api->has_auth();
        return s;
    }
    bool operator==(const Session&) const = default;
    // Wholly logged in (database, ids, flag and credentials agree) or wholly logged out.
    bool whole() const {
        const bool in = db && user_id && user == user_id && logged_in && credentials;
        const bool out = !db && !user_id && !user && !logged_in && !credentials;
        return in || out;
    }
    std::string text() const {
        return "db " + std::to_string(db) + ", user_id " + user_id.value_or("-") + ", user " +
               user.value_or("-") + ", logged_in " + std::to_string(logged_in) + ", credentials " +
               std::to_string(credentials);
    }
};

// Logouts (the command, the one the core asks of itself after a password change elsewhere) and
// wipes (both commands, and the one that follows an account deleted on the server) race logins
// and joins. Each of them holds the account lock for its whole run, so a thread that holds that
// lock sees a session that is wholly there or wholly gone, and that does not change while it
// holds it. The watching thread holds the lock whenever nobody else does, so that an operation
// that ran without it would very likely change the session under it; the kinds take turns, each
// racing one thread that joins and logs out, so that the lock is mostly free between their steps.
// Pauses run on virtual time. In the builds with the lock checker every lock is also taken in the
// state object's order.
TEST(AccountRace, LogoutsAndWipesNeverInterleaveWithLoginsAndJoins) {
    quilm_test::SyncServer server;
    ASSERT_TRUE(server.start());
    const quilm_test::TempDir folder{"quilm-race"};
    ASSERT_FALSE(folder.path().empty());
    const std::string& dir = folder.path();
    const std::string base = "inproc://account-race-wipes";
    road_test::configure(base, Value{{"data_folder", dir},
                                     {"integration_tests", {{"data_folder", dir}}},
                                     {"api", {{"endpoint", server.origin()}}},
                                     {"sync", {{"poll_timeout", 1}}}});
    quilm_core::env::VirtualEnv venv;
    auto made = quilm_core::quilm::Quilm::make({}, &venv);
    ASSERT_TRUE(made) << made.error().display();
    quilm_core::QuilmRef quilm = std::move(*made);
    auto run = [](auto body) { return std::async(std::launch::async, body); };
    // Moves virtual time on whenever something waits on it, until the test ends by any way out.
    struct Clock {
        std::atomic<bool> done{false};
        std::future<void> thread;
        ~Clock() {
            done.store(true);
            if (thread.valid()) thread.wait();
        }
    } clock;
    clock.thread = run([&] {
        while (!clock.done.load()) {
            if (venv.waiters() > 0) venv.advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const char* const password = "a long passphrase";
    ASSERT_TRUE(dispatch("user:join", quilm, request("user:join", {"alice", password})));
    ASSERT_TRUE(dispatch("user:logout", quilm, request("user:logout")));

    auto command = [&](const char* cmd, const Value& args = Value::array()) {
        (void)dispatch(cmd, quilm, request(cmd, args));
    };
    auto login = [&] { command("user:login", {"alice", password}); };
    auto event = [&](std::string name, Value data) {
        (void)quilm_core::dispatch::dispatch_event(quilm, {std::move(name), std::move(data)});
    };
    // One kind after another, each in rounds of a login and the operation on one thread while
    // another joins and logs out.
    struct Kind {
        const char* what;
        std::function<void()> op;
    };
    const std::vector<Kind> kinds = {
        {"user:logout", [&] { command("user:logout"); }},
        {"app:wipe-user-data", [&] { command("app:wipe-user-data"); }},
        {"app:wipe-app-data", [&] { command("app:wipe-app-data"); }},
        {"the logout after a password change elsewhere",
         [&] { event("user:change-password:logout", Value::object()); }},
        {"the wipe after the account's deletion",
         [&] {
             const std::string id = quilm->get_user_id().value_or("");
             event(std::string(quilm_core::messaging::internal::DELETED_USER_WIPE), id);
         }},
    };
    constexpr int ROUNDS = 3;
    std::atomic<size_t> current{0};
    std::atomic<bool> writers_done{false};
    int seen_in = 0;
    int seen_out = 0;
    std::vector<std::string> broken;
    auto observer = run([&] {
        while (!writers_done.load()) {
            {
                auto account = quilm->account_lock.lock();
                const Session first = Session::of(*quilm);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const Session second = Session::of(*quilm);
                const std::string during = kinds[current.load()].what;
                if (!first.whole()) broken.push_back(during + ": partial: " + first.text());
                if (!(first == second)) {
                    broken.push_back(during + ": changed under the lock: " + first.text() + " -> " +
                                     second.text());
                }
                ++(first.db ? seen_in : seen_out);
            }
            // Long enough for a waiting operation to take the lock.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + WATCHDOG;
    int joined = 0;
    for (size_t k = 0; k < kinds.size(); ++k) {
        current.store(k);
        std::vector<std::future<void>> writers;
        writers.push_back(run([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                login();
                kinds[k].op();
            }
        }));
        writers.push_back(run([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                command("user:join", {"bob" + std::to_string(++joined), password});
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                command("user:logout", Value::array({false}));
            }
        }));
        for (auto& t : writers)
            finish_or_abort(t, deadline, std::string(kinds[k].what) + " or a login or join");
    }
    writers_done.store(true);
    finish_or_abort(observer, deadline, "the observer");
    EXPECT_TRUE(broken.empty()) << broken.size() << " times, first: " << broken.front();
    EXPECT_GT(seen_in, 0);
    EXPECT_GT(seen_out, 0);
    shut_down(quilm, base, server);
}

}  // namespace

// The password change and the account's deletion against the local sync server: what goes to
// the server, what the device does once the server holds the new credentials, what a refusal
// leaves untouched, what another device of the user does, and that the change never deadlocks
// with the readers of the user's data. Pauses run on virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/detail/user_db.h"
#include "accounts/support.h"
#include "codec/codec.h"
#include "dispatch/dispatch.h"
#include "drovane/drovane.h"
#include "env/virtual_env.h"
#include "messaging/messaging.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/protected.h"
#include "notes/notes.h"
#include "quilm/quilm.h"
#include "support/bytes.h"
#include "support/sync_server.h"
#include "sync/detail/incoming.h"
#include "sync/sync.h"

namespace {

namespace accounts = quilm_core::accounts;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::user::User;
using quilm_core::quilm::Quilm;
using quilm_test::Fault;
using quilm_test::Recorded;
using quilm_test::SyncServer;
using Json = nlohmann::json;
using Kind = QError::Kind;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "a long passphrase";
constexpr const char* NEW_PASSWORD = "another long passphrase";

const QError& innermost(const QError& e) {
    const QError* p = &e;
    while (p->kind() == Kind::Wrapped && p->wrapped_inner()) p = p->wrapped_inner();
    return *p;
}

std::string basic(const std::string& name, const std::string& auth) {
    const std::string plain = name + ":" + auth;
    return "Basic " + quilm_core::codec::base64_encode(quilm_test::bytes_of(plain));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class PasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::create_directories(dir_.path() + "/files");
        SyncServer::Options o;
        o.poll_hold = 300ms;
        o.keep_alive_seconds = 1;
        server_ = std::make_unique<SyncServer>(o);
        ASSERT_TRUE(server_->start());
        configure(dir_.path());
        quilm_ = make();
    }
    void TearDown() override {
        for (auto* q : {&quilm_, &other_}) {
            if (!*q) continue;
            (void)quilm_core::sync::sync_shutdown(**q, true);
            q->reset();
        }
        (void)accounts_test::event_names(events_);
        (void)drain_internal();
        server_->stop();
    }

    void configure(const std::string& data_folder) {
        accounts_test::configure(
            events_,
            {{"data_folder", data_folder},
             {"integration_tests", {{"data_folder", dir_.path()}}},
             {"api", {{"endpoint", server_->origin()}, {"client_version_string", "t-1"}}},
             {"messaging", {{"reqres", reqres_}, {"events", events_}}},
             {"sync",
              {{"poll_timeout", 1}, {"enable_incoming", true}, {"enable_outgoing", true}}}});
    }

    std::shared_ptr<Quilm> make() {
        auto q = Quilm::make({}, &venv_);
        EXPECT_TRUE(q) << q.error().display();
        return q ? std::move(*q) : nullptr;
    }

    // A new account joined on `q`, connected, with one attachment file; its id.
    std::string join(const std::shared_ptr<Quilm>& q, const std::string& name) {
        auto joined = accounts::do_join(q, name, PASSWORD, std::nullopt);
        EXPECT_TRUE(joined) << joined.error().display();
        *q->connected.write() = true;
        const std::string id = q->get_user_id().value_or("");
        accounts_test::write_file(attachment(id));
        return id;
    }
    std::string attachment(const std::string& id) const {
        return dir_.path() + "/files/u_" + id + ".n_A.enc";
    }
    bool has_user_db_file() const {
        for (const auto& name : accounts_test::tree(dir_.path()))
            if (name.starts_with("quilm-user-")) return true;
        return false;
    }
    // Sync counts as started (no threads).
    static void fake_sync(Quilm& q) {
        q.sync_state.write()->emplace(q.sync_config, std::vector<quilm_core::quilm::SyncThread>{});
    }

    // Runs `op` on its own thread, moving virtual time on whenever it waits; `at_first_wait`
    // runs once, while the first wait holds the operation.
    Result<void> run(std::function<Result<void>()> op,
                     const std::function<void()>& at_first_wait = {}) {
        return accounts_test::run_in_virtual_time(venv_, std::move(op), at_first_wait);
    }
    Result<void> change(const std::shared_ptr<Quilm>& q, const std::string& name,
                        const std::string& password, const std::string& new_password,
                        const std::function<void()>& at_first_wait = {}) {
        return run(
            [=] {
                return accounts::change_user_password(q, name, password, "Alicia", new_password);
            },
            at_first_wait);
    }

    std::vector<std::string> drain_internal() {
        std::vector<std::string> out;
        for (;;) {
            auto got = drovane::recv_nb(reqres_ + "-core-in");
            if (!got || !*got) return out;
            const std::string text = (*got)->to_string();
            auto body = quilm_core::messaging::open_internal_event(text);
            if (body) out.emplace_back(*body);
        }
    }

    // Whether a long poll (not an immediate request) has gone to the server, within 20 s.
    bool long_poll_sent() const {
        return wait_until(
            [&] {
                const auto polls = requests_of("GET");
                return std::any_of(polls.begin(), polls.end(), [](const Recorded& r) {
                    return r.target.ends_with("&immediate=0");
                });
            },
            20s);
    }

    std::vector<Recorded> requests_of(const std::string& method) const {
        std::vector<Recorded> out;
        for (auto& r : server_->requests())
            if (r.method == method) out.push_back(r);
        return out;
    }

    accounts_test::TempDir dir_;
    std::string events_ = "inproc://acct-password-events";
    std::string reqres_ = "inproc://acct-password";
    std::unique_ptr<SyncServer> server_;
    quilm_core::env::VirtualEnv venv_;
    std::shared_ptr<Quilm> quilm_;
    std::shared_ptr<Quilm> other_;
};

TEST_F(PasswordTest, ChangeSendsTheReencryptedAccountThenSwitchesOverAndWipes) {
    const std::string id = join(quilm_, "alice");
    // Only the uploads run: an incoming pass would take the server's echo off the ignore list
    // before the test reads it.
    ASSERT_TRUE(quilm_core::config::merge(Json{{"sync", {{"enable_incoming", false}}}}));
    ASSERT_TRUE(run([this] { return quilm_core::sync::sync_start(quilm_); }));
    // The default profile's keychain reaches the server first, so that the change must replace
    // stored records.
    auto keychain_records = [&] {
        size_t n = 0;
        for (const Json& r : server_->records(id)) n += r["type"] == "keychain";
        return n;
    };
    // The uploads run a second apart on virtual time.
    ASSERT_TRUE(wait_until(
        [&] {
            if (venv_.waiters() > 0) venv_.advance(1s);
            return keychain_records() >= 3;
        },
        20s));
    std::map<std::string, std::string> space_keys;
    for (const KeychainEntry& e : quilm_->profile.read()->keychain.entries)
        space_keys[*e.id] = e.k->to_base64();
    ASSERT_EQ(space_keys.size(), 3u);
    const std::string privkey = quilm_->user.read()->privkey->to_base64();
    server_->clear_requests();
    (void)accounts_test::event_names(events_);

    auto [new_key, new_auth] = *accounts::auth::generate_auth("alicia", NEW_PASSWORD, 0);
    std::vector<std::string> ignored;
    bool switched = false;
    bool running = false;
    auto done = change(quilm_, "alice", PASSWORD, NEW_PASSWORD, [&] {
        // The pause before the wipe: switched over, still syncing. (The sync threads' seconds
        // between passes are waits on the same clock.)
        ASSERT_TRUE(venv_.wait_for_due_between(3s, 3s)) << "the change's pause did not begin";
        auto db = quilm_->db->lock();
        ASSERT_TRUE(db->has_value());
        ignored =
            quilm_core::sync::incoming::get_ignored(**db).value_or(std::vector<std::string>{});
        auto user = quilm_->user.read();
        switched = user->key == new_key && user->auth == new_auth && user->logged_in;
        running = quilm_core::sync::sync_running(*quilm_);
    });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(switched);
    EXPECT_TRUE(running);

    const auto reqs = server_->requests();
    size_t put_at = reqs.size();
    for (size_t i = 0; i < reqs.size() && put_at == reqs.size(); ++i)
        if (reqs[i].method == "PUT") put_at = i;
    ASSERT_LT(put_at, reqs.size());
    EXPECT_EQ(reqs[put_at].target, "/users/" + id);
    const Json body = Json::parse(reqs[put_at].body);
    std::set<std::string> members;
    for (auto it = body.begin(); it != body.end(); ++it) members.insert(it.key());
    EXPECT_EQ(members, (std::set<std::string>{"auth", "keychain", "user"}));
    EXPECT_EQ(body["auth"], new_auth);

    // Each entry opens with the new key and holds the same space key.
    ASSERT_EQ(body["keychain"].size(), space_keys.size());
    for (const Json& sent : body["keychain"]) {
        auto entry = quilm_core::models::model::from_value<KeychainEntry>(sent);
        ASSERT_TRUE(entry) << entry.error().display();
        entry->set_key(new_key);
        ASSERT_TRUE(protected_::open(*entry));
        EXPECT_EQ(entry->k->to_base64(), space_keys[*entry->id]);
    }
    auto user = quilm_core::models::model::from_value<User>(body["user"]);
    ASSERT_TRUE(user) << user.error().display();
    EXPECT_EQ(user->username, "alicia");
    user->key = new_key;
    ASSERT_TRUE(protected_::open(*user));
    EXPECT_EQ(user->privkey->to_base64(), privkey);

    // The server's echo is ignored; the check after the change uses the new credentials.
    ASSERT_FALSE(ignored.empty());
    EXPECT_EQ(ignored.back(), std::to_string(server_->last_sync_id(id)));
    size_t auth_at = put_at;
    for (size_t i = put_at + 1; i < reqs.size() && auth_at == put_at; ++i)
        if (reqs[i].path == "/auth") auth_at = i;
    ASSERT_GT(auth_at, put_at);
    EXPECT_EQ(reqs[auth_at].header("Authorization"), basic("alicia", new_auth));
    EXPECT_EQ(server_->user_auth(id), new_auth);

    // A fresh download holds the keychain as re-encrypted.
    size_t opened = 0;
    for (const Json& r : server_->records(id)) {
        if (r["type"] != "keychain") continue;
        auto entry = quilm_core::models::model::from_value<KeychainEntry>(r["data"]);
        ASSERT_TRUE(entry);
        entry->set_key(new_key);
        opened += protected_::open(*entry).has_value();
    }
    EXPECT_EQ(opened, keychain_records());

    // Stopped and wiped, after the change's pause and the wipe's.
    EXPECT_FALSE(quilm_->sync_state.read()->has_value());
    EXPECT_FALSE(quilm_->db->lock()->has_value());
    EXPECT_FALSE(has_user_db_file());
    EXPECT_FALSE(std::filesystem::exists(attachment(id)));
    EXPECT_FALSE(quilm_->user.read()->logged_in);
    const auto events = accounts_test::event_names(events_);
    EXPECT_NE(std::find(events.begin(), events.end(), "\"user:logout\""), events.end());
    EXPECT_GE(venv_.elapsed(), 8s);
}

// What each refusal or failure leaves: before the server took the change nothing changes
// anywhere; after it, sync is stopped and the data wiped although the error is returned.
TEST_F(PasswordTest, RefusalsAndFailures) {
    struct Case {
        const char* what;
        std::function<void(Quilm&, const std::string& id)> setup;
        bool capitals;  // the current name typed in capitals
        std::string password, new_password;
        std::optional<Kind> kind;  // of the innermost error; none: succeeds
        std::string error;         // the innermost error's JSON; empty: not checked
        bool put;                  // a PUT was sent
        bool wiped;
    };
    auto none = [](Quilm&, const std::string&) {};
    const std::vector<Case> cases = {
        {"not connected", [](Quilm& q, const std::string&) { *q.connected.write() = false; }, false,
         PASSWORD, NEW_PASSWORD, Kind::ConnectionRequired, R"({"type":"connection_required"})",
         false, false},
        {"a bad new passphrase, before the current credentials", none, false, "wrong one", "abc",
         Kind::Validation,
         R"({"errors":[["password","We don't mean to tell you your business, but a passphrase less than four characters won't cut it. Try again."]],"subtype":"user","type":"validation"})",
         false, false},
        {"a new passphrase longer than an account's may be", none, false, PASSWORD,
         std::string(1025, 'p'), Kind::Validation,
         R"({"errors":[["password","Please enter a passphrase 1024 characters or shorter."]],"subtype":"user","type":"validation"})",
         false, false},
        {"a current passphrase longer than an account's may be", none, false,
         std::string(size_t{8} << 20, 'p'), NEW_PASSWORD, Kind::Validation,
         R"({"errors":[["password","Please enter a passphrase 1024 characters or shorter."]],"subtype":"user","type":"validation"})",
         false, false},
        {"wrong current credentials", none, false, "wrong one", NEW_PASSWORD, Kind::BadValue,
         R"({"message":"invalid current username/password given","type":"bad_value"})", false,
         false},
        {"the current name in capitals", none, true, PASSWORD, NEW_PASSWORD, std::nullopt, "", true,
         true},
        {"the server refuses the change",
         [this](Quilm&, const std::string&) {
             server_->inject("PUT", "*", Fault::answer(500, R"({"error":"no"})"));
         },
         false, PASSWORD, NEW_PASSWORD, Kind::Api, "", true, false},
        {"the new credentials refused after the change",
         [this](Quilm&, const std::string&) {
             server_->inject("POST", "/auth", Fault::answer(401, R"({"error":"no"})"));
         },
         false, PASSWORD, NEW_PASSWORD, Kind::Api, "", true, true},
        {"the answer to the change unreadable",
         [this](Quilm&, const std::string&) {
             server_->inject("PUT", "*", Fault::answer(200, R"({"sync_ids":[1],"sync_ids":[2]})"));
         },
         false, PASSWORD, NEW_PASSWORD, Kind::JSON, "", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->clear_faults();
        auto q = make();
        ASSERT_TRUE(q);
        const std::string name = "user" + std::to_string(++n);
        const std::string id = join(q, name);
        fake_sync(*q);
        const auto old_auth = server_->user_auth(id);
        c.setup(*q, id);
        server_->clear_requests();
        (void)accounts_test::event_names(events_);

        std::string typed = name;
        if (c.capitals) std::transform(typed.begin(), typed.end(), typed.begin(), ::toupper);
        auto r = change(q, typed, c.password, c.new_password);
        if (c.kind) {
            ASSERT_FALSE(r);
            EXPECT_EQ(innermost(r.error()).kind(), *c.kind) << r.error().display();
            if (!c.error.empty()) {
                EXPECT_EQ(innermost(r.error()).display(), c.error);
            }
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        EXPECT_EQ(requests_of("PUT").size(), c.put ? 1u : 0u);
        if (!c.put) {
            EXPECT_TRUE(server_->requests().empty());
            EXPECT_EQ(server_->user_auth(id), old_auth);
        }
        EXPECT_EQ(q->sync_state.read()->has_value(), !c.wiped);
        EXPECT_EQ(q->db->lock()->has_value(), !c.wiped);
        EXPECT_EQ(std::filesystem::exists(attachment(id)), !c.wiped);
        EXPECT_EQ(q->user.read()->logged_in, !c.wiped);
        EXPECT_EQ(q->api->has_auth(), !c.wiped);
        if (!c.wiped) {
            EXPECT_TRUE(has_user_db_file());
            // Still logged in with the old credentials.
            EXPECT_EQ(q->user.read()->auth, old_auth);
            ASSERT_TRUE(accounts::logout(*q));
        }
        std::filesystem::remove_all(dir_.path() + "/files");
        std::filesystem::create_directories(dir_.path() + "/files");
        for (const auto& f : accounts_test::tree(dir_.path()))
            if (f.starts_with("quilm-user-")) std::filesystem::remove(dir_.path() + "/" + f);
    }
}

// The deletion wipes once the server answered with a boolean, either one; any other outcome
// leaves everything as it was.
TEST_F(PasswordTest, DeleteAccount) {
    struct Case {
        const char* what;
        std::optional<Fault> fault;  // on DELETE; none: the server's own route
        bool connected;
        std::optional<Kind> kind;  // of the innermost error; none: succeeds
    };
    const Case cases[] = {
        {"the server's true", std::nullopt, true, std::nullopt},
        {"false", Fault::answer(200, "false"), true, std::nullopt},
        {"refused", Fault::answer(500, R"({"error":"no"})"), true, Kind::Api},
        {"not a boolean", Fault::answer(200, "1"), true, Kind::JSON},
        {"not connected", std::nullopt, false, Kind::ConnectionRequired},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->clear_faults();
        if (c.fault) server_->inject("DELETE", "*", *c.fault);
        auto q = make();
        ASSERT_TRUE(q);
        const std::string id = join(q, "del" + std::to_string(++n));
        fake_sync(*q);
        *q->connected.write() = c.connected;
        server_->clear_requests();
        (void)accounts_test::event_names(events_);

        auto r = run([q] { return accounts::delete_account(q); });
        const bool wiped = !c.kind;
        if (c.kind) {
            ASSERT_FALSE(r);
            EXPECT_EQ(innermost(r.error()).kind(), *c.kind) << r.error().display();
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        const auto reqs = server_->requests();
        if (c.connected) {
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].method, "DELETE");
            EXPECT_EQ(reqs[0].target, "/users/" + id);
            EXPECT_EQ(reqs[0].body, "null");
        } else {
            EXPECT_TRUE(reqs.empty());
        }
        if (!c.fault && c.connected) {
            EXPECT_EQ(server_->user_auth(id), std::nullopt);
        }
        const auto events = accounts_test::event_names(events_);
        EXPECT_EQ(std::count(events.begin(), events.end(), "\"user:logout\""), wiped ? 1 : 0);
        EXPECT_EQ(q->sync_state.read()->has_value(), !wiped);
        EXPECT_EQ(q->db->lock()->has_value(), !wiped);
        EXPECT_EQ(has_user_db_file(), !wiped);
        EXPECT_EQ(std::filesystem::exists(attachment(id)), !wiped);
        if (!wiped) {
            ASSERT_TRUE(accounts::logout(*q));
        }
        std::filesystem::remove_all(dir_.path() + "/files");
        std::filesystem::create_directories(dir_.path() + "/files");
        for (const auto& f : accounts_test::tree(dir_.path()))
            if (f.starts_with("quilm-user-")) std::filesystem::remove(dir_.path() + "/" + f);
    }
}

// Another device of the user, syncing, hears of the change from the server and logs out.
TEST_F(PasswordTest, TheOtherDeviceLogsOut) {
    join(quilm_, "alice");
    // The other device keeps its user database in memory, beside this one's file.
    configure(":memory:");
    other_ = make();
    ASSERT_TRUE(other_);
    ASSERT_TRUE(accounts::login(other_, "alice", PASSWORD, 0));
    ASSERT_TRUE(accounts::post_login(other_));
    configure(dir_.path());
    *other_->connected.write() = true;
    // Its long poll is held at the server when the change comes: once the change is made, the
    // old credentials get no further answer.
    ASSERT_TRUE(quilm_core::config::merge(Json{{"sync", {{"poll_timeout", 30}}}}));
    server_->set_poll_hold(20s);
    ASSERT_TRUE(run([this] { return quilm_core::sync::sync_start(other_); }));
    // Its first download is in before the change.
    ASSERT_TRUE(wait_until(
        [&] {
            auto db = other_->db->lock();
            auto stored = (*db)->kv_get(quilm_core::sync::incoming::SYNC_ID_KEY);
            return stored && stored->has_value();
        },
        20s));
    ASSERT_TRUE(quilm_core::sync::process_incoming_sync(other_));
    (void)drain_internal();
    ASSERT_TRUE(long_poll_sent());

    ASSERT_TRUE(change(quilm_, "alice", PASSWORD, NEW_PASSWORD));
    // The change's record reaches the other device's queue; applying it asks for the logout.
    std::vector<std::string> internal;
    const bool heard = wait_until(
        [&] {
            // Keychain entries the server had not held before come sealed with the new key
            // too; the other device cannot open them, and logs out all the same.
            (void)quilm_core::sync::process_incoming_sync(other_);
            for (auto& e : drain_internal()) internal.push_back(e);
            return std::any_of(internal.begin(), internal.end(), [](const std::string& e) {
                return e.find("user:change-password:logout") != std::string::npos;
            });
        },
        20s);
    ASSERT_TRUE(heard);
    (void)accounts_test::event_names(events_);
    ASSERT_TRUE(run([this] {
        return quilm_core::dispatch::dispatch_event(
            other_, {"user:change-password:logout", ravo::Value::object()});
    }));
    EXPECT_EQ(accounts_test::event_names(events_),
              (std::vector<std::string>{"\"user:change-password:logout\"", "\"user:logout\""}));
    EXPECT_FALSE(other_->user.read()->logged_in);
    EXPECT_FALSE(other_->sync_state.read()->has_value());
}

// The changing device may hear its own change from the server (its long poll) before the
// server's answer gives the change's ids: it must not log itself out in the middle of the change,
// which logs out and wipes by itself at its end.
TEST_F(PasswordTest, TheChangingDeviceIgnoresItsOwnChangeHeardEarly) {
    join(quilm_, "alice");
    *quilm_->connected.write() = true;
    ASSERT_TRUE(quilm_core::config::merge(Json{{"sync", {{"poll_timeout", 30}}}}));
    server_->set_poll_hold(5s);
    ASSERT_TRUE(run([this] { return quilm_core::sync::sync_start(quilm_); }));
    ASSERT_TRUE(long_poll_sent());
    ASSERT_TRUE(quilm_core::sync::process_incoming_sync(quilm_));
    (void)drain_internal();
    server_->set_password_reply_delay(1500ms);

    std::vector<std::string> internal;
    bool heard_own = false;
    auto changed = change(quilm_, "alice", PASSWORD, NEW_PASSWORD, [&] {
        // The change has its answer and waits before it wipes: what the long poll brought
        // meanwhile is applied now. (The sync threads' seconds between passes are waits on the
        // same clock.)
        EXPECT_TRUE(venv_.wait_for_due_between(3s, 3s)) << "the change's pause did not begin";
        // The incoming worker may sit in its second between passes: up to two seconds more end
        // such waits and still leave the change's pause a second to go.
        auto advanced = 0s;
        heard_own = wait_until(
            [&] {
                if (advanced < 2s && venv_.wait_for_due(1s, 0ms)) {
                    venv_.advance(1s);
                    advanced += 1s;
                }
                (void)quilm_core::sync::process_incoming_sync(quilm_);
                for (auto& e : drain_internal()) internal.push_back(e);
                return std::any_of(internal.begin(), internal.end(), [](const std::string& e) {
                    return e.find("sync:incoming") != std::string::npos;
                });
            },
            10s);
        (void)quilm_core::sync::process_incoming_sync(quilm_);
        for (auto& e : drain_internal()) internal.push_back(e);
    });
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_TRUE(heard_own);
    for (const auto& e : internal)
        EXPECT_EQ(e.find("user:change-password:logout"), std::string::npos) << e;
}

// Note loading and sync starts run on other threads while the password change runs: nothing
// hangs, and the builds with the lock checker see every lock taken in order.
TEST_F(PasswordTest, ChangeRacesNoteLoadingAndSyncStarts) {
    constexpr auto WATCHDOG = std::chrono::minutes(2);
    constexpr int ROUNDS = 2;
    for (int round = 0; round < ROUNDS; ++round) {
        auto q = make();
        ASSERT_TRUE(q);
        join(q, "racer" + std::to_string(round));
        ASSERT_TRUE(run([q] { return quilm_core::sync::sync_start(q); }));
        std::atomic<bool> stop{false};
        auto loop = [&](int times, const std::function<void()>& body) {
            return std::async(std::launch::async, [&stop, times, body] {
                for (int i = 0; i < times && !stop.load(); ++i) body();
            });
        };
        std::vector<std::future<void>> readers;
        readers.push_back(
            loop(5000, [q] { (void)quilm_core::notes::load_notes(*q, {"n1", "n2"}); }));
        readers.push_back(loop(40, [q] { (void)quilm_core::sync::sync_start(q); }));
        auto changed = std::async(std::launch::async, [&] {
            return change(q, "racer" + std::to_string(round), PASSWORD, NEW_PASSWORD);
        });
        if (changed.wait_for(WATCHDOG) != std::future_status::ready) {
            std::fprintf(stderr, "password race: the change never finished\n");
            std::abort();
        }
        stop.store(true);
        for (auto& r : readers) {
            // A sync start after the wipe waits for a database on virtual time.
            while (r.wait_for(10ms) != std::future_status::ready) {
                if (venv_.waiters() > 0) venv_.advance(1s);
            }
        }
        auto r = changed.get();
        EXPECT_TRUE(r) << r.error().display();
        (void)quilm_core::sync::sync_shutdown(*q, true);
        (void)accounts::logout(*q);
    }
}

}  // namespace

// Logging in, joining and logging out against the local sync server: what is refused before any
// work, how the name is lower-cased, what a failed login leaves, when the host hears of a logout,
// what a long poll answered after a logout may still do, and the wipe that follows an account
// deleted on the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/detail/user_db.h"
#include "accounts/support.h"
#include "dispatch/dispatch.h"
#include "env/virtual_env.h"
#include "messaging/internal_events.h"
#include "messaging/messaging.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "support/sync_server.h"
#include "sync/sync.h"
#include "sync/sync_model.h"

namespace {

namespace accounts = quilm_core::accounts;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::quilm::Quilm;
using quilm_test::Fault;
using quilm_test::Recorded;
using quilm_test::SyncServer;
using ravo::Value;
using Kind = QError::Kind;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "a long passphrase";

const QError& innermost(const QError& e) {
    const QError* p = &e;
    while (p->kind() == Kind::Wrapped && p->wrapped_inner()) p = p->wrapped_inner();
    return *p;
}

Value request(const char* cmd, const Value& args) {
    Value req = Value::array({"1", cmd});
    for (const auto& a : args) req.push_back(a);
    return req;
}

std::string repeated(const std::string& piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        SyncServer::Options o;
        o.poll_hold = 2s;
        o.keep_alive_seconds = 1;
        server_ = std::make_unique<SyncServer>(o);
        ASSERT_TRUE(server_->start());
        accounts_test::configure(
            events_,
            {{"data_folder", dir_.path()},
             {"integration_tests", {{"data_folder", dir_.path()}}},
             {"api", {{"endpoint", server_->origin()}, {"client_version_string", "t-1"}}},
             {"messaging", {{"reqres", reqres_}, {"events", events_}}},
             {"sync",
              {{"poll_timeout", 30}, {"enable_incoming", true}, {"enable_outgoing", false}}}});
        auto q = Quilm::make({}, &venv_);
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
    }
    void TearDown() override {
        if (quilm_) {
            (void)quilm_core::sync::sync_shutdown(*quilm_, true);
            quilm_.reset();
        }
        (void)accounts_test::event_names(events_);
        (void)accounts_test::internal_events(reqres_);
        server_->stop();
    }

    Result<Value> command(const char* cmd, const Value& args) {
        return quilm_core::dispatch::dispatch(cmd, quilm_, request(cmd, args));
    }
    // A new account, logged in; its id.
    std::string join(const std::string& name) {
        auto joined = command("user:join", {name, PASSWORD});
        EXPECT_TRUE(joined) << joined.error().display();
        return quilm_->get_user_id().value_or("");
    }
    // Nobody logged in: no user database open, no user, no user id (each lock taken alone).
    bool logged_out() const {
        const bool db = quilm_->db->lock()->has_value();
        bool user = false;
        {
            auto u = quilm_->user.read();
            user = u->logged_in || u->id.has_value();
        }
        const bool id = quilm_->user_id.read()->has_value();
        return !db && !user && !id;
    }
    bool has_user_db_file(const std::string& id) const {
        auto location = accounts::user_db::location(id);
        return location && std::filesystem::exists(*location);
    }
    std::vector<Recorded> requests_to(const std::string& path_start) const {
        std::vector<Recorded> out;
        for (auto& r : server_->requests())
            if (r.path.starts_with(path_start)) out.push_back(r);
        return out;
    }

    // Runs `op` on its own thread, moving virtual time on whenever it waits.
    Result<void> run(std::function<Result<void>()> op) {
        return accounts_test::run_in_virtual_time(venv_, std::move(op));
    }

    accounts_test::TempDir dir_;
    std::string events_ = "inproc://acct-session-events";
    std::string reqres_ = "inproc://acct-session";
    std::unique_ptr<SyncServer> server_;
    quilm_core::env::VirtualEnv venv_;
    std::shared_ptr<Quilm> quilm_;
};

// A name or passphrase longer than an account's may be is refused by the login and the join
// before anything is derived from it or sent: no request reaches the server. The limits count
// characters, not bytes.
TEST_F(Session, OverlongNamesAndPassphrasesAreRefusedBeforeAnyWork) {
    const std::string name_error =
        R"({"errors":[["username","Please enter a username 256 characters or shorter."]],"subtype":"user","type":"validation"})";
    const std::string pass_error =
        R"({"errors":[["password","Please enter a passphrase 1024 characters or shorter."]],"subtype":"user","type":"validation"})";
    struct Case {
        const char* what;
        std::string name;
        std::string password;
        std::string error;  // the innermost error's JSON; empty: the lengths pass
    };
    const std::vector<Case> cases = {
        {"a name one character too long", std::string(257, 'n'), PASSWORD, name_error},
        {"a name of megabytes", std::string(size_t{8} << 20, 'N'), PASSWORD, name_error},
        {"a name of 256 two-byte characters", repeated("\u00c9", 256), PASSWORD, ""},
        {"a passphrase one character too long", "gwen", std::string(1025, 'p'), pass_error},
        {"a passphrase of megabytes", "gwen", std::string(size_t{8} << 20, 'p'), pass_error},
        {"a passphrase of 1024 four-byte characters", "gwen", repeated("\U0001F600", 1024), ""},
        {"both too long: the name is named", std::string(300, 'n'), std::string(2000, 'p'),
         name_error},
    };
    for (const Case& c : cases) {
        for (const char* cmd : {"user:login", "user:join"}) {
            SCOPED_TRACE(std::string(c.what) + " / " + cmd);
            server_->clear_requests();
            const bool is_join = std::string_view(cmd) == "user:join";
            auto r = command(cmd, {c.name, c.password});
            if (!c.error.empty()) {
                ASSERT_FALSE(r);
                EXPECT_EQ(innermost(r.error()).display(), c.error);
                EXPECT_TRUE(server_->requests().empty());
                EXPECT_FALSE(quilm_->api->has_auth());
                EXPECT_TRUE(logged_out());
                continue;
            }
            // Within the limits: the login reaches the server (which knows no such account),
            // the join makes the account.
            if (is_join) {
                ASSERT_TRUE(r) << r.error().display();
                ASSERT_TRUE(accounts::logout(*quilm_));
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(innermost(r.error()).kind(), Kind::Api) << r.error().display();
                EXPECT_FALSE(requests_to("/auth").empty());
            }
        }
    }
}

// The join lower-cases the name before anything is derived from it: the server holds the
// lower-cased name and the auth of the lower-cased name, and the account opens whatever capitals
// the name is typed with at login.
TEST_F(Session, JoinLowerCasesTheName) {
    struct Case {
        std::string typed;
        std::string lowered;
        std::string retyped;  // another way of typing it at login
    };
    const std::vector<Case> cases = {
        {"Alice.Smith", "alice.smith", "ALICE.SMITH"},
        {"\u00c9LODIE", "\u00e9lodie", "\u00c9lodie"},
        // The capital sigma at the end of a word becomes the final form.
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u039f\u03b4\u03bf\u03a3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string id = join(c.typed);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(server_->user_id(c.lowered), id);
        EXPECT_FALSE(server_->user_id(c.typed)) << "the name as typed";
        auto derived = accounts::auth::generate_auth(c.lowered, PASSWORD, 0);
        ASSERT_TRUE(derived);
        EXPECT_EQ(server_->user_auth(id), derived->second);
        EXPECT_EQ(quilm_->user.read()->username, c.lowered);
        EXPECT_EQ(quilm_->user.read()->key, derived->first);

        for (const std::string& at_login : {c.lowered, c.retyped, c.typed}) {
            ASSERT_TRUE(accounts::logout(*quilm_));
            auto in = command("user:login", {at_login, PASSWORD});
            ASSERT_TRUE(in) << at_login << ": " << in.error().display();
            EXPECT_EQ(quilm_->get_user_id().value_or(""), id) << at_login;
        }
        ASSERT_TRUE(accounts::logout(*quilm_));
    }
}

// Whatever makes a login fail, the API client is left without credentials and the core logged
// out; an id the server gives that cannot be the account's is refused before the account's
// record is asked for.
TEST_F(Session, AFailedLoginLeavesNoCredentials) {
    const std::string id = join("carol");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(accounts::logout(*quilm_));
    const std::string strange_number =
        R"({"message":"auth was successful, but API returned strange id object: number","type":"bad_value"})";
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string password;
        std::optional<Kind> kind;  // of the innermost error; none: any failure
        std::string error;         // the innermost error's JSON; empty: not checked
        std::string record_read;   // the record request sent ("/users/<id>"); empty: none
    };
    auto auth_answers = [this](const std::string& body) {
        return [this, body] { server_->inject("POST", "/auth", Fault::answer(200, body)); };
    };
    const std::string record = "/users/" + id;
    const std::vector<Case> cases = {
        {"a wrong passphrase", [] {}, "not the passphrase", Kind::Api, "", ""},
        {"the server fails the check",
         [this] { server_->inject("POST", "/auth", Fault::answer(500, R"({"error":"no"})")); },
         PASSWORD, Kind::Api, "", ""},
        {"an id of 2^63", auth_answers("9223372036854775808"), PASSWORD, Kind::BadValue,
         strange_number, ""},
        {"an id of 2^64 - 1", auth_answers("18446744073709551615"), PASSWORD, Kind::BadValue,
         strange_number, ""},
        {"an id that is a boolean", auth_answers("true"), PASSWORD, Kind::BadValue,
         R"({"message":"auth was successful, but API returned strange id object: boolean","type":"bad_value"})",
         ""},
        {"an id that could name another file", auth_answers(R"("../7")"), PASSWORD, Kind::BadValue,
         R"({"message":"invalid user id","type":"bad_value"})", ""},
        // The largest id of the signed range is taken as it is: its record is asked for.
        {"an id of 2^63 - 1", auth_answers("9223372036854775807"), PASSWORD, std::nullopt, "",
         "/users/9223372036854775807"},
        {"the record cannot be read",
         [this, record] {
             server_->inject("GET", record, Fault::answer(500, R"({"error":"no"})"));
         },
         PASSWORD, Kind::Api, "", record},
        {"the record does not open",
         [this, record] {
             server_->inject("GET", record,
                             Fault::answer(200, R"({"id":"1","username":"carol","body":"AAAA"})"));
         },
         PASSWORD, std::nullopt, "", record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->clear_faults();
        c.setup();
        server_->clear_requests();
        auto r = command("user:login", {"carol", c.password});
        ASSERT_FALSE(r);
        if (c.kind) {
            EXPECT_EQ(innermost(r.error()).kind(), *c.kind) << r.error().display();
        }
        if (!c.error.empty()) {
            EXPECT_EQ(innermost(r.error()).display(), c.error);
        }
        EXPECT_FALSE(quilm_->api->has_auth());
        EXPECT_TRUE(logged_out());
        const auto reads = requests_to("/users/");
        if (c.record_read.empty()) {
            EXPECT_TRUE(reads.empty());
        } else {
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(reads[0].path, c.record_read);
        }
    }
    // The account itself still opens.
    server_->clear_faults();
    auto in = command("user:login", {"carol", PASSWORD});
    ASSERT_TRUE(in) << in.error().display();
    EXPECT_TRUE(quilm_->api->has_auth());
}

// "user:logout" tells the host that the user is gone: it goes out only once the user database is
// closed and the user forgotten. The logout is held at its last step (the connected flag, whose
// lock the test holds) while the test looks at what the host has been sent.
TEST_F(Session, LogoutIsToldOnceTheDatabaseIsClosedAndTheUserForgotten) {
    ASSERT_FALSE(join("dora").empty());
    (void)accounts_test::event_names(events_);
    std::future<Result<void>> logout;
    bool forgotten = false;
    std::vector<std::string> sent_meanwhile;
    {
        auto held = quilm_->connected.read();
        logout = std::async(std::launch::async, [this] { return accounts::logout(*quilm_); });
        // Another thread looks: this one holds a lock that ranks after the ones it reads.
        forgotten = std::async(std::launch::async, [this] {
                        return accounts_test::wait_until([this] { return logged_out(); }, 20s);
                    }).get();
        sent_meanwhile = accounts_test::event_names(events_);
    }
    ASSERT_EQ(logout.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(logout.get());
    EXPECT_TRUE(forgotten);
    EXPECT_FALSE(contains(sent_meanwhile, "\"user:logout\""));
    EXPECT_EQ(accounts_test::event_names(events_), std::vector<std::string>{"\"user:logout\""});
}

// A long poll out when the user logs out comes back with the server's answer after the logout:
// the incoming worker, told to quit, drops it and never says the server is connected again.
TEST_F(Session, ALongPollAnsweredAfterLogoutIsDropped) {
    ASSERT_FALSE(join("erin").empty());
    ASSERT_TRUE(run([this] { return quilm_core::sync::sync_start(quilm_); }));
    ASSERT_TRUE(accounts_test::wait_until(
        [this] {
            for (const Recorded& r : server_->requests())
                if (r.target.ends_with("&immediate=0")) return true;
            return false;
        },
        20s));
    // The poll is held at the server now; what the first load said is put aside.
    (void)accounts_test::internal_events(reqres_);
    // The workers are joined by the test after the logout (which leaves them to end alone).
    std::vector<quilm_core::quilm::SyncThread> threads;
    {
        auto state = quilm_->sync_state.write();
        ASSERT_TRUE(state->has_value());
        threads = std::move((*state)->join_handles);
        (*state)->join_handles.clear();
    }
    ASSERT_TRUE(accounts::logout(*quilm_));
    for (auto& t : threads)
        if (t.thread.joinable()) t.thread.join();
    const auto after = accounts_test::internal_events(reqres_);
    for (const std::string& e : after) EXPECT_EQ(e.find("sync:connected"), std::string::npos) << e;
    EXPECT_FALSE(*quilm_->connected.read());
}

// An account deleted on the server is met by incoming sync while it holds its start lock: the
// wipe is asked of the dispatcher with the user's id and runs there under the account lock. It
// wipes the session only when that user is still the one logged in; the deleted user's files go
// in every case.
TEST_F(Session, AnAccountDeletedOnTheServerIsWipedByTheDispatcher) {
    quilm_->hooks.wipe_user_data = accounts::ask_deleted_user_wipe;
    struct Case {
        const char* what;
        std::function<void()> meanwhile;  // between the delete and the dispatcher's turn
        bool logout;                      // the deleted user's session is wiped
        bool other_stays;                 // another user is logged in and stays
    };
    const std::vector<Case> cases = {
        {"still logged in", [] {}, true, false},
        {"logged out meanwhile", [this] { ASSERT_TRUE(accounts::logout(*quilm_)); }, false, false},
        {"another user logged in meanwhile",
         [this] {
             ASSERT_TRUE(accounts::logout(*quilm_));
             ASSERT_FALSE(join("frank").empty());
         },
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = join("gone" + std::to_string(++n));
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(has_user_db_file(id));
        (void)accounts_test::event_names(events_);
        (void)accounts_test::internal_events(reqres_);

        quilm_core::models::sync_record::SyncRecord deleted;
        deleted.action = quilm_core::models::sync_record::SyncAction::Delete;
        deleted.type = quilm_core::models::sync_record::SyncType::User;
        deleted.item_id = id;
        quilm_->sync_config->read()->incoming_sync->push(deleted);
        ASSERT_TRUE(quilm_core::sync::process_incoming_sync(quilm_));
        // Told to the host at once; the wipe waits for the dispatcher.
        EXPECT_EQ(accounts_test::event_names(events_), std::vector<std::string>{"\"user:delete\""});
        EXPECT_EQ(quilm_->get_user_id().value_or(""), id);
        const auto asked = accounts_test::internal_events(reqres_);
        ASSERT_EQ(asked.size(), 1u);
        auto event = quilm_core::messaging::read_event(asked[0]);
        ASSERT_TRUE(event) << asked[0];
        EXPECT_EQ(event->e, quilm_core::messaging::internal::DELETED_USER_WIPE);
        EXPECT_EQ(event->d, Value(id));

        c.meanwhile();
        const std::string other = quilm_->get_user_id().value_or("");
        (void)accounts_test::event_names(events_);
        auto wiped = run([this, &event] {
            return quilm_core::dispatch::dispatch_event(quilm_, std::move(*event));
        });
        ASSERT_TRUE(wiped) << wiped.error().display();
        EXPECT_FALSE(has_user_db_file(id));
        EXPECT_EQ(contains(accounts_test::event_names(events_), "\"user:logout\""), c.logout);
        if (c.other_stays) {
            EXPECT_EQ(quilm_->get_user_id().value_or(""), other);
            EXPECT_TRUE(quilm_->db->lock()->has_value());
            EXPECT_TRUE(has_user_db_file(other));
        } else {
            EXPECT_TRUE(logged_out());
        }
        if (!logged_out()) {
            ASSERT_TRUE(accounts::logout(*quilm_));
        }
    }
}

}  // namespace

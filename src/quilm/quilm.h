#pragma once
// quilm::Quilm: the core's one state object. Made by the thread "quilm-main", shared by
// reference counting with every dispatch thread, released when the last of them lets it go.
// It holds state only: its members, their guards and the replies. The operations on it live in
// the subsystems (accounts/, sync/, spaces/, notes/, app/), each with its part of the command
// table.
//
// Every member guards itself; there is no lock over the whole object.
//   user, user_id, profile, kv, sync_config, sync_state, connected: reader-writer locks
//       (util::RwLocked)
//   db (the user database, guarded together with its connection), search, sync_start_lock,
//       space_command_lock: mutexes (util::Locked)
//   api: its authorization has a lock of its own inside the client
//   work, msg, env: need no lock (the pool and the environment are thread-safe, the messenger
//       never changes)
//
// The key/value database's connection, like every database connection here, has no SQLite
// mutex of its own: every use of `kv`, reads included, takes its write side (a Storage can only
// be used through a non-const reference, which the read side does not give).
//
// Lock order. A thread holding one of these takes only those after it:
//   account_lock -> sync_start_lock -> space_command_lock -> search -> db -> profile -> user
//   -> user_id -> kv -> sync_state -> sync_config -> connected -> (the client's authorization)
// (the sync state's operations take the sync configuration's lock inside it.)
// Every path follows it: starting sync and loading notes hold the user database while they
// read the profile and the user; the searches hold `search` while the found notes are loaded;
// finding model keys and the invite operations read the profile, then the user; "profile:load"
// takes the profile before the user. Joining and changing the password never hold the user's
// write lock across a database call or a server request: they work on copies and write the
// user back at the end. The sharing commands hold no profile lock across their server request:
// a space command copies its space under the read lock and puts the result back under the write
// lock, holding only `space_command_lock` across the request. No lock is held while a reply or
// an event is sent, except the account lock, which an account operation holds to its end (its
// own events included), the space command lock (leaving a space raises its internal event), and
// `connected`, which the "sync:connected" event holds until the host has been told, so that
// readers of the flag never see a value the host has not. Debug and sanitizer builds check the
// order on every acquisition (util/guarded.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/api.h"
#include "env/env.h"
#include "error/error.h"
#include "messaging/messaging.h"
#include "models/user.h"
#include "profile/profile.h"
#include "quilm/fwd.h"
#include "quilm/sync_config.h"
#include "ravo/ravo.h"
#include "search/search.h"
#include "storage/storage.h"
#include "util/guarded.h"
#include "util/work.h"

namespace quilm_core::quilm {

using User = models::user::User;
using Profile = profile::Profile;
using Storage = storage::Storage;
using Search = search::Search;
using Api = api::Api;

// The lock order above as lock ranks, checked in debug and sanitizer builds (util/guarded.h);
// the levels leave room for locks in between.
namespace lock_rank {
inline constexpr util::LockRank ACCOUNT{5, "account"};
inline constexpr util::LockRank SYNC_START_LOCK{10, "sync_start_lock"};
inline constexpr util::LockRank SPACE_COMMAND_LOCK{15, "space_command_lock"};
inline constexpr util::LockRank SEARCH{20, "search"};
inline constexpr util::LockRank DB{30, "db"};
inline constexpr util::LockRank PROFILE{40, "profile"};
inline constexpr util::LockRank USER{50, "user"};
inline constexpr util::LockRank USER_ID{60, "user_id"};
inline constexpr util::LockRank KV{70, "kv"};
inline constexpr util::LockRank SYNC_CONFIG{80, "sync_config"};
inline constexpr util::LockRank SYNC_STATE{75, "sync_state"};
inline constexpr util::LockRank CONNECTED{100, "connected"};
}  // namespace lock_rank

inline constexpr error::Site USER_ID_SITE{"src/quilm", 214};
inline constexpr error::Site ASSERT_CONNECTED_SITE{"src/quilm", 326};

class Quilm;

// What the start-up hands the state object of the subsystems above it, which the layers below
// them cannot reach by themselves.
struct Hooks {
    // What releasing the state object does before its members go: stopping sync and logging
    // out, which belong to their subsystems. Null does nothing.
    void (*teardown)(Quilm& quilm) = nullptr;
    // What a user record deleted on the server does: wipe the user's data (the accounts
    // subsystem's, asked for by sync's memory update). Null refuses the delete.
    Result<void> (*wipe_user_data)(Quilm& quilm) = nullptr;
    // What "app:shutdown" calls to end the main loop; null: messaging::stop. A test puts a
    // stand-in here to make the send fail.
    Result<void> (*stop_loop)() = nullptr;
};

class Quilm {
public:
    // Builds the state object: opens the key/value database "quilm-kv" (open_kv) and sets up
    // the installation's client id from it (made and stored on the first start), then the
    // messenger, the worker pool (processors - 1, at least one), the API client, and empty user,
    // profile, user database, search index and sync state. Fails when the database cannot be
    // opened (a missing `data_folder` included) or the client id cannot be read or stored.
    // `given`: the hooks of the subsystems above it (none by default). `environment` is where
    // time and files come from: the process's real one unless a test hands another (which must
    // outlive the state object).
    static Result<std::shared_ptr<Quilm>> make(Hooks given = {}, env::Env* environment = nullptr);
    // The key/value database "quilm-kv": <data_folder>/quilm-kv.sqlite, or a private in-memory
    // database when the data folder is ":memory:"; no model tables.
    static Result<Storage> open_kv();
    // Runs the teardown; its failures are only logged.
    ~Quilm();
    Quilm(const Quilm&) = delete;
    Quilm& operator=(const Quilm&) = delete;

    // ---- members ----
    util::RwLocked<User> user{lock_rank::USER};
    util::RwLocked<std::optional<std::string>> user_id{lock_rank::USER_ID};
    util::RwLocked<Profile> profile{lock_rank::PROFILE};
    // The key/value database (always present; the wipe of app data replaces it in place).
    // Rank lock_rank::KV.
    std::shared_ptr<util::RwLocked<Storage>> kv;
    // The user database while someone is logged in. Shared with the sync threads, which hold it
    // while they run; the connection is reached only under its mutex. Rank lock_rank::DB.
    std::shared_ptr<util::Locked<std::optional<Storage>>> db;
    util::Locked<std::optional<Search>> search{lock_rank::SEARCH};
    std::shared_ptr<Api> api;
    // Shared with the sync threads. Rank lock_rank::SYNC_CONFIG.
    SharedSyncConfig sync_config;
    util::RwLocked<std::optional<SyncState>> sync_state{lock_rank::SYNC_STATE};
    util::RwLocked<bool> connected{lock_rank::CONNECTED, false};
    // Held for the whole start of sync, so that two starts never overlap.
    util::Locked<std::monostate> sync_start_lock{lock_rank::SYNC_START_LOCK};
    // Held for the whole of a space command (from finding its space to storing the result),
    // so that two of them never start from the same copy of a space and lose each other's
    // change. No other kind of command takes it, so it may be held across a server request.
    util::Locked<std::monostate> space_command_lock{lock_rank::SPACE_COMMAND_LOCK};
    // Held for the whole of an operation that changes who is logged in (login, join, logout,
    // the wipes, the password change, the account's deletion, and the logout or wipe the core
    // asks of itself when the server reports a password change or a deleted account), so that
    // two of them never interleave their steps. The outermost lock: taken before any other,
    // never while one is held.
    util::Locked<std::monostate> account_lock{lock_rank::ACCOUNT};
    // True while this device changes the user's password: the change's own record, heard back
    // from the server early, must not log the device out in the middle of it.
    std::atomic<bool> changing_password{false};
    util::WorkPool work;
    const messaging::Messenger msg;
    // Clocks, waits and files: everything time-driven or file-bound goes through it.
    env::Env& env;
    // As make was given them. A test may change them while no other thread uses the state
    // object.
    Hooks hooks;

    // The logged-in user's id; MissingField "Quilm.user_id" (wrapped at "src/quilm" 214) when
    // nobody is logged in.
    Result<std::string> get_user_id() const;
    // Copies the user's id (when it has one) into `user_id` and the sync configuration, under
    // the user's read lock.
    void set_user_id();
    // ConnectionRequired (wrapped at "src/quilm" 326) while the server is not known to answer.
    Result<void> assert_connected() const;
    // Whether sync was started (and not shut down), paused or not.
    bool sync_ready() const;

    // ---- replies ----
    // The success reply (e 0) to message `mid`, routed by `messaging.reqres_append_mid`
    // (read at each call; missing or not a boolean: the error, nothing sent).
    Result<void> msg_success(const std::string& mid, ravo::Value result) const;
    // The error reply (e 1): "d" is the error's JSON, unwrapped one level unless `wrap_errors`
    // is true.
    Result<void> msg_error(const std::string& mid, const QError& err) const;

private:
    struct Token {};

public:
    Quilm(Token, std::shared_ptr<util::RwLocked<Storage>> kv_storage, Hooks given,
          env::Env& environment);
};

// The reply rules, on an explicit messenger: what msg_success and msg_error send.
Result<void> send_reply(const messaging::Messenger& messenger, const std::string& mid, int64_t e,
                        ravo::Value d);
// The "d" of an error reply under the current `wrap_errors` setting.
Result<ravo::Value> error_reply_value(const QError& err);

}  // namespace quilm_core::quilm

#pragma once
// quilm::Quilm: the core's one state object. Made by the thread "quilm-main", shared by
// reference counting with every dispatch thread, released when the last of them lets it go.
//
// Every member guards itself; there is no lock over the whole object.
//   user, user_id, profile, kv, api->auth, sync_config, sync_state, connected:
//       reader-writer locks (RwLocked)
//   db (the user database), search, sync_start_lock: mutexes (Locked)
//   work, msg: need no lock (the pool is thread-safe, the messenger never changes)
//
// The key/value database's connection, like every database connection here, has no SQLite
// mutex of its own: every use of `kv`, reads included, takes its write side (a Storage can only
// be used through a non-const reference, which the read side does not give).
//
// Lock order (a thread holding one of these takes only those after it):
//   sync_start_lock -> search -> user -> profile -> user_id -> db -> kv -> sync_config
//   -> sync_state -> connected -> api->auth
// The search commands hold `search` while the found notes are loaded (which reads `user` and
// `profile`); "profile:load" takes `user` before `profile`; the space commands hold `profile`
// for writing across their server request and read only what comes after it. No lock is held
// while a reply or an event is sent, except `connected`, which the "sync:connected" event holds
// until the host has been told, so that readers of the flag never see a value the host has not.
//
// Operations of subsystems that are not built yet have their final signatures and answer
// QError::not_implemented() (see quilm/pending.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.h"
#include "messaging/messaging.h"
#include "models/user.h"
#include "profile/profile.h"
#include "quilm/pending.h"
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
using Api = pending::Api;
using SyncConfig = pending::SyncConfig;
using SyncState = pending::SyncState;
using Note = pending::Note;

// The lock order above as lock ranks, checked in debug builds (util/guarded.h); the levels leave
// room for locks in between. api->auth is the API client's own: pending::API_AUTH_RANK.
namespace lock_rank {
inline constexpr util::LockRank SYNC_START_LOCK{10, "sync_start_lock"};
inline constexpr util::LockRank SEARCH{20, "search"};
inline constexpr util::LockRank USER{30, "user"};
inline constexpr util::LockRank PROFILE{40, "profile"};
inline constexpr util::LockRank USER_ID{50, "user_id"};
inline constexpr util::LockRank DB{60, "db"};
inline constexpr util::LockRank KV{70, "kv"};
inline constexpr util::LockRank SYNC_CONFIG{80, "sync_config"};
inline constexpr util::LockRank SYNC_STATE{90, "sync_state"};
inline constexpr util::LockRank CONNECTED{100, "connected"};
}  // namespace lock_rank

class Quilm : public std::enable_shared_from_this<Quilm> {
public:
    // Builds the state object: opens the key/value database "quilm-kv" (open_kv) and sets up
    // the installation's client id from it (made and stored on the first start), then the
    // messenger, the worker pool (processors - 1, at least one), and empty user, profile, user
    // database, search index and sync state. Fails when the database cannot be opened (a missing
    // `data_folder` included) or the client id cannot be read or stored.
    static Result<std::shared_ptr<Quilm>> make();
    // The key/value database "quilm-kv": <data_folder>/quilm-kv.sqlite, or a private in-memory
    // database when the data folder is ":memory:"; no model tables.
    static Result<Storage> open_kv();
    // Stops sync without waiting for its threads and logs out whoever is logged in; failures
    // are only logged.
    ~Quilm();
    Quilm(const Quilm&) = delete;
    Quilm& operator=(const Quilm&) = delete;

    // ---- members ----
    util::RwLocked<User> user{lock_rank::USER};
    util::RwLocked<std::optional<std::string>> user_id{lock_rank::USER_ID};
    util::RwLocked<Profile> profile{lock_rank::PROFILE};
    // The key/value database (always present; the wipe of app data replaces it in place).
    // Made with rank lock_rank::KV.
    std::shared_ptr<util::RwLocked<Storage>> kv;
    // Shared with the sync threads, which hold it while they run. Rank lock_rank::DB.
    std::shared_ptr<util::Locked<std::shared_ptr<Storage>>> db;
    util::Locked<std::optional<Search>> search{lock_rank::SEARCH};
    std::shared_ptr<Api> api;
    // Rank lock_rank::SYNC_CONFIG.
    std::shared_ptr<util::RwLocked<SyncConfig>> sync_config;
    util::RwLocked<std::optional<SyncState>> sync_state{lock_rank::SYNC_STATE};
    util::RwLocked<bool> connected{lock_rank::CONNECTED, false};
    // Held for the whole start of sync, so that two starts never overlap.
    util::Locked<std::monostate> sync_start_lock{lock_rank::SYNC_START_LOCK};
    util::WorkPool work;
    const messaging::Messenger msg;

    // ---- replies ----
    // The success reply (e 0) to message `mid`, routed by `messaging.reqres_append_mid`
    // (read at each call; missing or not a boolean: the error, nothing sent).
    Result<void> msg_success(const std::string& mid, ravo::Value result) const;
    // The error reply (e 1): "d" is the error's JSON, unwrapped one level unless `wrap_errors`
    // is true.
    Result<void> msg_error(const std::string& mid, const QError& err) const;

    // ---- accounts ----
    Result<void> post_login();
    Result<void> do_join(const std::string& username, const std::string& password,
                         std::optional<pending::MigrateData> migrated);
    Result<void> join_migrate(const std::string& old_username, const std::string& old_password,
                              const std::string& new_username, const std::string& new_password);
    Result<void> change_user_password(const std::string& username, const std::string& password,
                                      const std::string& new_username,
                                      const std::string& new_password);
    Result<void> delete_account();
    Result<void> logout();
    // The logged-in user's id; MissingField "Quilm.user_id" when nobody is logged in.
    Result<std::string> get_user_id() const;
    Result<void> wipe_user_data();
    Result<void> wipe_app_data();

    // ---- sync control ----
    Result<void> sync_start();
    void sync_pause();
    void sync_resume();
    bool sync_running() const;
    // Tells the sync threads to stop (waiting for them when `join`), forgets the sync state and
    // marks the core not connected.
    Result<void> sync_shutdown(bool join);

    // ---- notes ----
    Result<std::vector<Note>> load_notes(const std::vector<std::string>& ids);

private:
    struct Token {};

public:
    Quilm(Token, std::shared_ptr<util::RwLocked<Storage>> kv_storage);
};

// The reply rules, on an explicit messenger: what msg_success and msg_error send.
Result<void> send_reply(const messaging::Messenger& messenger, const std::string& mid, int64_t e,
                        ravo::Value d);
// The "d" of an error reply under the current `wrap_errors` setting.
Result<ravo::Value> error_reply_value(const QError& err);

}  // namespace quilm_core::quilm

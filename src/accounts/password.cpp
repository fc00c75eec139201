// The password change and the account's deletion. Both need the server, both end with the
// user's local data wiped, so that the host shows its login screen again.
//
// A password change re-derives the user key from the new credentials, re-encrypts the user
// record and every keychain entry with it and sends them in one request; the server then holds
// the new credentials. From that moment this device must not go on syncing under the old key:
// whatever fails after the request, sync is stopped and the data wiped before the error is
// returned. Before it, a failure changes nothing anywhere.
//
// Locks: the account lock for the whole operation (login, join, logout and the wipes never
// interleave with it; the wipe called inside takes it not again). No lock of the user is held
// across a server request or a database call: what is needed is read or copied under a short
// read lock, the result written back under a short write lock, and the database's mutex, where
// it is held with the profile, is taken first, as the state object's order wants.

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/sites.h"
#include "api/api.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "ser/ser.h"
#include "sync/incoming.h"
#include "sync/sync.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::accounts {

// The server's answer to a password change: the sync ids of the records it made for it.
struct PWChangeResponse {
    std::optional<std::vector<int64_t>> sync_ids;
};

}  // namespace quilm_core::accounts

namespace ravo {
template <>
struct Reader<quilm_core::accounts::PWChangeResponse> {
    static std::expected<quilm_core::accounts::PWChangeResponse, std::string> read(const Value& v) {
        namespace model = quilm_core::models::model;
        auto fields = model::Fields::open(v, "PWChangeResponse", 1);
        if (!fields) return std::unexpected(std::move(fields).error());
        quilm_core::accounts::PWChangeResponse out;
        if (const Value* ids = fields->find(0, "sync_ids")) {
            auto list = quilm_core::ser::opt_vec_str_i64_converter::deserialize(*ids);
            if (!list) return std::unexpected(std::move(list).error());
            out.sync_ids = std::move(*list);
        }
        return out;
    }
};
}  // namespace ravo

namespace quilm_core::accounts {

namespace {

using models::keychain::KeychainEntry;
using ravo::Value;
using sync::sync_model::SyncAction;

constexpr const char* TARGET = "quilm_core::models::user";
// Lets the events of the local saves reach the dispatcher before the wipe.
constexpr auto CHANGE_PAUSE = std::chrono::seconds(3);

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What the request needs, made from copies: nothing of the state object changes.
struct Prepared {
    std::string user_id;
    std::string new_username;
    crypto::key::Key new_key;
    std::string new_auth;
    Value body;
};

Result<Prepared> prepare(quilm::Quilm& quilm, const std::string& username,
                         const std::string& password, const std::string& new_username,
                         const std::string& new_password) {
    QTRY(auth::check_lengths(new_username, new_password));
    QTRY(models::user::validate_user(new_username, new_password));
    QTRY(auth::check_lengths(username, password));
    const std::string new_name = auth::lower(new_username);
    std::string user_id;
    std::optional<std::string> stored_auth;
    User copy;
    {
        auto user = quilm.user.read();
        user_id = QTRY(user->id_or_else());
        stored_auth = user->auth;
        copy = QTRY(user->clone());
    }
    // The current name is lower-cased as at login, so the capitals it is typed with do not
    // matter.
    auto current = QTRY(auth::generate_auth(auth::lower(username), password, 0));
    if (!stored_auth || !same_secret(current.second, *stored_auth)) {
        return fail(QError::wrap(QError::bad_value("invalid current username/password given"),
                                 CURRENT_CREDENTIALS_SITE));
    }
    auto [new_key, new_auth] = QTRY(auth::generate_auth(new_name, new_password, 0));
    copy.username = new_name;
    copy.key = new_key;
    Value body = Value::object();
    body["auth"] = new_auth;
    body["user"] = QTRY(models::protected_::seal(copy));
    Value keychain = Value::array();
    {
        auto profile = quilm.profile.read();
        for (const KeychainEntry& entry : profile->keychain.entries) {
            KeychainEntry sealed = QTRY(entry.clone());
            sealed.set_key(new_key);
            keychain.push_back(QTRY(models::protected_::seal(sealed)));
        }
    }
    body["keychain"] = std::move(keychain);
    return Prepared{std::move(user_id), new_name, std::move(new_key), std::move(new_auth),
                    std::move(body)};
}

// The answer's body; a failure means the server did not take the change.
Result<std::string> send_change(quilm::Quilm& quilm, Prepared& prepared) {
    api::ApiReq req;
    req.data = std::move(prepared.body);
    return quilm.api->call_text(api::Method::Put, "/users/" + api::encode_segment(prepared.user_id),
                                std::move(req));
}

// Everything this device does once the server holds the new credentials: the server's echo
// ignored, the client switched to the new credentials and checked with them, the user and the
// keychain stored under the new key.
Result<void> switch_over(quilm::Quilm& quilm, const Prepared& prepared, const std::string& answer) {
    // Read strictly: "sync_ids" given twice is refused, not settled by the last one.
    const PWChangeResponse reply = QTRY(models::model::parse<PWChangeResponse>(answer));
    if (reply.sync_ids) {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(QError::wrap(QError::missing_field("Quilm.db"), IGNORE_NO_DB_SITE));
        QTRY(sync::incoming::ignore_on_next(*db, *reply.sync_ids));
    }
    quilm.api->set_auth(prepared.new_username, prepared.new_auth);
    QTRY(quilm.api->post<std::string>("/auth", api::ApiReq{}));

    User copy;
    {
        // The user keeps its name: the new one is the server's from now on, and the device is
        // wiped below.
        auto user = quilm.user.write();
        user->key = prepared.new_key;
        user->auth = prepared.new_auth;
        user->logged_in = true;
        copy = QTRY(user->clone());
    }
    QTRY(sync::sync_model::save_model(SyncAction::Edit, quilm, copy, true));
    {
        auto user = quilm.user.write();
        user->body = std::move(copy.body);
        user->keys = std::move(copy.keys);
    }

    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(QError::wrap(QError::missing_field("Quilm.db"), KEYCHAIN_NO_DB_SITE));
    const std::string user_id = QTRY(quilm.get_user_id());
    auto profile = quilm.profile.write();
    for (KeychainEntry& entry : profile->keychain.entries) {
        entry.set_key(prepared.new_key);
        QTRY(models::protected_::seal(entry));
        QTRY(sync::sync_model::outgoing(entry, SyncAction::Edit, user_id, *db, true));
    }
    return {};
}

// Sync stopped (its threads joined) and the user's data wiped.
Result<void> stop_and_wipe(quilm::Quilm& quilm) QUILM_REQUIRES(quilm.account_lock.capability()) {
    QTRY(sync::sync_shutdown(quilm, true));
    return wipe_user_data(quilm);
}

}  // namespace

Result<void> change_user_password(const QuilmRef& q, const std::string& username,
                                  const std::string& password, const std::string& new_username,
                                  const std::string& new_password) {
    quilm::Quilm& quilm = *q;
    auto account = quilm.account_lock.lock();
    QTRY(quilm.assert_connected());
    Prepared prepared = QTRY(prepare(quilm, username, password, new_username, new_password));
    quilm.changing_password.store(true);
    const struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{quilm.changing_password};
    const std::string answer = QTRY(send_change(quilm, prepared));

    // The server holds the new credentials, even when its answer cannot be read: from here on
    // every way out stops sync and wipes.
    auto switched = switch_over(quilm, prepared, answer);
    if (!switched) {
        QLOG_WARN(TARGET,
                  "user::change_password() -- failed after the server took the change; "
                  "wiping local data: {}",
                  switched.error().display());
        if (auto wiped = stop_and_wipe(quilm); !wiped) {
            QLOG_ERROR(TARGET, "user::change_password() -- problem wiping: {}",
                       wiped.error().display());
        }
        return switched;
    }
    const env::StopFlag never;
    quilm.env.sleep_for(CHANGE_PAUSE, never);
    return stop_and_wipe(quilm);
}

Result<void> delete_account(const QuilmRef& q) {
    quilm::Quilm& quilm = *q;
    auto account = quilm.account_lock.lock();
    QTRY(quilm.assert_connected());
    const std::string user_id = QTRY(quilm.user.read()->id_or_else());
    QTRY(quilm.api->call<bool>(api::Method::Delete, "/users/" + api::encode_segment(user_id),
                               api::ApiReq{}));
    QLOG_INFO(TARGET, "user::delete_account() -- deleted on the server, wiping local data");
    return wipe_user_data(quilm);
}

}  // namespace quilm_core::accounts

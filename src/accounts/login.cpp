// Logging in with a password, what follows every login, the key pair's repair, and the lookup
// of another user by e-mail.
//
// A login is built on a fresh user and swapped into the state object only when the server has
// accepted it and its record has been opened: a failed login leaves the live user as it was,
// and the API client without credentials.

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/detail/user_db.h"
#include "accounts/sites.h"
#include "api/api.h"
#include "crypto/low/asym.h"
#include "messaging/messaging.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::accounts {

namespace {

using ravo::Value;

constexpr const char* TARGET = "quilm_core::models::user";

// The account id in the server's answer to "/auth": an integer in the signed 64-bit range, or a
// string. The reader keeps every integer that is not negative as unsigned, so that form is
// checked first: one above the signed range would otherwise wrap to a negative id.
Result<std::string> reply_id(const Value& reply) {
    if (reply.is_string()) return reply.get<std::string>();
    if (reply.is_number_unsigned()) {
        const auto n = reply.get<uint64_t>();
        if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::to_string(n);
        }
    } else if (reply.is_number_integer()) {
        return std::to_string(reply.get<int64_t>());
    }
    // The kind of value only: the reply is the server's, and error texts carry no input.
    return fail(QError::wrap(
        QError::bad_value(std::string("auth was successful, but API returned strange id object: ") +
                          reply.type_name()),
        STRANGE_ID_SITE));
}

// A request that ends by `deadline` at the latest.
api::ApiReq until(std::chrono::steady_clock::time_point deadline) {
    api::ApiReq req;
    const auto left =
        std::chrono::duration_cast<api::Duration>(deadline - std::chrono::steady_clock::now());
    req.total = std::max(left, api::Duration(std::chrono::milliseconds(1)));
    return req;
}

Result<void> do_login_steps(quilm::Quilm& quilm, const std::string& username,
                            const crypto::key::Key& key, const std::string& auth) {
    // Both calls share one ordinary call's time: the account lock, which the caller holds, is
    // never held longer than that by a server that answers slowly.
    const auto deadline = std::chrono::steady_clock::now() + api::call_timeout();
    quilm.api->set_auth(username, auth);
    auto reply = QTRY(quilm.api->post<Value>("/auth", until(deadline)));
    auto id = QTRY(reply_id(reply));
    QTRY(auth::check_user_id(id));
    User fresh;
    fresh.id = id;
    fresh.key = key;
    fresh.auth = auth;
    fresh.logged_in = true;
    auto record = QTRY(quilm.api->get<Value>("/users/" + api::encode_segment(id), until(deadline)));
    QTRY(fresh.merge_fields(record));
    QTRY(models::protected_::open(fresh));
    *quilm.user.write() = std::move(fresh);
    QLOG_DEBUG(TARGET, "user::do_login() -- auth success, logged in");
    return {};
}

Result<void> login_version(quilm::Quilm& quilm, const std::string& username,
                           const std::string& password, uint32_t version) {
    if (version > std::numeric_limits<uint16_t>::max()) {
        return fail(QError::wrap(QError::not_implemented(), VERSION_SITE));
    }
    auto [key, auth_text] =
        QTRY(auth::generate_auth(username, password, static_cast<uint16_t>(version)));
    auto done = do_login(quilm, username, key, auth_text);
    if (done) return {};
    QError err = QError::shed(std::move(done).error());
    if (err.kind() == QError::Kind::Api) {
        if (err.status() == 401 && version > 0) {
            return login_version(quilm, username, password, version - 1);
        }
        // The site first: the order in which arguments are worked out is not fixed.
        const error::Site site = err.status() == 401 ? REFUSED_SITE : SERVER_ERROR_SITE;
        return fail(QError::wrap(std::move(err), site));
    }
    return fail(std::move(err));
}

}  // namespace

Result<void> do_login(quilm::Quilm& quilm, const std::string& username, const crypto::key::Key& key,
                      const std::string& auth) {
    auto done = do_login_steps(quilm, username, key, auth);
    if (!done) quilm.api->clear_auth();
    return done;
}

Result<void> login(const QuilmRef& quilm, const std::string& username, const std::string& password,
                   uint32_t auth_version) {
    QTRY(auth::check_lengths(username, password));
    return login_version(*quilm, auth::lower(username), password, auth_version);
}

Result<void> ensure_keypair(quilm::Quilm& quilm) {
    User copy;
    {
        auto user = quilm.user.write();
        if (user->privkey) return {};
        QLOG_INFO(TARGET, "User::ensure_keypair() -- missing privkey, regenerating");
        copy = QTRY(user->clone());
        auto pair = crypto::low::asym::keygen();
        user->pubkey = pair.public_key;
        user->privkey = pair.secret_key;
        copy.pubkey = std::move(pair.public_key);
        copy.privkey = std::move(pair.secret_key);
    }
    // Saved without any lock of the user held: the save takes the database's mutex.
    QTRY(sync::sync_model::save_model(sync::sync_model::SyncAction::Edit, quilm, copy, false));
    return {};
}

Result<void> post_login(const QuilmRef& q) {
    quilm::Quilm& quilm = *q;
    quilm.set_user_id();
    QTRY(user_db::open(quilm));
    QTRY(ensure_keypair(quilm));
    return messaging::ui_event("user:login", nullptr);
}

Result<std::optional<User>> find_by_email(const QuilmRef& quilm, const std::string& email) {
    return quilm->api->get<std::optional<User>>(
        "/users/email/" + api::encode_segment(auth::lower(email)), api::ApiReq{});
}

Result<void> resend_confirmation(const QuilmRef& quilm) {
    QTRY(quilm->api->post<bool>("/users/confirmation/resend", api::ApiReq{}));
    return {};
}

}  // namespace quilm_core::accounts

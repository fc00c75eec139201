// The account commands: "user:…", the wipes, and the profile's load reply ("profile:load").

#include "accounts/commands.h"

#include <chrono>

#include "accounts/accounts.h"
#include "accounts/detail/token.h"
#include "accounts/sites.h"
#include "command/args.h"
#include "messaging/messaging.h"
#include "quilm/quilm.h"
#include "util/logger.h"

namespace quilm_core::accounts {

namespace {

using command::args::flag_or;
using command::args::read;
using command::args::text_opt;
using ravo::Value;

constexpr const char* TARGET = "quilm_core::dispatch";
constexpr auto LOGOUT_PAUSE = std::chrono::seconds(1);

// "user:logout:clear-cookie" goes out before the command's action; failing to send it never
// stops the command.
void send_clear_cookie() {
    if (auto sent = messaging::ui_event("user:logout:clear-cookie", nullptr); !sent) {
        QLOG_ERROR(TARGET, "dispatch::dispatch() -- error sending ui event: {}",
                   sent.error().display());
    }
}

// The logged-in user's data, taken under the read lock after the command's action.
Result<Value> user_data(const QuilmRef& quilm) {
    auto user = quilm->user.read();
    return user->data();
}

// The account commands run one at a time (the account lock, held for the whole of each): a
// login, a join, a logout or a wipe never interleaves its steps with another one's. The events
// that go out before the command's action ("user:logout:clear-cookie") are sent before it.
Result<Value> user_login(const QuilmRef& q, const Value& req) {
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    {
        auto account = q->account_lock.lock();
        QTRY(login(q, username, password, 0));
        QTRY(post_login(q));
    }
    return user_data(q);
}

Result<Value> user_login_from_token(const QuilmRef& q, const Value& req) {
    auto token = QTRY(read<std::string>(req, 2));
    {
        auto account = q->account_lock.lock();
        QTRY(login_token(q, token));
        QTRY(post_login(q));
    }
    return user_data(q);
}

Result<Value> user_login_from_saved(const QuilmRef& q, const Value& req) {
    auto user_id = QTRY(read<std::string>(req, 2));
    auto key = QTRY(read<crypto::key::Key>(req, 3));
    {
        // The restored token opens only under the token key: without that setting, say so before
        // any file is read.
        QTRY(token::token_key());
        auto account = q->account_lock.lock();
        auto token = QTRY(restore_login(user_id, key));
        QTRY(login_token(q, token));
        QTRY(post_login(q));
    }
    return user_data(q);
}

Result<Value> user_join(const QuilmRef& q, const Value& req) {
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    {
        auto account = q->account_lock.lock();
        QTRY(do_join(q, username, password, std::nullopt));
    }
    return user_data(q);
}

Result<Value> user_join_migrate(const QuilmRef& q, const Value& req) {
    auto old_username = QTRY(read<std::string>(req, 2));
    auto old_password = QTRY(read<std::string>(req, 3));
    auto new_username = QTRY(read<std::string>(req, 4));
    auto new_password = QTRY(read<std::string>(req, 5));
    {
        // Held for the whole run, download included: a second join with migration waits for
        // this one, so two runs never share the migration folder.
        auto account = q->account_lock.lock();
        QTRY(join_migrate(q, old_username, old_password, new_username, new_password));
    }
    return user_data(q);
}

Result<Value> user_can_migrate(const QuilmRef&, const Value& req) {
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    return Value(can_migrate(username, password));
}

Result<Value> user_logout(const QuilmRef& q, const Value& req) {
    const bool clear_cookie = QTRY(flag_or(req, 2, true));
    if (clear_cookie) send_clear_cookie();
    {
        // Held through the pause too: the logout is over when the command answers.
        auto account = q->account_lock.lock();
        QTRY(logout(*q));
        env::StopFlag never;
        q->env.sleep_for(LOGOUT_PAUSE, never);
    }
    return Value::object();
}

Result<Value> user_change_password(const QuilmRef& q, const Value& req) {
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    auto new_username = QTRY(read<std::string>(req, 4));
    auto new_password = QTRY(read<std::string>(req, 5));
    QTRY(change_user_password(q, username, password, new_username, new_password));
    return Value::object();
}

Result<Value> user_delete_account(const QuilmRef& q, const Value&) {
    send_clear_cookie();
    QTRY(delete_account(q));
    return Value::object();
}

Result<Value> user_resend_confirmation(const QuilmRef& q, const Value&) {
    QTRY(resend_confirmation(q));
    return Value::object();
}

Result<Value> user_get_login_token(const QuilmRef& q, const Value& req) {
    const auto consent = text_opt(req, 2);
    if (!consent || *consent != LOGIN_TOKEN_CONSENT) {
        return fail(QError::wrap(
            QError::permission_denied("Please send the confirmation string to get the token"),
            CONSENT_SITE));
    }
    auto token = QTRY(get_login_token(q));
    return Value(std::move(token));
}

Result<Value> user_save_login(const QuilmRef& q, const Value&) {
    auto key = QTRY(save_login(q));
    auto user_id = QTRY(q->get_user_id());
    auto key_json = ravo::to_value(key);
    if (!key_json) return fail(QError(std::move(key_json).error()));
    Value out = Value::object();
    out["key"] = std::move(*key_json);
    out["user_id"] = std::move(user_id);
    return out;
}

Result<Value> user_find_by_email(const QuilmRef& q, const Value& req) {
    auto email = QTRY(read<std::string>(req, 2));
    auto found = QTRY(find_by_email(q, email));
    if (!found) return Value(nullptr);
    return found->to_json();
}

Result<Value> app_wipe_user_data(const QuilmRef& q, const Value&) {
    send_clear_cookie();
    {
        auto account = q->account_lock.lock();
        QTRY(wipe_user_data(*q));
    }
    return Value::object();
}

Result<Value> app_wipe_app_data(const QuilmRef& q, const Value&) {
    send_clear_cookie();
    {
        auto account = q->account_lock.lock();
        QTRY(wipe_app_data(*q));
    }
    return Value::object();
}

Result<Value> profile_load(const QuilmRef& q, const Value&) {
    auto profile = q->profile.read();
    auto user = q->user.read();
    return load_reply(*user, *profile);
}

constexpr command::Command COMMANDS[] = {
    {"user:login", user_login},
    {"user:login-from-token", user_login_from_token},
    {"user:login-from-saved", user_login_from_saved},
    {"user:join", user_join},
    {"user:join-migrate", user_join_migrate},
    {"user:can-migrate", user_can_migrate},
    {"user:logout", user_logout},
    {"user:change-password", user_change_password},
    {"user:delete-account", user_delete_account},
    {"user:resend-confirmation", user_resend_confirmation},
    {"user:get-login-token", user_get_login_token},
    {"user:save-login", user_save_login},
    {"user:find-by-email", user_find_by_email},
    {"app:wipe-user-data", app_wipe_user_data},
    {"app:wipe-app-data", app_wipe_app_data},
    {"profile:load", profile_load},
};

}  // namespace

command::Table commands() {
    return COMMANDS;
}

}  // namespace quilm_core::accounts

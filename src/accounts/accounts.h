#pragma once
// accounts: the logged-in core. Logging in (with a password, a login token or a saved login),
// joining, logging out, the password change and the account's deletion, the wipes of local
// data, and the profile's load reply. The profile's export and import are transfer's.
//
// Every operation takes the state object's locks in its documented order; none holds the
// user's write lock across a database call or a server request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "error/error.h"
#include "migrate/lib.h"
#include "models/user.h"
#include "profile/profile.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"

namespace migrate {

// The migration's error as the core reports it: QError::Migrate ("migrate_error"), with the
// error's own texts. QTRY finds it beside the error type.
quilm_core::QError to_qerror(MError e);

}  // namespace migrate

namespace quilm_core::accounts {

using models::user::User;

// ---- logging in ----
// A user name or passphrase longer than joining accepts is refused before anything is derived
// from it (auth::check_lengths).
Result<void> login(const QuilmRef& quilm, const std::string& username, const std::string& password,
                   uint32_t auth_version);
Result<void> login_token(const QuilmRef& quilm, const std::string& token);
// The login token kept under a saved login's key.
Result<std::string> restore_login(const std::string& user_id, const crypto::key::Key& key);
// Saves the current login; the key that opens it again.
Result<crypto::key::Key> save_login(const QuilmRef& quilm);
Result<std::string> get_login_token(const QuilmRef& quilm);
// What follows every login: the user id copied, the user database opened, the key pair made
// when the user has none, and "user:login" to the host.
Result<void> post_login(const QuilmRef& quilm);
// Logs in with the derived key and auth text (a password login and a login token): the server
// checks them and gives the account's id and record, which is opened with the key and becomes the
// live user. A failure leaves the live user as it was and the API client without credentials.
Result<void> do_login(quilm::Quilm& quilm, const std::string& username, const crypto::key::Key& key,
                      const std::string& auth);
// Makes and saves a key pair when the logged-in user has no private key.
Result<void> ensure_keypair(quilm::Quilm& quilm);

// ---- joining and the account ----
// The migrated data is consumed in every case. The name and the passphrase pass
// auth::check_lengths, then models::user::validate_user, before anything else.
Result<void> do_join(const QuilmRef& quilm, const std::string& username,
                     const std::string& password, std::optional<migrate::MigrateResult> migrated);
// A join that carries the user's data over from the older server: the login there, the
// download and decryption of the old profile (each step told to the host as "migration-event"),
// then the join, which imports the old boards and notes into a space "Imported" that becomes the
// default one. Nothing is made on the new server unless the migration succeeded.
Result<void> join_migrate(const QuilmRef& quilm, const std::string& old_username,
                          const std::string& old_password, const std::string& new_username,
                          const std::string& new_password);
// Whether the old user name and password open an account on the older server. Never fails on
// account of that server: a refusal answers false, and so does a server that cannot be asked,
// which is logged at warning level with its cause.
bool can_migrate(const std::string& old_username, const std::string& old_password);
Result<void> change_user_password(const QuilmRef& quilm, const std::string& username,
                                  const std::string& password, const std::string& new_username,
                                  const std::string& new_password);
Result<void> delete_account(const QuilmRef& quilm);
Result<std::optional<User>> find_by_email(const QuilmRef& quilm, const std::string& email);
Result<void> resend_confirmation(const QuilmRef& quilm);
// The default profile of a new account (with the migrated boards and notes when given), and its
// two pieces (each saved through sync; the new
// model's id).
Result<void> post_join(const QuilmRef& quilm, std::optional<migrate::MigrateResult> migrated);
Result<std::string> save_space(quilm::Quilm& quilm, const std::string& user_id,
                               const std::string& title, const std::string& color);
Result<std::string> save_board(quilm::Quilm& quilm, const std::string& user_id,
                               const std::string& space_id, const std::string& title);

// ---- logging out and wiping ----
// None of these takes the account lock: their callers hold it for the whole operation (the
// commands, the internal logout events, the password change and the account's deletion, the
// teardown), and the compiler's thread-safety analysis checks that they do.
Result<void> logout(quilm::Quilm& quilm) QUILM_REQUIRES(quilm.account_lock.capability());
// Forgets the user's login (key, auth text, logged-in flag) and the API authorization, when
// logged in; the rest of the user record stays. Takes the user's write lock.
void user_logout(quilm::Quilm& quilm);
Result<void> wipe_user_data(quilm::Quilm& quilm) QUILM_REQUIRES(quilm.account_lock.capability());
Result<void> wipe_app_data(quilm::Quilm& quilm) QUILM_REQUIRES(quilm.account_lock.capability());
// What a user record deleted on the server does (handed to sync by the start-up). Sync meets the
// delete holding its start lock, which ranks after the account lock, so the wipe cannot run
// there: it is asked of the dispatcher by the internal event messaging::internal::DELETED_USER_WIPE
// with the logged-in user's id.
Result<void> ask_deleted_user_wipe(quilm::Quilm& quilm);
// That event's work, under the account lock (taken here): the user's data wiped when `user_id`
// is still the one logged in; otherwise only that user's files are removed. BadValue for an id
// auth::check_user_id refuses.
Result<void> wipe_deleted_user(quilm::Quilm& quilm, const std::string& user_id);

// ---- the profile as a whole ----
// The reply of "profile:load": the user's and the profile's lists.
Result<ravo::Value> load_reply(const User& user, const profile::Profile& profile);
}  // namespace quilm_core::accounts

namespace quilm_core::accounts {

// The sentence the host must send back to "user:get-login-token".
inline constexpr std::string_view LOGIN_TOKEN_CONSENT =
    "I understand this token contains my account's master key, and my account may be "
    "compromised if the token is misplaced.";

}  // namespace quilm_core::accounts

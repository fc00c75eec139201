#pragma once
// accounts: the logged-in core. Logging in (with a password, a login token or a saved login),
// joining, logging out, the password change and the account's deletion, the wipes of local
// data, and the profile as a whole (its load reply, export and import).
//
// Every operation takes the state object's locks in its documented order; none holds the
// user's write lock across a database call or a server request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "error/error.h"
#include "models/user.h"
#include "profile/profile.h"
#include "quilm/fwd.h"
#include "quilm/pending.h"
#include "ravo/ravo.h"

namespace quilm_core::accounts {

using models::user::User;

// ---- logging in ----
Result<void> login(const QuilmRef& quilm, const std::string& username, const std::string& password,
                   uint32_t auth_version);
Result<void> login_token(const QuilmRef& quilm, const std::string& token);
// Logs in on the server with a derived key and auth text (the user name already lower-cased):
// sets the API authorization, fills the logged-in user and loads the user's record.
Result<void> do_login(quilm::Quilm& quilm, const std::string& username, const crypto::key::Key& key,
                      const std::string& auth);
// The login token kept under a saved login's key.
Result<std::string> restore_login(const std::string& user_id, const crypto::key::Key& key);
// Saves the current login; the key that opens it again.
Result<crypto::key::Key> save_login(const QuilmRef& quilm);
Result<std::string> get_login_token(const QuilmRef& quilm);
// What follows every login: the user database, the profile, the search index, sync.
Result<void> post_login(const QuilmRef& quilm);

// ---- joining and the account ----
Result<void> do_join(const QuilmRef& quilm, const std::string& username,
                     const std::string& password,
                     const std::optional<pending::MigrateData>& migrated);
Result<void> join_migrate(const QuilmRef& quilm, const std::string& old_username,
                          const std::string& old_password, const std::string& new_username,
                          const std::string& new_password);
Result<void> change_user_password(const QuilmRef& quilm, const std::string& username,
                                  const std::string& password, const std::string& new_username,
                                  const std::string& new_password);
Result<void> delete_account(const QuilmRef& quilm);
Result<std::optional<User>> find_by_email(const QuilmRef& quilm, const std::string& email);

// ---- logging out and wiping ----
Result<void> logout(quilm::Quilm& quilm);
// Forgets the user's login (key, auth text, logged-in flag) and the API authorization, when
// logged in; the rest of the user record stays. Takes the user's write lock.
void user_logout(quilm::Quilm& quilm);
Result<void> wipe_user_data(quilm::Quilm& quilm);
Result<void> wipe_app_data(quilm::Quilm& quilm);

// ---- the profile as a whole ----
// The reply of "profile:load": the user's and the profile's lists.
Result<ravo::Value> load_reply(const User& user, const profile::Profile& profile);
Result<pending::Export> export_profile(const QuilmRef& quilm);
Result<pending::ImportResult> import_profile(const QuilmRef& quilm, const pending::ImportMode& mode,
                                             const pending::Export& data);

}  // namespace quilm_core::accounts

namespace quilm_core::accounts {

// The sentence the host must send back to "user:get-login-token".
inline constexpr std::string_view kLoginTokenConsent =
    "I understand this token contains my account's master key, and my account may be "
    "compromised if the token is misplaced.";

}  // namespace quilm_core::accounts

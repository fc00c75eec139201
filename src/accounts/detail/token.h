#pragma once
// accounts::token: login tokens and saved logins.
//
// A login token carries what is needed to log in again without the passphrase (the user's id,
// key, auth text and user name) as JSON {"id","key","auth","username"} (in this order),
// encrypted under the installation's token key and written as standard base64. The token key is
// the setting `login_token.key` (standard base64 of 32 bytes); there is no built-in key, and
// every token command fails with an error naming the setting while it is missing or not 32
// bytes.
//
// A saved login is such a token encrypted under a fresh random save key (returned to the host,
// never stored) in the file <data folder>/<user id>.login, written to a temporary name with
// mode 0600 and renamed into place.

#include <string>

#include "crypto/key.h"
#include "error/error.h"
#include "ravo/ravo.h"

namespace quilm_core::accounts::token {

struct LoginToken {
    std::string id;
    crypto::key::Key key;
    std::string auth;
    std::string username;
};

// The token key from `login_token.key`; a clear error naming the setting when it is missing,
// not base64 or not 32 bytes.
Result<crypto::key::Key> token_key();

// The token text of `token` under the token key.
Result<std::string> seal(const LoginToken& token);
// The token inside a token text: invalid base64 or a failed decryption is QError::Crypto,
// plaintext that is not UTF-8 generic, JSON that does not read as a token json_error.
Result<LoginToken> open(const std::string& text);

// The saved-login file of `user_id` (checked with auth::check_user_id first).
Result<std::string> saved_login_path(const std::string& user_id);
// Writes `token_text` encrypted under a new save key to the user's saved-login file; the key.
Result<crypto::key::Key> write_saved_login(const std::string& user_id,
                                           const std::string& token_text);
// The token text kept in the user's saved-login file, opened with `save_key`.
Result<std::string> read_saved_login(const std::string& user_id, const crypto::key::Key& save_key);
// Removes the user's saved-login file; a missing file is no error.
Result<void> remove_saved_login(const std::string& user_id);

}  // namespace quilm_core::accounts::token

namespace ravo {
template <>
struct Reader<quilm_core::accounts::token::LoginToken> {
    static std::expected<quilm_core::accounts::token::LoginToken, std::string> read(const Value& v);
};
}  // namespace ravo

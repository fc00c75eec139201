#pragma once
// accounts::auth: the derivation of a user's key and auth value from user name and passphrase,
// and the check of user ids that come from the server or the host.
//
// The derivation has no random part: the same (lower-cased) user name and passphrase always give
// the same 32-byte key and the same 322-character auth text, which is what lets the server
// compare the auth value. The passphrase itself never leaves the device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/key.h"
#include "error/error.h"

namespace quilm_core::accounts::auth {

// (key, auth) for the user name (already lower-cased by the caller) and the passphrase as
// entered. Version 0 only: another one is NotImplemented wrapped at "src/models/user" 156.
//   salt  = SHA-512("v" + version + "/" + username)[0..32]
//   key   = scryptsalsa208sha256(password, salt, opslimit 524288, memlimit 16 MiB)
//   nonce = SHA-512(username)[0..12]
//   auth  = hex(encrypt(key, hex(SHA-512(password)), chacha20poly1305 with that nonce))
// A derivation or encryption failure is QError::Crypto, without a location.
Result<std::pair<crypto::key::Key, std::string>> generate_auth(std::string_view username,
                                                               std::string_view password,
                                                               uint16_t version);

// The Unicode lower-case mapping of a user name or address (UTF-8 in, UTF-8 out).
std::string lower(std::string_view text);

// The longest user name and passphrase of an account, in characters (Unicode scalar values).
// Joining refuses longer ones, and so do the login and the password change, before anything is
// derived from them: lower-casing a name and deriving the key both cost in proportion to the text.
inline constexpr size_t MAX_USERNAME_CHARS = 256;
inline constexpr size_t MAX_PASSWORD_CHARS = 1024;
// Validation (subtype "user") as joining's own checks give it: ("username", "Please enter a
// username 256 characters or shorter.") wrapped at "src/models/validate" 20, else ("password",
// "Please enter a passphrase 1024 characters or shorter.") wrapped at "src/models/user" 207. A
// text of more than four bytes per allowed character is refused by its size alone, unread.
Result<void> check_lengths(std::string_view username, std::string_view password);

// User ids become file names, globs and URL segments: only decimal ids or 1 to 64 characters of
// [0-9A-Za-z_-] are accepted; anything else is BadValue, before any file or request is touched.
Result<void> check_user_id(std::string_view id);

}  // namespace quilm_core::accounts::auth

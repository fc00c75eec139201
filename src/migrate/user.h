#pragma once
// migrate::user: the older server's key and auth derivation. The same user name and password
// give the auth text the older server expects at "/auth" and the key that opens the user's old
// keychain, in two versions: 1 (tried first) and 0. User name and password are used as the
// caller's UTF-8 bytes exactly (no trimming, no case folding).
//
// Pure functions (apart from the log line of generate_auth): any number may run at once. Nothing
// is cached; a version-1 key costs 100000 rounds of HMAC-SHA-256.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "migrate/crypto/key.h"
#include "migrate/error.h"
#include "migrate/util.h"

namespace migrate::user {

// The iteration count of the version-1 login key.
inline constexpr uint32_t LOGIN_ITERATIONS = 100000;

// Version 0: PBKDF2-HMAC-SHA-1 over the password, salt user name + ":b_dash_with_dil", 400
// rounds (the iteration argument is not used). Version 1: PBKDF2-HMAC-SHA-256 over the password,
// salt the lower-case hex SHA-256 of the user name, `iterations` rounds. 32 bytes either way.
// NotImplemented for any other version.
MResult<crypto::key::Key> generate_key(std::string_view username, std::string_view password,
                                       uint16_t version, uint32_t iterations);

// The key of `version` (as generate_key gives it) and the auth text, after a log line naming
// the version to the host. NotImplemented for a version other than 0 and 1.
MResult<std::pair<crypto::key::Key, std::string>> generate_auth(std::string_view username,
                                                                std::string_view password,
                                                                uint16_t version,
                                                                const util::Host& host);

}  // namespace migrate::user

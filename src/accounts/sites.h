#pragma once
// The error sites of accounts: the file and line that each of its errors names on the wire. They
// are protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::accounts {

inline constexpr error::Site CONSENT_SITE{"src/dispatch", 122};
inline constexpr error::Site VERSION_SITE{"src/models/user", 156};
inline constexpr error::Site STRANGE_ID_SITE{"src/models/user", 169};
inline constexpr error::Site REFUSED_SITE{"src/models/user", 229};
inline constexpr error::Site SERVER_ERROR_SITE{"src/models/user", 234};
inline constexpr error::Site CURRENT_CREDENTIALS_SITE{"src/models/user", 306};
inline constexpr error::Site IGNORE_NO_DB_SITE{"src/models/user", 345};
inline constexpr error::Site KEYCHAIN_NO_DB_SITE{"src/models/user", 362};
inline constexpr error::Site NO_AUTH_SITE{"src/models/user", 569};
inline constexpr error::Site NO_OLD_LOGIN_SITE{"src/quilm", 264};

}  // namespace quilm_core::accounts

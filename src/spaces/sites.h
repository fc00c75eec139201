#pragma once
// The error sites of spaces: the file and line that each of its errors names on the wire. They are
// protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::spaces {

inline constexpr error::Site SET_OWNER_SITE{"src/dispatch", 250};
inline constexpr error::Site EDIT_MEMBER_SITE{"src/dispatch", 260};
inline constexpr error::Site DELETE_MEMBER_SITE{"src/dispatch", 271};
inline constexpr error::Site LEAVE_SITE{"src/dispatch", 281};
inline constexpr error::Site SEND_INVITE_SITE{"src/dispatch", 291};
inline constexpr error::Site EDIT_INVITE_SITE{"src/dispatch", 301};
inline constexpr error::Site DELETE_INVITE_SITE{"src/dispatch", 312};
inline constexpr error::Site INVITE_ACCEPT_SITE{"src/models/invite", 181};
inline constexpr error::Site INVITE_EDIT_SITE{"src/models/invite", 192};
inline constexpr error::Site INVITE_DELETE_SITE{"src/models/invite", 206};
inline constexpr error::Site NO_USER_INVITE_SITE{"src/models/invite", 220};
inline constexpr error::Site SET_OWNER_NO_ID_SITE{"src/models/space", 264};
inline constexpr error::Site LEAVE_NO_ID_SITE{"src/models/space", 303};
inline constexpr error::Site ALREADY_MEMBER_SITE{"src/models/space", 326};
inline constexpr error::Site ALREADY_INVITED_SITE{"src/models/space", 330};
inline constexpr error::Site ACCEPT_NO_ID_SITE{"src/models/space", 343};
inline constexpr error::Site NO_PUBKEY_SITE{"src/models/space", 348};
inline constexpr error::Site NO_PRIVKEY_SITE{"src/models/space", 352};
inline constexpr error::Site NO_MESSAGE_SITE{"src/models/space", 358};
inline constexpr error::Site ACCEPT_CHECK_SITE{"src/models/space", 362};
inline constexpr error::Site EDIT_INVITE_NO_ID_SITE{"src/models/space", 387};

}  // namespace quilm_core::spaces

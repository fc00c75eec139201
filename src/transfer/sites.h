#pragma once
// The error sites of transfer: the file and line that each of its errors names on the wire. They
// are protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::transfer {

inline constexpr error::Site NO_DB_SITE{"src/profile", 104};
inline constexpr error::Site FULL_NO_DB_SITE{"src/profile", 184};
inline constexpr error::Site ITEM_NO_DB_SITE{"src/profile", 230};

}  // namespace quilm_core::transfer

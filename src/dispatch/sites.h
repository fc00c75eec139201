#pragma once
// The error sites of dispatch: the file and line that each of its errors names on the wire. They
// are protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::dispatch {

inline constexpr error::Site MISSING_COMMAND_SITE{"src/dispatch", 405};
inline constexpr error::Site MISSING_MID_SITE{"src/dispatch", 467};
inline constexpr error::Site MISSING_CMD_SITE{"src/dispatch", 472};

}  // namespace quilm_core::dispatch

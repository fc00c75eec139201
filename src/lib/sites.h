#pragma once
// The error sites of lib: the file and line that each of its errors names on the wire. They are
// protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::lib {

inline constexpr error::Site LOGGING_SITE{"src/lib", 99};

}  // namespace quilm_core::lib

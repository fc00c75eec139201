#pragma once
// The error sites of notes: the file and line that each of its errors names on the wire. They are
// protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::notes {

inline constexpr error::Site FIND_NOTES_QUERY_SITE{"src/dispatch", 337};
inline constexpr error::Site FIND_NOTES_INDEX_SITE{"src/dispatch", 342};
inline constexpr error::Site FIND_TAGS_QUERY_SITE{"src/dispatch", 358};
inline constexpr error::Site FIND_TAGS_INDEX_SITE{"src/dispatch", 363};
inline constexpr error::Site NO_FILE_SITE{"src/models/file", 192};
inline constexpr error::Site NO_DB_SITE{"src/quilm", 698};

}  // namespace quilm_core::notes

/*
 * Supplies constants only, each pairing a path text with a number; there is no state and no order
 * of calls. Code that makes an error names the constant for its place and wraps the error with it,
 * as load_profile does with LOAD_NO_DB_SITE. The pair identifies the place, not the number alone:
 * 354 occurs with "src/quilm" and with "src/sync/sync_model". Within each namespace the entries
 * are sorted by path and then by the number as text, which is why 116 stands before 48.
 */
#pragma once
// The error sites of sync: the file and line that each of its errors names on the wire. They are
// protocol constants (hosts and tests match them): never change one; a new error gets its own.

#include "error/error.h"

namespace quilm_core::sync {

inline constexpr error::Site SYNC_ACTION_SITE{"src/dispatch", 233};
// This and the next two tell apart the steps of sync_start that can find no user database: the
// wait at its beginning, the loading of the profile, and the reading of a page of notes for the
// index.
inline constexpr error::Site NO_DB_SITE{"src/quilm", 354};
inline constexpr error::Site LOAD_NO_DB_SITE{"src/quilm", 651};
inline constexpr error::Site INDEX_NO_DB_SITE{"src/quilm", 726};
inline constexpr error::Site NO_DATA_SITE{"src/sync/incoming", 403};
inline constexpr error::Site START_INIT_SITE{"src/sync/mod", 332};
inline constexpr error::Site START_CLOSED_SITE{"src/sync/mod", 339};

namespace queue {
// The three queue commands report the same missing "Quilm.db" field, so the site is what shows
// which of them failed.
inline constexpr error::Site GET_ALL_PENDING_SITE{"src/models/sync_record", 167};
inline constexpr error::Site KICK_FROZEN_SITE{"src/models/sync_record", 208};
inline constexpr error::Site DELETE_ITEM_SITE{"src/models/sync_record", 227};
}  // namespace queue

namespace attachment {
// Both names also exist in the enclosing namespace with other values. Inside attachment the
// unqualified name means these; dropping one would still compile there and silently report the
// outer site.
inline constexpr error::Site NO_DATA_SITE{"src/models/file", 245};
inline constexpr error::Site NO_DB_SITE{"src/models/file", 267};
}  // namespace attachment

namespace outgoing {
inline constexpr error::Site IGNORE_SITE{"src/sync/outgoing", 138};
inline constexpr error::Site READ_SITE{"src/sync/outgoing", 57};
inline constexpr error::Site FAILURE_SITE{"src/sync/outgoing", 89};
}  // namespace outgoing

namespace incoming {
inline constexpr error::Site IGNORE_READ_SITE{"src/sync/incoming", 144};
inline constexpr error::Site IGNORE_CLEAR_SITE{"src/sync/incoming", 149};
inline constexpr error::Site IO_SITE{"src/sync/incoming", 188};
inline constexpr error::Site API_SITE{"src/sync/incoming", 194};
inline constexpr error::Site TRANSACTION_SITE{"src/sync/incoming", 249};
inline constexpr error::Site BAD_ITEM_SITE{"src/sync/incoming", 297};
inline constexpr error::Site INIT_SITE{"src/sync/incoming", 341};
inline constexpr error::Site PASS_SITE{"src/sync/incoming", 360};
inline constexpr error::Site NO_SYNC_ID_SITE{"src/sync/incoming", 368};
}  // namespace incoming

namespace files::outgoing {
// Like the keychain entry of sync_model, this one carries a path unlike that of its neighbours, so
// a path cannot be worked out from the namespace.
inline constexpr error::Site NO_FILE_SITE{"src/models/file", 192};
inline constexpr error::Site IGNORE_DB_SITE{"src/sync/files/outgoing", 116};
inline constexpr error::Site FAILED_DB_SITE{"src/sync/files/outgoing", 131};
inline constexpr error::Site DELETE_DB_SITE{"src/sync/files/outgoing", 140};
inline constexpr error::Site PASS_DB_SITE{"src/sync/files/outgoing", 48};
inline constexpr error::Site USER_ID_SITE{"src/sync/files/outgoing", 71};
inline constexpr error::Site READY_DB_SITE{"src/sync/files/outgoing", 96};
}  // namespace files::outgoing

namespace files::incoming {
inline constexpr error::Site STATUS_SITE{"src/sync/files/incoming", 116};
inline constexpr error::Site SHORT_WRITE_SITE{"src/sync/files/incoming", 127};
// Four names from here to USER_ID_SITE are also in files::outgoing, with other paths and numbers;
// a mix-up compiles and shows only in the reported site.
inline constexpr error::Site FAILED_DB_SITE{"src/sync/files/incoming", 137};
inline constexpr error::Site DELETE_DB_SITE{"src/sync/files/incoming", 146};
inline constexpr error::Site PASS_DB_SITE{"src/sync/files/incoming", 49};
inline constexpr error::Site USER_ID_SITE{"src/sync/files/incoming", 72};
inline constexpr error::Site BAD_PATH_SITE{"src/sync/files/incoming", 86};
}  // namespace files::incoming

namespace sync_model {
inline constexpr error::Site MEM_UPDATE_SITE{"src/models/keychain", 130};
inline constexpr error::Site SAVE_FIRST_LOCK_SITE{"src/sync/sync_model", 162};
inline constexpr error::Site SAVE_SECOND_LOCK_SITE{"src/sync/sync_model", 207};
inline constexpr error::Site DELETE_LOCK_SITE{"src/sync/sync_model", 236};
inline constexpr error::Site NO_RECORD_DATA_SITE{"src/sync/sync_model", 250};
inline constexpr error::Site USER_EDIT_ONLY_SITE{"src/sync/sync_model", 258};
inline constexpr error::Site CANNOT_SAVE_TYPE_SITE{"src/sync/sync_model", 341};
inline constexpr error::Site STORED_COPY_NO_DB_SITE{"src/sync/sync_model", 354};
inline constexpr error::Site NOT_FOUND_SITE{"src/sync/sync_model", 358};
inline constexpr error::Site CANNOT_DELETE_TYPE_SITE{"src/sync/sync_model", 382};
inline constexpr error::Site BOARD_NO_SPACE_SITE{"src/sync/sync_model", 394};
inline constexpr error::Site MOVE_NO_DB_SITE{"src/sync/sync_model", 402};
inline constexpr error::Site BOARD_NOT_IN_PROFILE_SITE{"src/sync/sync_model", 406};
// In its place by the text order: "41" sorts between "406" and "417".
inline constexpr error::Site INCOMING_NO_DATA_SITE{"src/sync/sync_model", 41};
inline constexpr error::Site NOTE_NO_SPACE_SITE{"src/sync/sync_model", 417};
inline constexpr error::Site NOTE_NOT_LOADED_SITE{"src/sync/sync_model", 423};
inline constexpr error::Site CANNOT_MOVE_TYPE_SITE{"src/sync/sync_model", 429};
inline constexpr error::Site UNIMPLEMENTED_ACTION_SITE{"src/sync/sync_model", 435};
}  // namespace sync_model

}  // namespace quilm_core::sync

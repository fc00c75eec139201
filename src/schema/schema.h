#pragma once
// schema::get_schema: the document schema of a user database, the index rows through which its
// documents are found (see brenz/brenz.h for the form):
//   boards    space_id, user_id
//   keychain  item_id
//   notes     space_id, board_id, has_file
//   spaces    user_id
//   sync      "sync" over (type, frozen)
//   invites   no index rows (an entry without "indexes"); users: no entry at all
// Each index is named after its one field, except "sync".

#include "ravo/ravo.h"

namespace quilm_core::schema {

ravo::Value get_schema();

}  // namespace quilm_core::schema

#pragma once
// schema::get_schema: the document schema of a user database, the index rows through which its
// documents are found (see brenz/brenz.h for the form):
//   boards    space_id, user_id
//   keychain  item_id
//   notes     space_id, board_id, has_file
//   spaces    user_id
//   sync      "sync" over (type, frozen); "item" over item_id
//   invites   no index rows (an entry without "indexes"); users: no entry at all
// Each index is named after its one field, except the queue's two. A queue record stored before
// "item" existed has no row in it, and needs none: the index finds the records that refer to
// their item's stored document (sync/detail/queue.h), which databases of that time never held.

#include "ravo/ravo.h"

namespace quilm_core::schema {

ravo::Value get_schema();

}  // namespace quilm_core::schema

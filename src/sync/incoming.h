#pragma once
// sync::incoming: what other modules use of the incoming sync, the ignore list: the key/value
// entry "sync:incoming:ignore" of the user database (a JSON array of decimal texts) names the
// server's sync ids of changes this client made itself; the next applied reply skips records
// with those ids and then removes the entries it used. A caller that makes a change on the
// server directly (sharing, a password change) puts the reply's sync ids on it. The worker that
// applies the server's changes is in sync/detail/incoming.h.
//
// ignore_on_next and get_ignored run on their callers' threads with the database held.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"
#include "storage/storage.h"

namespace quilm_core::sync::incoming {

inline constexpr std::string_view IGNORE_KEY = "sync:incoming:ignore";

// The ignore list, in the order its entries were added.
Result<std::vector<std::string>> get_ignored(storage::Storage& db);
// Appends the decimal texts of `ids` to the ignore list (duplicates stay).
Result<void> ignore_on_next(storage::Storage& db, const std::vector<int64_t>& ids);

// Puts the "sync_ids" of a server reply on the ignore list when a user database is open; a
// failure is logged with `tag` and not returned.
void ignore_syncs_maybe(quilm::Quilm& quilm, const ravo::Value& reply, std::string_view tag);

}  // namespace quilm_core::sync::incoming

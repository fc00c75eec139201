#pragma once
// sync::queue: the outgoing queue of sync records in the user database, and the commands that
// show and mend it.

#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "models/sync_record.h"
#include "quilm/fwd.h"
#include "storage/storage.h"

namespace quilm_core::sync::queue {

using models::sync_record::SyncRecord;
using models::sync_record::SyncType;

// Where the queue commands report a missing user database.
inline constexpr error::Site GET_ALL_PENDING_SITE{"src/models/sync_record", 167};
inline constexpr error::Site KICK_FROZEN_SITE{"src/models/sync_record", 208};
inline constexpr error::Site DELETE_ITEM_SITE{"src/models/sync_record", 227};

// The records of one type (frozen or not), or of the whole queue, in id order.
Result<std::vector<SyncRecord>> find(storage::Storage& db, const std::optional<SyncType>& type);
// The first record of the queue in id order, frozen or not.
Result<std::optional<SyncRecord>> next(storage::Storage& db);
// Every record whose type is not among `types`, in id order.
Result<std::vector<SyncRecord>> allbut(storage::Storage& db, const std::vector<SyncType>& types);
// Counts one failed send of the stored record with the failed record's id (frozen at the
// fifth) and keeps the failed record's error.
Result<void> handle_failed_sync(storage::Storage& db, const SyncRecord& failed);
// The whole queue in id order with "blocked" set after the first frozen record.
Result<std::vector<SyncRecord>> get_all_pending(const QuilmRef& quilm);
// Clears the frozen mark of the stored record `id` (its error count stays).
Result<void> kick_frozen_sync(const QuilmRef& quilm, const std::string& id);
// Removes the record `id` from the queue; an id that is not stored is no error.
Result<void> delete_sync_item(const QuilmRef& quilm, const std::string& id);

}  // namespace quilm_core::sync::queue

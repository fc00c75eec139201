#pragma once
// sync::sync_model: saving and deleting models through sync: the user database, the outgoing
// queue and the in-memory profile, in that order. The keychain's entries go the same way.

#include <string>

#include "crypto/key.h"
#include "error/error.h"
#include "models/keychain.h"
#include "models/sync_record.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"

namespace quilm_core::sync::sync_model {

inline constexpr error::Site MEM_UPDATE_SITE{"src/models/keychain", 130};

// Saves or deletes the model a sync record describes (the command "profile:sync:model").
Result<ravo::Value> dispatch(const QuilmRef& quilm, const models::sync_record::SyncRecord& record);
// Deletes a space and what it holds; `local_only` keeps the server out of it.
Result<void> delete_space(const QuilmRef& quilm, const std::string& space_id, bool local_only);

// Stores `key` as the keychain entry of `item_id` through the sync path: an edit of the
// profile's entry of that item when there is one, else an add. Reads the user, then the
// profile, one after the other, and holds neither while the sync path runs.
Result<void> save_key(quilm::Quilm& quilm, const std::string& item_id, const crypto::key::Key& key,
                      const std::string& type, bool skip_remote_sync);
// Deletes every entry of `item_id` through the sync path, in list order; the first failure is
// returned at once (earlier deletes stand).
Result<void> remove_key(quilm::Quilm& quilm, const std::string& item_id, bool skip_remote_sync);

// Applies a saved, deleted or received keychain entry to the profile's keychain, by the
// record's action (the only part of the record read):
//   add, edit        the entry replaces every entry of its item, at the end of the list; an
//                    entry without "k" fails with MissingField "Keychain.k" (wrapped at
//                    "src/models/keychain" 130) and the profile is not touched
//   delete           the entries with the entry's id are taken out (a delete carries only
//                    the id)
//   move-space, change-password   nothing
// Takes the write lock of the profile for the change and no other lock; the caller holds no
// lock of the profile.
Result<void> mem_update(quilm::Quilm& quilm, models::keychain::KeychainEntry entry,
                        const models::sync_record::SyncRecord& record);

}  // namespace quilm_core::sync::sync_model

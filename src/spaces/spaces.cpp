// What the sharing operations leave for after their result is back in the profile: the echoes
// to skip and the changed space's clear object to store.

#include "spaces/detail/spaces.h"

#include <optional>

#include "quilm/quilm.h"
#include "storage/storage.h"
#include "sync/incoming.h"
#include "sync/sync_model.h"

namespace quilm_core::spaces {

Result<void> finish(quilm::Quilm& quilm, Followup& later) {
    for (const auto& [reply, tag] : later.echoes) {
        sync::incoming::ignore_syncs_maybe(quilm, reply, tag);
    }
    later.echoes.clear();
    if (!later.store_space) return {};
    const std::string id = *later.store_space;
    later.store_space.reset();

    // The database before the profile, as the lock order has them. Only what the sharing
    // operations change is taken from the profile: the stored body and key references stay.
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return {};
    auto stored = QTRY(db->get<Space>("spaces", id));
    if (!stored) return {};
    {
        auto profile = quilm.profile.read();
        const Space* current = nullptr;
        for (const auto& s : profile->spaces) {
            if (s.id == id) {
                current = &s;
                break;
            }
        }
        if (current == nullptr) return {};
        stored->user_id = current->user_id;
        stored->members = current->members;
        stored->invites = current->invites;
    }
    QTRY(sync::sync_model::keep_queued_data(*db, models::sync_record::SyncType::Space, id));
    return db->save(*stored);
}

}  // namespace quilm_core::spaces

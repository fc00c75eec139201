#pragma once
// sync::sync_model, in-memory updates: what a saved, deleted or received model changes in the
// profile, the search index and the live user. Each takes the model over with the update
// record that describes the change (its action is the only part read) and may replace the
// record's data with the model as memory holds it afterwards, which "sync:update" then tells the
// host. The keychain entry's own update is declared in sync/sync_model.h.
//
// Locks. None is held by the caller. An update takes the profile's write lock for its change
// and, under it, only locks after the profile (the user id and the user, for a space's members).
// A delete that removes stored boards or notes reads them under the user database's mutex with
// no profile lock held, deletes them through the sync path (locally only), and only then takes
// the profile's write lock to drop the model itself. A note's update loads the note (the user
// database's mutex, inside it the profile and the user) before it takes the search index.

#include "error/error.h"
#include "models/board.h"
#include "models/file.h"
#include "models/invite.h"
#include "models/note.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "models/user.h"
#include "quilm/fwd.h"

namespace quilm_core::sync::sync_model {

// add, edit: merged into the profile's space of the same id (else appended), its members
// processed, the record's data the space as the profile holds it. delete: the stored boards and
// notes of the space deleted locally, then the space taken out of the profile (MissingField
// "Space.id" without an id). move-space, change-password: nothing.
Result<void> mem_update(quilm::Quilm& quilm, models::space::Space space,
                        models::sync_record::SyncRecord& record);
// add, edit, move-space: merged into the profile's board of the same id (else appended), the
// record's data the merged board; a moved board carries its new space at once. delete: the
// stored notes of the board deleted locally (a note without id skipped with a warning), then the
// board taken out of the profile (MissingField "Board.id" without an id). change-password:
// nothing.
Result<void> mem_update(quilm::Quilm& quilm, models::board::Board board,
                        models::sync_record::SyncRecord& record);
// add, edit, move-space: the note loaded again from the user database (nothing more when it is
// no longer stored), the record's data that note, and the note indexed once as stored. delete:
// the note unindexed and its attachment files removed. change-password: nothing.
Result<void> mem_update(quilm::Quilm& quilm, models::note::Note note,
                        models::sync_record::SyncRecord& record);
// The memory update of a note a batch save has just stored, for the model it stored (opened):
// the note indexed as it is, without reading it back. Takes the search index's lock only.
Result<void> index_saved_note(quilm::Quilm& quilm, const models::note::Note& note);
// add, edit: merged into the profile's invite of the same id (else appended), the record's data
// the merged invite. delete: every profile invite with that id taken out (MissingField
// "Invite.id" without an id). move-space, change-password: nothing.
Result<void> mem_update(quilm::Quilm& quilm, models::invite::Invite invite,
                        models::sync_record::SyncRecord& record);
// delete: the note of that id (an attachment's id is its note's), when stored, saved locally
// with has_file false and without its attachment description, which is stale now. Other
// actions: nothing.
Result<void> mem_update(quilm::Quilm& quilm, models::file::FileData file,
                        models::sync_record::SyncRecord& record);
// Never locks the live user (a caller may hold it): its changes go to the core as internal
// events. add, edit: "user:edit" with the user's JSON. change-password:
// "user:change-password:logout". delete: "user:delete" to the host (a failure only logged),
// then the wipe of the user's data (refused when the start-up gave no wipe). move-space: nothing.
Result<void> mem_update(quilm::Quilm& quilm, models::user::User user,
                        models::sync_record::SyncRecord& record);

// Puts a space's members in order: when the logged-in user owns it, the local owner entries
// (id 0) are dropped and, while no member is the owner, one is appended for the user; then every
// member's permissions become those of its role. Reads the user id, then the user, each under
// its own read lock; the caller may hold the profile.
Result<void> process_members(quilm::Quilm& quilm, models::space::Space& space);

}  // namespace quilm_core::sync::sync_model

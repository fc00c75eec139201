#pragma once
// sync::sync_model: saving and deleting models through sync: the user database, the outgoing
// queue and the in-memory profile, in that order. The keychain's entries go the same way.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/file.h"
#include "models/keychain.h"
#include "models/sync_record.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"
#include "storage/storage.h"
#include "sync/mem_update.h"
#include "sync/sites.h"

namespace quilm_core::sync::sync_model {

using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;

// ---- the one road of a local change ----
//
// save_model: validates the model, completes it from its stored copy (edit and the other
// actions) or gives it an id and a key (add), finds its key, wraps it for its parents, encrypts
// it on the worker pool, stores it and (unless `skip_remote_sync`) queues its sync record, then
// applies it in memory. The result is the model's whole JSON after the save; the model keeps
// what the save gave it. A Board or Note whose space has no key in the profile is refused
// (NotFound "key for `space` not found (...)") before anything is stored.
//
// Locks: the user database's mutex around the stored-copy lookup and around the store, never
// with the profile or the user held; the caller holds no lock of the state object. Defined for
// User, KeychainEntry, Space, Board and Note.
template <class M>
Result<ravo::Value> save_model(SyncAction action, quilm::Quilm& quilm, M& model,
                               bool skip_remote_sync);

// What a caller adds to one save, each at its place on the road:
//   prepare    once the model has its id and key and before anything is stored; a failure
//              stores nothing (work that needs the model's key, such as encrypting its
//              attachment)
//   in_store   with the user database held, inside the one transaction that stores the model
//              and queues its record; a failure rolls both back
//   stored     after that transaction committed and before the memory update; a failure is
//              returned and what was stored stays
// `merge_stored` false saves an edit as it stands, taking only the stored key references: for
// a model loaded whole, whose absent fields are meant to be absent.
template <class M>
struct SaveSteps {
    std::function<Result<void>(const M&)> prepare;
    std::function<Result<void>(storage::Storage&)> in_store;
    std::function<Result<void>()> stored;
    bool merge_stored = true;
};
template <class M>
Result<ravo::Value> save_model(SyncAction action, quilm::Quilm& quilm, M& model,
                               bool skip_remote_sync, const SaveSteps<M>& steps);

// One model of a batch save, with its action and its steps.
template <class M>
struct BatchSave {
    SyncAction action = SyncAction::Add;
    M model;
    SaveSteps<M> steps;
};
// Told of each model of a batch once it is stored and applied in memory: its index in the
// list. A failure ends the batch's reports with that error.
using BatchApplied = std::function<Result<void>(size_t index)>;
// save_model for a list of models of one type, with one commit for the list. Each model is
// prepared in list order as save_model prepares it (validation, stored copy or id and key, key
// finding and wrapping, its prepare step, a space's keychain entry); the first that fails cuts
// the list there. The models before the cut are encrypted together on the worker pool, then
// stored with their queued records and in_store steps in ONE transaction under one hold of the
// user database's mutex (a failure there rolls the whole list back: none of it stays); the adds
// go in as new documents, so an add whose id is stored already (in any table) is such a
// failure instead of a replacement. Then, per model in order: its stored step, its memory
// update (a note is indexed as it was stored, without reading it back; the model is taken
// over: the list's models are moved from afterwards) and `applied`; every stored model is
// applied in memory even after one of these failed, `applied` only up to the first failure.
// The result is the first failure in list order, after everything before it was applied; a
// model at or after the cut got no stored step (a prepare step's leftovers are its caller's).
// The caller holds no lock of the state object. Defined for Space, Board and Note.
template <class M>
Result<void> save_models(quilm::Quilm& quilm, std::vector<BatchSave<M>>& items,
                         bool skip_remote_sync, const BatchApplied& applied);

// Deletes the model `id` of type M locally (a space: its keychain entries first), queues a
// delete record unless `skip_remote_sync`, and applies the delete in memory. Defined for
// KeychainEntry, Space, Board, Note and Invite.
template <class M>
Result<void> delete_model(quilm::Quilm& quilm, const std::string& id, bool skip_remote_sync);
// The same with a step inside the delete's transaction (before the model's own record) and one
// after it committed, before the memory update.
struct DeleteSteps {
    std::function<Result<void>(storage::Storage&)> in_store;
    std::function<Result<void>()> stored;
};
template <class M>
Result<void> delete_model(quilm::Quilm& quilm, const std::string& id, bool skip_remote_sync,
                          const DeleteSteps& steps);

// ---- the per-model hooks ----
//
// Stores (or, for delete, removes) the model in its table and, unless `skip_remote_sync`,
// queues a new outgoing record: action, item_id, the given user id, the model's sync type, and
// as data the model's public fields ({"id"} alone for a delete). The caller holds the database.
template <class M>
Result<void> outgoing(const M& model, SyncAction action, const std::string& user_id,
                      storage::Storage& db, bool skip_remote_sync);
// For a caller that replaces a stored space, board or note outside this road: keeps the
// document about to change in the queued add that refers to it (see sync/detail/queue.h), so
// the add still goes out as it was queued. The caller holds the database.
Result<void> keep_queued_data(storage::Storage& db, models::sync_record::SyncType type,
                              const std::string& item_id);
// Applies one record received from the server to the database (the incoming worker, inside
// its transaction): deletes, or reads and stores the model, leaving its public fields as the
// record's data. Defined for User, KeychainEntry, Space, Board, Note and Invite.
template <class M>
Result<void> incoming(storage::Storage& db, SyncRecord& record);
// Builds the update record (action, item id, user id "0", type, the model's whole JSON), runs
// the type's in-memory update, then tells the host "sync:update" while sync was started.
template <class M>
Result<void> run_mem_update(quilm::Quilm& quilm, M model, SyncAction action);

// Saves, deletes or moves the model a sync record describes (the command "profile:sync:model"),
// after the logged-in user's rights in the spaces concerned are checked: in the space the data
// names and, for a model already stored, in the space it is stored in (a change of space needs
// the rights to take it out of one and into the other). Every check comes before any change.
// An add that carries the id of a stored model is an edit of it, so it keeps the stored key and
// owner. The result is the saved model's JSON (add, edit) or an empty object.
Result<ravo::Value> dispatch(const QuilmRef& quilm, const models::sync_record::SyncRecord& record);
// dispatch for a list of records, in list order, as one dispatch after another with `applied`
// (the record's index) after each: the same checks, errors and saves. Runs of adds and edits of
// spaces, boards or notes are saved in batches (save_models): each record's own checks (its data
// read, its rights) come first, in order, and the first that fails cuts the batch; what comes
// before it is saved, then its error is returned. A record whose id another record of the running
// batch already uses starts a new batch, so that it meets its predecessor stored. Stops at the
// first failure: what was applied before it stays.
Result<void> dispatch_many(const QuilmRef& quilm, std::span<const SyncRecord> records,
                           const BatchApplied& applied);
// The same for records handed over: each record's data goes into its save instead of a copy of
// it (a migrated note carries its whole attachment as base64 text), so the records are fit only
// for destruction afterwards.
Result<void> dispatch_many(const QuilmRef& quilm, std::vector<SyncRecord>&& records,
                           const BatchApplied& applied);
// An add or edit of a space, board or note as dispatch_many takes it, but typed: the model the
// record's data would be read into and, for a note, the attachment its data would carry
// ("file"."filedata"). What a caller that holds models, such as an import, hands over instead of
// writing each model out as JSON only to have it read back.
template <class M>
struct ModelChange {
    SyncAction action = SyncAction::Add;
    M model;
    std::optional<models::file::FileData> file;
};
// dispatch_many for typed changes of one kind, taken over: the same checks, errors, batches and
// saves as records whose data is each model's JSON. An action other than add or edit is refused
// (BadValue) where it stands, after the changes before it were saved. Defined for Space, Board
// and Note.
template <class M>
Result<void> dispatch_changes(const QuilmRef& quilm, std::vector<ModelChange<M>>&& changes,
                              const BatchApplied& applied);
// The note stored under `id`, as stored (not opened). MissingField "quilm is missing `db`
// object" without a user database, NotFound "that notes model wasn't found" when not stored.
Result<models::note::Note> get_model(quilm::Quilm& quilm, const std::string& id);

// Moves the board (stored, opened) and then each of its stored notes, in the index's order, to
// `space_id`, each saved with the action move-space and queued. Stops at the first failure:
// what moved before it stays moved.
Result<void> move_spaces(quilm::Quilm& quilm, models::board::Board board,
                         const std::string& space_id);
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

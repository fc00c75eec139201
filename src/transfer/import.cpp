// The profile's import: an export document applied to the logged-in account through the sync
// path, item by item, as if the user made each change (permission checks, encryption, the
// user database and the outgoing queue).
//
// Items the account does not hold are added under ids rewritten for this account and server:
// the client-id part of each id (the 64 middle hex digits) becomes the import client id,
// SHA-256 of the endpoint, "/" and the user id, so creation time and counter survive, and a
// second import of the same document finds what the first added. The old -> new ids are
// remembered for the run so that boards and notes follow their space and board.
//
// The whole document is checked before anything changes (ids present and rewritable, every
// attachment entry with an id, and the note it names describing an attachment); past that
// check nothing is rolled back: an error ends the run and what was applied before it stays
// applied. An attachment entry that names no note of the document is dropped with a log line:
// it has nothing to go with, and the rest of the document is sound.
//
// The items are applied in chunks of one kind: each item's own part (look-ups, id map, data,
// rights) in order, then the chunk stored with one commit (sync_model::dispatch_changes), then per
// item the memory update and the tally event, so that a document of thousands of notes does not
// pay a disk sync per note. What a host sees is the same as item by item: an item that fails
// ends the run with the items before it applied.
//
// Locks: the user database's mutex only around the listing of the spaces (mode "full") and the
// two look-ups of an item; none is held while deleting or dispatching.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "config/keys.h"
#include "crypto/hash.h"
#include "messaging/messaging.h"
#include "model_id/model_id.h"
#include "quilm/quilm.h"
#include "space_permissions/permissions.h"
#include "storage/storage.h"
#include "sync/sync_model.h"
#include "transfer/sites.h"
#include "transfer/transfer.h"
#include "util/logger.h"

namespace quilm_core::transfer {

namespace {

using models::board::Board;
using models::file::FileData;
using models::note::Note;
using models::space::Space;
using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;
using models::sync_record::SyncType;
using profile::ImportMode;
using ravo::Value;
using sync::sync_model::ModelChange;

constexpr const char* LOG_TARGET = "quilm_core::profile";

// An item's id in the document and the id it is added under when the account lacks it.
struct Rewrite {
    std::string old_id;
    std::string new_id;
};

// The refusal of a document that fails the check; names places, never the document's text.
QError refused(std::string why) {
    return QError::bad_value("import refused, nothing changed: " + std::move(why));
}

std::string import_client_id(const std::string& endpoint, const std::string& user_id) {
    const auto digest = crypto::sha256(endpoint + "/" + user_id);
    return codec::hex_encode(digest);
}

// The ids of every item of one list, checked: present and rewritable.
template <class M>
Result<std::vector<Rewrite>> planned_ids(const std::vector<M>& items, std::string_view kind,
                                         const std::string& cid) {
    std::vector<Rewrite> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const std::optional<std::string>& id = items[i].id;
        if (!id) return fail(refused(fmt::format("{} {} of the document has no id", kind, i)));
        auto rewritten = model_id::cid_w_client_id(*id, cid);
        if (!rewritten) {
            return fail(
                refused(fmt::format("the id of {} {} of the document is no model id", kind, i)));
        }
        out.push_back({*id, std::move(*rewritten)});
    }
    return out;
}

// The attachments by the id of their note, checked against the notes: each entry has an id,
// and the first note of that id (the one that takes it) describes an attachment. An entry whose
// id no note has is left out (logged by its place, not its text). A later entry with the same
// id replaces the earlier one.
Result<std::unordered_map<std::string, FileData>> file_map(std::vector<FileData>& files,
                                                           const std::vector<Note>& notes) {
    std::unordered_map<std::string, const Note*> by_id;
    by_id.reserve(notes.size());
    for (const Note& note : notes) {
        if (note.id) by_id.emplace(*note.id, &note);
    }
    std::unordered_map<std::string, FileData> out;
    out.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const std::optional<std::string>& file_id = files[i].id;
        if (!file_id) return fail(refused(fmt::format("files entry {} has no id", i)));
        auto note = by_id.find(*file_id);
        if (note == by_id.end()) {
            QLOG_WARN(LOG_TARGET,
                      "Profile::import() -- files entry {} belongs to no note of the document; "
                      "ignored",
                      i);
            continue;
        }
        if (!note->second->file) {
            return fail(refused(
                fmt::format("files entry {} belongs to a note without a file description", i)));
        }
        std::string id = *file_id;
        out.insert_or_assign(std::move(id), std::move(files[i]));
    }
    return out;
}

SyncRecord action_of(SyncAction action, SyncType type, const std::string& item_id) {
    SyncRecord r;
    r.action = action;
    r.type = type;
    r.item_id = item_id;
    return r;
}

// Mode "full": the user's own stored spaces go first, each through sync (their boards and notes
// with them). A space the user may not delete stays, without error.
Result<void> delete_own_spaces(quilm::Quilm& quilm, std::vector<SyncRecord>& actions) {
    std::vector<Space> stored;
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(QError::wrap(QError::missing_field("quilm.db"), FULL_NO_DB_SITE));
        stored = QTRY(db->all<Space>("spaces"));
    }
    const std::string user_id = QTRY(quilm.get_user_id());
    for (const Space& space : stored) {
        if (space.user_id != user_id) continue;
        const std::string id = QTRY(space.id_or_else());
        if (!space_permissions::permission_check(quilm, id,
                                                 space_permissions::Permission::DeleteSpace))
            continue;
        QTRY(sync::sync_model::delete_model<Space>(quilm, id, false));
        actions.push_back(action_of(SyncAction::Delete, SyncType::Space, id));
    }
    return {};
}

// One run's working data.
struct Run {
    const QuilmRef& quilm;
    ImportMode mode;
    std::vector<SyncRecord>& actions;
    // Old id -> rewritten id, for spaces, boards and notes alike.
    std::unordered_map<std::string, std::string> id_map;
    std::unordered_map<std::string, FileData> files;
    uint32_t tally = 0;
};

// An id through the id map, when the map has it.
void switch_id_if_needed(const std::unordered_map<std::string, std::string>& id_map,
                         std::string& id) {
    if (auto found = id_map.find(id); found != id_map.end()) id = found->second;
}

// The item's own part of its import, in the document's order: the look-ups, the id map, the
// attachment; then the skip rule. The change to dispatch, or nothing for a skipped item.
template <class M>
Result<std::optional<ModelChange<M>>> plan_item(Run& run, M item, SyncType type, const Rewrite& ids,
                                                const std::unordered_set<std::string>& stored) {
    std::string applied = ids.new_id;
    bool exists = false;
    if (stored.contains(ids.old_id)) {
        applied = ids.old_id;
        exists = true;
    } else {
        exists = stored.contains(ids.new_id);
    }
    item.id = applied;
    if (applied == ids.new_id) run.id_map.insert_or_assign(ids.old_id, ids.new_id);

    std::optional<FileData> attachment;
    if constexpr (std::same_as<M, Board>) {
        switch_id_if_needed(run.id_map, item.space_id);
    } else if constexpr (std::same_as<M, Note>) {
        switch_id_if_needed(run.id_map, item.space_id);
        if (item.board_id) switch_id_if_needed(run.id_map, *item.board_id);
        // Taken even when the note is skipped below: an attachment goes with its note or not at
        // all.
        if (auto file = run.files.find(ids.old_id); file != run.files.end()) {
            attachment = std::move(file->second);
            run.files.erase(file);
        }
    }

    if (run.mode == ImportMode::Restore && exists) return std::optional<ModelChange<M>>();
    const SyncAction action = exists ? SyncAction::Edit : SyncAction::Add;
    QLOG_INFO(LOG_TARGET, "Profile::import() -- import: \"{}\"/\"{}\"/{}",
              models::sync_record::json_name(action), models::sync_record::json_name(type),
              applied);
    run.actions.push_back(action_of(action, type, applied));
    return std::optional<ModelChange<M>>(
        ModelChange<M>{action, std::move(item), std::move(attachment)});
}

// The most items planned ahead of their dispatch; dispatch_changes saves them with one commit.
constexpr size_t CHUNK_MAX = 256;

// Which of the old and new ids of the items from `first` (as many as a chunk holds) are stored
// in M's table, read with a few statements for the whole chunk.
template <class M>
Result<std::unordered_set<std::string>> stored_ids(quilm::Quilm& quilm,
                                                   const std::vector<Rewrite>& ids, size_t first) {
    std::vector<std::string> wanted;
    const size_t end = std::min(ids.size(), first + CHUNK_MAX);
    wanted.reserve(2 * (end - first));
    for (size_t i = first; i < end; ++i) {
        wanted.push_back(ids[i].old_id);
        wanted.push_back(ids[i].new_id);
    }
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(QError::wrap(QError::missing_field("quilm.db"), ITEM_NO_DB_SITE));
    auto docs = QTRY(db->documents_by_id(storage::TABLE<M>, wanted));
    std::unordered_set<std::string> out;
    out.reserve(docs.size());
    for (const Value& doc : docs) {
        if (auto id = ravo::get_opt<std::string>({"id"}, doc)) out.insert(std::move(*id));
    }
    return out;
}

// The items of one list, in chunks: each item's own part first, in order, then the chunk's
// records dispatched together, each followed by its tally event. The first item whose own part
// fails ends the chunk there: the items before it are still dispatched, then the error is
// returned. An item whose old or new id is one of the chunk's is planned only after the chunk
// is stored, so that its look-ups find what the document put there before it.
template <class M>
Result<void> import_list(Run& run, std::vector<M>& items, SyncType type,
                         const std::vector<Rewrite>& ids) {
    const sync::sync_model::BatchApplied tally = [&run](size_t) -> Result<void> {
        ++run.tally;
        return messaging::ui_event("profile:import:tally", run.tally);
    };
    size_t next = 0;
    while (next < items.size()) {
        std::vector<ModelChange<M>> chunk;
        std::unordered_set<std::string> chunk_ids;
        std::optional<QError> failed;
        // Every item of the chunk lies in the range whose ids were looked up.
        const size_t chunk_first = next;
        const auto stored = QTRY(stored_ids<M>(*run.quilm, ids, chunk_first));
        for (; next < items.size() && next - chunk_first < CHUNK_MAX; ++next) {
            const Rewrite& rewrite = ids[next];
            if (chunk_ids.contains(rewrite.old_id) || chunk_ids.contains(rewrite.new_id)) break;
            auto record = plan_item(run, std::move(items[next]), type, rewrite, stored);
            if (!record) {
                failed.emplace(std::move(record).error());
                break;
            }
            chunk_ids.insert(rewrite.old_id);
            chunk_ids.insert(rewrite.new_id);
            std::optional<ModelChange<M>>& planned = *record;
            if (planned) chunk.push_back(std::move(*planned));
        }
        QTRY(sync::sync_model::dispatch_changes(run.quilm, std::move(chunk), tally));
        if (failed) return fail(std::move(*failed));
    }
    return {};
}

}  // namespace

Result<profile::ImportResult> import_profile(const QuilmRef& quilm_ref, ImportMode mode,
                                             profile::Export data) {
    quilm::Quilm& quilm = *quilm_ref;
    auto endpoint = config::get(config::API_ENDPOINT);
    if (!endpoint) return fail(QError(std::move(endpoint).error()));
    const std::string user_id = QTRY(quilm.get_user_id());
    const std::string cid = import_client_id(*endpoint, user_id);
    QLOG_INFO(LOG_TARGET, "Profile::import() -- running import (mode: \"{}\", cid: {})",
              profile::json_name(mode), cid);

    const auto space_ids = QTRY(planned_ids(data.spaces, "space", cid));
    const auto board_ids = QTRY(planned_ids(data.boards, "board", cid));
    const auto note_ids = QTRY(planned_ids(data.notes, "note", cid));
    auto files = QTRY(file_map(data.files, data.notes));

    profile::ImportResult result;
    if (mode == ImportMode::Full) QTRY(delete_own_spaces(quilm, result.actions));
    Run run{quilm_ref, mode, result.actions, {}, std::move(files), 0};
    QTRY(import_list(run, data.spaces, SyncType::Space, space_ids));
    QTRY(import_list(run, data.boards, SyncType::Board, board_ids));
    QTRY(import_list(run, data.notes, SyncType::Note, note_ids));
    return result;
}

}  // namespace quilm_core::transfer

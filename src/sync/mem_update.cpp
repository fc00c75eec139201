#include "sync/mem_update.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib_permissions/lib_permissions.h"
#include "messaging/internal_events.h"
#include "messaging/messaging.h"
#include "models/protected.h"
#include "models/space_member.h"
#include "notes/files.h"
#include "notes/notes.h"
#include "quilm/quilm.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::sync::sync_model {

namespace {

using models::json_of;
using models::board::Board;
using models::invite::Invite;
using models::note::Note;
using models::space::Space;
using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;
using models::user::User;
using ravo::Value;

constexpr std::string_view BOARD_TARGET = "quilm_core::models::board";
constexpr std::string_view USER_TARGET = "quilm_core::models::user";

// The stored models of `table` whose index `index` holds `id`; none without a user database.
template <class M>
Result<std::vector<M>> stored_under(quilm::Quilm& quilm, std::string_view table,
                                    std::string_view index, const std::string& id) {
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return std::vector<M>{};
    const std::string values[] = {id};
    return db->find<M>(table, index, std::span<const std::string>(values));
}

// The profile's list entry with the model's id (two models without id count as the same), merged
// with the model's JSON, or the model appended; the record's data is the entry afterwards.
template <class M>
Result<void> merge_or_append(std::vector<M>& list, M model, SyncRecord& record,
                             Result<void> (*after)(quilm::Quilm&, M&), quilm::Quilm& quilm) {
    auto found =
        std::find_if(list.begin(), list.end(), [&](const M& m) { return m.id == model.id; });
    if (found != list.end()) {
        auto written = QTRY(json_of(model));
        QTRY(found->merge_fields(written));
        if (after) QTRY(after(quilm, *found));
        record.data = QTRY(json_of(*found));
        return {};
    }
    if (after) QTRY(after(quilm, model));
    record.data = QTRY(json_of(model));
    list.push_back(std::move(model));
    return {};
}

// Deletes the stored models of one parent locally, each through the sync path.
template <class M>
Result<void> delete_stored(quilm::Quilm& quilm, const std::vector<M>& stored) {
    for (const auto& m : stored) {
        auto id = QTRY(m.id_or_else());
        QTRY(delete_model<M>(quilm, id, true));
    }
    return {};
}

Result<void> remove_attachment_files(quilm::Quilm& quilm, const Note& note) {
    // A deleted note carries only its id, so the files are looked up by the note alone; an id
    // that cannot be part of a file name never named one.
    if (!note.id || !notes::files::check_id(*note.id)) return {};
    return notes::files::remove_all(quilm.env, *note.id);
}

// The note as it is stored now, opened; nothing when it is no longer stored. The note handed
// over comes open from a save or from the server: while the stored copy still carries its very
// body it is the stored note, and opening the stored copy again would only repeat the work. A
// note changed meanwhile (or handed over closed) is read back and opened.
Result<std::optional<Note>> stored_note(quilm::Quilm& quilm, Note note) {
    auto id = QTRY(note.id_or_else());
    if (note.key && note.body) {
        std::optional<Note> stored;
        bool have_db = false;
        {
            auto guard = quilm.db->lock();
            std::optional<storage::Storage>& db = *guard;
            if (db) {
                have_db = true;
                stored = QTRY(db->get<Note>("notes", id));
            }
        }
        if (have_db && !stored) return std::optional<Note>();
        if (stored && stored->body == note.body) return std::optional<Note>(std::move(note));
    }
    auto loaded = QTRY(notes::load_notes(quilm, {id}));
    if (loaded.empty()) return std::optional<Note>();
    return std::optional<Note>(std::move(loaded.front()));
}

// How memory keeps one kind of the profile's lists (spaces, boards, invites) in step with a
// change: the actions merged into the list (the others but delete leave memory alone), what a
// merged entry gets before it is kept, and what goes with a deleted entry before it leaves.
template <class M>
struct ProfileList {
    std::vector<M> profile::Profile::* list;
    std::initializer_list<SyncAction> merged;
    Result<void> (*after_merge)(quilm::Quilm&, M&);
    Result<void> (*before_delete)(quilm::Quilm&, const std::string& id);
};

// The change applied to the list: merged or appended, or the entry (with what goes with it)
// deleted.
template <class M>
Result<void> update_list(quilm::Quilm& quilm, const ProfileList<M>& kind, M model,
                         SyncRecord& record) {
    if (std::find(kind.merged.begin(), kind.merged.end(), record.action) != kind.merged.end()) {
        auto profile = quilm.profile.write();
        return merge_or_append<M>((*profile).*kind.list, std::move(model), record, kind.after_merge,
                                  quilm);
    }
    if (record.action != SyncAction::Delete) return {};
    auto id = QTRY(model.id_or_else());
    if (kind.before_delete) QTRY(kind.before_delete(quilm, id));
    auto profile = quilm.profile.write();
    std::erase_if((*profile).*kind.list, [&](const M& m) { return m.id == id; });
    return {};
}

// A deleted space takes its stored boards and notes along, each deleted locally.
Result<void> delete_space_content(quilm::Quilm& quilm, const std::string& id) {
    auto boards = QTRY(stored_under<Board>(quilm, "boards", "space_id", id));
    QTRY(delete_stored(quilm, boards));
    auto notes = QTRY(stored_under<Note>(quilm, "notes", "space_id", id));
    return delete_stored(quilm, notes);
}

// A deleted board takes its stored notes along, each deleted locally.
Result<void> delete_board_notes(quilm::Quilm& quilm, const std::string& id) {
    auto notes = QTRY(stored_under<Note>(quilm, "notes", "board_id", id));
    for (const auto& note : notes) {
        if (!note.id) {
            QLOG_WARN(BOARD_TARGET,
                      "Board.delete_from_mem() -- got a note from the local DB with empty `id` "
                      "field");
            continue;
        }
        QTRY(delete_model<Note>(quilm, *note.id, true));
    }
    return {};
}

}  // namespace

Result<void> process_members(quilm::Quilm& quilm, Space& space) {
    using lib_permissions::gen::Role;
    auto user_id = QTRY(quilm.get_user_id());
    if (user_id == space.user_id) {
        auto& members = space.members;
        std::erase_if(members, [](const auto& m) { return m.id == 0; });
        const bool has_owner = std::any_of(members.begin(), members.end(),
                                           [](const auto& m) { return m.role == Role::Owner; });
        if (!has_owner) {
            models::space_member::SpaceMember owner;
            {
                auto user = quilm.user.read();
                owner.username = user->username;
            }
            owner.id = 0;
            owner.user_id = space.user_id;
            owner.space_id = space.id.value_or(std::string());
            owner.role = Role::Owner;
            members.push_back(std::move(owner));
        }
    }
    for (auto& m : space.members) m.permissions = m.role.allowed_permissions();
    return {};
}

Result<void> mem_update(quilm::Quilm& quilm, Space space, SyncRecord& record) {
    static constexpr ProfileList<Space> SPACES{&profile::Profile::spaces,
                                               {SyncAction::Add, SyncAction::Edit},
                                               &process_members,
                                               &delete_space_content};
    return update_list(quilm, SPACES, std::move(space), record);
}

Result<void> mem_update(quilm::Quilm& quilm, Board board, SyncRecord& record) {
    static constexpr ProfileList<Board> BOARDS{
        &profile::Profile::boards,
        {SyncAction::Add, SyncAction::Edit, SyncAction::MoveSpace},
        nullptr,
        &delete_board_notes};
    return update_list(quilm, BOARDS, std::move(board), record);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): every update takes its model over
Result<void> mem_update(quilm::Quilm& quilm, Note note, SyncRecord& record) {
    switch (record.action) {
        case SyncAction::ChangePassword:
            return {};
        case SyncAction::Delete: {
            auto guard = quilm.search.lock();
            std::optional<search::Search>& index = *guard;
            if (index) QTRY(index->unindex_note(note));
            return remove_attachment_files(quilm, note);
        }
        case SyncAction::Add:
        case SyncAction::Edit:
        case SyncAction::MoveSpace:
            break;
    }
    auto current = QTRY(stored_note(quilm, std::move(note)));
    if (!current) return {};
    const Note& stored = *current;
    auto written = ravo::to_value(stored);
    if (!written) return fail(QError::msg(std::move(written).error().display()));
    record.data = std::move(*written);
    return index_saved_note(quilm, stored);
}

Result<void> index_saved_note(quilm::Quilm& quilm, const Note& note) {
    auto guard = quilm.search.lock();
    std::optional<search::Search>& index = *guard;
    if (index) {
        QTRY(index->unindex_note(note));
        QTRY(index->index_note(note));
    }
    return {};
}

Result<void> mem_update(quilm::Quilm& quilm, Invite invite, SyncRecord& record) {
    static constexpr ProfileList<Invite> INVITES{
        &profile::Profile::invites, {SyncAction::Add, SyncAction::Edit}, nullptr, nullptr};
    return update_list(quilm, INVITES, std::move(invite), record);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): every update takes its model over
Result<void> mem_update(quilm::Quilm& quilm, models::file::FileData file, SyncRecord& record) {
    if (record.action != SyncAction::Delete) return {};
    auto id = QTRY(file.id_or_else());
    auto loaded = QTRY(notes::load_notes(quilm, {id}));
    if (loaded.empty()) return {};
    Note& note = loaded.front();
    note.has_file = false;
    note.file.reset();
    // Saved as loaded: a merge with the stored copy would bring the description back.
    SaveSteps<Note> steps;
    steps.merge_stored = false;
    QTRY(save_model(SyncAction::Edit, quilm, note, true, steps));
    return {};
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): every update takes its model over
Result<void> mem_update(quilm::Quilm& quilm, User user, SyncRecord& record) {
    switch (record.action) {
        case SyncAction::MoveSpace:
            return {};
        case SyncAction::ChangePassword:
            // This device's own change, heard back before the server's answer named its ids:
            // the change logs out and wipes by itself when it ends.
            if (quilm.changing_password.load()) {
                QLOG_INFO(USER_TARGET, "User.mem_update() -- own password change heard back");
                return {};
            }
            return messaging::app_event(messaging::internal::PASSWORD_CHANGE_LOGOUT,
                                        Value::object());
        case SyncAction::Add:
        case SyncAction::Edit: {
            auto written = QTRY(json_of(user));
            return messaging::app_event(messaging::internal::USER_EDIT, written);
        }
        case SyncAction::Delete:
            break;
    }
    auto* const wipe = quilm.hooks.wipe_user_data;
    if (!wipe) return fail(QError::not_implemented());
    if (auto sent = messaging::ui_event("user:delete", nullptr); !sent) {
        QLOG_ERROR(USER_TARGET, "User.mem_update() -- problem sending `user:delete` event: {}",
                   sent.error().display());
    }
    return wipe(quilm);
}

}  // namespace quilm_core::sync::sync_model

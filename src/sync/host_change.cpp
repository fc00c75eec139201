// The changes the host sends ("profile:sync:model"): each checked against the logged-in user's
// rights in the spaces it touches, then handed to the save path. Board moves live here too,
// since a board takes its notes along through the same path.

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "crypto/crypto.h"
#include "keys/keys.h"
#include "models/protected.h"
#include "notes/files.h"
#include "notes/notes.h"
#include "quilm/quilm.h"
#include "space_permissions/permissions.h"
#include "sync/detail/attachment.h"
#include "sync/sites.h"
#include "sync/sync_model.h"

namespace quilm_core::sync::sync_model {

namespace {

using lib_permissions::gen::Permission;
using models::board::Board;
using models::file::FileData;
using models::note::Note;
using models::space::Space;
using models::sync_record::display_name;
using models::sync_record::SyncType;
using models::user::User;
using ravo::Value;

QError at(QError e, error::Site site) {
    return QError::wrap(std::move(e), site);
}

// The refusal of a type that the host may not change this way.
QError cannot_direct_sync(SyncType type, error::Site site) {
    return at(
        QError::bad_value(fmt::format("cannot direct sync an item of type {}", display_name(type))),
        site);
}

Result<void> check(quilm::Quilm& quilm, const std::string& space_id, Permission permission) {
    return space_permissions::permission_check(quilm, space_id, permission);
}

// The stored copy of the model `id` of table `table`, nothing when not stored (or no id).
template <class M>
Result<std::optional<M>> stored_copy(quilm::Quilm& quilm, const std::optional<std::string>& id) {
    if (!id) return std::optional<M>{};
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) {
        return fail(
            at(QError::missing_field("quilm is missing `db` object"), STORED_COPY_NO_DB_SITE));
    }
    return db->get<M>(storage::TABLE<M>, *id);
}

// The rights an add or edit of a board or note needs. An add with the id of a stored model is
// an edit of that model. An edit needs the edit right where the data puts it and where it is
// stored; a change of space also needs the rights to take it out of the old space and put it
// into the new one.
struct InSpaceRights {
    Permission add;
    Permission edit;
    Permission remove;
};
constexpr InSpaceRights BOARD_RIGHTS{Permission::AddBoard, Permission::EditBoard,
                                     Permission::DeleteBoard};
constexpr InSpaceRights NOTE_RIGHTS{Permission::AddNote, Permission::EditNote,
                                    Permission::DeleteNote};

// Checks an add or edit of a board or note against its stored copy, which it returns. An add
// with a stored id becomes an edit of it (`action` changed); an add is owned by the logged-in
// user.
template <class M>
Result<std::optional<M>> check_write(quilm::Quilm& quilm, SyncAction& action, M& model,
                                     const InSpaceRights& rights) {
    auto stored = QTRY(stored_copy<M>(quilm, model.id));
    if (action == SyncAction::Add && stored) action = SyncAction::Edit;
    if (action == SyncAction::Add) {
        QTRY(check(quilm, model.space_id, rights.add));
        model.user_id = QTRY(quilm.get_user_id());
        return stored;
    }
    QTRY(check(quilm, model.space_id, rights.edit));
    if (!stored || stored->space_id == model.space_id) return stored;
    QTRY(check(quilm, stored->space_id, rights.edit));
    QTRY(check(quilm, stored->space_id, rights.remove));
    QTRY(check(quilm, model.space_id, rights.add));
    return stored;
}

// An add or edit checked against the user's rights, ready to be saved: the action it is saved
// with, the model read from the data and, for a note, the attachment the change carries.
template <class M>
struct Checked {
    SyncAction action;
    M model;
    std::optional<FileData> file;
};

Result<Checked<Space>> check_space(quilm::Quilm& quilm, SyncAction action, Space space) {
    auto stored = QTRY(stored_copy<Space>(quilm, space.id));
    if (action == SyncAction::Add && stored) action = SyncAction::Edit;
    if (action == SyncAction::Add) {
        space.user_id = QTRY(quilm.get_user_id());
    } else {
        QTRY(check(quilm, space.id.value_or("<no id>"), Permission::EditSpace));
    }
    return Checked<Space>{action, std::move(space), std::nullopt};
}

Result<Checked<Board>> check_board(quilm::Quilm& quilm, SyncAction action, Board board) {
    QTRY(check_write(quilm, action, board, BOARD_RIGHTS));
    return Checked<Board>{action, std::move(board), std::nullopt};
}

// The bytes of an attachment's base64 text, decoded piece by piece into a buffer with room for
// the payload around them (crypto::PAYLOAD_OVERHEAD beyond its size), so that they are sealed
// where they lie; none when the text does not decode, for the attachment's reader to tell why.
// Each piece is whole groups of four letters; padding anywhere but at the end leaves the result
// short of the size the end gives, which refuses it as the decoder refuses the whole text.
std::optional<std::vector<uint8_t>> decode_with_room(std::string_view text) {
    constexpr size_t PIECE = size_t{4} << 14;
    if (text.size() % 4 != 0) return std::nullopt;
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const size_t size = text.size() / 4 * 3 - padding;
    std::vector<uint8_t> out;
    out.reserve(size + crypto::PAYLOAD_OVERHEAD);
    for (size_t at = 0; at < text.size(); at += PIECE) {
        auto piece = codec::base64_decode(text.substr(at, PIECE));
        if (!piece) return std::nullopt;
        out.insert(out.end(), piece->begin(), piece->end());
    }
    if (out.size() != size) return std::nullopt;
    return out;
}

// The attachment the host sends inside a note ("file"."filedata"), taken out of the data.
// Absent or null: none. Present but unreadable: the read's error, before anything changes. Its
// base64 text goes as soon as it is decoded, so that the attachment is not held twice for long.
Result<std::optional<FileData>> take_attachment(Value& data) {
    auto found = ravo::walk_mut({"file", "filedata"}, data);
    if (!found || (*found)->is_null()) {
        (void)ravo::remove({"file", "filedata"}, data);
        return std::optional<FileData>{};
    }
    Value& filedata = **found;
    std::optional<std::vector<uint8_t>> bytes;
    if (auto text = filedata.is_object() ? filedata.find("data") : filedata.end();
        text != filedata.end() && text->is_string()) {
        bytes = decode_with_room(text->get_ref<const std::string&>());
        if (bytes) filedata.erase(text);
    }
    auto file = QTRY(models::model::from_value<FileData>(filedata));
    if (bytes) file.data = std::move(bytes);
    (void)ravo::remove({"file", "filedata"}, data);
    return std::optional<FileData>(std::move(file));
}

Result<Checked<Note>> check_note(quilm::Quilm& quilm, SyncAction action, Note note,
                                 std::optional<FileData> file) {
    auto stored = QTRY(check_write(quilm, action, note, NOTE_RIGHTS));
    // Without an attachment in this change, the note keeps the one it has.
    if (!file) note.has_file = stored && stored->has_file;
    return Checked<Note>{action, std::move(note), std::move(file)};
}

// The checks of a typed change: what a change whose data is the model's JSON meets once that
// data is read.
template <class M>
Result<Checked<M>> check_model(quilm::Quilm& quilm, ModelChange<M>&& change) {
    if constexpr (std::same_as<M, Space>) {
        return check_space(quilm, change.action, std::move(change.model));
    } else if constexpr (std::same_as<M, Board>) {
        return check_board(quilm, change.action, std::move(change.model));
    } else {
        return check_note(quilm, change.action, std::move(change.model), std::move(change.file));
    }
}

// `data` is copied for a note, whose check takes its attachment out, unless it is handed over.
template <class M, class Data>
Result<Checked<M>> check_change(quilm::Quilm& quilm, SyncAction action, Data&& data) {
    ModelChange<M> change{action, {}, std::nullopt};
    if constexpr (std::same_as<M, Note>) {
        Value note = std::forward<Data>(data);
        change.file = QTRY(take_attachment(note));
        change.model = QTRY(models::model::from_value<Note>(note));
    } else {
        change.model = QTRY(models::model::from_value<M>(data));
    }
    return check_model(quilm, std::move(change));
}

template <class M>
Result<Value> save_checked(quilm::Quilm& quilm, SyncAction action, const Value& data) {
    auto checked = QTRY(check_change<M>(quilm, action, data));
    if constexpr (std::same_as<M, Note>) {
        if (checked.file) {
            return attachment::save_note_with_file(quilm, checked.action, checked.model,
                                                   std::move(*checked.file));
        }
    }
    return save_model(checked.action, quilm, checked.model, false);
}

Result<Value> save_user_settings(quilm::Quilm& quilm, const Value& data) {
    Result<User> copy = quilm.user.read()->clone();
    User user = QTRY(std::move(copy));
    user.settings.reset();
    auto settings = ravo::walk({"settings"}, data);
    if (settings && (*settings)->is_object()) {
        using Settings = std::map<std::string, Value>;
        user.settings = QTRY(models::model::from_value<Settings>(**settings));
    }
    return save_model(SyncAction::Edit, quilm, user, false);
}

Result<Value> add_or_edit(quilm::Quilm& quilm, const SyncRecord& record, const Value& data) {
    switch (record.type) {
        case SyncType::Space:
            return save_checked<Space>(quilm, record.action, data);
        case SyncType::Board:
            return save_checked<Board>(quilm, record.action, data);
        case SyncType::Note:
            return save_checked<Note>(quilm, record.action, data);
        case SyncType::User:
            if (record.action != SyncAction::Edit) {
                return fail(at(
                    QError::bad_value(fmt::format("can only perform `edit` sync on item of type {}",
                                                  display_name(record.type))),
                    USER_EDIT_ONLY_SITE));
            }
            return save_user_settings(quilm, data);
        case SyncType::Keychain:
        case SyncType::File:
        case SyncType::FileIncoming:
        case SyncType::FileOutgoing:
        case SyncType::Invite:
            break;
    }
    return fail(cannot_direct_sync(record.type, CANNOT_SAVE_TYPE_SITE));
}

// A note deleted by the host takes its attachment along: the file's delete is queued and its
// pending uploads leave the queue in the same transaction, and the note's memory update removes
// its files after the commit.
Result<void> delete_note(quilm::Quilm& quilm, const Note& stored, const std::string& id) {
    bool had_file = stored.has_file;
    if (!had_file && notes::files::check_id(id)) {
        had_file = !QTRY(notes::files::file_finder_all(quilm.env, std::nullopt, id)).empty();
    }
    const std::string user_id = QTRY(quilm.get_user_id());
    DeleteSteps steps;
    steps.in_store = [&id, had_file, &user_id](storage::Storage& db) -> Result<void> {
        QTRY(attachment::drop_uploads(db, id));
        if (!had_file) return {};
        FileData file;
        file.id = id;
        return attachment::queue(file, SyncAction::Delete, user_id, db, false);
    };
    return delete_model<Note>(quilm, id, false, steps);
}

Result<Value> remove(quilm::Quilm& quilm, const SyncRecord& record, const Value& data) {
    const std::string id = QTRY(ravo::get<std::string>({"id"}, data));
    switch (record.type) {
        case SyncType::Space:
            QTRY(check(quilm, id, Permission::DeleteSpace));
            QTRY(delete_model<Space>(quilm, id, false));
            return Value::object();
        case SyncType::Board: {
            auto stored = QTRY(stored_copy<Board>(quilm, id));
            if (!stored) {
                return fail(
                    at(QError::not_found("that boards model wasn't found"), NOT_FOUND_SITE));
            }
            QTRY(check(quilm, stored->space_id, Permission::DeleteBoard));
            QTRY(delete_model<Board>(quilm, id, false));
            return Value::object();
        }
        case SyncType::Note: {
            auto stored = QTRY(get_model(quilm, id));
            QTRY(check(quilm, stored.space_id, Permission::DeleteNote));
            QTRY(delete_note(quilm, stored, id));
            return Value::object();
        }
        case SyncType::File: {
            auto stored = QTRY(get_model(quilm, id));
            QTRY(check(quilm, stored.space_id, Permission::EditNote));
            QTRY(attachment::delete_file(quilm, id));
            return Value::object();
        }
        case SyncType::User:
        case SyncType::Keychain:
        case SyncType::FileIncoming:
        case SyncType::FileOutgoing:
        case SyncType::Invite:
            break;
    }
    return fail(cannot_direct_sync(record.type, CANNOT_DELETE_TYPE_SITE));
}

Result<void> move_note(quilm::Quilm& quilm, const std::string& id, const std::string& space_id) {
    auto old_space = notes::note_space_id(quilm, id);
    if (!old_space) {
        return fail(at(QError::missing_data(fmt::format("cannot find space id for note {}", id)),
                       NOTE_NO_SPACE_SITE));
    }
    QTRY(check(quilm, *old_space, Permission::DeleteNote));
    QTRY(check(quilm, space_id, Permission::AddNote));
    auto loaded = QTRY(notes::load_notes(quilm, {id}));
    if (loaded.empty()) {
        return fail(at(QError::missing_data(fmt::format("trouble grabbing Note {}", id)),
                       NOTE_NOT_LOADED_SITE));
    }
    Note& note = loaded.front();
    note.space_id = space_id;
    QTRY(save_model(SyncAction::MoveSpace, quilm, note, false));
    return {};
}

Result<void> move_board(quilm::Quilm& quilm, const std::string& id, const std::string& space_id) {
    auto old_space = notes::board_space_id(quilm, id);
    if (!old_space) {
        return fail(at(QError::missing_data(fmt::format("cannot find space id for board {}", id)),
                       BOARD_NO_SPACE_SITE));
    }
    QTRY(check(quilm, *old_space, Permission::DeleteBoard));
    QTRY(check(quilm, space_id, Permission::AddBoard));
    std::optional<Board> stored;
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(at(QError::missing_field("Quilm.db"), MOVE_NO_DB_SITE));
        stored = QTRY(db->get<Board>("boards", id));
    }
    if (!stored) {
        return fail(at(QError::missing_data(fmt::format("cannot find Board {} in profile", id)),
                       BOARD_NOT_IN_PROFILE_SITE));
    }
    QTRY(keys::find_model_key(quilm, *stored));
    QTRY(models::protected_::open(*stored));
    return move_spaces(quilm, std::move(*stored), space_id);
}

Result<Value> move(quilm::Quilm& quilm, const SyncRecord& record, const Value& data) {
    const std::string id = QTRY(ravo::get<std::string>({"id"}, data));
    const std::string space_id = QTRY(ravo::get<std::string>({"space_id"}, data));
    switch (record.type) {
        case SyncType::Note:
            QTRY(move_note(quilm, id, space_id));
            return Value::object();
        case SyncType::Board:
            QTRY(move_board(quilm, id, space_id));
            return Value::object();
        default:
            break;
    }
    return fail(
        at(QError::bad_value(fmt::format("cannot {} item of type {}", display_name(record.action),
                                         display_name(record.type))),
           CANNOT_MOVE_TYPE_SITE));
}

}  // namespace

Result<Value> dispatch(const QuilmRef& quilm_ref, const SyncRecord& record) {
    quilm::Quilm& quilm = *quilm_ref;
    // JSON null is no data as much as a missing element is.
    if (!record.data || record.data->is_null()) {
        return fail(at(QError::missing_field("sync_record.data"), NO_RECORD_DATA_SITE));
    }
    const Value& data = *record.data;
    switch (record.action) {
        case SyncAction::ChangePassword:
            return fail(at(QError::bad_value(fmt::format("unimplemented sync action {}",
                                                         display_name(record.action))),
                           UNIMPLEMENTED_ACTION_SITE));
        case SyncAction::Add:
        case SyncAction::Edit:
            return add_or_edit(quilm, record, data);
        case SyncAction::Delete:
            return remove(quilm, record, data);
        case SyncAction::MoveSpace:
            return move(quilm, record, data);
    }
    return fail(QError::bad_value("unknown sync action"));
}

namespace {

// The most records saved in one batch: enough that a commit's cost is shared by many, few
// enough that a failed store loses little work and the models of a batch stay small in memory.
constexpr size_t BATCH_MAX = 256;

template <class M>
constexpr SyncType BATCH_TYPE = std::same_as<M, Space>   ? SyncType::Space
                                : std::same_as<M, Board> ? SyncType::Board
                                                         : SyncType::Note;

// The actions a batch saves: add and edit.
bool saves(SyncAction action) {
    return action == SyncAction::Add || action == SyncAction::Edit;
}

// An add or edit of a space, board or note that carries data: what a batch saves.
bool batchable(const SyncRecord& record) {
    const bool typed = record.type == SyncType::Space || record.type == SyncType::Board ||
                       record.type == SyncType::Note;
    return saves(record.action) && typed && record.data && !record.data->is_null();
}

// A record's data for its check: copied from a record that stays the caller's (`Data` const),
// the data itself from one handed over.
template <class Data>
decltype(auto) data_to_check(Data& data) {
    if constexpr (std::is_const_v<Data>) {
        return static_cast<const Value&>(data);
    } else {
        return static_cast<Value&&>(data);
    }
}

// A batch being gathered: the checked saves, their attachments' parts and the ids they change.
template <class M>
struct Gathered {
    std::vector<BatchSave<M>> items;
    // The attachments' parts of the notes' saves; their steps point into them.
    std::vector<std::unique_ptr<attachment::FileSave>> files;
    std::unordered_set<std::string> ids;
    // The first failed check, which ends the batch where it stands.
    std::optional<QError> cut;

    // Whether a change of the model `id` goes to the next batch: this one is full, or changes
    // that id already (a second change of it meets the first one stored).
    bool closed_to(const std::optional<std::string>& id) const {
        return items.size() >= BATCH_MAX || (id && ids.contains(*id));
    }

    // Takes one change's checks; false when they (or its attachment) failed, which cuts the batch.
    bool take(quilm::Quilm& quilm, Result<Checked<M>> checked, std::optional<std::string> id) {
        if (!checked) {
            cut.emplace(std::move(checked).error());
            return false;
        }
        BatchSave<M> item{checked->action, std::move(checked->model), {}};
        if constexpr (std::same_as<M, Note>) {
            if (auto& file_part = checked->file) {
                auto file = attachment::FileSave::make(quilm, std::move(*file_part));
                if (!file) {
                    cut.emplace(std::move(file).error());
                    return false;
                }
                item.steps = (*file)->steps();
                item.model.has_file = true;
                files.push_back(std::move(*file));
            }
        }
        if (id) ids.insert(std::move(*id));
        items.push_back(std::move(item));
        return true;
    }

    // Saves what was gathered, `applied` told the caller's index (from `first`) of each; then
    // the cut's error, if any.
    Result<void> save(quilm::Quilm& quilm, size_t first, const BatchApplied& applied) {
        auto saved = save_models(quilm, items, false, [&](size_t i) { return applied(first + i); });
        for (auto& file : files) file->discard_unused();
        QTRY(std::move(saved));
        if (cut) return fail(std::move(*cut));
        return {};
    }
};

// Checks and saves the batch of records of type M starting at `first`; the index after it.
template <class M, class Record>
Result<size_t> dispatch_batch(quilm::Quilm& quilm, std::span<Record> records, size_t first,
                              const BatchApplied& applied) {
    Gathered<M> batch;
    size_t next = first;
    for (; next < records.size(); ++next) {
        Record& record = records[next];
        auto& data = record.data;
        if (!batchable(record) || record.type != BATCH_TYPE<M> || !data) break;
        auto id = ravo::get_opt<std::string>({"id"}, *data);
        if (batch.closed_to(id)) break;
        auto checked = check_change<M>(quilm, record.action, data_to_check(*data));
        if (!batch.take(quilm, std::move(checked), std::move(id))) break;
    }
    QTRY(batch.save(quilm, first, applied));
    return next;
}

template <class Record>
Result<void> dispatch_all(const QuilmRef& quilm_ref, std::span<Record> records,
                          const BatchApplied& applied) {
    quilm::Quilm& quilm = *quilm_ref;
    size_t next = 0;
    while (next < records.size()) {
        const SyncRecord& record = records[next];
        if (!batchable(record)) {
            QTRY(dispatch(quilm_ref, record));
            QTRY(applied(next));
            ++next;
            continue;
        }
        switch (record.type) {
            case SyncType::Space:
                next = QTRY(dispatch_batch<Space>(quilm, records, next, applied));
                break;
            case SyncType::Board:
                next = QTRY(dispatch_batch<Board>(quilm, records, next, applied));
                break;
            default:
                next = QTRY(dispatch_batch<Note>(quilm, records, next, applied));
                break;
        }
    }
    return {};
}

}  // namespace

Result<void> dispatch_many(const QuilmRef& quilm, std::span<const SyncRecord> records,
                           const BatchApplied& applied) {
    return dispatch_all(quilm, records, applied);
}

Result<void> dispatch_many(const QuilmRef& quilm, std::vector<SyncRecord>&& records,
                           const BatchApplied& applied) {
    return dispatch_all(quilm, std::span<SyncRecord>(records), applied);
}

template <class M>
Result<void> dispatch_changes(const QuilmRef& quilm_ref, std::vector<ModelChange<M>>&& changes,
                              const BatchApplied& applied) {
    quilm::Quilm& quilm = *quilm_ref;
    size_t next = 0;
    while (next < changes.size()) {
        const size_t first = next;
        Gathered<M> batch;
        for (; next < changes.size(); ++next) {
            ModelChange<M>& change = changes[next];
            if (!saves(change.action)) {
                batch.cut.emplace(QError::bad_value(fmt::format(
                    "a typed change of a {} can only be an add or an edit", M::TYPE_WORD)));
                break;
            }
            std::optional<std::string> id = change.model.id;
            if (batch.closed_to(id)) break;
            if (!batch.take(quilm, check_model(quilm, std::move(change)), std::move(id))) break;
        }
        QTRY(batch.save(quilm, first, applied));
    }
    return {};
}

template Result<void> dispatch_changes<Space>(const QuilmRef&, std::vector<ModelChange<Space>>&&,
                                              const BatchApplied&);
template Result<void> dispatch_changes<Board>(const QuilmRef&, std::vector<ModelChange<Board>>&&,
                                              const BatchApplied&);
template Result<void> dispatch_changes<Note>(const QuilmRef&, std::vector<ModelChange<Note>>&&,
                                             const BatchApplied&);

Result<Note> get_model(quilm::Quilm& quilm, const std::string& id) {
    auto stored = QTRY(stored_copy<Note>(quilm, id));
    if (!stored)
        return fail(at(QError::not_found("that notes model wasn't found"), NOT_FOUND_SITE));
    return std::move(*stored);
}

Result<void> move_spaces(quilm::Quilm& quilm, Board board, const std::string& space_id) {
    const std::string id = QTRY(board.id_or_else());
    board.space_id = space_id;
    QTRY(save_model(SyncAction::MoveSpace, quilm, board, false));
    std::vector<Note> found;
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (db) {
            const std::string values[] = {id};
            found = QTRY(db->find<Note>("notes", "board_id", std::span<const std::string>(values)));
        }
    }
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (const Note& n : found) {
        if (n.id) ids.push_back(*n.id);
    }
    auto loaded = QTRY(notes::load_notes(quilm, ids));
    for (Note& note : loaded) {
        note.space_id = space_id;
        QTRY(save_model(SyncAction::MoveSpace, quilm, note, false));
    }
    return {};
}

}  // namespace quilm_core::sync::sync_model

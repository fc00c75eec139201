#include "sync/attachment.h"

#include <optional>
#include <utility>
#include <vector>

#include "models/protected.h"
#include "notes/files.h"
#include "quilm/quilm.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::sync::attachment {

namespace {

using models::note::Note;
using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;
using models::sync_record::SyncType;

constexpr std::string_view LOG_TARGET = "quilm_core::models::file";

}  // namespace

Result<void> queue(const FileData& file, SyncAction action, const std::string& user_id,
                   storage::Storage& db, bool skip_remote_sync) {
    if (skip_remote_sync) return {};
    SyncRecord record;
    QTRY(record.generate_id());
    record.user_id = user_id;
    record.action = action;
    record.type = action == SyncAction::Delete ? SyncType::File : SyncType::FileOutgoing;
    record.item_id = QTRY(file.id_or_else());
    if (action == SyncAction::Delete) {
        record.data = ravo::Value{{"id", record.item_id}};
    } else {
        record.data = QTRY(models::protected_::get_serializable_data(file, false));
    }
    return db.save(record);
}

Result<void> db_delete(env::Env& env, const FileData& file) {
    const std::string note_id = QTRY(file.id_or_else());
    // An id that cannot be part of a file name never named a file: there is nothing to remove.
    if (!notes::files::check_id(note_id)) return {};
    return notes::files::remove_all(env, note_id);
}

Result<void> incoming(storage::Storage& db, SyncRecord& record) {
    if (record.action == SyncAction::Delete) {
        FileData file;
        file.id = record.item_id;
        return db_delete(env::real(), file);
    }
    SyncRecord download = record.clone_shallow();
    QTRY(download.generate_id());
    download.type = SyncType::FileIncoming;
    return db.save(download);
}

Result<ravo::Value> save_note_with_file(quilm::Quilm& quilm, SyncAction action, Note& note,
                                        FileData file) {
    const std::string user_id = QTRY(quilm.get_user_id());
    if (!file.data) {
        return fail(QError::wrap(QError::missing_field("FileData.data"), NO_DATA_SITE));
    }
    // The steps run inside save_model, while these live.
    std::optional<notes::files::StagedFile> staged;
    std::vector<uint8_t> data = std::move(*file.data);
    file.data.reset();

    sync_model::SaveSteps<Note> steps;
    steps.prepare = [&](const Note& saved) -> Result<void> {
        const std::string note_id = QTRY(saved.id_or_else());
        const crypto::key::Key key = QTRY(saved.key_or_else());
        file.id = note_id;
        staged.emplace(
            QTRY(notes::files::stage_file(quilm, user_id, note_id, key, std::move(data))));
        return {};
    };
    steps.in_store = [&](storage::Storage& db) -> Result<void> {
        return queue(file, SyncAction::Add, user_id, db, false);
    };
    steps.stored = [&]() -> Result<void> {
        if (!staged) return {};
        auto committed = notes::files::commit_file(quilm.env, *staged);
        staged.reset();
        return committed;
    };

    note.has_file = true;
    auto saved = sync_model::save_model(action, quilm, note, false, steps);
    if (!saved && staged) {
        if (auto removed = notes::files::discard_file(quilm.env, *staged); !removed) {
            QLOG_ERROR(LOG_TARGET, "FileData.save() -- error removing saved file: {}",
                       removed.error().display());
        }
    }
    return saved;
}

Result<void> delete_file(quilm::Quilm& quilm, const std::string& note_id) {
    FileData file;
    file.id = note_id;
    const std::string user_id = QTRY(quilm.get_user_id());
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) {
            return fail(QError::wrap(QError::missing_field("Quilm.db (file)"),
                                     sync_model::DELETE_LOCK_SITE));
        }
        QTRY(queue(file, SyncAction::Delete, user_id, *db, false));
    }
    QTRY(db_delete(quilm.env, file));
    return sync_model::run_mem_update(quilm, std::move(file), SyncAction::Delete);
}

}  // namespace quilm_core::sync::attachment

#include "sync/attachment.h"

#include <memory>
#include <optional>
#include <string>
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

Result<std::unique_ptr<FileSave>> FileSave::make(quilm::Quilm& quilm, FileData file) {
    std::string user_id = QTRY(quilm.get_user_id());
    if (!file.data) {
        return fail(QError::wrap(QError::missing_field("FileData.data"), NO_DATA_SITE));
    }
    return std::unique_ptr<FileSave>(new FileSave(quilm, std::move(user_id), std::move(file)));
}

FileSave::FileSave(quilm::Quilm& quilm, std::string user_id, FileData file)
    : quilm_(quilm), user_id_(std::move(user_id)), file_(std::move(file)) {
    // make() took only a file with its bytes.
    if (file_.data) data_ = std::move(*file_.data);
    file_.data.reset();
}

sync_model::SaveSteps<Note> FileSave::steps() {
    sync_model::SaveSteps<Note> steps;
    steps.prepare = [this](const Note& saved) -> Result<void> {
        const std::string note_id = QTRY(saved.id_or_else());
        const crypto::key::Key key = QTRY(saved.key_or_else());
        file_.id = note_id;
        staged_.emplace(
            QTRY(notes::files::stage_file(quilm_, user_id_, note_id, key, std::move(data_))));
        return {};
    };
    steps.in_store = [this](storage::Storage& db) -> Result<void> {
        return queue(file_, SyncAction::Add, user_id_, db, false);
    };
    steps.stored = [this]() -> Result<void> {
        if (!staged_) return {};
        auto committed = notes::files::commit_file(quilm_.env, *staged_);
        staged_.reset();
        return committed;
    };
    return steps;
}

void FileSave::discard_unused() {
    if (!staged_) return;
    if (auto removed = notes::files::discard_file(quilm_.env, *staged_); !removed) {
        QLOG_ERROR(LOG_TARGET, "FileData.save() -- error removing saved file: {}",
                   removed.error().display());
    }
    staged_.reset();
}

Result<ravo::Value> save_note_with_file(quilm::Quilm& quilm, SyncAction action, Note& note,
                                        FileData file) {
    auto save = QTRY(FileSave::make(quilm, std::move(file)));
    note.has_file = true;
    auto saved = sync_model::save_model(action, quilm, note, false, save->steps());
    if (!saved) save->discard_unused();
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

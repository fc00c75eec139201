/*
 * Carries a note's attachment through saving, deleting, receiving and recovery, keeping the
 * attachment files in step with the queue records in the user database. A save runs through the
 * FileSave steps: the content is encrypted into a staged file, the upload record is stored in the
 * note's transaction and gives the stage its name, and the stage is put in place after the commit.
 * If that last step does not happen, ready_upload finishes it from the record's id, and
 * complete_uploads does so for the whole queue before clearing leftover temporary files. Deletes
 * go the other way, with the queue changed first and the files removed afterwards.
 */
#include "sync/detail/attachment.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/protected.h"
#include "notes/files.h"
#include "quilm/quilm.h"
#include "sync/detail/queue.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::sync::attachment {

namespace {

using models::note::Note;
using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;
using models::sync_record::SyncType;

constexpr std::string_view LOG_TARGET = "quilm_core::models::file";

// The queue record of an attachment change, with a fresh id (later than every record queued
// before it).
Result<SyncRecord> record_of(const FileData& file, SyncAction action, const std::string& user_id) {
    SyncRecord record;
    QTRY(record.generate_id());
    record.user_id = user_id;
    record.action = action;
    // A delete for note n1 becomes a File record with item_id n1 and data {"id": "n1"}; another
    // action becomes a FileOutgoing record for the same item_id.
    record.type = action == SyncAction::Delete ? SyncType::File : SyncType::FileOutgoing;
    record.item_id = QTRY(file.id_or_else());
    if (action == SyncAction::Delete) {
        record.data = ravo::Value{{"id", record.item_id}};
    } else {
        // Only the clear part enters the queue; the content itself stays in the encrypted
        // attachment file.
        record.data = QTRY(models::protected_::get_serializable_data(file, false));
    }
    return record;
}

// The queued uploads of the note, in queue order.
Result<std::vector<SyncRecord>> uploads_of(storage::Storage& db, const std::string& note_id) {
    auto uploads = QTRY(sync::queue::find(db, SyncType::FileOutgoing));
    // Erasing keeps the order of the rest, which ready_upload relies on when it takes the last
    // entry as the newest upload.
    std::erase_if(uploads, [&](const SyncRecord& r) { return r.item_id != note_id; });
    return uploads;
}

// Works in two passes: first each queued upload is readied and its stage path noted, then
// temporary files that are neither noted nor in use are removed. The order matters, because a
// stage can be told from a leftover only once the whole queue has been seen.
Result<void> complete_uploads_held(env::Env& env, storage::Storage& db,
                                   const std::string& user_id) {
    // The stages that queued uploads still need: those that could not be put in place.
    std::vector<std::string> needed;
    for (const SyncRecord& record : QTRY(sync::queue::find(db, SyncType::FileOutgoing))) {
        // An error here is logged and does not end the loop. The record stays queued and its stage
        // path is still noted below, so the second pass spares the file for another try.
        auto ready = ready_upload(env, db, user_id, record);
        if (!ready) {
            QLOG_ERROR(LOG_TARGET,
                       "sync::attachment::complete_uploads() -- could not ready the upload of "
                       "note {}: {}",
                       record.item_id, ready.error().display());
        } else if (*ready == UploadFile::Missing) {
            QLOG_WARN(LOG_TARGET,
                      "sync::attachment::complete_uploads() -- dropping the upload of note {}: "
                      "its file is gone",
                      record.item_id);
            QTRY(db.remove(record));
            continue;
        }
        // Noted for Ready and Busy uploads too; a path whose stage has already been moved or
        // discarded simply matches nothing later. Ids that give no stage name add no path.
        auto stage = notes::files::record_stage(user_id, record.item_id, record.id.value_or(""));
        if (stage) needed.push_back(std::move(stage->staged_path));
    }
    for (const std::string& path : QTRY(notes::files::temporary_files(env, user_id))) {
        if (notes::files::in_use(path)) continue;
        if (std::find(needed.begin(), needed.end(), path) != needed.end()) continue;
        QTRY(env.remove_file(path));
    }
    return {};
}

}  // namespace

Result<void> queue(const FileData& file, SyncAction action, const std::string& user_id,
                   storage::Storage& db, bool skip_remote_sync) {
    if (skip_remote_sync) return {};
    return db.save(QTRY(record_of(file, action, user_id)));
}

// Stops at the first failed removal, so the caller's transaction has to roll back for the queue to
// stay whole.
Result<void> drop_uploads(storage::Storage& db, const std::string& note_id) {
    for (const SyncRecord& upload : QTRY(uploads_of(db, note_id))) QTRY(db.remove(upload));
    return {};
}

Result<void> db_delete(env::Env& env, const FileData& file) {
    const std::string note_id = QTRY(file.id_or_else());
    // An id that cannot be part of a file name never named a file: there is nothing to remove.
    if (!notes::files::check_id(note_id)) return {};
    return notes::files::remove_all(env, note_id);
}

Result<void> incoming(storage::Storage& db, SyncRecord& record) {
    if (record.action == SyncAction::Delete) {
        // The note's id is all that db_delete reads, so a FileData without content or keys will
        // do.
        FileData file;
        file.id = record.item_id;
        return db_delete(env::real(), file);
    }
    // The server has no file for it: a download could only fail, again and again.
    if (record.missing.value_or(false)) {
        QLOG_INFO(LOG_TARGET,
                  "sync::attachment::incoming() -- no download of note {}: the server marked its "
                  "file missing",
                  record.item_id);
        return {};
    }
    SyncRecord download = record.clone_shallow();
    // A new id makes the download a queue entry of its own, ordered by when it was queued here.
    QTRY(download.generate_id());
    download.type = SyncType::FileIncoming;
    return db.save(download);
}

// Decides by looking first at running writes, then at the stage named after the record, and last
// at the attachment file itself. The stage is settled before the final look, so an upload whose
// file existed only as a stage comes out Ready.
Result<UploadFile> ready_upload(env::Env& env, storage::Storage& db, const std::string& user_id,
                                const SyncRecord& record) {
    const std::string& note_id = record.item_id;
    const notes::files::StagedFile stage =
        QTRY(notes::files::record_stage(user_id, note_id, QTRY(record.id_or_else())));
    // Checked before any file is touched, so that a save or download under way in this process is
    // not disturbed.
    if (notes::files::in_use(stage.path)) return UploadFile::Busy;

    if (QTRY(env.exists(stage.staged_path))) {
        const std::vector<SyncRecord> uploads = QTRY(uploads_of(db, note_id));
        // With uploads u1 and u2 queued for one note, readying u1 finds u2 last and discards the
        // stage of u1, while readying u2 puts its own stage in place. Committing the older stage
        // could overwrite newer content. A record no longer in the queue has its stage discarded
        // as well.
        if (!uploads.empty() && uploads.back().id == record.id) {
            // Committed with its record, never put in place (a crash or a failed rename).
            QTRY(notes::files::commit_file(env, stage));
            QLOG_INFO(LOG_TARGET,
                      "sync::attachment::ready_upload() -- put the staged attachment of note {} "
                      "in place",
                      note_id);
        } else {
            QTRY(notes::files::discard_file(env, stage));
        }
    }
    return QTRY(env.exists(stage.path)) ? UploadFile::Ready : UploadFile::Missing;
}

void complete_uploads(quilm::Quilm& quilm) {
    auto user_id = quilm.get_user_id();
    if (!user_id) return;
    // The guard lives to the end of the function, so no other holder of the database can change
    // the queue between the look at the records and the removal of files.
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return;
    if (auto done = complete_uploads_held(quilm.env, *db, *user_id); !done) {
        QLOG_ERROR(LOG_TARGET,
                   "sync::attachment::complete_uploads() -- problem completing the staged "
                   "attachments: {}",
                   done.error().display());
    }
}

Result<std::unique_ptr<FileSave>> FileSave::make(quilm::Quilm& quilm, FileData file) {
    std::string user_id = QTRY(quilm.get_user_id());
    if (!file.data) {
        return fail(QError::wrap(QError::missing_field("FileData.data"), NO_DATA_SITE));
    }
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<FileSave>(new FileSave(quilm, std::move(user_id), std::move(file)));
}

FileSave::FileSave(quilm::Quilm& quilm, std::string user_id, FileData file)
    : quilm_(quilm), user_id_(std::move(user_id)), file_(std::move(file)) {
    // make() took only a file with its bytes.
    if (file_.data) data_ = std::move(*file_.data);
    // From here file_ holds no content; it serves only to build the upload record, while the bytes
    // wait in data_ for prepare.
    file_.data.reset();
}

// The steps share staged_ and writing_ and must run as prepare, in_store, stored. They capture
// this, and prepare moves data_ away, so one FileSave serves a single save.
sync_model::SaveSteps<Note> FileSave::steps() {
    sync_model::SaveSteps<Note> steps;
    steps.prepare = [this](const Note& saved) -> Result<void> {
        const std::string note_id = QTRY(saved.id_or_else());
        const crypto::key::Key key = QTRY(saved.key_or_else());
        file_.id = note_id;
        // Marked in use before the stage is written, so complete_uploads and ready_upload leave
        // the file alone from its first byte.
        writing_.emplace(QTRY(notes::files::file_path(user_id_, note_id)));
        staged_.emplace(
            QTRY(notes::files::stage_file(quilm_, user_id_, note_id, key, std::move(data_))));
        return {};
    };
    steps.in_store = [this](storage::Storage& db) -> Result<void> {
        // The upload is queued as an Add even when the note itself is being edited.
        SyncRecord upload = QTRY(record_of(file_, SyncAction::Add, user_id_));
        QTRY(db.save(upload));
        // Renamed inside the transaction: once the record is committed, its stage names it.
        return notes::files::bind_file(*staged_, QTRY(upload.id_or_else()));
    };
    steps.stored = [this]() -> Result<void> {
        if (!staged_) return {};
        // The note and its upload are committed: the stage is kept for the next start of sync or
        // the upload itself to put in place, and the save stands.
        if (auto committed = notes::files::commit_file(quilm_.env, *staged_); !committed) {
            QLOG_ERROR(LOG_TARGET,
                       "FileData.save() -- error putting the saved file in place (it stays "
                       "staged for its upload): {}",
                       committed.error().display());
        }
        // Cleared even when the commit failed, since discard_unused would otherwise delete the
        // stage that the queued upload still needs.
        staged_.reset();
        writing_.reset();
        return {};
    };
    return steps;
}

// Does nothing after a save that reached stored, because staged_ is empty by then. The in-use mark
// is lifted last, once the stage has been dealt with.
void FileSave::discard_unused() {
    if (staged_) {
        if (auto removed = notes::files::discard_file(quilm_.env, *staged_); !removed) {
            QLOG_ERROR(LOG_TARGET, "FileData.save() -- error removing saved file: {}",
                       removed.error().display());
        }
        staged_.reset();
    }
    writing_.reset();
}

Result<ravo::Value> save_note_with_file(quilm::Quilm& quilm, SyncAction action, Note& note,
                                        FileData file) {
    // Made before the note is changed, so a refusal leaves has_file as it was.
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
        // This block limits the hold on the database to the transaction; it is released before the
        // files are removed and the memory update runs.
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) {
            return fail(QError::wrap(QError::missing_field("Quilm.db (file)"),
                                     sync_model::DELETE_LOCK_SITE));
        }
        QTRY(db->in_transaction([&]() -> Result<void> {
            QTRY(drop_uploads(*db, note_id));
            return queue(file, SyncAction::Delete, user_id, *db, false);
        }));
    }
    // Reached only after the delete is queued. If the transaction fails, the files are still there
    // and the attachment is unchanged.
    QTRY(db_delete(quilm.env, file));
    return sync_model::run_mem_update(quilm, std::move(file), SyncAction::Delete);
}

}  // namespace quilm_core::sync::attachment

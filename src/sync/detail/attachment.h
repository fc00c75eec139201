#pragma once
// sync::attachment: a note's attachment on the sync path. The content never enters a database
// table: it lies encrypted in the note's attachment file (notes/files.h), and the queue holds a
// "file:outgoing" record for its upload, a "file" record for its deletion, or (from the server)
// a "file:incoming" record for its download.
//
// Nothing is lost on a failure: a new attachment is written beside the old one and put in place
// only after its queue record is stored with the note in one transaction, and an attachment's
// files are removed only after its delete is queued. The staged file takes the name of its
// upload record inside that transaction (notes::files::record_stage), so a stage left by a crash
// or a failed rename after the commit is known for what it is: the stage of a queued upload is
// put in place before that upload goes (ready_upload, at the start of sync and by the upload
// worker); any other stage or temporary file was never committed and is removed at the start.
// A deleted note or attachment takes its pending uploads out of the queue with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env/env.h"
#include "error/error.h"
#include "models/file.h"
#include "models/note.h"
#include "models/sync_record.h"
#include "notes/files.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"
#include "storage/storage.h"
#include "sync/sites.h"
#include "sync/sync_model.h"

namespace quilm_core::sync::attachment {

using models::file::FileData;

// Queues the record of an attachment change of the note `note_id` for `user_id`: a "file"
// record whose data is {"id"} for a delete, else a "file:outgoing" record whose data is the
// attachment's clear part ("body", "id" and "keys" when it has them). Nothing with
// `skip_remote_sync`. The caller holds the database.
Result<void> queue(const FileData& file, models::sync_record::SyncAction action,
                   const std::string& user_id, storage::Storage& db, bool skip_remote_sync);

// Takes every pending upload ("file:outgoing" record, frozen or not) of the note out of the
// queue, for a caller that deletes the note or its attachment in the same transaction: an upload
// left behind would find no file. The caller holds the database.
Result<void> drop_uploads(storage::Storage& db, const std::string& note_id);

// Removes every user's copy of the note's attachment file (FileData's id is the note's id).
Result<void> db_delete(env::Env& env, const FileData& file);

// Applies a received "file" or "file:incoming" record (the incoming worker, inside its
// transaction): a delete removes the note's attachment files; any other action queues a
// "file:incoming" record (item, user and action of the received one, no data) for the download
// worker, unless the server marked the record missing (it has no file to hand out: logged, and
// nothing queued).
Result<void> incoming(storage::Storage& db, models::sync_record::SyncRecord& record);

// Where the attachment of a queued upload stands once ready_upload has looked at it.
enum class UploadFile {
    // The attachment file is in place: the upload can go.
    Ready,
    // This process is writing the note's attachment right now (a save, a download): try later.
    Busy,
    // No attachment file and no stage to complete: the upload can never go.
    Missing,
};
// Makes the attachment of the queued upload `record` of `user_id` ready to go, with the user
// database held (`db`, so that no delete of the note comes between the look at the queue and the
// files): a stage that names the record is put in place when the record is the newest upload of
// its note, and removed when a newer upload of the note is queued (a later save replaced its
// content, which that upload carries). Ids that cannot be part of a file name are BadValue.
Result<UploadFile> ready_upload(env::Env& env, storage::Storage& db, const std::string& user_id,
                                const models::sync_record::SyncRecord& record);

// Run as sync starts, before any upload: readies every queued upload of the logged-in user
// (ready_upload, in queue order), takes those whose attachment is Missing out of the queue
// (logged), and removes the user's other temporary attachment files (notes::files::
// temporary_files) that no write of this process holds and no queued upload still needs. Holds
// the user database throughout. Failures are logged and end the step; nothing logged in or no
// user database: nothing to do.
void complete_uploads(quilm::Quilm& quilm);

// Saves the note (the host's add or edit, through the save path) together with its attachment:
// the attachment is encrypted with the note's key into a staged file once the note has its key,
// its upload record is queued in the note's transaction (where the stage takes the record's
// name), and the staged file is put in place after that commit. The note is saved with has_file
// true. Refused before anything is written: nobody logged in (the error of Quilm::get_user_id)
// and an attachment without "data" (MissingField "FileData.data", wrapped at "src/models/file"
// 245). On a failure before the commit nothing stays: not the note's change, not the record, not
// the staged file. A failure to put the file in place after the commit is logged and fails
// nothing: the note is saved and its upload queued, and the stage stays for ready_upload.
Result<ravo::Value> save_note_with_file(quilm::Quilm& quilm, models::sync_record::SyncAction action,
                                        models::note::Note& note, FileData file);

// The attachment part of one note's save, for a caller that saves the note itself (a batch):
// made (with the refusals of save_note_with_file) before the note's save starts, it gives the
// steps of that save, which refer to this object (it must outlive the save). The note is to be
// saved with has_file true; after the save, discard_unused removes a staged file that was not
// committed (a save that failed or never reached its commit), logging a failure to do so. From
// its stage to its commit or discard the attachment file is marked in use (notes::files::InUse).
class FileSave {
public:
    static Result<std::unique_ptr<FileSave>> make(quilm::Quilm& quilm, FileData file);
    sync_model::SaveSteps<models::note::Note> steps();
    void discard_unused();

private:
    FileSave(quilm::Quilm& quilm, std::string user_id, FileData file);

    quilm::Quilm& quilm_;
    std::string user_id_;
    FileData file_;
    std::vector<uint8_t> data_;
    std::optional<notes::files::InUse> writing_;
    std::optional<notes::files::StagedFile> staged_;
};

// The host's delete of the note's attachment: queues the "file" delete and takes the note's
// pending uploads out of the queue in one transaction, removes every copy of the files, then
// applies it in memory (the note saved locally without attachment).
Result<void> delete_file(quilm::Quilm& quilm, const std::string& note_id);

}  // namespace quilm_core::sync::attachment

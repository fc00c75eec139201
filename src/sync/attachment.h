#pragma once
// sync::attachment: a note's attachment on the sync path. The content never enters a database
// table: it lies encrypted in the note's attachment file (notes/files.h), and the queue holds a
// "file:outgoing" record for its upload, a "file" record for its deletion, or (from the server)
// a "file:incoming" record for its download.
//
// Nothing is lost on a failure: a new attachment is written beside the old one and put in place
// only after its queue record is stored with the note in one transaction, and an attachment's
// files are removed only after its delete is queued.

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
#include "sync/sync_model.h"

namespace quilm_core::sync::attachment {

using models::file::FileData;

inline constexpr error::Site NO_DATA_SITE{"src/models/file", 245};
inline constexpr error::Site NO_DB_SITE{"src/models/file", 267};

// Queues the record of an attachment change of the note `note_id` for `user_id`: a "file"
// record whose data is {"id"} for a delete, else a "file:outgoing" record whose data is the
// attachment's clear part ("body", "id" and "keys" when it has them). Nothing with
// `skip_remote_sync`. The caller holds the database.
Result<void> queue(const FileData& file, models::sync_record::SyncAction action,
                   const std::string& user_id, storage::Storage& db, bool skip_remote_sync);

// Removes every user's copy of the note's attachment file (FileData's id is the note's id).
Result<void> db_delete(env::Env& env, const FileData& file);

// Applies a received "file" record (the incoming worker, inside its transaction): a delete
// removes the note's attachment files; any other action queues a "file:incoming" record (item,
// user and action of the received one, no data) for the download worker.
Result<void> incoming(storage::Storage& db, models::sync_record::SyncRecord& record);

// Saves the note (the host's add or edit, through the save path) together with its attachment:
// the attachment is encrypted with the note's key into a staged file once the note has its key,
// its upload record is queued in the note's transaction, and the staged file is put in place
// after that commit. The note is saved with has_file true. Refused before anything is written:
// nobody logged in (the error of Quilm::get_user_id) and an attachment without "data"
// (MissingField "FileData.data", wrapped at "src/models/file" 245). On a failure before the
// commit nothing stays: not the note's change, not the record, not the staged file.
Result<ravo::Value> save_note_with_file(quilm::Quilm& quilm, models::sync_record::SyncAction action,
                                        models::note::Note& note, FileData file);

// The attachment part of one note's save, for a caller that saves the note itself (a batch):
// made (with the refusals of save_note_with_file) before the note's save starts, it gives the
// steps of that save, which refer to this object (it must outlive the save). The note is to be
// saved with has_file true; after the save, discard_unused removes a staged file that was not
// put in place (a save that failed or never reached its commit), logging a failure to do so.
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
    std::optional<notes::files::StagedFile> staged_;
};

// The host's delete of the note's attachment: queues the "file" delete, removes every copy of
// the files, then applies it in memory (the note saved locally without attachment).
Result<void> delete_file(quilm::Quilm& quilm, const std::string& note_id);

}  // namespace quilm_core::sync::attachment

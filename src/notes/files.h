#pragma once
// notes::files: where attachment files lie, and writing, reading and removing them. Each
// attachment is one encrypted file "u_<user id>.n_<note id>.enc" in the folder "files" of the
// data folder (util::file_folder), holding exactly one encrypted payload of the attachment's
// bytes under the note's key. Every file operation goes through the given environment except the
// rename that gives a stage the name of its upload record (bind_file).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "env/env.h"
#include "error/error.h"
#include "quilm/fwd.h"

namespace quilm_core::notes::files {

// BadValue unless `id` can be part of an attachment file's name: not empty, and holding no
// slash, NUL, backslash or glob character (* ? [ ]), any of which could name another folder,
// cut the name short or widen a match. Every finder and writer checks its ids with it.
Result<void> check_id(std::string_view id);

// The path of the attachment file of that user's copy of the note's attachment; touches no file.
Result<std::string> file_path(std::string_view user_id, std::string_view note_id);

// The paths of the attachment files of that user and note, in byte order of file name; an
// absent part matches any. A folder that does not exist gives no files; a folder that cannot be
// read, or a part that check_id refuses, is an error. The first form uses the real environment.
Result<std::vector<std::string>> file_finder_all(env::Env& env,
                                                 const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id);
Result<std::vector<std::string>> file_finder_all(const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id);

// An attachment file written beside its place but not yet in it. The caller first records what
// it must (such as the upload's queue entry), then commits the file, or discards it when that
// failed; until committed, the previous file (if any) stays as it was and finders skip it.
struct StagedFile {
    // Where the file goes, and the temporary file in the same folder that holds its content.
    std::string path;
    std::string staged_path;
};

// The stage that names the queued upload record `record_id` of that user's copy of the note's
// attachment: "<attachment file>.<record id>.staged". A save gives its stage this name in the
// transaction that queues the record, so a stage under the name of a queued record holds content
// that was committed, and any other temporary file beside an attachment was never committed.
// Touches no file; every id must pass check_id.
Result<StagedFile> record_stage(std::string_view user_id, std::string_view note_id,
                                std::string_view record_id);

// A fresh temporary name beside the attachment file `path`, its own for every call: in the
// same folder, so that renaming it over `path` stays on one file system, and not ending in
// ".enc", so that no finder sees it.
std::string temporary_path(const std::string& path);

// Encrypts `data` with `key` on the state object's worker pool and writes the payload to a fresh
// temporary file beside the file of that user and note, creating the attachment folder when
// missing. On failure nothing is left on disk.
Result<StagedFile> stage_file(quilm::Quilm& quilm, const std::string& user_id,
                              const std::string& note_id, const crypto::key::Key& key,
                              std::vector<uint8_t> data);
// Renames the stage to record_stage's name for the upload record `record_id`, in the same
// folder, and flushes the folder so that the name lasts as long as the record committed after
// it. A rename is one step of the file system, so a crash leaves the stage under one of its two
// names; `staged` always holds the one it has.
Result<void> bind_file(StagedFile& staged, std::string_view record_id);
// Puts the staged content in place in one step (env::write_file_atomic: a reader sees the old
// file or the new one, never a part) and removes the temporary file. On failure the previous
// file is untouched and the staged file stays, so that its content can still be put in place.
Result<void> commit_file(env::Env& env, const StagedFile& staged);
// Removes the temporary file of a stage that is not to be committed.
Result<void> discard_file(env::Env& env, const StagedFile& staged);

// The temporary files of that user beside the attachment files (stages, unfinished downloads,
// the temporary files of replacements): every name of the folder that begins with the user's
// prefix "u_<user id>.n_" and is no attachment file. A missing folder gives none.
Result<std::vector<std::string>> temporary_files(env::Env& env, const std::string& user_id);

// Marks an attachment file as being written by this process (a save from its stage to its
// commit or discard, a download) for as long as the mark lives: whoever clears leftovers leaves
// that file and the temporary files beside it alone meanwhile, and an upload waits. Marks live
// in the process, as its writes do; a leftover of a process that ended carries none.
class InUse {
public:
    explicit InUse(std::string path);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    std::string path_;
};
// Whether `path` is a marked attachment file or a temporary file beside one (its name is the
// marked file's name, a dot and more).
bool in_use(std::string_view path);

// Removes every user's copy of the note's attachment, in byte order of name; the first removal
// that fails ends it with its error (copies removed before stay removed). No copy is success.
Result<void> remove_all(env::Env& env, const std::string& note_id);

}  // namespace quilm_core::notes::files

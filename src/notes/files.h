#pragma once
// notes::files: where attachment files lie. Each attachment is one encrypted file
// "u_<user id>.n_<note id>.enc" in the folder "files" of the data folder (util::file_folder).

#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

namespace quilm_core::notes::files {

// The paths of the attachment files of that user and note; an absent part matches any. A folder
// that does not exist gives no files; a folder that cannot be read, or a part that is not a
// valid user or note id (which could widen the match), is an error.
Result<std::vector<std::string>> file_finder_all(const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id);

}  // namespace quilm_core::notes::files

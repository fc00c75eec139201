#pragma once
// notes: reading the user's notes back: loading stored notes by id (decrypted on the worker
// pool), the space a stored note or board lies in, and a note's attachment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "models/note.h"
#include "quilm/fwd.h"

namespace quilm_core::notes {

using models::note::Note;

// The stored notes with these ids, opened, in the order of `ids`; ids not stored are left out.
// Holds the user database's mutex for the whole call (the key search reads the profile and the
// user inside it); the caller holds no lock of the state object.
Result<std::vector<Note>> load_notes(quilm::Quilm& quilm, const std::vector<std::string>& ids);

// The space of the note (or board) stored under `id`; nothing when there is no user database,
// no such item, or the read fails.
std::optional<std::string> note_space_id(quilm::Quilm& quilm, const std::string& note_id);
std::optional<std::string> board_space_id(quilm::Quilm& quilm, const std::string& board_id);

// The note's attachment, read from its encrypted file and decrypted with the note's key on the
// worker pool.
Result<std::vector<uint8_t>> load_file(quilm::Quilm& quilm, const Note& note);

}  // namespace quilm_core::notes

#include "notes/notes.h"

#include "quilm/quilm.h"

namespace quilm_core::notes {

Result<std::vector<Note>> load_notes(quilm::Quilm&, const std::vector<std::string>&) {
    return fail(QError::not_implemented());
}

// Reading a stored note or board needs document reads of the user database, which the notes
// work brings; until then nothing is stored.
std::optional<std::string> note_space_id(quilm::Quilm&, const std::string&) {
    return std::nullopt;
}
std::optional<std::string> board_space_id(quilm::Quilm&, const std::string&) {
    return std::nullopt;
}

Result<std::vector<uint8_t>> load_file(quilm::Quilm&, const Note&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::notes

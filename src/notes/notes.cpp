#include "notes/notes.h"

#include <unordered_map>
#include <utility>

#include "keys/keys.h"
#include "models/open_list.h"
#include "quilm/quilm.h"

namespace quilm_core::notes {

namespace {

constexpr error::Site NO_DB_SITE{"src/quilm", 698};

}  // namespace

Result<std::vector<Note>> load_notes(quilm::Quilm& quilm, const std::vector<std::string>& ids) {
    // Held to the end: the key search (profile, then user) and the decryption run under it.
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(QError::wrap(QError::missing_field("Quilm.db"), NO_DB_SITE));
    auto stored = QTRY(db->by_id<Note>("notes", ids));
    // The caller's order, each note once at its first request; ids not stored drop out.
    std::unordered_map<std::string, size_t> at;
    at.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::optional<std::string>& id = stored[i].id;
        if (id) at.emplace(*id, i);
    }
    std::vector<Note> ordered;
    ordered.reserve(stored.size());
    for (const auto& id : ids) {
        auto found = at.find(id);
        if (found == at.end()) continue;
        ordered.push_back(std::move(stored[found->second]));
        at.erase(found);
    }
    keys::find_models_keys(quilm, ordered);
    return models::protected_::map_deserialize(quilm.work, std::move(ordered));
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

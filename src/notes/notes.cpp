/*
 * Serves notes from the user database and attachments from the attachment folder. A list of ids
 * becomes stored rows, which are put in request order, given their keys and only then decrypted.
 * Loading an attachment starts from a note that already carries its id and key, picks one of the
 * encrypted copies on disk and decrypts it on the worker pool. The space lookups read a single row
 * and turn each failure into an absent value.
 */
#include "notes/notes.h"

#include <span>
#include <unordered_map>
#include <utility>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "models/board.h"
#include "models/open_list.h"
#include "notes/files.h"
#include "notes/sites.h"
#include "quilm/quilm.h"
#include "ser/crypto_error.h"

namespace quilm_core::notes {

namespace {}  // namespace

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
        // Rows without an id cannot be matched to a request and are dropped; emplace keeps the
        // first row if two share an id.
        if (id) at.emplace(*id, i);
    }
    std::vector<Note> ordered;
    ordered.reserve(stored.size());
    for (const auto& id : ids) {
        auto found = at.find(id);
        if (found == at.end()) continue;
        ordered.push_back(std::move(stored[found->second]));
        // The row has just been moved from, so its entry must go: a repeated id would otherwise
        // return an emptied note. With a and b stored, the request b, x, a, b gives b, a.
        at.erase(found);
    }
    // Must come before map_open, which needs the keys to decrypt the notes.
    keys::find_models_keys(quilm, ordered);
    return models::protected_::map_open(quilm.work, std::move(ordered));
}

namespace {

template <class M>
std::optional<std::string> stored_space_id(quilm::Quilm& quilm, std::string_view table,
                                           const std::string& id) {
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return std::nullopt;
    // Two layers are unwrapped here: the read itself may fail, or succeed and find no row. Both
    // end as nullopt, so a caller cannot tell them apart.
    auto stored = db->get<M>(table, id);
    if (!stored) return std::nullopt;
    const std::optional<M>& found = *stored;
    if (!found) return std::nullopt;
    return found->space_id;
}

}  // namespace

std::optional<std::string> note_space_id(quilm::Quilm& quilm, const std::string& note_id) {
    return stored_space_id<Note>(quilm, "notes", note_id);
}
std::optional<std::string> board_space_id(quilm::Quilm& quilm, const std::string& board_id) {
    return stored_space_id<models::board::Board>(quilm, "boards", board_id);
}

Result<std::vector<uint8_t>> load_file(quilm::Quilm& quilm, const Note& note) {
    const std::string note_id = QTRY(note.id_or_else());
    const crypto::key::Key key = QTRY(note.key_or_else());
    auto paths = QTRY(files::file_finder_all(quilm.env, std::nullopt, note_id));
    if (paths.empty()) return fail(QError::wrap(QError::not_found("file not found"), NO_FILE_SITE));
    // Users who share the note through a space each keep a copy; the logged-in user's own is the
    // one this installation last wrote for them, so it wins over another user's.
    std::string path = paths.front();
    // Copies the id out, so the read guard is released at the end of this statement and is not
    // held during the file read and decryption.
    const std::optional<std::string> user_id = *quilm.user_id.read();
    // An id that check_id refuses skips the preference and leaves the first path in place;
    // file_path would turn it into an error.
    if (user_id && files::check_id(*user_id)) {
        const std::string own = QTRY(files::file_path(*user_id, note_id));
        for (const std::string& p : paths) {
            if (p == own) path = own;
        }
    }
    std::string payload = QTRY(quilm.env.read_file(path));
    // The job owns its copy of the key and the moved payload, so the byte view made inside it
    // stays valid while decrypting.
    auto job = quilm.work.submit(
        [key, payload = std::move(payload)]() mutable -> Result<std::vector<uint8_t>> {
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                                 payload.size());
            auto plain = crypto::decrypt(key, bytes);
            if (!plain) return fail(to_qerror(std::move(plain).error()));
            return std::move(*plain);
        });
    return std::move(job).wait();
}

}  // namespace quilm_core::notes

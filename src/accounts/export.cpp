// The profile's export: the user's spaces, boards and notes in clear in one document, with the
// notes' attachments. The document is built whole in memory and handed to the caller; nothing
// of it is logged.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "keys/keys.h"
#include "models/model.h"
#include "models/open_list.h"
#include "notes/notes.h"
#include "quilm/quilm.h"
#include "util/logger.h"

namespace quilm_core::accounts {

namespace {

using models::board::Board;
using models::file::FileData;
using models::note::Note;
using models::space::Space;

constexpr const char* LOG_TARGET = "quilm_core::profile";
constexpr error::Site NO_DB_SITE{"src/profile", 104};
// How many ids of failed notes or attachments the error names; the count is always complete.
constexpr size_t NAMED_IDS = 10;

// "2 notes could not be opened (a, b)": the count, then at most NAMED_IDS of the ids.
std::string failed_part(const std::vector<std::string>& ids, const char* one, const char* many,
                        const char* what) {
    std::string out = fmt::format("{} {} {} (", ids.size(), ids.size() == 1 ? one : many, what);
    for (size_t i = 0; i < ids.size() && i < NAMED_IDS; ++i) {
        if (i > 0) out += ", ";
        out += ids[i];
    }
    if (ids.size() > NAMED_IDS) out += fmt::format(", and {} more", ids.size() - NAMED_IDS);
    out += ")";
    return out;
}

// The ids of `listed` that `opened` (the same list with some left out, in the same order)
// no longer holds.
std::vector<std::string> left_out(const std::vector<std::string>& listed,
                                  const std::vector<Note>& opened) {
    std::vector<std::string> out;
    size_t at = 0;
    for (const std::string& id : listed) {
        if (at < opened.size() && opened[at].id == id) {
            ++at;
        } else {
            out.push_back(id);
        }
    }
    return out;
}

}  // namespace

Result<profile::Export> export_profile(const QuilmRef& quilm_ref) {
    quilm::Quilm& quilm = *quilm_ref;
    QLOG_INFO(LOG_TARGET, "Profile::export() -- running export");
    profile::Export doc;

    std::vector<Note> stored;
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(QError::wrap(QError::missing_field("quilm.db"), NO_DB_SITE));
        stored = QTRY(db->all<Note>("notes"));
    }

    {
        auto profile = quilm.profile.read();
        doc.spaces.reserve(profile->spaces.size());
        for (const Space& space : profile->spaces) {
            Space copy = QTRY(space.clone());
            copy.body.reset();
            copy.keys.emplace();
            copy.members.clear();
            copy.invites.clear();
            doc.spaces.push_back(std::move(copy));
        }
        doc.boards.reserve(profile->boards.size());
        for (const Board& board : profile->boards) {
            Board copy = QTRY(board.clone());
            copy.body.reset();
            copy.keys.emplace();
            doc.boards.push_back(std::move(copy));
        }
    }

    std::vector<std::string> listed;
    listed.reserve(stored.size());
    for (const Note& note : stored) listed.push_back(models::model::id_or_no_id(note.id));
    // Takes the profile's read lock itself.
    keys::find_models_keys(quilm, stored);
    doc.notes = QTRY(models::protected_::map_deserialize(quilm.work, std::move(stored)));
    const std::vector<std::string> unopened = left_out(listed, doc.notes);

    std::vector<std::string> unread;
    for (const Note& note : doc.notes) {
        if (!note.has_file && !note.file) continue;
        const std::string id = QTRY(note.id_or_else());
        auto bytes = notes::load_file(quilm, note);
        if (!bytes) {
            unread.push_back(id);
            continue;
        }
        FileData file;
        file.id = id;
        file.data = std::move(*bytes);
        doc.files.push_back(std::move(file));
    }

    if (!unopened.empty() || !unread.empty()) {
        std::string text = "export failed: ";
        if (!unopened.empty()) {
            text += failed_part(unopened, "note", "notes", "could not be decrypted");
        }
        if (!unread.empty()) {
            if (!unopened.empty()) text += "; ";
            text +=
                failed_part(unread, "attachment", "attachments", "could not be read or decrypted");
        }
        QLOG_ERROR(LOG_TARGET, "Profile::export() -- {}", text);
        return fail(QError::missing_data(std::move(text)));
    }
    return doc;
}

}  // namespace quilm_core::accounts

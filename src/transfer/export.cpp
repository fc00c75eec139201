// The profile's export: the user's spaces, boards and notes in clear in one document, with the
// notes' attachments. The document is built whole in memory and handed to the caller; nothing
// of it is logged.
//
// What cannot be read is left out and named, never dropped silently and never a reason to give
// the user nothing: a note whose key is not found or whose body does not open, and the
// attachment of an exported note that is not on this device (waiting for its download, file
// downloads off, a note imported without it) or does not read or open. Each goes into the
// document's "skipped" list with its id and reason, and one warning line names the ids (never
// anything of their content).

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "keys/keys.h"
#include "models/model.h"
#include "models/open_list.h"
#include "notes/notes.h"
#include "quilm/quilm.h"
#include "transfer/sites.h"
#include "transfer/transfer.h"
#include "util/logger.h"

namespace quilm_core::transfer {

namespace {

using models::board::Board;
using models::file::FileData;
using models::note::Note;
using models::space::Space;

constexpr const char* LOG_TARGET = "quilm_core::profile";
// How many ids of one kind of left-out item the warning names; the count is always complete.
constexpr size_t NAMED_IDS = 10;

using profile::Skipped;

// The reason of a failed attachment read, by the kind of its innermost error.
Skipped::Reason file_reason(const QError& error) {
    const QError* inner = &error;
    while (inner->kind() == QError::Kind::Wrapped && inner->wrapped_inner() != nullptr) {
        inner = inner->wrapped_inner();
    }
    switch (inner->kind()) {
        case QError::Kind::NotFound:
            return Skipped::Reason::NotFound;
        case QError::Kind::Crypto:
            return Skipped::Reason::Undecryptable;
        default:
            return Skipped::Reason::Unreadable;
    }
}

// What a reason says of one type in the warning: "note without a key".
const char* described(Skipped::Type type, Skipped::Reason reason, bool many) {
    const bool note = type == Skipped::Type::Note;
    switch (reason) {
        case Skipped::Reason::NoKey:
            return many ? "notes without a key" : "note without a key";
        case Skipped::Reason::Undecryptable:
            if (note) return many ? "notes that do not decrypt" : "note that does not decrypt";
            return many ? "attachments that do not decrypt" : "attachment that does not decrypt";
        case Skipped::Reason::NotFound:
            return many ? "attachments not on this device" : "attachment not on this device";
        case Skipped::Reason::Unreadable:
            return many ? "attachments that cannot be read" : "attachment that cannot be read";
    }
    return "";
}

// "2 notes without a key (a, b); 1 attachment not on this device (c)": per type and reason in
// the list's order, the count, then at most NAMED_IDS of the ids.
std::string summary(const std::vector<Skipped>& skipped) {
    std::string out;
    std::vector<bool> done(skipped.size(), false);
    for (size_t i = 0; i < skipped.size(); ++i) {
        if (done[i]) continue;
        std::vector<const std::string*> ids;
        for (size_t j = i; j < skipped.size(); ++j) {
            if (skipped[j].type != skipped[i].type || skipped[j].reason != skipped[i].reason)
                continue;
            done[j] = true;
            ids.push_back(&skipped[j].id);
        }
        if (!out.empty()) out += "; ";
        out += fmt::format("{} {} (", ids.size(),
                           described(skipped[i].type, skipped[i].reason, ids.size() != 1));
        for (size_t k = 0; k < ids.size() && k < NAMED_IDS; ++k) {
            if (k > 0) out += ", ";
            out += *ids[k];
        }
        if (ids.size() > NAMED_IDS) out += fmt::format(", and {} more", ids.size() - NAMED_IDS);
        out += ")";
    }
    return out;
}

// The notes of `listed` that `opened` (the same list with some left out, in the same order) no
// longer holds, each with its reason: no key when `keyless` names it, else a body that did not
// open.
std::vector<Skipped> left_out(const std::vector<std::string>& listed,
                              const std::unordered_set<std::string>& keyless,
                              const std::vector<Note>& opened) {
    std::vector<Skipped> out;
    size_t at = 0;
    for (const std::string& id : listed) {
        if (at < opened.size() && opened[at].id == id) {
            ++at;
            continue;
        }
        out.push_back(
            {id, Skipped::Type::Note,
             keyless.contains(id) ? Skipped::Reason::NoKey : Skipped::Reason::Undecryptable});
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
    std::unordered_set<std::string> keyless;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (!stored[i].key) keyless.insert(listed[i]);
    }
    doc.notes = QTRY(models::protected_::map_open(quilm.work, std::move(stored)));
    doc.skipped = left_out(listed, keyless, doc.notes);

    for (const Note& note : doc.notes) {
        if (!note.has_file && !note.file) continue;
        const std::string id = QTRY(note.id_or_else());
        auto bytes = notes::load_file(quilm, note);
        if (!bytes) {
            doc.skipped.push_back({id, Skipped::Type::File, file_reason(bytes.error())});
            continue;
        }
        FileData file;
        file.id = id;
        file.data = std::move(*bytes);
        doc.files.push_back(std::move(file));
    }

    if (!doc.skipped.empty()) {
        QLOG_WARN(LOG_TARGET, "Profile::export() -- left out of the document: {}",
                  summary(doc.skipped));
    }
    return doc;
}

}  // namespace quilm_core::transfer

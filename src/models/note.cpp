/*
 * Carries out a note's key assignment, merging, copy check and key lookup, and ties its field
 * table to the JSON reader and writer. Both merge entry points run one template body, which
 * applies the table first and the attached file second. The key lookups change nothing in the
 * note: they match its space and board ids against the spaces and boards of a caller's scope.
 */
#include "models/note.h"

#include <algorithm>
#include <concepts>

#include "models/key_scope.h"
#include "models/protected.h"

namespace quilm_core::models::note {

using ravo::Value;

void Note::set_key(std::optional<crypto::key::Key> new_key) {
    // The file gets its copy before new_key is moved from below. An empty new_key clears the
    // note's key but leaves the file's as it was.
    if (new_key && file) file->key = *new_key;
    key = std::move(new_key);
}

Result<void> Note::merge_fields(const Value& data) {
    return merge_from(data);
}

Result<void> Note::merge_fields(Value&& data) {
    return merge_from(model::Consumed{data});
}

template <class Data>
Result<void> Note::merge_from(const Data& data) {
    // A failure here or in the file step below returns early, and members merged before it stay
    // changed.
    QTRY(model::merge_table(*this, data, NOTE_SITE));
    if (auto* v = model::merge_lookup(data, "file")) {
        if (file) {
            if constexpr (std::same_as<Data, model::Consumed>) {
                QTRY(file->merge_fields(std::move(*v)));
            } else {
                QTRY(file->merge_fields(*v));
            }
        } else {
            // With no file to merge into, the member must read as a whole File; the note's file is
            // set only once that succeeds.
            auto read = ravo::Reader<file::File>::read(*v);
            if (!read) return fail(model::merge_error(std::move(read.error()), NOTE_SITE));
            file = std::move(*read);
        }
    }
    return {};
}

std::optional<QError> Note::copy_error() const {
    // What the writer writes always reads back (the field table test checks this for every
    // model), so only a failing write can fail the copy.
    if (auto e = model::write_error(*this)) {
        return model::clone_write_error(std::move(*e), NOTE_SITE);
    }
    return std::nullopt;
}

Result<keychain::Keychain> Note::get_key_search(const KeyScope& scope) const {
    // Wanted ids are the note's own plus those its key refs name: space s1 with a Space ref s2
    // gives {s1, s2}.
    std::vector<std::string> space_ids{space_id};
    std::vector<std::string> board_ids;
    if (board_id) board_ids.push_back(*board_id);
    if (keys) {
        for (const auto& r : *keys) {
            if (r.ty == keychain::KeyType::Space) space_ids.push_back(r.id);
            if (r.ty == keychain::KeyType::Board) board_ids.push_back(r.id);
        }
    }
    auto among = [](const std::vector<std::string>& ids, const std::string& wanted) {
        return std::find(ids.begin(), ids.end(), wanted) != ids.end();
    };
    keychain::Keychain out;
    for (const auto& space : scope.spaces) {
        if (!space.id || !space.key || !among(space_ids, *space.id)) continue;
        // The user's id and key are asked for only on a match, so a user lacking them fails the
        // search only then.
        QTRY(out.upsert_key_as(QTRY(scope.user.id_or_else()), QTRY(scope.user.key_or_else()),
                               *space.id, *space.key, "space"));
    }
    if (!board_ids.empty()) {
        for (const auto& board : scope.boards) {
            if (!board.id || !board.key || !among(board_ids, *board.id)) continue;
            QTRY(out.upsert_key_as(QTRY(scope.user.id_or_else()), QTRY(scope.user.key_or_else()),
                                   *board.id, *board.key, "board"));
        }
    }
    return out;
}

// Unlike get_key_search, this ignores the note's `keys` and cannot fail for want of a match: the
// list is then empty. Space refs come before board refs.
Result<std::vector<keychain::KeyRef<crypto::key::Key>>> Note::get_keyrefs(
    const KeyScope& scope) const {
    std::vector<keychain::KeyRef<crypto::key::Key>> out;
    for (const auto& space : scope.spaces) {
        if (space.id && *space.id == space_id && space.key) {
            out.push_back({space_id, keychain::KeyType::Space, *space.key});
        }
    }
    if (board_id) {
        for (const auto& board : scope.boards) {
            if (board.id && *board.id == *board_id && board.key) {
                out.push_back({*board_id, keychain::KeyType::Board, *board.key});
            }
        }
    }
    return out;
}

}  // namespace quilm_core::models::note

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::note::Note;

std::expected<Note, std::string> Reader<Note>::read(const Value& v) {
    return model::read_fields<Note>(v);
}

std::expected<Value, std::string> Writer<Note>::write(const Note& n) {
    return model::write_fields(n);
}

}  // namespace ravo

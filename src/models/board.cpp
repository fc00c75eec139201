/*
 * Gives a board its validation, its key lookup and its JSON form. get_key_search collects the
 * space keys that may open the board's key, while get_keyrefs lists the space key to wrap it with;
 * both draw on the spaces in the caller's scope.
 */
#include "models/board.h"

#include <algorithm>

#include "models/key_scope.h"
#include "models/protected.h"

namespace quilm_core::models::board {

using ravo::Value;

QError::ValidationErrors Board::validate() const {
    QError::ValidationErrors out;
    if (space_id.empty()) out.emplace_back("space_id", "Please add a space id to this board");
    if (!title || title->empty()) out.emplace_back("title", "Please give your board a title");
    return out;
}

// Candidates are the board's own space, then its space-type references; spaces of the scope
// outside that list add nothing.
Result<keychain::Keychain> Board::get_key_search(const KeyScope& scope) const {
    std::vector<std::string> space_ids{space_id};
    if (keys) {
        for (const auto& r : *keys) {
            if (r.ty == keychain::KeyType::Space) space_ids.push_back(r.id);
        }
    }
    keychain::Keychain out;
    for (const auto& space : scope.spaces) {
        if (!space.id || !space.key) continue;
        if (std::find(space_ids.begin(), space_ids.end(), *space.id) == space_ids.end()) continue;
        // The user's id and key are asked for only once a space matches, so a user lacking them
        // causes an error only then.
        QTRY(out.upsert_key_as(QTRY(scope.user.id_or_else()), QTRY(scope.user.key_or_else()),
                               *space.id, *space.key, "space"));
    }
    return out;
}

// Looks at space_id alone, not at the references in keys; without a matching space that has a key,
// the list is empty.
Result<std::vector<keychain::KeyRef<crypto::key::Key>>> Board::get_keyrefs(
    const KeyScope& scope) const {
    std::vector<keychain::KeyRef<crypto::key::Key>> out;
    for (const auto& space : scope.spaces) {
        if (space.id && *space.id == space_id && space.key) {
            out.push_back({space_id, keychain::KeyType::Space, *space.key});
        }
    }
    return out;
}

}  // namespace quilm_core::models::board

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::board::Board;

std::expected<Board, std::string> Reader<Board>::read(const Value& v) {
    return model::read_fields<Board>(v);
}

std::expected<Value, std::string> Writer<Board>::write(const Board& b) {
    return model::write_fields(b);
}

}  // namespace ravo

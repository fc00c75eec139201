#include "models/board.h"

#include <algorithm>

#include "models/protected.h"
#include "models/key_scope.h"

namespace quilm_core::models::board {

using ravo::Value;

Result<std::string> Board::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, BOARD_SITE);
}
Result<std::string> Board::generate_id() {
    return model::generate_id(id);
}
Result<crypto::key::Key> Board::key_or_else() const {
    if (key) return *key;
    return fail(QError::wrap(QError::missing_field("Board.key"), BOARD_SITE));
}
Result<crypto::key::Key> Board::generate_key() {
    if (!key) key = crypto::key::Key::random(32);
    return *key;
}
Result<Board> Board::clone() const {
    return protected_::clone_via_json(*this, BOARD_SITE);
}

Result<void> Board::merge_fields(const Value& data) {
    QTRY(model::merge_opt(data, "keys", keys, BOARD_SITE));
    QTRY(model::merge_opt(data, "body", body, BOARD_SITE));
    QTRY(model::merge_user_id(data, "user_id", user_id));
    QTRY(model::merge_req(data, "space_id", space_id, BOARD_SITE));
    QTRY(model::merge_opt(data, "meta", meta, BOARD_SITE));
    QTRY(model::merge_opt(data, "title", title, BOARD_SITE));
    return {};
}

QError::ValidationErrors Board::validate() const {
    QError::ValidationErrors out;
    if (space_id.empty()) out.emplace_back("space_id", "Please add a space id to this board");
    if (!title || title->empty()) out.emplace_back("title", "Please give your board a title");
    return out;
}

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
        QTRY(out.upsert_key_as(QTRY(scope.user.id_or_else()), QTRY(scope.user.key_or_else()),
                               *space.id, *space.key, "space"));
    }
    return out;
}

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
using quilm_core::models::keychain::KeyRef;

std::expected<Board, std::string> Reader<Board>::read(const Value& v) {
    auto f = model::Fields::open(v, Board::RECORD_NAME, 7);
    if (!f) return std::unexpected(std::move(f.error()));
    Board b;
    QC_READ_FIELD(b.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(b.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(b.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(b.user_id, model::read_user_id(*f, 3, "user_id"));
    QC_READ_FIELD(b.space_id, f->req<std::string>(4, "space_id"));
    QC_READ_FIELD(b.meta, f->opt<Value>(5, "meta"));
    QC_READ_FIELD(b.title, f->opt<std::string>(6, "title"));
    return b;
}

std::expected<Value, std::string> Writer<Board>::write(const Board& b) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", b.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", b.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", b.body));
    QC_WRITE_STEP(model::put_user_id(out, "user_id", b.user_id));
    QC_WRITE_STEP(model::put(out, "space_id", b.space_id));
    QC_WRITE_STEP(model::put_opt(out, "meta", b.meta));
    QC_WRITE_STEP(model::put_opt(out, "title", b.title));
    return out;
}

}  // namespace ravo

#include "models/note.h"

#include <algorithm>
#include <concepts>

#include "models/protected.h"
#include "models/key_scope.h"
#include "ser/ser.h"

namespace quilm_core::models::note {

using ravo::Value;

Result<std::string> Note::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, NOTE_SITE);
}
Result<std::string> Note::generate_id() {
    return model::generate_id(id);
}
Result<crypto::key::Key> Note::key_or_else() const {
    if (key) return *key;
    return fail(QError::wrap(QError::missing_field("Note.key"), NOTE_SITE));
}

void Note::set_key(std::optional<crypto::key::Key> new_key) {
    if (new_key && file) file->key = *new_key;
    key = std::move(new_key);
}

Result<crypto::key::Key> Note::generate_key() {
    if (!key) set_key(crypto::key::Key::random(32));
    return *key;
}

Result<Note> Note::clone() const {
    return protected_::clone_via_json(*this, NOTE_SITE);
}

Result<void> Note::merge_fields(const Value& data) {
    return merge_from(data);
}

Result<void> Note::merge_fields(Value&& data) {
    return merge_from(model::Consumed{data});
}

template <class Data>
Result<void> Note::merge_from(const Data& data) {
    QTRY(model::merge_opt(data, "keys", keys, NOTE_SITE));
    QTRY(model::merge_opt(data, "body", body, NOTE_SITE));
    QTRY(model::merge_req(data, "space_id", space_id, NOTE_SITE));
    QTRY(model::merge_opt(data, "board_id", board_id, NOTE_SITE));
    QTRY(model::merge_user_id(data, "user_id", user_id));
    QTRY(model::merge_req(data, "has_file", has_file, NOTE_SITE));
    QTRY(model::merge_opt(data, "mod", mod, NOTE_SITE));
    QTRY(model::merge_opt(data, "type", type, NOTE_SITE));
    QTRY(model::merge_opt(data, "title", title, NOTE_SITE));
    QTRY(model::merge_opt(data, "tags", tags, NOTE_SITE));
    QTRY(model::merge_opt(data, "url", url, NOTE_SITE));
    QTRY(model::merge_opt(data, "username", username, NOTE_SITE));
    QTRY(model::merge_opt(data, "password", password, NOTE_SITE));
    QTRY(model::merge_opt(data, "text", text, NOTE_SITE));
    QTRY(model::merge_opt(data, "embed", embed, NOTE_SITE));
    QTRY(model::merge_opt(data, "color", color, NOTE_SITE));
    if (auto* v = model::merge_lookup(data, "file")) {
        if (file) {
            if constexpr (std::same_as<Data, model::Consumed>) {
                QTRY(file->merge_fields(std::move(*v)));
            } else {
                QTRY(file->merge_fields(*v));
            }
        } else {
            auto read = ravo::Reader<file::File>::read(*v);
            if (!read) return fail(model::merge_error(std::move(read.error()), NOTE_SITE));
            file = std::move(*read);
        }
    }
    return {};
}

std::optional<QError> Note::copy_error() const {
    // Of the note's JSON writer (and its description's) only the user id can fail, and what the
    // writer writes always reads back: keep this in step with the writer and reader below.
    if (auto v = util::ser::int_converter::serialize(user_id); !v) {
        return protected_::clone_write_error(std::move(v.error()), NOTE_SITE);
    }
    return std::nullopt;
}

Result<keychain::Keychain> Note::get_key_search(const KeyScope& scope) const {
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
using quilm_core::models::file::File;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::note::Note;

std::expected<Note, std::string> Reader<Note>::read(const Value& v) {
    auto f = model::Fields::open(v, Note::RECORD_NAME, 18);
    if (!f) return std::unexpected(std::move(f.error()));
    Note n;
    QC_READ_FIELD(n.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(n.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(n.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(n.space_id, f->req<std::string>(3, "space_id"));
    QC_READ_FIELD(n.board_id, f->opt<std::string>(4, "board_id"));
    QC_READ_FIELD(n.user_id, model::read_user_id(*f, 5, "user_id"));
    QC_READ_FIELD(n.has_file, f->or_default<bool>(6, "has_file", false));
    QC_READ_FIELD(n.file, f->opt<File>(7, "file"));
    QC_READ_FIELD(n.mod, f->opt<int64_t>(8, "mod"));
    QC_READ_FIELD(n.type, f->opt<std::string>(9, "type"));
    QC_READ_FIELD(n.title, f->opt<std::string>(10, "title"));
    QC_READ_FIELD(n.tags, f->opt<std::vector<std::string>>(11, "tags"));
    QC_READ_FIELD(n.url, f->opt<std::string>(12, "url"));
    QC_READ_FIELD(n.username, f->opt<std::string>(13, "username"));
    QC_READ_FIELD(n.password, f->opt<std::string>(14, "password"));
    QC_READ_FIELD(n.text, f->opt<std::string>(15, "text"));
    QC_READ_FIELD(n.embed, f->opt<std::string>(16, "embed"));
    QC_READ_FIELD(n.color, f->opt<int64_t>(17, "color"));
    return n;
}

// Note::copy_error knows which of these steps can fail.
std::expected<Value, std::string> Writer<Note>::write(const Note& n) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", n.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", n.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", n.body));
    QC_WRITE_STEP(model::put(out, "space_id", n.space_id));
    QC_WRITE_STEP(model::put_nullable(out, "board_id", n.board_id));
    QC_WRITE_STEP(model::put_user_id(out, "user_id", n.user_id));
    QC_WRITE_STEP(model::put(out, "has_file", n.has_file));
    QC_WRITE_STEP(model::put_opt(out, "file", n.file));
    QC_WRITE_STEP(model::put_opt(out, "mod", n.mod));
    QC_WRITE_STEP(model::put_opt(out, "type", n.type));
    QC_WRITE_STEP(model::put_opt(out, "title", n.title));
    QC_WRITE_STEP(model::put_opt(out, "tags", n.tags));
    QC_WRITE_STEP(model::put_opt(out, "url", n.url));
    QC_WRITE_STEP(model::put_opt(out, "username", n.username));
    QC_WRITE_STEP(model::put_opt(out, "password", n.password));
    QC_WRITE_STEP(model::put_opt(out, "text", n.text));
    QC_WRITE_STEP(model::put_opt(out, "embed", n.embed));
    QC_WRITE_STEP(model::put_opt(out, "color", n.color));
    return out;
}

}  // namespace ravo

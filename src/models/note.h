#pragma once
// models::note::Note: what the user writes. Clear: space_id, board_id, user_id, has_file, mod
// and the clear part of its attachment's description; encrypted into "body" with the note's own
// key: type, title, tags, url, username, password, text, embed, color and the description's
// private part. The note's key travels in "keys", wrapped with the key of its space and, for a
// note on a board, of that board (space first).
//
// The description (`file`) shares the note's key: set_key hands it a copy. It is a child of the
// note for the protected split (models/protected.h): encrypted and opened with its own body
// before the note.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/file.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models {
struct KeyScope;
}  // namespace quilm_core::models

namespace quilm_core::models::note {

inline constexpr error::Site NOTE_SITE{"src/models/note", 14};

class Note : public model::Keyed<Note> {
public:
    static constexpr std::string_view RECORD_NAME = "Note";
    static constexpr error::Site SITE = NOTE_SITE;
    static constexpr std::string_view TYPE_WORD = "note";
    static constexpr std::string_view CHILD_FIELD = "file";

    std::optional<std::string> id;
    // Memory only; never written or read as JSON.
    std::optional<crypto::key::Key> key;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    std::string space_id;
    std::optional<std::string> board_id;
    // Written as a JSON integer.
    std::string user_id;
    bool has_file = false;
    std::optional<file::File> file;
    std::optional<int64_t> mod;
    std::optional<std::string> type;
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> text;
    std::optional<std::string> embed;
    std::optional<int64_t> color;

    // The JSON members in the order of the array form. "file" is merged after the others, by its
    // own rule (see merge_fields).
    // clang-format off
    static constexpr auto FIELDS = model::table(
        model::id(&Note::id),
        model::opt("keys", &Note::keys),
        model::nullable("body", &Note::body),
        model::req("space_id", &Note::space_id),
        model::nullable("board_id", &Note::board_id),
        model::req<model::ConvIntId>("user_id", &Note::user_id),
        model::dflt("has_file", &Note::has_file),
        model::opt("file", &Note::file).unmerged(),
        model::opt("mod", &Note::mod),
        model::opt("type", &Note::type, model::PRIVATE),
        model::opt("title", &Note::title, model::PRIVATE),
        model::opt("tags", &Note::tags, model::PRIVATE),
        model::opt("url", &Note::url, model::PRIVATE),
        model::opt("username", &Note::username, model::PRIVATE),
        model::opt("password", &Note::password, model::PRIVATE),
        model::opt("text", &Note::text, model::PRIVATE),
        model::opt("embed", &Note::embed, model::PRIVATE),
        model::opt("color", &Note::color, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: id_or_else and key_or_else (MissingField "Note.id" / "Note.key", wrapped
    // at "src/models/note" 14), generate_id, generate_key and clone, which use this set_key.
    // The note's key becomes `new_key`; a given key is also copied into the description.
    void set_key(std::optional<crypto::key::Key> new_key);
    // Every member but "id"; "file" is merged into the description (or read as a new one, without
    // key, when the note has none). The second form takes texts and lists out of `data` instead of
    // copying them.
    Result<void> merge_fields(const ravo::Value& data);
    Result<void> merge_fields(ravo::Value&& data);
    // What clone() would fail with, found without copying the note (for the parallel
    // decryption of lists, which hands the notes themselves to its jobs).
    std::optional<QError> copy_error() const;

    file::File* child() { return file ? &*file : nullptr; }
    const file::File* child() const { return file ? &*file : nullptr; }

    // The keys that can open this note's "keys": the profile's spaces (then boards) among the
    // note's own space and board and the parents its references name, each as an entry of the
    // scope's user. Nobody logged in: "User.id" / "User.key" once a key is found.
    Result<keychain::Keychain> get_key_search(const KeyScope& scope) const;
    // The parents whose keys must wrap this note's key: its space, then its board, each only when
    // the profile holds it with a key.
    Result<std::vector<keychain::KeyRef<crypto::key::Key>>> get_keyrefs(
        const KeyScope& scope) const;

private:
    template <class Data>
    Result<void> merge_from(const Data& data);
};

}  // namespace quilm_core::models::note

namespace ravo {
template <>
struct Reader<quilm_core::models::note::Note> {
    static std::expected<quilm_core::models::note::Note, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::note::Note> {
    static std::expected<Value, std::string> write(const quilm_core::models::note::Note& n);
};
}  // namespace ravo

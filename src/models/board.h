#pragma once
// models::board::Board: a board of a space. Clear: user_id, space_id, meta; encrypted into
// "body": the title. The board's own key travels in "keys", wrapped with its space's key.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models {
struct KeyScope;
}  // namespace quilm_core::models

namespace quilm_core::models::board {

inline constexpr error::Site BOARD_SITE{"src/models/board", 15};

class Board : public model::Keyed<Board> {
public:
    static constexpr std::string_view RECORD_NAME = "Board";
    static constexpr error::Site SITE = BOARD_SITE;
    static constexpr std::string_view TYPE_WORD = "board";
    std::optional<std::string> id;
    // Memory only; never written or read as JSON.
    std::optional<crypto::key::Key> key;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    // Written as a JSON integer.
    std::string user_id;
    std::string space_id;
    std::optional<ravo::Value> meta;
    std::optional<std::string> title;

    // clang-format off
    static constexpr auto FIELDS = model::table(
        model::id(&Board::id),
        model::opt("keys", &Board::keys),
        model::nullable("body", &Board::body),
        model::req<model::ConvIntId>("user_id", &Board::user_id),
        model::req("space_id", &Board::space_id),
        model::opt("meta", &Board::meta),
        model::opt("title", &Board::title, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: id_or_else (MissingField "Board.id", wrapped at "src/models/board"
    // 15), merge_fields ("keys", "body", "user_id", "space_id", "meta", "title"; "id" is never
    // merged) and the rest of a protected model's members.

    // ("space_id", ...) for an empty space id, then ("title", ...) for an absent or empty title.
    QError::ValidationErrors validate() const;

    // Only a space opens a board's key: the profile's spaces among the board's own and those its
    // "s" references name, each as an entry of the scope's user.
    Result<keychain::Keychain> get_key_search(const KeyScope& scope) const;
    // Its space, when the profile holds it with a key; never fails.
    Result<std::vector<keychain::KeyRef<crypto::key::Key>>> get_keyrefs(
        const KeyScope& scope) const;
};

}  // namespace quilm_core::models::board

namespace ravo {
template <>
struct Reader<quilm_core::models::board::Board> {
    static std::expected<quilm_core::models::board::Board, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::board::Board> {
    static std::expected<Value, std::string> write(const quilm_core::models::board::Board& b);
};
}  // namespace ravo

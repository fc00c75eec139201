#pragma once
// models::space::Space: a shared space, the container of a group's boards and notes. A
// protected model (models/protected.h). Clear: the owner (user_id), the members and the open
// invites; encrypted into "body": title and color. Each space has its own random 32-byte key,
// which encrypts its body and wraps the keys of its boards and notes; it lives in the user's
// keychain (an entry of type "space" whose item_id is the space id), never in the space's JSON.
// A space has no parents, so a saved space carries "keys" as an empty list.
//
// JSON form: id and keys left out when absent, body always (null when absent), user_id as a
// JSON integer, members and invites always (as arrays), title and color left out when absent.
// A space read from JSON keeps no invite's "message" (drop_invite_secrets).
// The reader takes the object or an array of the eight values in that order.
//
// A space has no lock of its own: the profile's spaces are read and changed under the profile's
// lock; everything here works on a value the caller holds.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/invite.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/space_member.h"
#include "ravo/ravo.h"

namespace quilm_core::models::space {

inline constexpr error::Site SPACE_SITE{"src/models/space", 23};

class Space : public model::Keyed<Space> {
public:
    static constexpr std::string_view RECORD_NAME = "Space";
    static constexpr error::Site SITE = SPACE_SITE;
    static constexpr std::string_view TYPE_WORD = "space";
    std::optional<std::string> id;
    // Memory only; never written or read as JSON.
    std::optional<crypto::key::Key> key;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    // The owner; written as a JSON integer.
    std::string user_id;
    std::vector<space_member::SpaceMember> members;
    std::vector<invite::Invite> invites;
    std::optional<std::string> title;
    // A color as text, such as "#408080".
    std::optional<std::string> color;

    // clang-format off
    static constexpr auto FIELDS = model::table_missing_last(
        model::id(&Space::id),
        model::opt("keys", &Space::keys),
        model::nullable("body", &Space::body),
        model::req<model::ConvIntId>("user_id", &Space::user_id),
        model::dflt("members", &Space::members),
        model::dflt("invites", &Space::invites),
        model::opt("title", &Space::title, model::PRIVATE),
        model::opt("color", &Space::color, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: id_or_else and key_or_else (MissingField "Space.id" / "Space.key",
    // wrapped at "src/models/space" 23), generate_key, clone (through the JSON form, so an empty
    // owner comes back as "0" and "007" as "7"), and merge_fields: "keys", "body", "user_id",
    // "members", "invites", "title", "color" in this order; null makes keys, body, title or color
    // absent and is refused for members and invites; "id" is never merged. A value that does not
    // read is json_error wrapped at "src/models/space" 23; "user_id" fails with its converter's own
    // error.

    // Takes the message and the key out of every invite: a space's invites are what the host
    // and the server list, and the space key they carry belongs inside each invite's own body.
    // The reader does it to every space it reads; a caller that merges outside data into a
    // space calls it after the merge.
    void drop_invite_secrets() noexcept;

    // The invites of a space are written whole (the host sees a new invite's message), but the
    // clear part that is stored and synced lists them without their private "message", which
    // carries this space's key.
    static void strip_held_private(ravo::Value& public_part);

    // ("title", "Please give your space a title") for an absent or empty title.
    QError::ValidationErrors validate() const;
};

}  // namespace quilm_core::models::space

namespace ravo {
template <>
struct Reader<quilm_core::models::space::Space> {
    static std::expected<quilm_core::models::space::Space, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::space::Space> {
    static std::expected<Value, std::string> write(const quilm_core::models::space::Space& s);
};
}  // namespace ravo

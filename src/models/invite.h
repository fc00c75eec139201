#pragma once
// models::invite: an invitation to a shared space, and the host's request to send one.
//
// Invite is a protected model (models/protected.h). Clear: space_id, from_user_id,
// from_username, to_user, role, the two protection flags and the title; encrypted into "body":
// "message", the plain or sealed text that carries the space's key. The invite's own key is not
// random: it is derived from the passphrase the inviter chose (or from DEFAULT_INVITE_PASSPHRASE
// when none was chosen) and a salt that is the same for every invite, so that the invitee can
// derive it again. It is never written to JSON, stored or sent.
//
// InviteRequest is only ever read: the third element of "profile:space:send-invite". It holds
// the passphrase, so it is never written or shown.
//
// Both are plain values owned by their caller; nothing here locks. gen_invite_key runs one
// scrypt derivation (16 MiB, a noticeable fraction of a second) on the calling thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "lib_permissions/lib_permissions.h"
#include "models/base.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::invite {

inline constexpr error::Site INVITE_SITE{"src/models/invite", 18};
// Where the sealing and opening of an invite report their own errors.
inline constexpr error::Site INVITE_TITLE_SITE{"src/models/invite", 103};
inline constexpr error::Site INVITE_EMAIL_SITE{"src/models/invite", 106};
inline constexpr error::Site INVITE_MESSAGE_SITE{"src/models/invite", 161};
// An invite request with neither a passphrase nor the invitee's public key is refused.
inline constexpr error::Site INVITE_UNPROTECTED_SITE{"src/models/invite", 109};
inline constexpr std::string_view UNPROTECTED_INVITE_TEXT =
    "an invite needs a passphrase or the invitee's public key";

// The passphrase of every invite made or opened without one, and the text whose SHA-512 gives
// the salt of every invite key. Every client that exchanges invites must use the same two.
inline constexpr std::string_view DEFAULT_INVITE_PASSPHRASE = "fallback invite wording if absent.";
inline constexpr std::string_view INVITE_SALT_TEXT = "space seedz";

struct InviteRequest {
    static constexpr std::string_view RECORD_NAME = "InviteRequest";

    std::string space_id;
    // The invitee's address.
    std::string to_user;
    lib_permissions::gen::Role role;
    std::string title;
    // The invitee's public key, when the message is to be sealed to it; its length is checked
    // only when it is used.
    std::optional<crypto::key::Key> their_pubkey;
    // Present (even empty) when the inviter chose one.
    std::optional<std::string> passphrase;

    // clang-format off
    static constexpr auto FIELDS = model::table_missing_last(
        model::req("space_id", &InviteRequest::space_id),
        model::req("to_user", &InviteRequest::to_user),
        model::req("role", &InviteRequest::role),
        model::req("title", &InviteRequest::title),
        model::opt("their_pubkey", &InviteRequest::their_pubkey),
        model::opt("passphrase", &InviteRequest::passphrase));
    // clang-format on
};

class Invite : public model::Keyed<Invite> {
public:
    static constexpr std::string_view RECORD_NAME = "Invite";
    static constexpr error::Site SITE = INVITE_SITE;
    static constexpr std::string_view TYPE_WORD = "invite";
    std::optional<std::string> id;
    // Memory only; never written or read as JSON.
    std::optional<crypto::key::Key> key;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    std::string space_id;
    // Written as a JSON integer.
    std::string from_user_id;
    std::string from_username;
    std::string to_user;
    lib_permissions::gen::Role role;
    bool is_passphrase_protected = false;
    bool is_pubkey_protected = false;
    std::string title;
    // Standard base64 in JSON.
    std::optional<std::vector<uint8_t>> message;

    // clang-format off
    static constexpr auto FIELDS = model::table_missing_last(
        model::id(&Invite::id),
        model::opt("keys", &Invite::keys),
        model::nullable("body", &Invite::body),
        model::req("space_id", &Invite::space_id),
        model::req<model::ConvIntId>("from_user_id", &Invite::from_user_id),
        model::req("from_username", &Invite::from_username),
        model::req("to_user", &Invite::to_user),
        model::req("role", &Invite::role),
        model::req("is_passphrase_protected", &Invite::is_passphrase_protected),
        model::req("is_pubkey_protected", &Invite::is_pubkey_protected),
        model::req("title", &Invite::title),
        model::opt<model::ConvBase64>("message", &Invite::message, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: id_or_else and key_or_else (MissingField "Invite.id" / "Invite.key",
    // wrapped at "src/models/invite" 18), generate_key (32 random bytes when there is no key; an
    // invite's real key comes from gen_invite_key), clone, and merge_fields: "keys", "body",
    // "space_id", "from_user_id", "from_username", "to_user", "role", "is_passphrase_protected",
    // "is_pubkey_protected", "title", "message" in this order; null makes "keys" or "body" absent
    // and is refused elsewhere; "id" is never merged. A value that does not read is json_error
    // wrapped at "src/models/invite" 18; "from_user_id" and "message" fail with their converters'
    // own errors.

    // The invite key: scrypt of the passphrase's UTF-8 bytes as given (DEFAULT_INVITE_PASSPHRASE
    // when there is none; an empty passphrase is the empty text) with the salt of
    // INVITE_SALT_TEXT. It replaces the invite's key; on failure the key stays as it was.
    Result<crypto::key::Key> gen_invite_key(const std::optional<std::string>& passphrase);

    // A new invite from the inviter's request, carrying `space_key` in its message: sealed to
    // the request's public key when it has one, and always encrypted into "body" under the key
    // of the request's passphrase. The result has its id, body, message and key set. Refused,
    // in this order: a title that is only white space (missing_field "title", at 103), an
    // address without "@" (bad_value "email", at 106), a request with neither a passphrase nor
    // a public key (bad_value UNPROTECTED_INVITE_TEXT, at 109: the default passphrase is known
    // to everyone, the relaying server included). Title and address are kept untrimmed.
    static Result<Invite> from_invite_request(const std::string& user_id,
                                              const std::string& username,
                                              const crypto::key::Key& space_key,
                                              const InviteRequest& request);
    // Opens the body with the passphrase's key (DEFAULT_INVITE_PASSPHRASE when none is given,
    // so that invites made by peers without a passphrase still open) and, for a
    // pubkey-protected invite, the sealed message with the invitee's key pair; `message` then
    // holds the plain invite message {"space_key": "<base64>"}. A wrong passphrase or key pair
    // is crypto_error; a body without "message" is missing_field "Invite.message" (at 161). A
    // failed unsealing leaves the sealed bytes in `message`.
    Result<void> open(const crypto::key::Key& pubkey, const crypto::key::Key& privkey,
                      const std::optional<std::string>& passphrase);
};

}  // namespace quilm_core::models::invite

namespace ravo {
template <>
struct Reader<quilm_core::models::invite::Invite> {
    static std::expected<quilm_core::models::invite::Invite, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::invite::Invite> {
    static std::expected<Value, std::string> write(const quilm_core::models::invite::Invite& i);
};
template <>
struct Reader<quilm_core::models::invite::InviteRequest> {
    static std::expected<quilm_core::models::invite::InviteRequest, std::string> read(
        const Value& v);
};
}  // namespace ravo

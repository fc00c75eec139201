#include "models/invite.h"

#include "crypto/low/kdf.h"
#include "models/protected.h"
#include "models/read_required.h"
#include "ser/ser.h"

namespace quilm_core::models::invite {

using ravo::Value;

Result<std::string> Invite::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, INVITE_SITE);
}
Result<std::string> Invite::generate_id() {
    return model::generate_id(id);
}
Result<crypto::key::Key> Invite::key_or_else() const {
    if (key) return *key;
    return fail(QError::wrap(QError::missing_field("Invite.key"), INVITE_SITE));
}
Result<crypto::key::Key> Invite::generate_key() {
    if (!key) key = crypto::key::Key::random(32);
    return *key;
}
Result<Invite> Invite::clone() const {
    return protected_::clone_via_json(*this, INVITE_SITE);
}

Result<void> Invite::merge_fields(const Value& data) {
    QTRY(model::merge_opt(data, "keys", keys, INVITE_SITE));
    QTRY(model::merge_opt(data, "body", body, INVITE_SITE));
    QTRY(model::merge_req(data, "space_id", space_id, INVITE_SITE));
    QTRY(model::merge_user_id(data, "from_user_id", from_user_id));
    QTRY(model::merge_req(data, "from_username", from_username, INVITE_SITE));
    QTRY(model::merge_req(data, "to_user", to_user, INVITE_SITE));
    QTRY(model::merge_req(data, "role", role, INVITE_SITE));
    QTRY(
        model::merge_req(data, "is_passphrase_protected", is_passphrase_protected, INVITE_SITE));
    QTRY(model::merge_req(data, "is_pubkey_protected", is_pubkey_protected, INVITE_SITE));
    QTRY(model::merge_req(data, "title", title, INVITE_SITE));
    if (const Value* v = model::merge_lookup(data, "message")) {
        message = QTRY(util::ser::base64_converter::from_value(*v));
    }
    return {};
}

Result<crypto::key::Key> Invite::gen_invite_key(const std::optional<std::string>& passphrase) {
    const std::string_view words =
        passphrase ? std::string_view(*passphrase) : DEFAULT_INVITE_PASSPHRASE;
    const auto salt = crypto::low::gen_key_salt(INVITE_SALT_TEXT);
    auto derived = crypto::low::gen_key(words, salt, crypto::low::GEN_KEY_OPSLIMIT,
                                        crypto::low::GEN_KEY_MEMLIMIT);
    if (!derived) return fail(QError(std::move(derived).error()));
    key = std::move(*derived);
    return *key;
}

Result<Invite> Invite::from_invite_request(const std::string&, const std::string&,
                                           const crypto::key::Key&, InviteRequest) {
    return fail(QError::not_implemented());
}

Result<void> Invite::open(const crypto::key::Key&, const crypto::key::Key&,
                          const std::optional<std::string>&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::models::invite

namespace ravo {

namespace model = quilm_core::models::model;
namespace ser = quilm_core::util::ser;
using lib_permissions::gen::Role;
using quilm_core::crypto::key::Key;
using quilm_core::models::invite::Invite;
using quilm_core::models::invite::InviteRequest;
using quilm_core::models::keychain::KeyRef;

std::expected<Invite, std::string> Reader<Invite>::read(const Value& v) {
    auto f = model::Fields::open(v, Invite::RECORD_NAME, 12);
    if (!f) return std::unexpected(std::move(f.error()));
    Invite out;
    std::optional<std::string> space_id, from_user_id, from_username, to_user, title;
    std::optional<Role> role;
    std::optional<bool> passphrase_flag, pubkey_flag;
    QC_READ_FIELD(out.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(out.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(out.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(space_id, model::read_present<std::string>(*f, 3, "space_id"));
    QC_READ_FIELD(from_user_id,
                  model::read_present_with(*f, 4, "from_user_id", ser::int_converter::deserialize));
    QC_READ_FIELD(from_username, model::read_present<std::string>(*f, 5, "from_username"));
    QC_READ_FIELD(to_user, model::read_present<std::string>(*f, 6, "to_user"));
    QC_READ_FIELD(role, model::read_present<Role>(*f, 7, "role"));
    QC_READ_FIELD(passphrase_flag, model::read_present<bool>(*f, 8, "is_passphrase_protected"));
    QC_READ_FIELD(pubkey_flag, model::read_present<bool>(*f, 9, "is_pubkey_protected"));
    QC_READ_FIELD(title, model::read_present<std::string>(*f, 10, "title"));
    QC_READ_FIELD(out.message, f->with(11, "message", ser::base64_converter::deserialize, [] {
        return model::ReadResult<std::optional<std::vector<uint8_t>>>(std::nullopt);
    }));

    QC_READ_FIELD(out.space_id, model::required(std::move(space_id), "space_id"));
    QC_READ_FIELD(out.from_user_id, model::required(std::move(from_user_id), "from_user_id"));
    QC_READ_FIELD(out.from_username, model::required(std::move(from_username), "from_username"));
    QC_READ_FIELD(out.to_user, model::required(std::move(to_user), "to_user"));
    QC_READ_FIELD(out.role, model::required(role, "role"));
    QC_READ_FIELD(out.is_passphrase_protected,
                  model::required(passphrase_flag, "is_passphrase_protected"));
    QC_READ_FIELD(out.is_pubkey_protected, model::required(pubkey_flag, "is_pubkey_protected"));
    QC_READ_FIELD(out.title, model::required(std::move(title), "title"));
    return out;
}

std::expected<Value, std::string> Writer<Invite>::write(const Invite& i) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", i.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", i.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", i.body));
    QC_WRITE_STEP(model::put(out, "space_id", i.space_id));
    QC_WRITE_STEP(model::put_user_id(out, "from_user_id", i.from_user_id));
    QC_WRITE_STEP(model::put(out, "from_username", i.from_username));
    QC_WRITE_STEP(model::put(out, "to_user", i.to_user));
    QC_WRITE_STEP(model::put(out, "role", i.role));
    QC_WRITE_STEP(model::put(out, "is_passphrase_protected", i.is_passphrase_protected));
    QC_WRITE_STEP(model::put(out, "is_pubkey_protected", i.is_pubkey_protected));
    QC_WRITE_STEP(model::put(out, "title", i.title));
    if (i.message) {
        auto text = ser::base64_converter::serialize(i.message);
        if (!text) return std::unexpected(std::move(text.error()));
        out["message"] = std::move(*text);
    }
    return out;
}

std::expected<InviteRequest, std::string> Reader<InviteRequest>::read(const Value& v) {
    auto f = model::Fields::open(v, InviteRequest::RECORD_NAME, 6);
    if (!f) return std::unexpected(std::move(f.error()));
    InviteRequest out;
    std::optional<std::string> space_id, to_user, title;
    std::optional<Role> role;
    QC_READ_FIELD(space_id, model::read_present<std::string>(*f, 0, "space_id"));
    QC_READ_FIELD(to_user, model::read_present<std::string>(*f, 1, "to_user"));
    QC_READ_FIELD(role, model::read_present<Role>(*f, 2, "role"));
    QC_READ_FIELD(title, model::read_present<std::string>(*f, 3, "title"));
    QC_READ_FIELD(out.their_pubkey, f->opt<Key>(4, "their_pubkey"));
    QC_READ_FIELD(out.passphrase, f->opt<std::string>(5, "passphrase"));

    QC_READ_FIELD(out.space_id, model::required(std::move(space_id), "space_id"));
    QC_READ_FIELD(out.to_user, model::required(std::move(to_user), "to_user"));
    QC_READ_FIELD(out.role, model::required(role, "role"));
    QC_READ_FIELD(out.title, model::required(std::move(title), "title"));
    return out;
}

}  // namespace ravo

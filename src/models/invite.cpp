#include "models/invite.h"

#include "crypto/low/kdf.h"
#include "models/protected.h"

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
    return model::merge_table(*this, data, INVITE_SITE);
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
                                           const crypto::key::Key&, const InviteRequest&) {
    return fail(QError::not_implemented());
}

Result<void> Invite::open(const crypto::key::Key&, const crypto::key::Key&,
                          const std::optional<std::string>&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::models::invite

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::invite::Invite;
using quilm_core::models::invite::InviteRequest;

std::expected<Invite, std::string> Reader<Invite>::read(const Value& v) {
    return model::read_fields<Invite>(v);
}

std::expected<Value, std::string> Writer<Invite>::write(const Invite& i) {
    return model::write_fields(i);
}

std::expected<InviteRequest, std::string> Reader<InviteRequest>::read(const Value& v) {
    return model::read_fields<InviteRequest>(v);
}

}  // namespace ravo

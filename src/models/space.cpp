#include "models/space.h"

#include "models/protected.h"

namespace quilm_core::models::space {

using ravo::Value;

Result<std::string> Space::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, SPACE_SITE);
}
Result<std::string> Space::generate_id() {
    return model::generate_id(id);
}
Result<crypto::key::Key> Space::key_or_else() const {
    if (key) return *key;
    return fail(QError::wrap(QError::missing_field("Space.key"), SPACE_SITE));
}
Result<crypto::key::Key> Space::generate_key() {
    if (!key) key = crypto::key::Key::random(32);
    return *key;
}
Result<Space> Space::clone() const {
    return protected_::clone_via_json(*this, SPACE_SITE);
}

Result<void> Space::merge_fields(const Value& data) {
    return model::merge_table(*this, data, SPACE_SITE);
}

void Space::drop_invite_secrets() noexcept {
    for (auto& invite : invites) {
        invite.message.reset();
        invite.key.reset();
    }
}

void Space::strip_held_private(Value& public_part) {
    if (!public_part.is_object()) return;
    if (auto it = public_part.find("invites"); it != public_part.end()) {
        protected_::strip_private(*it, invite::Invite::PRIVATE_FIELDS);
    }
}

QError::ValidationErrors Space::validate() const {
    QError::ValidationErrors out;
    if (!title || title->empty()) out.emplace_back("title", "Please give your space a title");
    return out;
}

}  // namespace quilm_core::models::space

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::space::Space;

std::expected<Space, std::string> Reader<Space>::read(const Value& v) {
    auto space = model::read_fields<Space>(v);
    if (space) space->drop_invite_secrets();
    return space;
}

std::expected<Value, std::string> Writer<Space>::write(const Space& s) {
    return model::write_fields(s);
}

}  // namespace ravo

/*
 * Keeps a space's JSON and stored forms free of invite secrets, and checks its title. Reading
 * builds the space from the field table, then clears its invites; writing uses the table alone.
 */
#include "models/space.h"

#include "models/protected.h"

namespace quilm_core::models::space {

using ravo::Value;

void Space::drop_invite_secrets() noexcept {
    for (auto& invite : invites) {
        invite.message.reset();
        invite.key.reset();
    }
}

void Space::strip_held_private(Value& public_part) {
    // A value that is not an object, or has no "invites", is left untouched.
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
    // A failed read skips this step and its error is returned unchanged.
    if (space) space->drop_invite_secrets();
    return space;
}

std::expected<Value, std::string> Writer<Space>::write(const Space& s) {
    return model::write_fields(s);
}

}  // namespace ravo

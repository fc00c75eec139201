#include "models/space.h"

#include "models/protected.h"
#include "models/read_required.h"
#include "ser/ser.h"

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
    QTRY(model::merge_opt(data, "keys", keys, SPACE_SITE));
    QTRY(model::merge_opt(data, "body", body, SPACE_SITE));
    QTRY(model::merge_user_id(data, "user_id", user_id));
    QTRY(model::merge_req(data, "members", members, SPACE_SITE));
    QTRY(model::merge_req(data, "invites", invites, SPACE_SITE));
    QTRY(model::merge_opt(data, "title", title, SPACE_SITE));
    QTRY(model::merge_opt(data, "color", color, SPACE_SITE));
    return {};
}

QError::ValidationErrors Space::validate() const {
    QError::ValidationErrors out;
    if (!title || title->empty()) out.emplace_back("title", "Please give your space a title");
    return out;
}


}  // namespace quilm_core::models::space

namespace ravo {

namespace model = quilm_core::models::model;
namespace ser = quilm_core::util::ser;
using quilm_core::models::invite::Invite;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::space::Space;
using quilm_core::models::space_member::SpaceMember;

std::expected<Space, std::string> Reader<Space>::read(const Value& v) {
    auto f = model::Fields::open(v, Space::RECORD_NAME, 8);
    if (!f) return std::unexpected(std::move(f.error()));
    Space s;
    std::optional<std::string> user_id;
    QC_READ_FIELD(s.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(s.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(s.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(user_id,
                  model::read_present_with(*f, 3, "user_id", ser::int_converter::deserialize));
    QC_READ_FIELD(s.members, f->or_default<std::vector<SpaceMember>>(4, "members", {}));
    QC_READ_FIELD(s.invites, f->or_default<std::vector<Invite>>(5, "invites", {}));
    QC_READ_FIELD(s.title, f->opt<std::string>(6, "title"));
    QC_READ_FIELD(s.color, f->opt<std::string>(7, "color"));
    QC_READ_FIELD(s.user_id, model::required(std::move(user_id), "user_id"));
    return s;
}

std::expected<Value, std::string> Writer<Space>::write(const Space& s) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", s.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", s.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", s.body));
    QC_WRITE_STEP(model::put_user_id(out, "user_id", s.user_id));
    QC_WRITE_STEP(model::put(out, "members", s.members));
    QC_WRITE_STEP(model::put(out, "invites", s.invites));
    QC_WRITE_STEP(model::put_opt(out, "title", s.title));
    QC_WRITE_STEP(model::put_opt(out, "color", s.color));
    return out;
}

}  // namespace ravo

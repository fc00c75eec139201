#include "models/space_member.h"

#include "models/model.h"
#include "models/read_required.h"
#include "ser/ser.h"

namespace quilm_core::models::space_member {


}  // namespace quilm_core::models::space_member

namespace ravo {

namespace model = quilm_core::models::model;
namespace ser = quilm_core::util::ser;
using lib_permissions::gen::Permission;
using lib_permissions::gen::Role;
using quilm_core::models::space_member::SpaceMember;

std::expected<SpaceMember, std::string> Reader<SpaceMember>::read(const Value& v) {
    auto f = model::Fields::open(v, SpaceMember::RECORD_NAME, 8);
    if (!f) return std::unexpected(std::move(f.error()));
    std::optional<int64_t> id;
    std::optional<std::string> user_id, space_id, username, created, updated;
    std::optional<Role> role;
    QC_READ_FIELD(id, model::read_present_with(*f, 0, "id", ser::str_i64_converter::deserialize));
    QC_READ_FIELD(user_id, model::read_present<std::string>(*f, 1, "user_id"));
    QC_READ_FIELD(space_id, model::read_present<std::string>(*f, 2, "space_id"));
    QC_READ_FIELD(username, model::read_present<std::string>(*f, 3, "username"));
    QC_READ_FIELD(role, model::read_present<Role>(*f, 4, "role"));
    SpaceMember m;
    QC_READ_FIELD(m.permissions, f->or_default<std::vector<Permission>>(5, "permissions", {}));
    QC_READ_FIELD(created, model::read_present<std::string>(*f, 6, "created"));
    QC_READ_FIELD(updated, model::read_present<std::string>(*f, 7, "updated"));

    QC_READ_FIELD(m.id, model::required(id, "id"));
    QC_READ_FIELD(m.user_id, model::required(std::move(user_id), "user_id"));
    QC_READ_FIELD(m.space_id, model::required(std::move(space_id), "space_id"));
    QC_READ_FIELD(m.username, model::required(std::move(username), "username"));
    QC_READ_FIELD(m.role, model::required(role, "role"));
    QC_READ_FIELD(m.created, model::required(std::move(created), "created"));
    QC_READ_FIELD(m.updated, model::required(std::move(updated), "updated"));
    return m;
}

std::expected<Value, std::string> Writer<SpaceMember>::write(const SpaceMember& m) {
    Value out = Value::object();
    auto id = ser::str_i64_converter::serialize(m.id);
    if (!id) return std::unexpected(std::move(id.error()));
    out["id"] = std::move(*id);
    QC_WRITE_STEP(model::put(out, "user_id", m.user_id));
    QC_WRITE_STEP(model::put(out, "space_id", m.space_id));
    QC_WRITE_STEP(model::put(out, "username", m.username));
    QC_WRITE_STEP(model::put(out, "role", m.role));
    QC_WRITE_STEP(model::put(out, "permissions", m.permissions));
    QC_WRITE_STEP(model::put(out, "created", m.created));
    QC_WRITE_STEP(model::put(out, "updated", m.updated));
    return out;
}

}  // namespace ravo

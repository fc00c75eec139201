#pragma once
// models::space_member::SpaceMember: one member of a shared space (which user, in which space,
// with which role and the permissions the role grants). Not a protected model: no key, no
// "keys", no "body"; it travels in clear in a space's "members", as the host's argument of
// "profile:space:edit-member" and in the member calls to the server.
//
// The id, "created" and "updated" are the server's; id 0 marks the owner entry that the core
// adds locally to a space the user owns, which the server never assigned.
//
// JSON form: an object of all eight members, the id as a decimal string; written through a JSON
// value, so in text the members come sorted. The reader takes the object (other members
// ignored, an absent "permissions" an empty list) or an array of the eight values in
// declaration order.
//
// A member is a plain value owned by its caller; nothing here locks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "lib_permissions/lib_permissions.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::space_member {

class SpaceMember {
public:
    static constexpr std::string_view RECORD_NAME = "SpaceMember";

    // Read from an integer or a decimal string, written as a decimal string.
    int64_t id = 0;
    std::string user_id;
    std::string space_id;
    std::string username;
    lib_permissions::gen::Role role;
    std::vector<lib_permissions::gen::Permission> permissions;
    std::string created;
    std::string updated;

    // clang-format off
    static constexpr auto FIELDS = model::table_missing_last(
        model::req<model::ConvI64Text>("id", &SpaceMember::id),
        model::req("user_id", &SpaceMember::user_id),
        model::req("space_id", &SpaceMember::space_id),
        model::req("username", &SpaceMember::username),
        model::req("role", &SpaceMember::role),
        model::dflt("permissions", &SpaceMember::permissions),
        model::req("created", &SpaceMember::created),
        model::req("updated", &SpaceMember::updated));
    // clang-format on
};

}  // namespace quilm_core::models::space_member

namespace ravo {
template <>
struct Reader<quilm_core::models::space_member::SpaceMember> {
    static std::expected<quilm_core::models::space_member::SpaceMember, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::space_member::SpaceMember> {
    static std::expected<Value, std::string> write(
        const quilm_core::models::space_member::SpaceMember& m);
};
}  // namespace ravo

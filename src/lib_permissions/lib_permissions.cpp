/*
 * Answers what a role may do from one 16-bit mask per role, built at compile time, and turns roles
 * and permissions into their JSON names and back. The enum discriminant ties it together: it is
 * the bit number in a mask and the index into the name tables, so enum, tables and masks must
 * change together. Reading JSON goes from the type check to a search through the names, and ends
 * in a value or an error text that lists the accepted names. Writing is a plain table lookup.
 */
#include "lib_permissions/lib_permissions.h"

#include <initializer_list>

namespace lib_permissions::gen {

namespace {

// Bit n of the mask stands for the permission with discriminant n. AddNote, EditNote and
// DeleteNote are 11, 12 and 13, so their mask is 2048 + 4096 + 8192 = 0x3800. The cast keeps 16
// bits: a permission with discriminant 16 or more would vanish from the mask without an error.
constexpr uint16_t mask_of(std::initializer_list<Permission> permissions) {
    uint16_t mask = 0;
    for (Permission p : permissions)
        mask = static_cast<uint16_t>(mask | (1u << static_cast<unsigned>(p)));
    return mask;
}

using P = Permission;

constexpr uint16_t NOTE_PERMISSIONS = mask_of({P::AddNote, P::EditNote, P::DeleteNote});
// Bits 8, 9 and 10, which makes 0x0700.
constexpr uint16_t BOARD_PERMISSIONS = mask_of({P::AddBoard, P::EditBoard, P::DeleteBoard});
constexpr uint16_t SPACE_ADMIN_PERMISSIONS =
    mask_of({P::EditSpace, P::EditSpaceMember, P::DeleteSpaceMember, P::AddSpaceInvite,
             P::EditSpaceInvite, P::DeleteSpaceInvite});
// Only the owner may delete the space or hand it to someone else.
constexpr uint16_t OWNER_ONLY_PERMISSIONS = mask_of({P::DeleteSpace, P::SetSpaceOwner});

// The grant table, one mask per role, indexed by the role's discriminant.
constexpr std::array<uint16_t, ROLE_COUNT> GRANTS = {
    /* admin */ static_cast<uint16_t>(SPACE_ADMIN_PERMISSIONS | BOARD_PERMISSIONS |
                                      NOTE_PERMISSIONS),
    /* guest */ 0,
    /* member */ NOTE_PERMISSIONS,
    /* moderator */ static_cast<uint16_t>(BOARD_PERMISSIONS | NOTE_PERMISSIONS),
    /* owner */
    static_cast<uint16_t>(OWNER_ONLY_PERMISSIONS | SPACE_ADMIN_PERMISSIONS | BOARD_PERMISSIONS |
                          NOTE_PERMISSIONS),
};

// Indexed by Role::Value, so the order must be that of the enum. A list that is too short still
// compiles and leaves empty names at its end.
constexpr std::array<std::string_view, ROLE_COUNT> ROLE_NAMES = {"admin", "guest", "member",
                                                                 "moderator", "owner"};

// Indexed by the discriminant of Permission. Swapping two entries would silently swap their
// meaning in JSON, for reading and writing alike.
constexpr std::array<std::string_view, PERMISSION_COUNT> PERMISSION_NAMES = {
    "edit-space",          "delete-space",     "set-space-owner",   "edit-space-member",
    "delete-space-member", "add-space-invite", "edit-space-invite", "delete-space-invite",
    "add-board",           "edit-board",       "delete-board",      "add-note",
    "edit-note",           "delete-note",
};

constexpr std::array<std::string_view, PERMISSION_COUNT> PERMISSION_DEBUG_NAMES = {
    "EditSpace",         "DeleteSpace",    "SetSpaceOwner",   "EditSpaceMember",
    "DeleteSpaceMember", "AddSpaceInvite", "EditSpaceInvite", "DeleteSpaceInvite",
    "AddBoard",          "EditBoard",      "DeleteBoard",     "AddNote",
    "EditNote",          "DeleteNote",
};

// N comes from the table passed in, so roles and permissions share this code and the text lists
// the names in table order.
template <size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
    // The refused text itself is not shown: error texts never quote what they were handed.
    (void)name;
    std::string out = "unknown variant, expected one of ";
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

}  // namespace

// The shift binds tighter than the `&`. For Member (0x3800), AddNote gives 0x3800 >> 11 = 7, whose
// lowest bit is 1: granted. EditBoard gives 0x3800 >> 9 = 28, whose lowest bit is 0: refused.
bool Role::can(Permission permission) const noexcept {
    return (GRANTS[value_] >> static_cast<unsigned>(permission) & 1u) != 0;
}

std::vector<Permission> Role::allowed_permissions() const {
    std::vector<Permission> out;
    for (Permission p : ALL_PERMISSIONS) {
        if (can(p)) out.push_back(p);
    }
    return out;
}

std::string_view json_name(Role role) noexcept {
    return ROLE_NAMES[role.value()];
}

std::string_view json_name(Permission permission) noexcept {
    return PERMISSION_NAMES[static_cast<size_t>(permission)];
}

std::string_view debug_name(Permission permission) noexcept {
    return PERMISSION_DEBUG_NAMES[static_cast<size_t>(permission)];
}

// Searches through json_name, so reading accepts exactly the names that writing produces. An empty
// result means that no role has the name.
std::optional<Role> role_from_json_name(std::string_view name) noexcept {
    for (Role role : ALL_ROLES) {
        if (json_name(role) == name) return role;
    }
    return std::nullopt;
}

std::optional<Permission> permission_from_json_name(std::string_view name) noexcept {
    for (Permission p : ALL_PERMISSIONS) {
        if (json_name(p) == name) return p;
    }
    return std::nullopt;
}

std::string unknown_role_error(std::string_view name) {
    return unknown_variant(name, ROLE_NAMES);
}

std::string unknown_permission_error(std::string_view name) {
    return unknown_variant(name, PERMISSION_NAMES);
}

}  // namespace lib_permissions::gen

namespace ravo {

using lib_permissions::gen::Permission;
using lib_permissions::gen::Role;

// The type is checked before the string is taken, which keeps the two errors apart: a number gets
// the type error, an unknown string gets the list of names.
std::expected<Role, std::string> Reader<Role>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum Role"));
    const auto& name = v.get_ref<const std::string&>();
    if (auto role = lib_permissions::gen::role_from_json_name(name)) return *role;
    return std::unexpected(lib_permissions::gen::unknown_role_error(name));
}

// The name is copied from the static table into a JSON string. This never returns an error; the
// expected type is the form that writers share.
std::expected<Value, std::string> Writer<Role>::write(Role role) {
    return Value(std::string(lib_permissions::gen::json_name(role)));
}

std::expected<Permission, std::string> Reader<Permission>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum Permission"));
    const auto& name = v.get_ref<const std::string&>();
    if (auto p = lib_permissions::gen::permission_from_json_name(name)) return *p;
    return std::unexpected(lib_permissions::gen::unknown_permission_error(name));
}

std::expected<Value, std::string> Writer<Permission>::write(Permission permission) {
    return Value(std::string(lib_permissions::gen::json_name(permission)));
}

}  // namespace ravo

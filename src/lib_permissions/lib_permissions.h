#pragma once
// lib_permissions::gen: what each member of a shared space may do. The roles a member can hold,
// the actions on a space and its content, the table of which role grants which action, and the
// JSON names of both (members carry "role" and "permissions", invitations "role").
//
// The owner of a space may do everything whatever the member list says; that rule belongs to
// the callers. Here a role grants a fixed set of permissions:
//   owner      all 14
//   admin      all but delete-space and set-space-owner
//   moderator  the board and note permissions
//   member     the note permissions
//   guest      none
//
// No state and no failure of its own; everything may be used from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo.h"

namespace lib_permissions::gen {

enum class Permission : uint8_t {
    EditSpace,
    DeleteSpace,
    SetSpaceOwner,
    EditSpaceMember,
    DeleteSpaceMember,
    AddSpaceInvite,
    EditSpaceInvite,
    DeleteSpaceInvite,
    AddBoard,
    EditBoard,
    DeleteBoard,
    AddNote,
    EditNote,
    DeleteNote,
};

inline constexpr size_t PERMISSION_COUNT = 14;

// Every permission in discriminant order.
inline constexpr std::array<Permission, PERMISSION_COUNT> ALL_PERMISSIONS = {
    Permission::EditSpace,       Permission::DeleteSpace,       Permission::SetSpaceOwner,
    Permission::EditSpaceMember, Permission::DeleteSpaceMember, Permission::AddSpaceInvite,
    Permission::EditSpaceInvite, Permission::DeleteSpaceInvite, Permission::AddBoard,
    Permission::EditBoard,       Permission::DeleteBoard,       Permission::AddNote,
    Permission::EditNote,        Permission::DeleteNote,
};

// A member's role. A class rather than a bare enumeration so that a default-made role is the
// least privileged one (Guest), never the enumeration's first value (Admin): a role field that
// nobody set must not grant anything.
class Role {
public:
    // In discriminant order, which is also the order of the names in error texts.
    enum Value : uint8_t { Admin, Guest, Member, Moderator, Owner };

    constexpr Role() noexcept = default;
    constexpr Role(Value v) noexcept : value_(v) {}
    // For switch and comparison with Role::Admin and the others.
    constexpr operator Value() const noexcept { return value_; }
    constexpr Value value() const noexcept { return value_; }

    // The role a new invitation starts with.
    static constexpr Role default_role() noexcept { return Guest; }

    // True when this role grants the permission.
    bool can(Permission permission) const noexcept;
    // The permissions this role grants, in discriminant order (empty for a guest).
    std::vector<Permission> allowed_permissions() const;

private:
    Value value_ = Guest;
};

inline constexpr size_t ROLE_COUNT = 5;
inline constexpr std::array<Role, ROLE_COUNT> ALL_ROLES = {Role::Admin, Role::Guest, Role::Member,
                                                           Role::Moderator, Role::Owner};

// JSON names: "admin" ... "owner", "edit-space" ... "delete-note".
std::string_view json_name(Role role) noexcept;
std::string_view json_name(Permission permission) noexcept;
// Exact, case-sensitive matches of the JSON names.
std::optional<Role> role_from_json_name(std::string_view name) noexcept;
std::optional<Permission> permission_from_json_name(std::string_view name) noexcept;

// The debug name of a permission ("SetSpaceOwner"), as permission errors show it.
std::string_view debug_name(Permission permission) noexcept;

// The JSON reader's errors: "unknown variant, expected one of `admin`, `guest`, ..." for a
// string that names nothing, and a type error for a value that is not a string.
std::string unknown_role_error(std::string_view name);
std::string unknown_permission_error(std::string_view name);

}  // namespace lib_permissions::gen

namespace ravo {

template <>
struct Reader<lib_permissions::gen::Role> {
    static std::expected<lib_permissions::gen::Role, std::string> read(const Value& v);
};
template <>
struct Writer<lib_permissions::gen::Role> {
    static std::expected<Value, std::string> write(lib_permissions::gen::Role role);
};
template <>
struct Reader<lib_permissions::gen::Permission> {
    static std::expected<lib_permissions::gen::Permission, std::string> read(const Value& v);
};
template <>
struct Writer<lib_permissions::gen::Permission> {
    static std::expected<Value, std::string> write(lib_permissions::gen::Permission permission);
};

}  // namespace ravo

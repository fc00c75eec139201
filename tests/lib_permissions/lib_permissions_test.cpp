// Roles and permissions: the whole grant table, the JSON names both ways, and the refusal of
// names that match none.

#include "lib_permissions/lib_permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ravo/ravo.h"

namespace {

using lib_permissions::gen::Permission;
using lib_permissions::gen::Role;

// The grant table written out by hand, one row per permission in discriminant order:
// JSON name, debug name, then owner, admin, moderator, member, guest.
struct Row {
    // This is the value handed to `Role::can`. Row order matters as well, because the expected
    // lists are built by walking the rows and then compared element by element.
    Permission permission;
    const char* json;
    const char* debug;
    bool owner, admin, moderator, member, guest;
};
// The table has fourteen rows, and the grant test compares that number with `ALL_PERMISSIONS`, so
// a permission added without a row here fails the suite instead of going untested. A row in the
// wrong place fails too, since `allowed_permissions()` must give the same order.
const std::vector<Row> QUEUE_TABLE = {
    {Permission::EditSpace, "edit-space", "EditSpace", 1, 1, 0, 0, 0},
    {Permission::DeleteSpace, "delete-space", "DeleteSpace", 1, 0, 0, 0, 0},
    {Permission::SetSpaceOwner, "set-space-owner", "SetSpaceOwner", 1, 0, 0, 0, 0},
    {Permission::EditSpaceMember, "edit-space-member", "EditSpaceMember", 1, 1, 0, 0, 0},
    {Permission::DeleteSpaceMember, "delete-space-member", "DeleteSpaceMember", 1, 1, 0, 0, 0},
    {Permission::AddSpaceInvite, "add-space-invite", "AddSpaceInvite", 1, 1, 0, 0, 0},
    {Permission::EditSpaceInvite, "edit-space-invite", "EditSpaceInvite", 1, 1, 0, 0, 0},
    {Permission::DeleteSpaceInvite, "delete-space-invite", "DeleteSpaceInvite", 1, 1, 0, 0, 0},
    {Permission::AddBoard, "add-board", "AddBoard", 1, 1, 1, 0, 0},
    {Permission::EditBoard, "edit-board", "EditBoard", 1, 1, 1, 0, 0},
    {Permission::DeleteBoard, "delete-board", "DeleteBoard", 1, 1, 1, 0, 0},
    {Permission::AddNote, "add-note", "AddNote", 1, 1, 1, 1, 0},
    {Permission::EditNote, "edit-note", "EditNote", 1, 1, 1, 1, 0},
    {Permission::DeleteNote, "delete-note", "DeleteNote", 1, 1, 1, 1, 0},
};

// Picks the column of the row that belongs to the role. `Role` has member functions and is still
// usable in a switch, so this relies on its implicit conversion to an integral or enumeration
// value.
bool granted(const Row& row, Role role) {
    switch (role) {
        case Role::Owner:
            return row.owner;
        case Role::Admin:
            return row.admin;
        case Role::Moderator:
            return row.moderator;
        case Role::Member:
            return row.member;
        case Role::Guest:
            return row.guest;
    }
    // Reached only by a role value outside the five cases, which then counts as holding nothing.
    return false;
}

// Roles in discriminant order with their JSON names and the number of permissions they hold.
struct RoleRow {
    Role role;
    const char* json;
    // A second statement of the column's sum, so that a wrong digit in the table shows up even
    // when `can` agrees with it. Admin has 12 of the 14 because `delete-space` and
    // `set-space-owner` belong to the owner alone.
    size_t count;
};
// The position of a row must equal the role's `value()`: admin is 0, guest 1, member 2, moderator
// 3 and owner 4. The order is by discriminant and says nothing about rank.
const std::vector<RoleRow> ROLES = {
    {Role::Admin, "admin", 12},        {Role::Guest, "guest", 0},  {Role::Member, "member", 3},
    {Role::Moderator, "moderator", 6}, {Role::Owner, "owner", 14},
};

TEST(Permissions, GrantTable) {
    // Without equal sizes, a permission absent from the table would never be asked about below.
    ASSERT_EQ(QUEUE_TABLE.size(), lib_permissions::gen::ALL_PERMISSIONS.size());
    for (const auto& r : ROLES) {
        std::vector<Permission> expected;
        for (const auto& row : QUEUE_TABLE) {
            // Checks each pair of role and permission, refusals included: 5 roles times 14 rows
            // gives 70 answers.
            EXPECT_EQ(r.role.can(row.permission), granted(row, r.role))
                << r.json << " / " << row.json;
            if (granted(row, r.role)) expected.push_back(row.permission);
        }
        // In discriminant order, and exactly what `can` grants.
        EXPECT_EQ(r.role.allowed_permissions(), expected) << r.json;
        EXPECT_EQ(expected.size(), r.count) << r.json;
    }
}

TEST(Permissions, DefaultRoleIsGuest) {
    EXPECT_EQ(Role(), Role::Guest);
    EXPECT_EQ(Role::default_role(), Role::Guest);
    // A record whose role nobody set grants nothing.
    struct Member {
        // No initialiser is given, so the value comes from the default constructor of `Role`
        // alone. A plain enumeration in this place would hold an indeterminate value.
        Role role;
    } member;
    EXPECT_TRUE(member.role.allowed_permissions().empty());
    EXPECT_EQ(*ravo::stringify(Role()), R"("guest")");
}

TEST(Permissions, Names) {
    for (const auto& row : QUEUE_TABLE) {
        EXPECT_EQ(lib_permissions::gen::json_name(row.permission), row.json);
        EXPECT_EQ(lib_permissions::gen::debug_name(row.permission), row.debug);
        EXPECT_EQ(*ravo::stringify(row.permission), std::string("\"") + row.json + "\"");
        // Permissions are read from a ready `Value` here, while roles further down are parsed from
        // JSON text, so both ways in are exercised.
        auto read = ravo::from_value<Permission>(ravo::Value(row.json));
        // The assertion has to stop the test, because the next line dereferences the result.
        ASSERT_TRUE(read) << row.json;
        EXPECT_EQ(*read, row.permission);
    }
    // Equal sizes must be established first, as the loop uses one index for both lists.
    ASSERT_EQ(ROLES.size(), lib_permissions::gen::ALL_ROLES.size());
    for (size_t i = 0; i < ROLES.size(); ++i) {
        const auto& r = ROLES[i];
        EXPECT_EQ(lib_permissions::gen::ALL_ROLES[i], r.role);
        // Pins the numeric value of each role, so reordering the enumeration fails here even if
        // the names stay right.
        EXPECT_EQ(static_cast<size_t>(r.role.value()), i);
        EXPECT_EQ(lib_permissions::gen::json_name(r.role), r.json);
        EXPECT_EQ(*ravo::stringify(r.role), std::string("\"") + r.json + "\"");
        auto read = ravo::parse<Role>(std::string("\"") + r.json + "\"");
        ASSERT_TRUE(read) << r.json;
        EXPECT_EQ(*read, r.role);
    }
}

TEST(Permissions, RecordsKeepTheirRoleAndPermissions) {
    // One entry is enough to see the role written as a string value inside an object, with no
    // wrapper of its own.
    const std::map<std::string, Role> invite = {{"role", Role::Moderator}};
    EXPECT_EQ(*ravo::stringify(invite), R"({"role":"moderator"})");
    auto back = ravo::parse<std::map<std::string, Role>>(*ravo::stringify(invite));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("role"), Role::Moderator);

    const auto permissions = Role(Role::Member).allowed_permissions();
    // The array follows discriminant order, so the three note permissions come out as add, edit,
    // delete and not alphabetically.
    EXPECT_EQ(*ravo::stringify(permissions), R"(["add-note","edit-note","delete-note"])");
    auto list = ravo::parse<std::vector<Permission>>(*ravo::stringify(permissions));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, permissions);
}

TEST(Permissions, UnknownNamesRefused) {
    // The refusal lists the accepted names in discriminant order, so adding or moving a role
    // changes this text.
    const std::string roles = "expected one of `admin`, `guest`, `member`, `moderator`, `owner`";
    const std::string permissions =
        "expected one of `edit-space`, `delete-space`, `set-space-owner`, `edit-space-member`, "
        "`delete-space-member`, `add-space-invite`, `edit-space-invite`, `delete-space-invite`, "
        "`add-board`, `edit-board`, `delete-board`, `add-note`, `edit-note`, `delete-note`";
    struct Case {
        std::string json;
        std::string error;
    };
    // The first four rows are strings that miss by case, by a space or by being empty, which shows
    // that input is neither trimmed nor case-folded. The other three are not strings at all and
    // are refused by their JSON type, without the list of names.
    const std::vector<Case> role_cases = {
        {R"("Owner")", "unknown variant, " + roles},
        {R"(" owner")", "unknown variant, " + roles},
        {R"("owner ")", "unknown variant, " + roles},
        {R"("")", "unknown variant, " + roles},
        {"4", "invalid type: integer `4`, expected enum Role"},
        {"null", "invalid type: null, expected enum Role"},
        {R"({"owner":null})", "invalid type: map, expected enum Role"},
    };
    for (const auto& c : role_cases) {
        auto read = ravo::parse<Role>(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().display(), "json: parse error: " + c.error) << c.json;
    }
    // One letter too many, the debug name, and an underscore for the hyphen: only the exact JSON
    // name is accepted.
    const std::vector<Case> permission_cases = {
        {R"("delete-notes")", "unknown variant, " + permissions},
        {R"("EditSpace")", "unknown variant, " + permissions},
        {R"("edit_space")", "unknown variant, " + permissions},
        {"[]", "invalid type: sequence, expected enum Permission"},
    };
    for (const auto& c : permission_cases) {
        auto read = ravo::parse<Permission>(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().display(), "json: parse error: " + c.error) << c.json;
    }
}

}  // namespace

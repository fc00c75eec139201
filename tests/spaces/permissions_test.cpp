// Who may change a space: the owner rule, the member's role, and the refusals a host sees, on a
// state object whose profile holds the spaces of each case.

#include "space_permissions/permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"

namespace {

using lib_permissions::gen::ALL_PERMISSIONS;
using lib_permissions::gen::Permission;
using lib_permissions::gen::Role;
using quilm_core::Result;
using quilm_core::error::QError;
using quilm_core::models::space::Space;
using quilm_core::models::space_member::SpaceMember;
using quilm_core::space_permissions::can_i;
using quilm_core::space_permissions::can_i_or_else;
using quilm_core::space_permissions::find_invite_or_else;
using quilm_core::space_permissions::find_member_by_user_id_or_else;
using quilm_core::space_permissions::permission_check;
using P = Permission;

constexpr const char* ME = "7";

SpaceMember member(std::string user_id, Role role) {
    SpaceMember m;
    m.user_id = std::move(user_id);
    m.role = role;
    return m;
}

Space space(std::optional<std::string> id, std::string owner, std::vector<SpaceMember> members) {
    Space s;
    s.id = std::move(id);
    s.user_id = std::move(owner);
    s.members = std::move(members);
    return s;
}

// "" when `r` is a success; else the error as "<kind> <inner text> @<file>:<line>", the inner
// error being the one a reply shows.
template <class T>
std::string outcome(const Result<T>& r) {
    if (r) return "";
    const QError& e = r.error();
    if (e.kind() != QError::Kind::Wrapped || e.wrapped_inner() == nullptr) {
        return "not wrapped: " + e.display();
    }
    const QError& inner = *e.wrapped_inner();
    const char* kind = inner.kind() == QError::Kind::PermissionDenied ? "permission_denied"
                       : inner.kind() == QError::Kind::MissingField   ? "missing_field"
                       : inner.kind() == QError::Kind::NotFound       ? "not_found"
                                                                      : "other";
    const std::string* text = inner.text();
    return std::string(kind) + " " + (text ? *text : inner.display()) + " @" + e.site().file + ":" +
           std::to_string(e.site().line);
}

std::string refused(const std::string& permission, const std::string& space_id) {
    return "permission_denied user 7 cannot " + permission + " on space " + space_id +
           " @src/models/space:184";
}
std::string missing(const std::string& permission, const std::string& space_id) {
    return "permission_denied user 7 cannot " + permission + " on space " + space_id +
           " (space is missing) @src/models/space:178";
}

// The variant names of the permissions, written out here rather than taken from the library.
const std::vector<std::string> NAMES = {"EditSpace",       "DeleteSpace",       "SetSpaceOwner",
                                        "EditSpaceMember", "DeleteSpaceMember", "AddSpaceInvite",
                                        "EditSpaceInvite", "DeleteSpaceInvite", "AddBoard",
                                        "EditBoard",       "DeleteBoard",       "AddNote",
                                        "EditNote",        "DeleteNote"};

std::string name(Permission p) {
    return NAMES.at(static_cast<size_t>(p));
}

class PermissionCheck : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = std::string("inproc://space-permissions-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        ravo::Value v = {
            {"data_folder", ":memory:"},
            {"messaging",
             {{"reqres", base_}, {"events", base_ + "-events"}, {"reqres_append_mid", false}}}};
        ASSERT_TRUE(quilm_core::config::merge(v));
        auto q = quilm_core::quilm::Quilm::make();
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
        *quilm_->user_id.write() = ME;
    }
    void TearDown() override { quilm_.reset(); }

    void set_spaces(std::vector<Space> spaces) {
        quilm_->profile.write()->spaces = std::move(spaces);
    }

    std::string base_;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm_;
};

// Every role against every permission, in a space the user owns (listed there with that role
// too), in another user's space where the user holds that role, and in a space the profile does
// not have. The grants are written out from the role table, not read back from it.
TEST_F(PermissionCheck, RolesTimesPermissionsTimesSpaces) {
    const std::set<P> notes = {P::AddNote, P::EditNote, P::DeleteNote};
    std::set<P> boards_and_notes = notes;
    boards_and_notes.insert({P::AddBoard, P::EditBoard, P::DeleteBoard});
    std::set<P> all(ALL_PERMISSIONS.begin(), ALL_PERMISSIONS.end());
    std::set<P> admin = all;
    admin.erase(P::DeleteSpace);
    admin.erase(P::SetSpaceOwner);
    const struct {
        Role role;
        const char* what;
        std::set<P> grants;
    } roles[] = {
        {Role::Guest, "guest", {}},
        {Role::Member, "member", notes},
        {Role::Moderator, "moderator", boards_and_notes},
        {Role::Admin, "admin", admin},
        {Role::Owner, "owner", all},
    };
    for (const auto& r : roles) {
        SCOPED_TRACE(r.what);
        set_spaces({space("mine", ME, {member(ME, r.role)}),
                    space("theirs", "9", {member("9", Role::Owner), member(ME, r.role)})});
        for (P p : ALL_PERMISSIONS) {
            SCOPED_TRACE(name(p));
            EXPECT_EQ(outcome(permission_check(*quilm_, "mine", p)), "");
            EXPECT_EQ(outcome(permission_check(*quilm_, "theirs", p)),
                      r.grants.contains(p) ? "" : refused(name(p), "theirs"));
            EXPECT_EQ(outcome(permission_check(*quilm_, "gone", p)), missing(name(p), "gone"));

            const Space theirs = space("theirs", "9", {member(ME, r.role)});
            EXPECT_EQ(can_i(theirs, ME, p), r.grants.contains(p));
            EXPECT_EQ(outcome(can_i_or_else(theirs, ME, p)),
                      r.grants.contains(p) ? ""
                                           : "permission_denied user 7 cannot " + name(p) +
                                                 " on space theirs @src/models/space:215");
        }
    }
}

// The owner needs no member entry, and the first entry of a user listed twice is the one that
// counts; someone neither owner nor member gets nothing, and ids match only byte for byte.
TEST_F(PermissionCheck, OwnerRuleAndMemberLookup) {
    const struct {
        const char* what;
        std::string owner;
        std::vector<SpaceMember> members;
        bool allowed;
    } cases[] = {
        {"owner, no members", ME, {}, true},
        {"owner, listed as guest", ME, {member(ME, Role::Guest)}, true},
        {"first entry guest", "9", {member(ME, Role::Guest), member(ME, Role::Owner)}, false},
        {"first entry owner", "9", {member(ME, Role::Owner), member(ME, Role::Guest)}, true},
        {"not a member", "9", {member("9", Role::Owner), member("8", Role::Admin)}, false},
        {"owner id differs by a leading zero", "07", {}, false},
        {"member id with a trailing space", "9", {member("7 ", Role::Owner)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_spaces({space("s", c.owner, c.members)});
        const Space held = space("s", c.owner, c.members);
        for (P p : ALL_PERMISSIONS) {
            SCOPED_TRACE(name(p));
            EXPECT_EQ(can_i(held, ME, p), c.allowed);
            EXPECT_EQ(outcome(permission_check(*quilm_, "s", p)),
                      c.allowed ? "" : refused(name(p), "s"));
        }
    }
}

// The space is looked up by its id, byte for byte and first match first; spaces without id are
// never found, and before the profile is loaded every space is missing.
TEST_F(PermissionCheck, SpaceLookUp) {
    EXPECT_EQ(outcome(permission_check(*quilm_, "s1", P::EditSpace)), missing("EditSpace", "s1"));

    set_spaces({space(std::nullopt, ME, {}), space("S1", ME, {}),
                space("s1", "9", {member(ME, Role::Member)}), space("s1", ME, {})});
    EXPECT_EQ(outcome(permission_check(*quilm_, "s1", P::EditSpaceMember)),
              refused("EditSpaceMember", "s1"));
    EXPECT_EQ(outcome(permission_check(*quilm_, "s1", P::EditNote)), "");
    EXPECT_EQ(outcome(permission_check(*quilm_, "<no id>", P::EditSpace)),
              missing("EditSpace", "<no id>"));
    EXPECT_EQ(outcome(permission_check(*quilm_, "", P::EditSpace)), missing("EditSpace", ""));
}

// Nobody logged in: the state object's own error, before any space is looked at.
TEST_F(PermissionCheck, NobodyLoggedIn) {
    set_spaces({space("s1", ME, {})});
    *quilm_->user_id.write() = std::nullopt;
    for (const char* id : {"s1", "gone"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome(permission_check(*quilm_, id, P::EditSpace)),
                  "missing_field Quilm.user_id @src/quilm:214");
        auto profile = quilm_->profile.read();
        EXPECT_EQ(outcome(permission_check(*quilm_, *profile, id, P::EditSpace)),
                  "missing_field Quilm.user_id @src/quilm:214");
    }
}

// A space without id cannot be judged, not even for its owner.
TEST(CanIOrElse, SpaceWithoutId) {
    for (P p : {P::EditSpace, P::DeleteNote}) {
        EXPECT_EQ(outcome(can_i_or_else(space(std::nullopt, ME, {}), ME, p)),
                  "missing_field id @src/models/space:209");
    }
}

// The look-ups hand out the space's own entry (a change through it shows in the space), the
// first that matches; an invite without id is skipped even when the id asked for is empty.
TEST(SpaceLookUps, FirstMatchingEntryOfTheSpaceItself) {
    Space s = space("s1", "9",
                    {member("8", Role::Guest), member(ME, Role::Member), member(ME, Role::Admin)});
    s.invites.resize(3);
    s.invites[1].id = "i1";
    s.invites[2].id = "i1";

    auto m = find_member_by_user_id_or_else(s, ME);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, &s.members[1]);
    auto i = find_invite_or_else(s, "i1");
    ASSERT_TRUE(i);
    EXPECT_EQ(*i, &s.invites[1]);

    EXPECT_EQ(outcome(find_member_by_user_id_or_else(s, "07")),
              "not_found user 07 is not a member of this space @src/models/space:229");
    for (const char* id : {"", "i2"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome(find_invite_or_else(s, id)),
                  "not_found invite " + std::string(id) +
                      " doesn't exist in this space @src/models/space:240");
    }
}

// Callers that hold the profile's lock use the form that takes the profile; the check then
// takes only the user id's lock, which ranks after it. The other form takes the profile's lock
// itself after the user id's is released, so it may run under the user database's lock, as the
// model writes do. In checked builds a lock taken out of order or twice aborts the test.
TEST_F(PermissionCheck, LockOrder) {
    set_spaces({space("s1", "9", {member(ME, Role::Moderator)})});
    {
        auto db = quilm_->db->lock();
        EXPECT_EQ(outcome(permission_check(*quilm_, "s1", P::AddBoard)), "");
        EXPECT_EQ(outcome(permission_check(*quilm_, "s1", P::EditSpace)),
                  refused("EditSpace", "s1"));
    }
    {
        auto profile = quilm_->profile.read();
        EXPECT_EQ(outcome(permission_check(*quilm_, *profile, "s1", P::AddBoard)), "");
        EXPECT_EQ(outcome(permission_check(*quilm_, *profile, "gone", P::AddBoard)),
                  missing("AddBoard", "gone"));
    }
    {
        auto profile = quilm_->profile.write();
        EXPECT_EQ(outcome(permission_check(*quilm_, *profile, "s1", P::DeleteSpace)),
                  refused("DeleteSpace", "s1"));
    }
    // The profile's lock is free again after every outcome.
    EXPECT_TRUE(quilm_->profile.write()->spaces.size() == 1);
}

}  // namespace

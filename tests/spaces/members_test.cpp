// A space's owner and members through the local sync server, the refusals by role and by
// connection, and what a space's in-memory update makes of its members and invites.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "lib_permissions/lib_permissions.h"
#include "spaces/sharing.h"

namespace sharing_test {
namespace {

using lib_permissions::gen::Role;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;

const SpaceMember* member_of(const Space& s, const std::string& user_id) {
    for (const auto& m : s.members)
        if (m.user_id == user_id) return &m;
    return nullptr;
}
std::string role_in(const Json& space, const std::string& user_id) {
    for (const auto& m : space["members"])
        if (m["user_id"] == user_id) return m["role"];
    return "-";
}

TEST_F(Sharing, AMemberIsEditedThenRemoved) {
    bob_joins("member");
    receive(alice_);  // Alice's copy of the space now lists Bob, as the server does
    server_->clear_requests();
    const Space before = profile_space(alice_, space_id_);
    const SpaceMember* bob = member_of(before, bob_.id);
    ASSERT_NE(bob, nullptr);
    SpaceMember changed = *bob;
    changed.role = Role::Moderator;
    const std::string path = "/spaces/" + space_id_ + "/members/" + bob_.id;

    auto edited = run(alice_, "profile:space:edit-member", {ravo::to_value(changed).value()});
    ASSERT_EQ(outcome(edited), "ok");
    EXPECT_EQ(requests(), std::vector<std::string>{"PUT " + path});
    EXPECT_EQ(role_in(*edited, bob_.id), "moderator");
    EXPECT_EQ(role_in(stored_space(alice_, space_id_).value(), bob_.id), "moderator")
        << "a restart loads the new role";
    EXPECT_EQ(server_->space(space_id_).value()["members"].size(), 2u);

    server_->clear_requests();
    auto removed = run(alice_, "profile:space:delete-member", {space_id_, bob_.id});
    ASSERT_EQ(outcome(removed), "ok");
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE " + path});
    EXPECT_EQ(role_in(*removed, bob_.id), "-");
    const Space after = profile_space(alice_, space_id_);
    EXPECT_EQ(member_of(after, bob_.id), nullptr);
    EXPECT_EQ(role_in(stored_space(alice_, space_id_).value(), bob_.id), "-");
    EXPECT_FALSE(ignored(alice_).empty()) << "the server's echoes are skipped";
    EXPECT_EQ(outcome(run(alice_, "profile:space:delete-member", {space_id_, bob_.id})),
              "not_found: user " + bob_.id + " is not a member of this space");
}

TEST_F(Sharing, TheOwnerHandsTheSpaceOver) {
    bob_joins("admin");
    receive(alice_);
    server_->clear_requests();
    auto handed = run(alice_, "profile:space:set-owner", {space_id_, bob_.id});
    ASSERT_EQ(outcome(handed), "ok");
    EXPECT_EQ(requests(),
              std::vector<std::string>{"PUT /spaces/" + space_id_ + "/owner/" + bob_.id});
    // The server's space as sent: the new owner, its members with their new roles.
    EXPECT_EQ((*handed)["user_id"], std::stoll(bob_.id));
    EXPECT_EQ(role_in(*handed, bob_.id), "owner");
    EXPECT_EQ(role_in(*handed, alice_.id), "admin");
    EXPECT_EQ(profile_space(alice_, space_id_).user_id, bob_.id);
    EXPECT_EQ(stored_space(alice_, space_id_).value()["user_id"], std::stoll(bob_.id));
    // Alice is no owner now: handing it over again is hers no more.
    EXPECT_EQ(
        outcome(run(alice_, "profile:space:set-owner", {space_id_, alice_.id})),
        "permission_denied: user " + alice_.id + " cannot SetSpaceOwner on space " + space_id_);
}

// Handing a space over checks that the new owner is a member before it checks the user's right:
// naming someone outside the space is not_found whatever the user may do, and only a member
// named by a user without the right meets permission_denied. Nothing reaches the server.
TEST_F(Sharing, TheNewOwnerIsLookedUpBeforeTheRight) {
    const std::string outsider = "8";
    const std::string not_a_member =
        "not_found: user " + outsider + " is not a member of this space";
    const std::string denied =
        "permission_denied: user " + bob_.id + " cannot SetSpaceOwner on space " + space_id_;
    const struct {
        const char* who;
        std::optional<Role> bobs_role;  // none: Alice, the owner, asks
        std::string named;
        std::string want;
    } cases[] = {
        {"guest names an outsider", Role::Guest, outsider, not_a_member},
        {"admin names an outsider", Role::Admin, outsider, not_a_member},
        {"guest names a member", Role::Guest, bob_.id, denied},
        {"owner names an outsider", std::nullopt, outsider, not_a_member},
    };
    const Space theirs = profile_space(alice_, space_id_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Device& asking = c.bobs_role ? bob_ : alice_;
        if (c.bobs_role) {
            SpaceMember me;
            me.id = 5;
            me.user_id = bob_.id;
            me.space_id = space_id_;
            me.username = bob_.username;
            me.role = *c.bobs_role;
            Space copy = theirs;
            copy.members = {me};
            bob_.q->profile.write()->spaces = {copy};
        }
        server_->clear_requests();
        EXPECT_EQ(outcome(run(asking, "profile:space:set-owner", {space_id_, c.named})), c.want);
        EXPECT_TRUE(requests().empty());
    }
    EXPECT_EQ(profile_space(alice_, space_id_).user_id, alice_.id);
}

TEST_F(Sharing, LeavingDeletesTheSpaceLocallyAfterTheReply) {
    bob_joins("member");
    auto left = run(bob_, "profile:space:leave", {space_id_});
    ASSERT_EQ(outcome(left), "ok");
    EXPECT_EQ(requests(),
              std::vector<std::string>{"DELETE /spaces/" + space_id_ + "/members/" + bob_.id});
    EXPECT_EQ((*left)["id"], space_id_);
    EXPECT_EQ(profile_space(bob_, space_id_).title, "Garden") << "still there until the event";
    const auto events = internal_events();
    ASSERT_EQ(events.size(), 1u);
    const Json event = Json::parse(events[0]);
    EXPECT_EQ(event["e"], "space:delete");
    EXPECT_EQ(event["d"], Json::array({space_id_, true}));

    // The core's handling of the event: gone from the profile, the database and the keychain,
    // and nothing queued for the server but the key the join had queued.
    ASSERT_TRUE(quilm_core::dispatch::dispatch_event(
        bob_.q, quilm_core::messaging::read_event(events[0]).value()));
    EXPECT_TRUE(bob_.q->profile.read()->spaces.empty());
    EXPECT_FALSE(stored_space(bob_, space_id_));
    EXPECT_TRUE(bob_.q->profile.read()->keychain.find_all_entries(space_id_).empty());
    EXPECT_EQ(outcome(run(bob_, "profile:space:leave", {space_id_})),
              "missing_data: couldn't find space " + space_id_);
}

// Bob holds Alice's space with each role; what the role does not allow is refused before any
// request, and what it allows reaches the server (which knows nothing of this Bob and says so).
TEST_F(Sharing, RefusalsByRole) {
    Space theirs = profile_space(alice_, space_id_);
    Invite to_carol;
    to_carol.id = "I1";
    to_carol.space_id = space_id_;
    to_carol.from_user_id = alice_.id;
    to_carol.to_user = "carol@example.org";
    to_carol.title = "t";
    Invite to_bob = to_carol;
    to_bob.id = "I9";
    to_bob.to_user = bob_.username;
    theirs.invites = {to_carol, to_bob};
    SpaceMember me;
    me.id = 5;
    me.user_id = bob_.id;
    me.space_id = space_id_;
    me.username = bob_.username;
    const Value carol = ravo::to_value(to_carol).value();
    const Value request = invite_request("dave@example.org");

    const struct {
        const char* command;
        std::vector<Value> args;
        const char* permission;  // needed, as its name in the refusal; null: none
    } ops[] = {
        {"profile:space:set-owner", {space_id_, bob_.id}, "SetSpaceOwner"},
        {"profile:space:edit-member", {}, "EditSpaceMember"},
        {"profile:space:delete-member", {space_id_, bob_.id}, "DeleteSpaceMember"},
        {"profile:space:send-invite", {request}, "AddSpaceInvite"},
        {"profile:space:edit-invite", {carol}, "EditSpaceInvite"},
        {"profile:space:delete-invite", {space_id_, "I1"}, "DeleteSpaceInvite"},
        // Addressed to Bob himself: his to withdraw whatever his role.
        {"profile:space:delete-invite", {space_id_, "I9"}, nullptr},
    };
    const struct {
        Role role;
        const char* name;
        std::vector<std::string> allowed;
    } roles[] = {
        {Role::Guest, "guest", {}},
        {Role::Member, "member", {}},
        {Role::Moderator, "moderator", {}},
        {Role::Admin,
         "admin",
         {"EditSpaceMember", "DeleteSpaceMember", "AddSpaceInvite", "EditSpaceInvite",
          "DeleteSpaceInvite"}},
    };
    for (const auto& r : roles) {
        for (const auto& op : ops) {
            SCOPED_TRACE(std::string(r.name) + " " + op.command + " " +
                         (op.permission ? op.permission : "-"));
            me.role = r.role;
            Space copy = theirs;
            copy.members = {me};
            bob_.q->profile.write()->spaces = {copy};
            std::vector<Value> args = op.args;
            if (args.empty()) args = {ravo::to_value(me).value()};
            server_->clear_requests();
            const std::string got = outcome(run(bob_, op.command, args));
            const bool allowed = !op.permission || std::find(r.allowed.begin(), r.allowed.end(),
                                                             op.permission) != r.allowed.end();
            if (allowed) {
                EXPECT_EQ(got.find("permission_denied"), std::string::npos) << got;
                EXPECT_EQ(requests().size(), 1u) << got;
            } else {
                EXPECT_EQ(got, "permission_denied: user " + bob_.id + " cannot " + op.permission +
                                   " on space " + space_id_);
                EXPECT_TRUE(requests().empty());
            }
        }
    }
}

// Every operation but declining checks the connection first; a space the profile does not hold
// is refused before that. Neither makes a request.
TEST_F(Sharing, RefusedWithoutConnectionOrSpace) {
    const Invite invite = invite_bob();
    const Value invite_json = ravo::to_value(invite).value();
    const SpaceMember owner = profile_space(alice_, space_id_).members.at(0);
    Value member = ravo::to_value(owner).value();
    const struct {
        const char* command;
        std::vector<Value> args;
        bool on_space;
    } ops[] = {
        {"profile:space:set-owner", {space_id_, alice_.id}, true},
        {"profile:space:edit-member", {member}, true},
        {"profile:space:delete-member", {space_id_, alice_.id}, true},
        {"profile:space:leave", {space_id_}, true},
        {"profile:space:send-invite", {invite_request("carol@example.org")}, true},
        {"profile:space:edit-invite", {invite_json}, true},
        {"profile:space:delete-invite", {space_id_, *invite.id}, true},
        {"profile:accept-invite", {invite_json, PASSPHRASE}, false},
    };
    *alice_.q->connected.write() = false;
    *bob_.q->connected.write() = false;
    for (const auto& op : ops) {
        SCOPED_TRACE(op.command);
        Device& d = std::string(op.command) == "profile:accept-invite" ? bob_ : alice_;
        server_->clear_requests();
        EXPECT_EQ(outcome(run(d, op.command, op.args)), "connection_required");
        EXPECT_TRUE(requests().empty());
        if (!op.on_space) continue;
        // The space looked up first, by the id its command names.
        std::vector<Value> elsewhere = op.args;
        Value& first = elsewhere.at(0);
        if (first.is_string())
            first = "nowhere";
        else
            first["space_id"] = "nowhere";
        EXPECT_EQ(outcome(run(d, op.command, elsewhere)),
                  "missing_data: couldn't find space nowhere");
        EXPECT_TRUE(requests().empty());
    }
    EXPECT_EQ(profile_space(alice_, space_id_).invites.size(), 1u);
    // Declining tries the server anyway.
    server_->clear_requests();
    EXPECT_EQ(outcome(run(bob_, "profile:delete-invite", {*invite.id})), "ok");
    EXPECT_EQ(requests().size(), 1u);
}

// The in-memory update of a space: an owned space gets one owner entry for the user (the local
// entries with id 0 replaced), every member's permissions follow its role, and a space read
// from the host or the server keeps no invite's message.
TEST_F(Sharing, TheUpdateOrdersMembersAndDropsInviteMessages) {
    auto member = [&](int64_t id, const std::string& user, Role role) {
        SpaceMember m;
        m.id = id;
        m.user_id = user;
        m.space_id = space_id_;
        m.username = user + "@x";
        m.role = role;
        m.permissions = {lib_permissions::gen::Permission::DeleteSpace};  // stale
        return m;
    };
    auto update = [&](Space s) {
        SyncRecord r;
        r.action = SyncAction::Edit;
        auto done = quilm_core::sync::sync_model::mem_update(*alice_.q, std::move(s), r);
        EXPECT_TRUE(done) << done.error().display();
        return r.data.value_or(Value());
    };
    auto names = [](const Json& space) {
        std::string out;
        for (const auto& m : space["members"]) {
            out += m["user_id"].get<std::string>() + ":" + m["role"].get<std::string>() + ":" +
                   m["id"].get<std::string>() + ":" + std::to_string(m["permissions"].size()) + " ";
        }
        return out;
    };
    Space owned = profile_space(alice_, space_id_);
    owned.members = {member(0, alice_.id, Role::Admin), member(3, "9", Role::Member)};
    EXPECT_EQ(names(update(owned.clone().value())), "9:member:3:3 " + alice_.id + ":owner:0:14 ");
    EXPECT_EQ(names(update(owned.clone().value())), "9:member:3:3 " + alice_.id + ":owner:0:14 ")
        << "a second run changes nothing";
    owned.members.push_back(member(4, "8", Role::Owner));
    EXPECT_EQ(names(update(owned.clone().value())), "9:member:3:3 8:owner:4:14 ")
        << "an owner among the members: no entry of the user's";

    Space other = profile_space(alice_, space_id_);
    other.id = "their-space";
    other.user_id = "8";
    other.members = {member(0, alice_.id, Role::Guest), member(3, "8", Role::Owner)};
    EXPECT_EQ(names(update(other.clone().value())), alice_.id + ":guest:0:0 8:owner:3:14 ");
    EXPECT_EQ(alice_.q->profile.read()->spaces.size(), 2u);

    // An invite's message in a space from outside: the host's edit of the space.
    Json with_message = ravo::to_value(profile_space(alice_, space_id_)).value();
    with_message["invites"] = Json::array({{{"id", "I1"},
                                            {"space_id", space_id_},
                                            {"from_user_id", 1},
                                            {"from_username", "a"},
                                            {"to_user", "c@x"},
                                            {"role", "member"},
                                            {"is_passphrase_protected", true},
                                            {"is_pubkey_protected", false},
                                            {"title", "t"},
                                            {"message", "c2VjcmV0"}}});
    Space read = quilm_core::models::model::from_value<Space>(with_message).value();
    ASSERT_EQ(read.invites.size(), 1u);
    EXPECT_FALSE(read.invites[0].message);
    const Json shown = update(std::move(read));
    EXPECT_FALSE(shown["invites"][0].contains("message"));
    EXPECT_FALSE(profile_space(alice_, space_id_).invites.at(0).message);
}

}  // namespace
}  // namespace sharing_test

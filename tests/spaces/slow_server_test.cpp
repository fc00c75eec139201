// The sharing commands while the server holds their answer: the profile stays free for the
// other commands of the device (a save of a space goes through meanwhile and is kept), the
// command then completes as usual, and two space commands of one device both keep their change.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "lib_permissions/lib_permissions.h"
#include "spaces/sharing.h"

namespace sharing_test {
namespace {

using lib_permissions::gen::Role;
using quilm_core::models::sync_record::SyncAction;
using namespace std::chrono_literals;

// How long the server holds the answer, and how long a save may take meanwhile: far longer
// than an uncontended save takes, and shorter than the hold, so that a save that had to wait
// for the command is caught.
constexpr auto HELD = 5000ms;
constexpr auto SAVE_BOUND = HELD / 2;

std::string role_in(const Value& space, const std::string& user_id) {
    for (const auto& m : space["members"])
        if (m["user_id"] == user_id) return m["role"];
    return "-";
}

enum class Which { SetOwner, EditMember, SendInvite, DeclineInvite };

struct Case {
    const char* name;
    Which which;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

constexpr Case CASES[] = {
    {"SetOwner", Which::SetOwner},
    {"EditMember", Which::EditMember},
    {"SendInvite", Which::SendInvite},
    {"DeclineInvite", Which::DeclineInvite},
};

class SlowServer : public Sharing, public ::testing::WithParamInterface<Case> {
protected:
    // One command ready to run: who runs it, its request, the route the server holds, and what
    // its reply and the device hold afterwards.
    struct Call {
        Device* device;
        std::string command;
        std::vector<Value> args;
        std::string method;
        std::string path;
        std::function<void(const Value& reply)> check;
    };

    Call prepare(Which which) {
        const std::string space = "/spaces/" + space_id_;
        switch (which) {
            case Which::SetOwner:
                bob_joins("admin");
                receive(alice_);
                return {&alice_,
                        "profile:space:set-owner",
                        {space_id_, bob_.id},
                        "PUT",
                        space + "/owner/" + bob_.id,
                        [this](const Value& reply) {
                            EXPECT_EQ(reply["user_id"], std::stoll(bob_.id));
                            EXPECT_EQ(role_in(reply, bob_.id), "owner");
                            EXPECT_EQ(profile_space(alice_, space_id_).user_id, bob_.id);
                            EXPECT_EQ(stored_space(alice_, space_id_).value()["user_id"],
                                      std::stoll(bob_.id));
                        }};
            case Which::EditMember: {
                bob_joins("member");
                receive(alice_);
                SpaceMember changed;
                for (const auto& m : profile_space(alice_, space_id_).members)
                    if (m.user_id == bob_.id) changed = m;
                changed.role = Role::Moderator;
                return {&alice_,
                        "profile:space:edit-member",
                        {ravo::to_value(changed).value()},
                        "PUT",
                        space + "/members/" + bob_.id,
                        [this](const Value& reply) {
                            EXPECT_EQ(role_in(reply, bob_.id), "moderator");
                            const Value mine =
                                ravo::to_value(profile_space(alice_, space_id_)).value();
                            EXPECT_EQ(role_in(mine, bob_.id), "moderator");
                            EXPECT_EQ(role_in(stored_space(alice_, space_id_).value(), bob_.id),
                                      "moderator");
                        }};
            }
            case Which::SendInvite:
                return {&alice_,
                        "profile:space:send-invite",
                        {invite_request(bob_.username)},
                        "POST",
                        space + "/invites",
                        [this](const Value& reply) {
                            ASSERT_EQ(reply["invites"].size(), 1u);
                            EXPECT_EQ(reply["invites"][0]["to_user"], bob_.username);
                            EXPECT_EQ(profile_space(alice_, space_id_).invites.size(), 1u);
                            EXPECT_EQ(stored_space(alice_, space_id_).value()["invites"].size(),
                                      1u);
                        }};
            case Which::DeclineInvite: {
                const std::string id = invite_bob().id.value();
                return {&bob_,
                        "profile:delete-invite",
                        {id},
                        "DELETE",
                        space + "/invites/" + id,
                        [this](const Value& reply) {
                            EXPECT_EQ(reply, Value::object());
                            EXPECT_TRUE(profile_invites(bob_).empty());
                        }};
            }
        }
        ADD_FAILURE() << "no such case";
        return {};
    }

    // What the device saves while the command waits: its own space with a new title when the
    // command works on that space, a new space otherwise. True once saved.
    static bool save_meanwhile(Device& d, const std::string& space_id, bool same_space) {
        Space s;
        if (same_space) {
            s = profile_space(d, space_id);
            s.title = "Allotment";
        } else {
            s.title = "Orchard";
            s.user_id = d.id;
        }
        const SyncAction action = same_space ? SyncAction::Edit : SyncAction::Add;
        auto saved = quilm_core::sync::sync_model::save_model(action, *d.q, s, true);
        EXPECT_TRUE(saved) << saved.error().display();
        return saved.has_value();
    }
};

TEST_P(SlowServer, TheProfileStaysFreeWhileTheServerHoldsTheAnswer) {
    const Call call = prepare(GetParam().which);
    ASSERT_NE(call.device, nullptr);
    const bool on_the_space = call.device == &alice_;
    server_->clear_requests();
    server_->inject(call.method, call.path, Fault::late_answer(HELD).once());

    auto running =
        std::async(std::launch::async, [&] { return run(*call.device, call.command, call.args); });
    ASSERT_TRUE(server_->wait_for_requests(1, 10s)) << "the command's request never came";

    auto saved = std::async(std::launch::async,
                            [&] { return save_meanwhile(*call.device, space_id_, on_the_space); });
    ASSERT_EQ(saved.wait_for(SAVE_BOUND), std::future_status::ready)
        << "the save waited for the command's server request";
    EXPECT_TRUE(saved.get());
    {
        auto profile = call.device->q->profile.write();
        EXPECT_FALSE(profile->spaces.empty());
    }
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout)
        << "the answer was still held when the save was done";

    const auto reply = running.get();
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_EQ(requests(), std::vector<std::string>{call.method + " " + call.path});
    call.check(*reply);
    // The save made meanwhile stands next to the command's change.
    if (on_the_space) {
        EXPECT_EQ(profile_space(alice_, space_id_).title, "Allotment");
    } else {
        EXPECT_EQ(call.device->q->profile.read()->spaces.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, SlowServer, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

// Two invites sent at once from one device, the first one's answer held: the second waits for
// the first instead of starting from the same copy of the space, and both invites stand in
// memory and in the database.
TEST_F(Sharing, TwoInvitesSentAtOnceBothStand) {
    Device carol = device("carol@example.org");
    Value to_carol = invite_request(carol.username, false);
    to_carol["their_pubkey"] = carol.q->user.read()->pubkey->to_base64();
    const std::string path = "/spaces/" + space_id_ + "/invites";
    server_->clear_requests();
    server_->inject("POST", path, Fault::late_answer(1500ms).once());

    auto first = std::async(std::launch::async, [&] {
        return run(alice_, "profile:space:send-invite", {invite_request(bob_.username)});
    });
    ASSERT_TRUE(server_->wait_for_requests(1, 10s));
    auto second = std::async(std::launch::async,
                             [&] { return run(alice_, "profile:space:send-invite", {to_carol}); });
    ASSERT_EQ(outcome(first.get()), "ok");
    const auto last = second.get();
    ASSERT_EQ(outcome(last), "ok");
    EXPECT_EQ(last->at("invites").size(), 2u);

    std::vector<std::string> invited;
    for (const auto& i : profile_space(alice_, space_id_).invites) invited.push_back(i.to_user);
    EXPECT_EQ(invited, (std::vector<std::string>{bob_.username, carol.username}));
    EXPECT_EQ(stored_space(alice_, space_id_).value()["invites"].size(), 2u);
    carol.q.reset();
}

}  // namespace
}  // namespace sharing_test

// The sharing commands: a space's owner, members and invites, and the invites addressed to the
// user. Each reads its arguments with their records' readers before anything else. The seven
// space commands then take a copy of their space under the profile's read lock and run the
// operation, its server request included, on the copy with no lock of the profile held; the
// result goes back into the profile's space under the write lock. They run one at a time among
// themselves (the state object's space command lock), so none starts from a copy that another
// is about to change. What the operation leaves for the user database (the server's echoes, the
// changed space) is done after the result is put back.

#include "spaces/commands.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "command/args.h"
#include "quilm/quilm.h"
#include "spaces/detail/spaces.h"
#include "spaces/sites.h"

namespace quilm_core::spaces {

namespace {

using command::args::read;
using command::args::text_opt;
using ravo::Value;

// Where the commands report a space the profile does not hold. The text leaves the id out, as
// every error text leaves out what the host handed in.

using SpaceOp = std::function<Result<void>(quilm::Quilm&, Space&, Followup&)>;

// Puts what a space operation changed into the profile's space with the same id; a space gone
// meanwhile gets nothing. Only the owner, the members and the invites are the operations' (as
// `finish` stores them): the title, color and body stay as the profile now holds them, which a
// save of the space during the request may have changed.
void put_back(quilm::Quilm& quilm, Space& result) {
    auto profile = quilm.profile.write();
    for (auto& space : profile->spaces) {
        if (space.id != result.id) continue;
        space.user_id = std::move(result.user_id);
        space.members = std::move(result.members);
        space.invites = std::move(result.invites);
        return;
    }
}

// Runs `op` on a copy of the first profile space with that id and puts the result back; the
// reply is the copy afterwards. The follow-up runs whether or not the operation succeeded: a
// server change it made stands.
//
// The profile is locked only to take the copy and to put the result back, never across the
// server request: a slow server must not hold up the commands that need the profile. The space
// command lock, held throughout, keeps two space commands from both starting from the same copy.
Result<Value> on_space(const QuilmRef& quilm, const std::string& space_id, error::Site site,
                       const SpaceOp& op) {
    auto serialized = quilm->space_command_lock.lock();
    std::optional<Space> copy;
    {
        auto profile = quilm->profile.read();
        const auto& spaces = profile->spaces;
        auto found = std::find_if(spaces.begin(), spaces.end(),
                                  [&](const Space& s) { return s.id == space_id; });
        if (found == spaces.end()) {
            return fail(
                QError::wrap(QError::missing_data("couldn't find space " + space_id), site));
        }
        copy = QTRY(found->clone());
    }
    Followup later;
    Result<Value> reply = Value();
    auto done = op(*quilm, *copy, later);
    if (done) {
        auto written = ravo::to_value(*copy);
        if (written) {
            reply = std::move(*written);
        } else {
            reply = fail(QError(std::move(written).error()));
        }
    } else {
        reply = fail(std::move(done).error());
    }
    // An operation that changed the space asks for it to be stored; one that did not (refused,
    // or its request failed) has nothing to put back.
    if (later.store_space) put_back(*quilm, *copy);
    auto finished = finish(*quilm, later);
    if (!reply) return reply;
    QTRY(std::move(finished));
    return reply;
}

Result<Value> set_owner_cmd(const QuilmRef& quilm, const Value& req) {
    auto space_id = QTRY(read<std::string>(req, 2));
    auto user_id = QTRY(read<std::string>(req, 3));
    return on_space(quilm, space_id, SET_OWNER_SITE,
                    [&](quilm::Quilm& q, Space& space, Followup& later) {
                        return set_owner(q, space, user_id, later);
                    });
}

Result<Value> edit_member_cmd(const QuilmRef& quilm, const Value& req) {
    auto member = QTRY(read<SpaceMember>(req, 2));
    return on_space(quilm, member.space_id, EDIT_MEMBER_SITE,
                    [&](quilm::Quilm& q, Space& space, Followup& later) {
                        return edit_member(q, space, member, later);
                    });
}

Result<Value> delete_member_cmd(const QuilmRef& quilm, const Value& req) {
    auto space_id = QTRY(read<std::string>(req, 2));
    auto user_id = QTRY(read<std::string>(req, 3));
    return on_space(quilm, space_id, DELETE_MEMBER_SITE,
                    [&](quilm::Quilm& q, Space& space, Followup& later) {
                        return delete_member(q, space, user_id, later);
                    });
}

Result<Value> leave_cmd(const QuilmRef& quilm, const Value& req) {
    auto space_id = QTRY(read<std::string>(req, 2));
    return on_space(quilm, space_id, LEAVE_SITE, &leave);
}

Result<Value> send_invite_cmd(const QuilmRef& quilm, const Value& req) {
    auto request = QTRY(read<InviteRequest>(req, 2));
    return on_space(quilm, request.space_id, SEND_INVITE_SITE,
                    [&](quilm::Quilm& q, Space& space, Followup& later) {
                        return send_invite(q, space, request, later);
                    });
}

Result<Value> edit_invite_cmd(const QuilmRef& quilm, const Value& req) {
    auto invite = QTRY(read<Invite>(req, 2));
    return on_space(quilm, invite.space_id, EDIT_INVITE_SITE,
                    [&](quilm::Quilm& q, Space& space, Followup& later) {
                        return edit_invite(q, space, invite, later);
                    });
}

Result<Value> delete_invite_cmd(const QuilmRef& quilm, const Value& req) {
    auto space_id = QTRY(read<std::string>(req, 2));
    auto invite_id = QTRY(read<std::string>(req, 3));
    return on_space(quilm, space_id, DELETE_INVITE_SITE,
                    [&](quilm::Quilm& q, Space& space, Followup& later) {
                        return delete_invite(q, space, invite_id, later);
                    });
}

Result<Value> accept_invite_cmd(const QuilmRef& quilm, const Value& req) {
    auto invite = QTRY(read<Invite>(req, 2));
    const auto passphrase = text_opt(req, 3);
    auto space = QTRY(accept_invite(*quilm, invite, passphrase));
    auto written = ravo::to_value(space);
    if (!written) return fail(QError(std::move(written).error()));
    return std::move(*written);
}

Result<Value> delete_user_invite_cmd(const QuilmRef& quilm, const Value& req) {
    auto invite_id = QTRY(read<std::string>(req, 2));
    QTRY(delete_user_invite(*quilm, invite_id));
    return Value::object();
}

constexpr command::Command COMMANDS[] = {
    {"profile:space:set-owner", set_owner_cmd},
    {"profile:space:edit-member", edit_member_cmd},
    {"profile:space:delete-member", delete_member_cmd},
    {"profile:space:leave", leave_cmd},
    {"profile:space:send-invite", send_invite_cmd},
    {"profile:space:edit-invite", edit_invite_cmd},
    {"profile:space:delete-invite", delete_invite_cmd},
    {"profile:accept-invite", accept_invite_cmd},
    {"profile:delete-invite", delete_user_invite_cmd},
};

}  // namespace

command::Table commands() {
    return COMMANDS;
}

}  // namespace quilm_core::spaces

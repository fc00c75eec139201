// The sharing commands: a space's owner, members and invites, and the invites addressed to the
// user. Each reads its arguments with their records' readers before anything else; the space
// commands then find their space in the profile under its write lock, held across the server
// request.

#include "spaces/commands.h"

#include "command/args.h"
#include "quilm/quilm.h"
#include "spaces/spaces.h"

namespace quilm_core::spaces {

namespace {

using command::args::read;
using command::args::text_opt;
using ravo::Value;

Result<Value> set_owner_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    QTRY(read<std::string>(req, 3));
    return fail(QError::not_implemented());
}

Result<Value> edit_member_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<SpaceMember>(req, 2));
    return fail(QError::not_implemented());
}

Result<Value> delete_member_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    QTRY(read<std::string>(req, 3));
    return fail(QError::not_implemented());
}

Result<Value> leave_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    return fail(QError::not_implemented());
}

Result<Value> send_invite_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<InviteRequest>(req, 2));
    return fail(QError::not_implemented());
}

Result<Value> edit_invite_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<Invite>(req, 2));
    return fail(QError::not_implemented());
}

Result<Value> delete_invite_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    QTRY(read<std::string>(req, 3));
    return fail(QError::not_implemented());
}

Result<Value> accept_invite_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<Invite>(req, 2));
    const auto passphrase = text_opt(req, 3);
    (void)passphrase;
    return fail(QError::not_implemented());
}

Result<Value> delete_user_invite_cmd(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    return fail(QError::not_implemented());
}

constexpr command::Command kCommands[] = {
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
    return kCommands;
}

}  // namespace quilm_core::spaces

#pragma once
// spaces: sharing a space: its owner, its members and its invites. Each operation needs a
// connection and checks the user's permission in the space first; the caller holds the
// profile's write lock across the server request.

#include <optional>
#include <string>

#include "error/error.h"
#include "models/invite.h"
#include "models/space.h"
#include "models/space_member.h"
#include "quilm/fwd.h"

namespace quilm_core::spaces {

using models::invite::Invite;
using models::invite::InviteRequest;
using models::space::Space;
using models::space_member::SpaceMember;

Result<void> set_owner(quilm::Quilm& quilm, Space& space, const std::string& user_id);
Result<void> edit_member(quilm::Quilm& quilm, Space& space, const SpaceMember& member);
Result<void> delete_member(quilm::Quilm& quilm, Space& space, const std::string& user_id);
Result<void> leave(quilm::Quilm& quilm, Space& space);
Result<void> send_invite(quilm::Quilm& quilm, Space& space, const InviteRequest& request);
Result<void> edit_invite(quilm::Quilm& quilm, Space& space, const Invite& invite);
Result<void> delete_invite(quilm::Quilm& quilm, Space& space, const std::string& invite_id);
// Joins the space of an invite addressed to the user; the result is the space joined.
Result<Space> accept_invite(quilm::Quilm& quilm, const Invite& invite,
                            const std::optional<std::string>& passphrase);
// Declines an invite addressed to the user: deletes it on the server and locally.
Result<void> delete_user_invite(quilm::Quilm& quilm, const std::string& invite_id);

// Stores `member` on the server (PUT "/spaces/<space_id>/members/<user_id>") and, when
// `existing` is given, replaces it with the member the server answers. No connection or
// permission check here: the space's member operations do that first.
Result<void> edit(quilm::Quilm& quilm, const SpaceMember& member, SpaceMember* existing);
// Removes `member` from its space on the server (DELETE on the same resource); nothing in
// memory changes.
Result<void> delete_(quilm::Quilm& quilm, const SpaceMember& member);

}  // namespace quilm_core::spaces

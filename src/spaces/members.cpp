// The member operations of a space: its owner, a member's role, a member's removal, leaving.
// Each checks the connection and the user's rights before the server is asked, and changes the
// space only once the server agreed; a failure after that leaves the server's change standing.

#include <algorithm>
#include <utility>

#include "messaging/internal_events.h"
#include "messaging/messaging.h"
#include "models/model.h"
#include "quilm/quilm.h"
#include "space_permissions/permissions.h"
#include "spaces/detail/server.h"
#include "spaces/detail/spaces.h"
#include "spaces/sites.h"

namespace quilm_core::spaces {

namespace {

using api::Method;
using lib_permissions::gen::Permission;
using space_permissions::can_i_or_else;
using space_permissions::find_member_by_user_id_or_else;

std::string member_path(const SpaceMember& member) {
    return detail::space_path(member.space_id, {"members", member.user_id});
}

}  // namespace

Result<void> edit(quilm::Quilm& quilm, const SpaceMember& member, SpaceMember* existing,
                  Followup& later) {
    auto data = QTRY(models::json_of(member));
    auto reply = QTRY(detail::call(quilm, Method::Put, member_path(member), std::move(data),
                                   "SpaceMember.edit()", later));
    if (existing) *existing = QTRY(models::model::from_value<SpaceMember>(reply));
    return {};
}

Result<void> delete_(quilm::Quilm& quilm, const SpaceMember& member, Followup& later) {
    QTRY(detail::call(quilm, Method::Delete, member_path(member), nullptr, "SpaceMember.delete()",
                      later));
    return {};
}

Result<void> set_owner(quilm::Quilm& quilm, Space& space, const std::string& user_id,
                       Followup& later) {
    QTRY(quilm.assert_connected());
    // Membership first: naming someone outside the space is refused whatever the user's rights.
    QTRY(find_member_by_user_id_or_else(space, user_id));
    if (!space.id) return fail(QError::wrap(QError::missing_field("id"), SET_OWNER_NO_ID_SITE));
    const std::string me = QTRY(quilm.get_user_id());
    QTRY(can_i_or_else(space, me, Permission::SetSpaceOwner));
    // The server's answer is the space as it now stands; its sync ids are not skipped, so the
    // echo brings the change to the profile through the usual update as well.
    auto reply = QTRY(quilm.api->call<ravo::Value>(
        Method::Put, detail::space_path(*space.id, {"owner", user_id}), api::ApiReq{}));
    // Stored as the merge leaves it, also when the merge stops half way.
    later.store_space = *space.id;
    auto merged = space.merge_fields(reply);
    space.drop_invite_secrets();
    return merged;
}

Result<void> edit_member(quilm::Quilm& quilm, Space& space, const SpaceMember& member,
                         Followup& later) {
    QTRY(quilm.assert_connected());
    const std::string me = QTRY(quilm.get_user_id());
    // The right first: without it the user learns nothing of who is a member.
    QTRY(can_i_or_else(space, me, Permission::EditSpaceMember));
    SpaceMember* entry = QTRY(find_member_by_user_id_or_else(space, member.user_id));
    QTRY(edit(quilm, member, entry, later));
    later.store_space = space.id;
    return {};
}

Result<void> delete_member(quilm::Quilm& quilm, Space& space, const std::string& user_id,
                           Followup& later) {
    QTRY(quilm.assert_connected());
    const std::string me = QTRY(quilm.get_user_id());
    QTRY(can_i_or_else(space, me, Permission::DeleteSpaceMember));
    SpaceMember* entry = QTRY(find_member_by_user_id_or_else(space, user_id));
    QTRY(delete_(quilm, *entry, later));
    std::erase_if(space.members, [&](const SpaceMember& m) { return m.user_id == user_id; });
    later.store_space = space.id;
    return {};
}

Result<void> leave(quilm::Quilm& quilm, Space& space, Followup& later) {
    QTRY(quilm.assert_connected());
    if (!space.id) return fail(QError::wrap(QError::missing_field("id"), LEAVE_NO_ID_SITE));
    const std::string me = QTRY(quilm.get_user_id());
    SpaceMember* entry = QTRY(find_member_by_user_id_or_else(space, me));
    QTRY(delete_(quilm, *entry, later));
    // The space leaves the device once the command has let the profile go: the event's handler
    // deletes it locally (its keys, boards and notes too) without telling the server.
    ravo::Value data = ravo::Value::array({*space.id, true});
    return messaging::app_event(messaging::internal::SPACE_DELETE, data);
}

}  // namespace quilm_core::spaces

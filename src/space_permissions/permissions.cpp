/*
 * Answers whether a user may do something in a space, and looks up members and invites in it. The
 * rule itself is in can_i, and the checks that return a Result turn its false into a
 * permission-denied error worded by refusal. Both forms of permission_check take the user id from
 * the Quilm and hand it with a profile to check_in, which finds the space by id before asking
 * can_i.
 */
#include "space_permissions/permissions.h"

#include "quilm/quilm.h"

namespace quilm_core::space_permissions {

namespace {

std::string refusal(std::string_view user_id, Permission permission, std::string_view space_id) {
    std::string text = "user ";
    text += user_id;
    text += " cannot ";
    text += lib_permissions::gen::debug_name(permission);
    text += " on space ";
    text += space_id;
    return text;
}

// A space the profile does not hold is refused like a forbidden one, with its own suffix.
Result<void> check_in(const profile::Profile& profile, const std::string& user_id,
                      const std::string& space_id, Permission permission) {
    for (const auto& space : profile.spaces) {
        // A space without an id never equals space_id and is passed over; the first space that
        // matches decides, even when it refuses.
        if (space.id != space_id) continue;
        if (can_i(space, user_id, permission)) return {};
        return fail(QError::wrap(QError::permission_denied(refusal(user_id, permission, space_id)),
                                 CHECK_REFUSED_SITE));
    }
    return fail(QError::wrap(
        QError::permission_denied(refusal(user_id, permission, space_id) + " (space is missing)"),
        SPACE_MISSING_SITE));
}

}  // namespace

bool can_i(const models::space::Space& space, std::string_view user_id,
           Permission permission) noexcept {
    // The owner passes whatever the permission and needs no member entry; a user who is neither
    // owner nor member ends at the false below.
    if (space.user_id == user_id) return true;
    for (const auto& member : space.members) {
        // Only the first entry counts: a later one with a higher role grants nothing.
        if (member.user_id == user_id) return member.role.can(permission);
    }
    return false;
}

Result<void> can_i_or_else(const models::space::Space& space, const std::string& user_id,
                           Permission permission) {
    // Checked before the permission, so even the owner fails on a space without an id; the refusal
    // below dereferences it.
    if (!space.id) return fail(QError::wrap(QError::missing_field("id"), SPACE_NO_ID_SITE));
    if (can_i(space, user_id, permission)) return {};
    return fail(QError::wrap(QError::permission_denied(refusal(user_id, permission, *space.id)),
                             CAN_I_REFUSED_SITE));
}

// The pointer leads into space.members itself, so it is tied to the life of that entry; with
// duplicates it is the same first entry that can_i judges.
Result<models::space_member::SpaceMember*> find_member_by_user_id_or_else(
    models::space::Space& space, const std::string& user_id) {
    for (auto& member : space.members) {
        if (member.user_id == user_id) return &member;
    }
    return fail(QError::wrap(
        QError::not_found("user " + user_id + " is not a member of this space"), NO_MEMBER_SITE));
}

Result<models::invite::Invite*> find_invite_or_else(models::space::Space& space,
                                                    const std::string& invite_id) {
    for (auto& invite : space.invites) {
        if (invite.id == invite_id) return &invite;
    }
    return fail(QError::wrap(
        QError::not_found("invite " + invite_id + " doesn't exist in this space"), NO_INVITE_SITE));
}

Result<void> permission_check(const quilm::Quilm& quilm, const std::string& space_id,
                              Permission permission) {
    // The user id first, its lock released again before the profile's is taken.
    const std::string user_id = QTRY(quilm.get_user_id());
    // The guard lives until the return, so the profile stays locked for reading while check_in
    // walks its spaces.
    auto profile = quilm.profile.read();
    return check_in(*profile, user_id, space_id, permission);
}

Result<void> permission_check(const quilm::Quilm& quilm, const profile::Profile& profile,
                              const std::string& space_id, Permission permission) {
    // The caller supplies the profile, so only the user id is fetched and quilm.profile is not
    // locked here.
    const std::string user_id = QTRY(quilm.get_user_id());
    return check_in(profile, user_id, space_id, permission);
}

}  // namespace quilm_core::space_permissions

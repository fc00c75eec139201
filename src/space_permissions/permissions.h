#pragma once
// space_permissions: whether the logged-in user may change a shared space, its members and
// invites, or the boards and notes in it. The one place that decides it: the member and invite
// operations ask can_i_or_else on the space they hold; a model write from the host and the full
// profile import ask permission_check by space id.
//
// The owner of a space ("user_id") may do everything, whatever the members list says; anyone
// else gets what the role of their first member entry grants (lib_permissions::Role::can), and
// someone with no entry gets nothing. User and space ids are compared byte for byte.
//
// Locks: can_i, can_i_or_else and the look-ups take none (the caller holds the space).
// permission_check reads the user id under its own lock, then holds the profile's read lock for the
// look-up; the form taking a profile is for callers that already hold that lock (read or write) and
// takes only the user id's lock. Neither may be called with a lock ranked above the profile held.

#include <string>
#include <string_view>

#include "error/error.h"
#include "lib_permissions/lib_permissions.h"
#include "models/space.h"
#include "profile/profile.h"
#include "quilm/fwd.h"

namespace quilm_core::space_permissions {

using lib_permissions::gen::Permission;

// The places of the permission errors, part of the wire format.
inline constexpr error::Site SPACE_MISSING_SITE{"src/models/space", 178};
inline constexpr error::Site CHECK_REFUSED_SITE{"src/models/space", 184};
inline constexpr error::Site SPACE_NO_ID_SITE{"src/models/space", 209};
inline constexpr error::Site CAN_I_REFUSED_SITE{"src/models/space", 215};
inline constexpr error::Site NO_MEMBER_SITE{"src/models/space", 229};
inline constexpr error::Site NO_INVITE_SITE{"src/models/space", 240};

// Whether `user_id` may do `permission` on `space`; never fails.
bool can_i(const models::space::Space& space, std::string_view user_id,
           Permission permission) noexcept;

// Nothing when allowed. A space without id: MissingField "id" (wrapped at "src/models/space"
// 209), even for its owner. Refused: PermissionDenied "user <user id> cannot <Permission> on
// space <space id>" (wrapped at 215), the permission by its debug name.
Result<void> can_i_or_else(const models::space::Space& space, const std::string& user_id,
                           Permission permission);

// The space's own entries (never null), the first in list order that matches. NotFound "user
// <user id> is not a member of this space" (wrapped at "src/models/space" 229) and "invite
// <invite id> doesn't exist in this space" (wrapped at 240); an invite without id never matches.
Result<models::space_member::SpaceMember*> find_member_by_user_id_or_else(
    models::space::Space& space, const std::string& user_id);
Result<models::invite::Invite*> find_invite_or_else(models::space::Space& space,
                                                    const std::string& invite_id);

// Nothing when the logged-in user may do `permission` on the profile space with id `space_id`.
// Nobody logged in: the error of Quilm::get_user_id. No such space (which is every space before
// the profile is loaded): PermissionDenied "user <user id> cannot <Permission> on space
// <space id> (space is missing)" (wrapped at "src/models/space" 178). Refused: the same text
// without the suffix (wrapped at 184).
Result<void> permission_check(const quilm::Quilm& quilm, const std::string& space_id,
                              Permission permission);
// As above on a profile whose lock the caller holds.
Result<void> permission_check(const quilm::Quilm& quilm, const profile::Profile& profile,
                              const std::string& space_id, Permission permission);

}  // namespace quilm_core::space_permissions

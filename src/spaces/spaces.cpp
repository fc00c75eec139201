#include "spaces/spaces.h"

#include "quilm/quilm.h"

namespace quilm_core::spaces {

// Not built yet: each of these answers not_implemented until sharing lands.

Result<void> set_owner(quilm::Quilm&, Space&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<void> edit_member(quilm::Quilm&, Space&, const SpaceMember&) {
    return fail(QError::not_implemented());
}
Result<void> delete_member(quilm::Quilm&, Space&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<void> leave(quilm::Quilm&, Space&) {
    return fail(QError::not_implemented());
}
Result<void> send_invite(quilm::Quilm&, Space&, const InviteRequest&) {
    return fail(QError::not_implemented());
}
Result<void> edit_invite(quilm::Quilm&, Space&, const Invite&) {
    return fail(QError::not_implemented());
}
Result<void> delete_invite(quilm::Quilm&, Space&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<Space> accept_invite(quilm::Quilm&, const Invite&, const std::optional<std::string>&) {
    return fail(QError::not_implemented());
}
Result<void> delete_user_invite(quilm::Quilm&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<void> edit(quilm::Quilm&, const SpaceMember&, SpaceMember*) {
    return fail(QError::not_implemented());
}
Result<void> delete_(quilm::Quilm&, const SpaceMember&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::spaces

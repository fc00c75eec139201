#pragma once
// The core's own events: what one subsystem asks of another through the dispatcher (app_event),
// when it holds locks or runs on a thread where the work cannot be done. Each is named here once,
// with its payload; the sender and the dispatcher's table (dispatch/process.cpp) both use the
// name, and the table has one handler for each.

#include <array>
#include <string_view>

namespace quilm_core::messaging::internal {

// The user record changed on the server; payload: the user's whole JSON, merged into memory.
inline constexpr std::string_view USER_EDIT = "user:edit";
// A space the user left or lost; payload: [space id, local only (bool, false when absent)].
inline constexpr std::string_view SPACE_DELETE = "space:delete";
// Incoming sync stored records that wait for their memory update; payload: null.
inline constexpr std::string_view SYNC_INCOMING = "sync:incoming";
// Whether the server answers; payload: a bool, passed on to the host when it changes.
inline constexpr std::string_view SYNC_CONNECTED = "sync:connected";
// Another device changed the password: log out after telling the host; payload: {}.
inline constexpr std::string_view PASSWORD_CHANGE_LOGOUT = "user:change-password:logout";
// The logged-in user was deleted on the server: wipe the user's data under the account lock;
// payload: the user's id.
inline constexpr std::string_view DELETED_USER_WIPE = "user:delete:wipe";

inline constexpr std::array<std::string_view, 6> ALL = {
    USER_EDIT,      SPACE_DELETE,           SYNC_INCOMING,
    SYNC_CONNECTED, PASSWORD_CHANGE_LOGOUT, DELETED_USER_WIPE};

}  // namespace quilm_core::messaging::internal

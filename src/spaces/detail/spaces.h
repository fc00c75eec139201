#pragma once
// spaces: sharing a space: its owner, its members and its invites.
//
// The space operations (set_owner ... delete_invite) work on a space that the caller holds
// alone: the command's copy of the profile's space, taken under the profile's read lock and put
// back under its write lock, with no profile lock held across the server request. Each needs
// the connection, checks the user's permission in the space, asks the server and changes the
// space only after the server agreed. They take no profile lock themselves, only locks ranked
// after it (the user, the user id, the connected flag, the API client's authorization).
//
// What a change needs of the user database waits in a `Followup` until the result is back in
// the profile: the sync ids of the server's replies (its
// echoes of this very change, which the next incoming sync skips) and the storing of the
// changed space's clear object, so that a restart loads the members and invites as the server
// now has them. `finish` does both.
//
// Every id in a server path is percent-encoded as one segment.
//
// An invite's "message" (which carries the space's key) never stands in a space's invites: the
// space's reader and merge drop it from invites read from the host or the server, its writer
// never writes it, and the invite appended after sending keeps neither message nor key.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "models/invite.h"
#include "models/space.h"
#include "models/space_member.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"

namespace quilm_core::spaces {

using models::invite::Invite;
using models::invite::InviteRequest;
using models::space::Space;
using models::space_member::SpaceMember;

// The places of the errors raised here, part of the wire format.

// What a space operation leaves for after its result is back in the profile.
struct Followup {
    // Server replies with the log tag of their call; their "sync_ids" go on the ignore list.
    std::vector<std::pair<ravo::Value, std::string_view>> echoes;
    // The space (by id) whose clear object is stored again as the profile then holds it.
    std::optional<std::string> store_space;
};

// Records the echoes (a failure only logged) and stores the space asked for (no sync record):
// the user database's mutex, and inside it the profile's read lock. A space no longer in the
// profile, or no user database, stores nothing. The caller holds no lock of the state object.
Result<void> finish(quilm::Quilm& quilm, Followup& later);

// ---- member operations (on the caller's copy of the space) ----

// Makes the member `user_id` the owner: PUT "/spaces/<id>/owner/<user_id>"; the reply (a space)
// is merged into `space` as sent (members and permissions included).
Result<void> set_owner(quilm::Quilm& quilm, Space& space, const std::string& user_id,
                       Followup& later);
// Stores the changed member on the server; the member it answers replaces the space's entry.
Result<void> edit_member(quilm::Quilm& quilm, Space& space, const SpaceMember& member,
                         Followup& later);
// Removes the member on the server, then every entry of that user from the space.
Result<void> delete_member(quilm::Quilm& quilm, Space& space, const std::string& user_id,
                           Followup& later);
// Removes the user's own membership on the server, then asks the core (internal event
// "space:delete") to delete the space locally; the space itself is left as it was.
Result<void> leave(quilm::Quilm& quilm, Space& space, Followup& later);

// ---- invite operations on a space (on the caller's copy of the space) ----

// Builds and seals an invite to `request.to_user`, posts its clear fields to the server and
// appends it (without message or key) to the space's invites.
Result<void> send_invite(quilm::Quilm& quilm, Space& space, const InviteRequest& request,
                         Followup& later);
// Sends the edited invite's clear fields; the invite the server answers replaces the space's.
Result<void> edit_invite(quilm::Quilm& quilm, Space& space, const Invite& invite, Followup& later);
// Withdraws an invite: one addressed to the user's own name needs no permission.
Result<void> delete_invite(quilm::Quilm& quilm, Space& space, const std::string& invite_id,
                           Followup& later);

// ---- the invites addressed to the user (the caller holds no lock) ----

// Opens the invite with the passphrase and the user's key pair, tells the server, and keeps the
// space it answers: its id must be the invite's space_id and its body must open with the key the
// invite carries, and only then is the key saved (refused when the keychain already holds
// another key for that space). The space is stored locally without a sync record. Then the
// space's boards and notes that the user database already holds go into memory (the profile,
// the search index) as a start of sync loads them, under the sync start lock: the server hands
// them to the new member's sync at once, and those applied before the key was kept could not be
// opened (a failure here is only logged). The invite is deleted without a sync record last. The
// result is the space joined.
Result<Space> accept_invite(quilm::Quilm& quilm, const Invite& invite,
                            const std::optional<std::string>& passphrase);
// Declines an invite addressed to the user: looked up under the profile's read lock, deleted on
// the server with no lock held, then locally. No connection check: offline, the request fails.
Result<void> delete_user_invite(quilm::Quilm& quilm, const std::string& invite_id);

// ---- the server calls (no connection or permission check) ----

// PUT "/spaces/<space_id>/members/<user_id>" with the member; when `existing` is given it is
// replaced by the member the server answers.
Result<void> edit(quilm::Quilm& quilm, const SpaceMember& member, SpaceMember* existing,
                  Followup& later);
// DELETE on the same resource; nothing in memory changes.
Result<void> delete_(quilm::Quilm& quilm, const SpaceMember& member, Followup& later);

// The invite's server calls: POST "/spaces/<space_id>/invites" (send), POST
// ".../invites/accepted/<id>" (accept: the reply, a space, is the result), PUT and DELETE
// ".../invites/<id>" (edit: the invite answered, without message or key, replaces `target`).
// Only the clear fields are sent.
Result<void> send(quilm::Quilm& quilm, const Invite& invite, Followup& later);
Result<ravo::Value> accept(quilm::Quilm& quilm, const Invite& invite, Followup& later);
Result<void> edit(quilm::Quilm& quilm, const Invite& invite, Invite* target, Followup& later);
Result<void> delete_(quilm::Quilm& quilm, const Invite& invite, Followup& later);

}  // namespace quilm_core::spaces

// Invites: sending, editing and withdrawing them in a space, and accepting or declining those
// addressed to the user. Each makes exactly one server call. Only an invite's clear fields ever
// reach the server; its message, which carries the space's key, stays inside its body.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/keys.h"
#include "models/board.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/note.h"
#include "models/open_list.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "space_permissions/permissions.h"
#include "spaces/detail/server.h"
#include "spaces/detail/spaces.h"
#include "spaces/sites.h"
#include "sync/sync_model.h"
#include "unicode/utf8.h"
#include "util/logger.h"

namespace quilm_core::spaces {

namespace {

using api::Method;
using lib_permissions::gen::Permission;
using models::board::Board;
using models::note::Note;
using models::sync_record::SyncRecord;
using space_permissions::can_i_or_else;
using space_permissions::find_invite_or_else;

constexpr std::string_view TARGET = "quilm_core::spaces";

// The invite as the server may see it: its clear fields.
Result<ravo::Value> public_json(const Invite& invite) {
    return models::protected_::get_serializable_data(invite, false);
}

// An invite as a space holds it: no message, no key.
Invite without_secrets(Invite invite) {
    invite.message.reset();
    invite.key.reset();
    return invite;
}

Result<std::string> invite_id(const Invite& invite, error::Site site) {
    if (!invite.id) return fail(QError::wrap(QError::missing_field("Invite.id"), site));
    return *invite.id;
}

// The space key the opened invite's message carries: {"space_key": "<base64>"}.
Result<crypto::key::Key> space_key_of(const Invite& invite) {
    if (!invite.message) {
        return fail(QError::wrap(QError::missing_field("Invite.message"), NO_MESSAGE_SITE));
    }
    const std::string_view text(reinterpret_cast<const char*>(invite.message->data()),
                                invite.message->size());
    if (auto bad = unicode::utf8_error(text)) return fail(QError::utf8(*bad));
    auto parsed = ravo::parse_value(text);
    if (!parsed) return fail(QError(std::move(parsed).error()));
    auto key = ravo::get<crypto::key::Key>({"space_key"}, *parsed);
    if (!key) return fail(QError(std::move(key).error()));
    return std::move(*key);
}

// Refuses a key for `space_id` when the keychain already holds another one: an invite must
// never replace the key of a space the user can already read.
Result<void> check_keychain(quilm::Quilm& quilm, const std::string& space_id,
                            const crypto::key::Key& key) {
    auto profile = quilm.profile.read();
    for (const auto& held : profile->keychain.find_all_entries(space_id)) {
        if (!(held == key)) {
            return fail(QError::wrap(
                QError::bad_value("the keychain holds another key for the invite's space"),
                ACCEPT_CHECK_SITE));
        }
    }
    return {};
}

// Stored models of one type brought into memory as a start of sync loads them: keys found,
// bodies opened on the pool, each passed to its in-memory update with an "add" record. A model
// already in memory is updated; one whose key is not found is logged and left out.
template <class M>
Result<void> open_into_memory(quilm::Quilm& quilm, std::vector<M> stored) {
    keys::find_models_keys(quilm, stored);
    auto opened = QTRY(models::protected_::map_open(quilm.work, std::move(stored)));
    SyncRecord record;
    record.action = sync::sync_model::SyncAction::Add;
    for (auto& m : opened) QTRY(sync::sync_model::mem_update(quilm, std::move(m), record));
    return {};
}

// The boards (into the profile) and then the notes (into the search index) of the space that
// the user database holds. The server hands a new member the space's records at once, often
// before the answer that carries the space; the incoming sync stores them, but cannot open
// them in memory while the keychain lacks the space's key. The start lock keeps every received
// record from being applied between the reading and the updates (a delete applied there would
// be undone in memory), as it does for a start of sync. The database is let go before the
// updates: a note's update reads the database itself.
Result<void> load_space_contents(quilm::Quilm& quilm, const std::string& space_id) {
    auto started = quilm.sync_start_lock.lock();
    std::vector<Board> boards;
    std::vector<Note> notes;
    {
        auto guard = quilm.db->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return {};
        const std::string ids[] = {space_id};
        boards = QTRY(db->find<Board>("boards", "space_id", ids));
        notes = QTRY(db->find<Note>("notes", "space_id", ids));
    }
    // The boards first: a note's key may be wrapped for its board.
    QTRY(open_into_memory(quilm, std::move(boards)));
    return open_into_memory(quilm, std::move(notes));
}

}  // namespace

// ---- the server calls ----

Result<void> send(quilm::Quilm& quilm, const Invite& invite, Followup& later) {
    auto data = QTRY(public_json(invite));
    QTRY(detail::call(quilm, Method::Post, detail::space_path(invite.space_id, {"invites"}),
                      std::move(data), "Invite.send()", later));
    return {};
}

Result<ravo::Value> accept(quilm::Quilm& quilm, const Invite& invite, Followup& later) {
    const std::string id = QTRY(invite_id(invite, INVITE_ACCEPT_SITE));
    return detail::call(quilm, Method::Post,
                        detail::space_path(invite.space_id, {"invites", "accepted", id}), nullptr,
                        "Invite.accept()", later);
}

Result<void> edit(quilm::Quilm& quilm, const Invite& invite, Invite* target, Followup& later) {
    const std::string id = QTRY(invite_id(invite, INVITE_EDIT_SITE));
    auto data = QTRY(public_json(invite));
    auto reply =
        QTRY(detail::call(quilm, Method::Put, detail::space_path(invite.space_id, {"invites", id}),
                          std::move(data), "Invite.edit()", later));
    if (target) *target = without_secrets(QTRY(models::model::from_value<Invite>(reply)));
    return {};
}

Result<void> delete_(quilm::Quilm& quilm, const Invite& invite, Followup& later) {
    const std::string id = QTRY(invite_id(invite, INVITE_DELETE_SITE));
    QTRY(detail::call(quilm, Method::Delete, detail::space_path(invite.space_id, {"invites", id}),
                      nullptr, "Invite.delete()", later));
    return {};
}

// ---- on a space of the profile ----

Result<void> send_invite(quilm::Quilm& quilm, Space& space, const InviteRequest& request,
                         Followup& later) {
    QTRY(quilm.assert_connected());
    std::string user_id;
    std::string username;
    {
        auto user = quilm.user.read();
        user_id = QTRY(user->id_or_else());
        username = user->username;
    }
    const crypto::key::Key space_key = QTRY(space.key_or_else());
    QTRY(can_i_or_else(space, user_id, Permission::AddSpaceInvite));
    // Exact comparisons: another spelling of an address is another address here.
    for (const auto& member : space.members) {
        if (member.username == request.to_user) {
            return fail(QError::wrap(
                QError::bad_value(request.to_user + " is already a member of this space"),
                ALREADY_MEMBER_SITE));
        }
    }
    for (const auto& open : space.invites) {
        if (open.to_user == request.to_user) {
            return fail(QError::wrap(
                QError::bad_value(request.to_user + " is already invited to this space"),
                ALREADY_INVITED_SITE));
        }
    }
    Invite invite = QTRY(Invite::from_invite_request(user_id, username, space_key, request));
    QTRY(send(quilm, invite, later));
    space.invites.push_back(without_secrets(std::move(invite)));
    later.store_space = space.id;
    return {};
}

Result<void> edit_invite(quilm::Quilm& quilm, Space& space, const Invite& invite, Followup& later) {
    QTRY(quilm.assert_connected());
    const std::string user_id = QTRY(quilm.get_user_id());
    const std::string id = QTRY(invite_id(invite, EDIT_INVITE_NO_ID_SITE));
    QTRY(can_i_or_else(space, user_id, Permission::EditSpaceInvite));
    Invite* stored = QTRY(find_invite_or_else(space, id));
    QTRY(edit(quilm, invite, stored, later));
    later.store_space = space.id;
    return {};
}

Result<void> delete_invite(quilm::Quilm& quilm, Space& space, const std::string& invite_id,
                           Followup& later) {
    QTRY(quilm.assert_connected());
    const std::string username = quilm.user.read()->username;
    const std::string user_id = QTRY(quilm.get_user_id());
    auto allowed = can_i_or_else(space, user_id, Permission::DeleteSpaceInvite);
    Invite* found = QTRY(find_invite_or_else(space, invite_id));
    // Withdrawing an invite addressed to oneself needs no right in the space.
    if (found->to_user != username && !allowed) return fail(std::move(allowed).error());
    QTRY(delete_(quilm, *found, later));
    std::erase_if(space.invites, [&](const Invite& i) { return i.id == invite_id; });
    later.store_space = space.id;
    return {};
}

// ---- the invites addressed to the user ----

Result<Space> accept_invite(quilm::Quilm& quilm, const Invite& given,
                            const std::optional<std::string>& passphrase) {
    QTRY(quilm.assert_connected());
    Invite invite = given;
    const std::string id = QTRY(invite_id(invite, ACCEPT_NO_ID_SITE));
    {
        auto user = quilm.user.read();
        const auto& pubkey = user->pubkey;
        const auto& privkey = user->privkey;
        if (!pubkey) {
            return fail(QError::wrap(QError::missing_field("User.pubkey"), NO_PUBKEY_SITE));
        }
        if (!privkey) {
            return fail(QError::wrap(QError::missing_field("User.privkey"), NO_PRIVKEY_SITE));
        }
        QTRY(invite.open(*pubkey, *privkey, passphrase));
    }
    const crypto::key::Key key = QTRY(space_key_of(invite));
    QTRY(check_keychain(quilm, invite.space_id, key));

    Followup later;
    auto reply = accept(quilm, invite, later);
    QTRY(finish(quilm, later));
    if (!reply) return fail(std::move(reply).error());

    // The space must be the one invited to and must open with the key the invite carried
    // before that key goes into the keychain.
    Space space = QTRY(models::model::from_value<Space>(*reply));
    if (space.id != invite.space_id) {
        return fail(QError::wrap(
            QError::bad_value("the server answered with another space than the invite's"),
            ACCEPT_CHECK_SITE));
    }
    space.set_key(key);
    QTRY(models::protected_::open(space));
    QTRY(sync::sync_model::save_key(quilm, invite.space_id, key, "space", false));
    QTRY(sync::sync_model::save_model(sync::sync_model::SyncAction::Add, quilm, space, true));
    // What of the space arrived before the key was kept is stored but missing from memory. The
    // space is joined by now, so a failure here is only logged: the next start of sync loads it.
    if (auto loaded = load_space_contents(quilm, invite.space_id); !loaded) {
        QLOG_ERROR(TARGET,
                   "accept_invite() -- problem loading the boards and notes of the space "
                   "joined: {}",
                   loaded.error().display());
    }
    QTRY(sync::sync_model::delete_model<Invite>(quilm, id, true));
    return space;
}

Result<void> delete_user_invite(quilm::Quilm& quilm, const std::string& invite_id) {
    // A copy of the invite: the server request runs with no profile lock held.
    std::optional<Invite> invite;
    {
        auto profile = quilm.profile.read();
        const auto& invites = profile->invites;
        auto found = std::find_if(invites.begin(), invites.end(),
                                  [&](const Invite& i) { return i.id == invite_id; });
        if (found == invites.end()) {
            return fail(QError::wrap(QError::missing_data("invite doesn't exist: " + invite_id),
                                     NO_USER_INVITE_SITE));
        }
        invite = *found;
    }
    Followup later;
    QTRY(delete_(quilm, *invite, later));
    QTRY(finish(quilm, later));
    return sync::sync_model::delete_model<Invite>(quilm, invite_id, true);
}

}  // namespace quilm_core::spaces

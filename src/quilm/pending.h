#pragma once
// Stand-ins for the types and operations of subsystems that are not built yet: the user model
// and its account operations, the profile, the API client, the sync state and the sync
// records. The state object and the command table are written
// against these names and signatures; each subsystem replaces its part here with the real type
// or operation when it lands. Every operation answers QError::not_implemented() until then.
//
// Record types that the dispatcher reads from a request but that have no reader yet are JSON
// values here, so that a missing argument already fails the way a bad one will.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "ravo/ravo.h"
#include "util/guarded.h"

namespace quilm_core::quilm {
class Quilm;
}

namespace quilm_core::pending {

using QuilmRef = std::shared_ptr<quilm::Quilm>;

// Record types read by the dispatcher, filled by their subsystems (search, models, profile,
// sync, clipper).
using SearchQuery = ravo::Value;        // search::Query
using SpaceMember = ravo::Value;        // models::space_member::SpaceMember
using Invite = ravo::Value;             // models::invite::Invite
using InviteRequest = ravo::Value;      // models::invite::InviteRequest
using Feedback = ravo::Value;           // models::feedback::Feedback
using SyncAction = ravo::Value;         // models::sync_record::SyncAction
using SyncType = ravo::Value;           // models::sync_record::SyncType
using ImportMode = ravo::Value;         // profile::ImportMode
using Export = ravo::Value;             // profile::Export
using ImportResult = ravo::Value;       // profile::ImportResult
using CustomParsers = ravo::Value;      // std::vector<grivol::CustomParser>
using KeyText = ravo::Value;            // crypto::key::Key read from base64 text
using Note = ravo::Value;               // models::note::Note
using MigrateData = ravo::Value;        // the decrypted data of a migration

// The JSON form of crypto::key::Key (standard padded base64), from the field converters.
Result<crypto::key::Key> key_from_value(const KeyText& value);
Result<ravo::Value> key_to_value(const crypto::key::Key& key);

// models::user::User (accounts subsystem): the logged-in user. Empty until then.
struct User {
    static Result<void> login(const QuilmRef& quilm, const std::string& username,
                              const std::string& password, uint32_t auth_version);
    static Result<void> login_token(const QuilmRef& quilm, const std::string& token);
    static Result<std::string> restore_login(const std::string& user_id, const crypto::key::Key& key);
    static Result<crypto::key::Key> save_login(const QuilmRef& quilm);
    static Result<std::string> get_login_token(const QuilmRef& quilm);
    static Result<std::optional<User>> find_by_email(const QuilmRef& quilm, const std::string& email);

    Result<void> merge_fields(const ravo::Value& changed);
    // The user's whole JSON with its private fields in clear (Protected::data).
    Result<ravo::Value> data() const;
    // The user's JSON as its writer gives it.
    Result<ravo::Value> to_json() const;
};

// profile::Profile (profile subsystem): keychain, spaces, boards and invites of the user.
struct Profile {
    static Result<Export> export_profile(const QuilmRef& quilm);
    static Result<ImportResult> import_profile(const QuilmRef& quilm, const ImportMode& mode,
                                               const Export& data);
    // The reply of "profile:load": the user's and the profile's lists.
    static Result<ravo::Value> load_reply(const User& user, const Profile& profile);
};

// The databases are storage::Storage (storage/storage.h) and the note index search::Search
// (search/search.h).
// api::Api (API client subsystem): the shared client; its authentication value has its own
// reader-writer lock because the sync threads read it while a login replaces it.
// Its rank is the last of the state object's lock order.
inline constexpr util::LockRank API_AUTH_RANK{110, "api->auth"};
struct Api {
    util::RwLocked<std::optional<std::string>> auth{API_AUTH_RANK};
};
// SyncConfig (sync subsystem): what the sync threads share with the core.
struct SyncConfig {};
// The running sync's state (sync subsystem): its threads and flags.
struct SyncState {};

// models::sync_record::SyncRecord (sync subsystem).
struct SyncRecord {
    SyncAction action;
    SyncType type;
    ravo::Value data;

    static Result<std::vector<SyncRecord>> get_all_pending(const QuilmRef& quilm);
    static Result<void> kick_frozen_sync(const QuilmRef& quilm, const std::string& id);
    static Result<void> delete_sync_item(const QuilmRef& quilm, const std::string& id);
    Result<ravo::Value> to_json() const;
};

// sync::sync_model::dispatch: saves or deletes the model a sync record describes.
Result<ravo::Value> sync_model_dispatch(const QuilmRef& quilm, SyncRecord record);
// sync::sync_model::delete_model for models::space::Space.
Result<void> delete_space(const QuilmRef& quilm, const std::string& space_id, bool local_only);
// sync::incoming::process_incoming_sync: applies what incoming sync has queued.
Result<void> process_incoming_sync(const QuilmRef& quilm);

}  // namespace quilm_core::pending

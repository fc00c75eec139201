#pragma once
// The stored model types by name only, for headers that name them (a table per type) without
// reaching into them.

namespace quilm_core::models {
namespace board {
class Board;
}  // namespace board
namespace invite {
class Invite;
}  // namespace invite
namespace keychain {
class KeychainEntry;
}  // namespace keychain
namespace note {
class Note;
}  // namespace note
namespace space {
class Space;
}  // namespace space
namespace sync_record {
class SyncRecord;
}  // namespace sync_record
namespace user {
class User;
}  // namespace user
}  // namespace quilm_core::models

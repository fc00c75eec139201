#pragma once
// models::sync_record: one change of one item, queued for the server or received from it.
//
// SyncRecord says what was done (SyncAction) to which kind of item (SyncType), the item's id,
// the user who made the change and the item's data. A local change is stored as a record of the
// table "sync" of the user database, the outgoing queue, ordered by record id (which begins with
// its creation time). A record the server refuses comes back with a SyncError; the queue counts
// the failures and freezes the record at its fifth. Attachment transfers are queue entries too
// ("file:outgoing", "file:incoming").
//
// The record is stored and sent in the clear: it encrypts nothing of its own (its "data" holds
// the item's stored fields, whose body the item's own encryption protects). It takes part in the
// protected split only through its stored form (protected_::data_for_storage keeps all fourteen
// members); "keys", "body" and the model key exist because every model carries them, and the
// queue never sets them.
//
// JSON form: written through a JSON value, so members come sorted. "id", "keys", "sync_ids",
// "missing", "data" and "error" are left out when absent; "body" is always written (null when
// absent); "user_id" and an error's "code" are JSON integers, "item_id" a string, "sync_ids"
// decimal strings. The reader takes the object (unknown members ignored) or an array of the
// fourteen values in declaration order.
//
// Records are plain values owned by their caller. The queue operations that take a database
// expect the caller to hold the user database's mutex; those that take the state object lock it
// themselves for their whole run.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::sync_record {

inline constexpr error::Site SYNC_RECORD_SITE{"src/models/sync_record", 75};

enum class SyncAction : uint8_t { Add, Edit, Delete, MoveSpace, ChangePassword };

enum class SyncType : uint8_t {
    User,
    Keychain,
    Space,
    Board,
    Note,
    File,
    FileIncoming,
    FileOutgoing,
    Invite,
};

inline constexpr std::array<SyncAction, 5> ALL_SYNC_ACTIONS = {
    SyncAction::Add, SyncAction::Edit, SyncAction::Delete, SyncAction::MoveSpace,
    SyncAction::ChangePassword};
inline constexpr std::array<SyncType, 9> ALL_SYNC_TYPES = {
    SyncType::User, SyncType::Keychain,     SyncType::Space,        SyncType::Board, SyncType::Note,
    SyncType::File, SyncType::FileIncoming, SyncType::FileOutgoing, SyncType::Invite};

// The JSON texts: "add" ... "change-password", "user" ... "invite".
std::string_view json_name(SyncAction action) noexcept;
std::string_view json_name(SyncType type) noexcept;
// Exact, case-sensitive matches of the JSON texts.
std::optional<SyncAction> sync_action_from_json_name(std::string_view name) noexcept;
std::optional<SyncType> sync_type_from_json_name(std::string_view name) noexcept;
// How log lines show a value: "Add", "MoveSpace", "FileIncoming" ...
std::string_view display_name(SyncAction action) noexcept;
std::string_view display_name(SyncType type) noexcept;

// Why the server refused a record.
struct SyncError {
    static constexpr std::string_view RECORD_NAME = "SyncError";

    // Read from an integer or a string; written as a JSON integer.
    std::string code;
    std::string msg;

    static constexpr auto FIELDS = model::table_missing_last(
        model::req<model::ConvIntId>("code", &SyncError::code), model::req("msg", &SyncError::msg));
};

class SyncRecord : public model::Identified<SyncRecord> {
public:
    static constexpr std::string_view RECORD_NAME = "SyncRecord";
    static constexpr error::Site SITE = SYNC_RECORD_SITE;
    std::optional<std::string> id;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    SyncAction action = SyncAction::Add;
    // Read from an integer or a string; written as a string.
    std::string item_id;
    // Read from an integer or a string; written as a JSON integer.
    std::string user_id;
    SyncType type = SyncType::User;
    // The server's ids of the sync entries this change produced (the incoming sync skips them).
    std::optional<std::vector<int64_t>> sync_ids;
    // Set by the server on a received record whose item it had no data for.
    std::optional<bool> missing;
    std::optional<ravo::Value> data;
    std::optional<SyncError> error;
    uint32_t errcount = 0;
    bool frozen = false;
    // Only in the reply of "sync:get-pending": an earlier record of the queue is frozen.
    bool blocked = false;
    // Memory only, never written; the queue never uses it.
    std::optional<crypto::key::Key> key;

    // clang-format off
    static constexpr auto FIELDS = model::table_missing_last(
        model::id(&SyncRecord::id),
        model::opt("keys", &SyncRecord::keys),
        model::nullable("body", &SyncRecord::body),
        model::req("action", &SyncRecord::action),
        model::req<model::ConvIntIdText>("item_id", &SyncRecord::item_id),
        model::req<model::ConvIntId>("user_id", &SyncRecord::user_id),
        model::req("type", &SyncRecord::type),
        model::opt<model::ConvI64TextList>("sync_ids", &SyncRecord::sync_ids),
        model::opt("missing", &SyncRecord::missing),
        model::opt("data", &SyncRecord::data),
        model::opt("error", &SyncRecord::error),
        model::dflt("errcount", &SyncRecord::errcount),
        model::dflt("frozen", &SyncRecord::frozen),
        model::dflt("blocked", &SyncRecord::blocked));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Identified: id_or_else (MissingField "SyncRecord.id", wrapped at
    // "src/models/sync_record" 75) and generate_id.

    // A new record with only item_id, user_id, action and type copied; everything else at its
    // default.
    SyncRecord clone_shallow() const;
    // "syncrecord: (<id>)", or "syncrecord: (<no id>)".
    std::string display() const;
};

}  // namespace quilm_core::models::sync_record

namespace ravo {
template <>
struct Reader<quilm_core::models::sync_record::SyncAction> {
    static std::expected<quilm_core::models::sync_record::SyncAction, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::sync_record::SyncAction> {
    static std::expected<Value, std::string> write(quilm_core::models::sync_record::SyncAction a);
};
template <>
struct Reader<quilm_core::models::sync_record::SyncType> {
    static std::expected<quilm_core::models::sync_record::SyncType, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::sync_record::SyncType> {
    static std::expected<Value, std::string> write(quilm_core::models::sync_record::SyncType t);
};
template <>
struct Reader<quilm_core::models::sync_record::SyncError> {
    static std::expected<quilm_core::models::sync_record::SyncError, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::sync_record::SyncError> {
    static std::expected<Value, std::string> write(
        const quilm_core::models::sync_record::SyncError& e);
};
template <>
struct Reader<quilm_core::models::sync_record::SyncRecord> {
    static std::expected<quilm_core::models::sync_record::SyncRecord, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::sync_record::SyncRecord> {
    static std::expected<Value, std::string> write(
        const quilm_core::models::sync_record::SyncRecord& r);
};
}  // namespace ravo

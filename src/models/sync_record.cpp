/*
 * Translates sync actions and item types between enum values, JSON texts and log names, and reads
 * and writes the records that carry them. The name tables are indexed by enum value, and the
 * reverse lookups scan the lists of all values through json_name, so each JSON text is spelled in
 * one place. The enum readers refuse anything but an exact text, while records and errors go
 * through their field tables.
 */
#include "models/sync_record.h"

#include <algorithm>

namespace quilm_core::models::sync_record {

namespace {

// Positions follow the declaration order of SyncAction: MoveSpace has value 3, so it picks
// "move-space" here and "MoveSpace" below. A new action needs an entry at the same position in
// both tables and in ALL_SYNC_ACTIONS; an array size raised without a name would leave an empty
// text.
constexpr std::array<std::string_view, 5> ACTION_NAMES = {"add", "edit", "delete", "move-space",
                                                          "change-password"};
constexpr std::array<std::string_view, 5> ACTION_DISPLAY = {"Add", "Edit", "Delete", "MoveSpace",
                                                            "ChangePassword"};
// The same rule holds for SyncType: FileIncoming has value 6 and picks "file:incoming". Readers
// match these texts exactly, so changing one makes JSON written with the old text unreadable.
constexpr std::array<std::string_view, 9> TYPE_NAMES = {"user",          "keychain",      "space",
                                                        "board",         "note",          "file",
                                                        "file:incoming", "file:outgoing", "invite"};
constexpr std::array<std::string_view, 9> TYPE_DISPLAY = {
    "User", "Keychain", "Space", "Board", "Note", "File", "FileIncoming", "FileOutgoing", "Invite"};

}  // namespace

std::string_view json_name(SyncAction action) noexcept {
    // The index is not range-checked, so the value must be a declared enumerator; the JSON reader
    // yields no others.
    return ACTION_NAMES[static_cast<size_t>(action)];
}
std::string_view json_name(SyncType type) noexcept {
    return TYPE_NAMES[static_cast<size_t>(type)];
}
std::string_view display_name(SyncAction action) noexcept {
    return ACTION_DISPLAY[static_cast<size_t>(action)];
}
std::string_view display_name(SyncType type) noexcept {
    return TYPE_DISPLAY[static_cast<size_t>(type)];
}

std::optional<SyncAction> sync_action_from_json_name(std::string_view name) noexcept {
    // An action left out of ALL_SYNC_ACTIONS could be written but never read back.
    for (SyncAction a : ALL_SYNC_ACTIONS) {
        if (json_name(a) == name) return a;
    }
    return std::nullopt;
}

std::optional<SyncType> sync_type_from_json_name(std::string_view name) noexcept {
    for (SyncType t : ALL_SYNC_TYPES) {
        if (json_name(t) == name) return t;
    }
    return std::nullopt;
}

SyncRecord SyncRecord::clone_shallow() const {
    // The id stays absent, so the copy cannot be taken for the source record, and errcount 0 with
    // frozen false gives it no failure history.
    SyncRecord out;
    out.item_id = item_id;
    out.user_id = user_id;
    out.action = action;
    out.type = type;
    return out;
}

std::string SyncRecord::display() const {
    return "syncrecord: (" + model::id_or_no_id(id) + ")";
}

}  // namespace quilm_core::models::sync_record

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncError;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;

namespace {

// The JSON reader's refusal of a text that names no variant, listing the accepted texts.
template <class E, size_t N>
std::string unknown_variant(std::string_view name, const std::array<E, N>& all) {
    // The refused text itself is not shown: error texts never quote what they were handed.
    (void)name;
    std::string out = "unknown variant, expected one of ";
    // The separator goes before every entry but the first, giving "`add`, `edit`, `delete`" and so
    // on in the order of the list.
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += "`";
        out += quilm_core::models::sync_record::json_name(all[i]);
        out += "`";
    }
    return out;
}

}  // namespace

std::expected<SyncAction, std::string> Reader<SyncAction>::read(const Value& v) {
    // The kind is checked first because the next step takes a reference to the string inside the
    // value; a number or null is refused here.
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum SyncAction"));
    const auto& name = v.get_ref<const std::string&>();
    if (auto a = quilm_core::models::sync_record::sync_action_from_json_name(name)) return *a;
    return std::unexpected(
        unknown_variant(name, quilm_core::models::sync_record::ALL_SYNC_ACTIONS));
}

std::expected<Value, std::string> Writer<SyncAction>::write(SyncAction a) {
    return Value(std::string(quilm_core::models::sync_record::json_name(a)));
}

std::expected<SyncType, std::string> Reader<SyncType>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum SyncType"));
    // The reference avoids a copy and is valid only while v is alive; the result holds just the
    // enum value.
    const auto& name = v.get_ref<const std::string&>();
    if (auto t = quilm_core::models::sync_record::sync_type_from_json_name(name)) return *t;
    return std::unexpected(unknown_variant(name, quilm_core::models::sync_record::ALL_SYNC_TYPES));
}

std::expected<Value, std::string> Writer<SyncType>::write(SyncType t) {
    return Value(std::string(quilm_core::models::sync_record::json_name(t)));
}

std::expected<SyncError, std::string> Reader<SyncError>::read(const Value& v) {
    return model::read_fields<SyncError>(v);
}

std::expected<Value, std::string> Writer<SyncError>::write(const SyncError& e) {
    return model::write_fields(e);
}

std::expected<SyncRecord, std::string> Reader<SyncRecord>::read(const Value& v) {
    return model::read_fields<SyncRecord>(v);
}

std::expected<Value, std::string> Writer<SyncRecord>::write(const SyncRecord& r) {
    return model::write_fields(r);
}

}  // namespace ravo

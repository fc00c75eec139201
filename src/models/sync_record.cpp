#include "models/sync_record.h"

#include <algorithm>

#include "models/model.h"
#include "models/read_required.h"
#include "ser/ser.h"

namespace quilm_core::models::sync_record {

namespace {

constexpr std::array<std::string_view, 5> kActionNames = {"add", "edit", "delete", "move-space",
                                                          "change-password"};
constexpr std::array<std::string_view, 5> kActionDisplay = {"Add", "Edit", "Delete", "MoveSpace",
                                                            "ChangePassword"};
constexpr std::array<std::string_view, 9> kTypeNames = {"user",          "keychain",      "space",
                                                        "board",         "note",          "file",
                                                        "file:incoming", "file:outgoing", "invite"};
constexpr std::array<std::string_view, 9> kTypeDisplay = {
    "User", "Keychain", "Space", "Board", "Note", "File", "FileIncoming", "FileOutgoing", "Invite"};

}  // namespace

std::string_view json_name(SyncAction action) noexcept {
    return kActionNames[static_cast<size_t>(action)];
}
std::string_view json_name(SyncType type) noexcept {
    return kTypeNames[static_cast<size_t>(type)];
}
std::string_view display_name(SyncAction action) noexcept {
    return kActionDisplay[static_cast<size_t>(action)];
}
std::string_view display_name(SyncType type) noexcept {
    return kTypeDisplay[static_cast<size_t>(type)];
}

std::optional<SyncAction> sync_action_from_json_name(std::string_view name) noexcept {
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

Result<std::string> SyncRecord::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, SYNC_RECORD_SITE);
}
Result<std::string> SyncRecord::generate_id() {
    return model::generate_id(id);
}

SyncRecord SyncRecord::clone_shallow() const {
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
namespace ser = quilm_core::util::ser;
using quilm_core::models::keychain::KeyRef;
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
    const auto& name = v.get_ref<const std::string&>();
    if (auto t = quilm_core::models::sync_record::sync_type_from_json_name(name)) return *t;
    return std::unexpected(unknown_variant(name, quilm_core::models::sync_record::ALL_SYNC_TYPES));
}

std::expected<Value, std::string> Writer<SyncType>::write(SyncType t) {
    return Value(std::string(quilm_core::models::sync_record::json_name(t)));
}

std::expected<SyncError, std::string> Reader<SyncError>::read(const Value& v) {
    auto f = model::Fields::open(v, SyncError::RECORD_NAME, 2);
    if (!f) return std::unexpected(std::move(f.error()));
    std::optional<std::string> code, msg;
    QC_READ_FIELD(code, model::read_present_with(*f, 0, "code", ser::int_converter::deserialize));
    QC_READ_FIELD(msg, model::read_present<std::string>(*f, 1, "msg"));
    SyncError e;
    QC_READ_FIELD(e.code, model::required(std::move(code), "code"));
    QC_READ_FIELD(e.msg, model::required(std::move(msg), "msg"));
    return e;
}

std::expected<Value, std::string> Writer<SyncError>::write(const SyncError& e) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_user_id(out, "code", e.code));
    QC_WRITE_STEP(model::put(out, "msg", e.msg));
    return out;
}

std::expected<SyncRecord, std::string> Reader<SyncRecord>::read(const Value& v) {
    auto f = model::Fields::open(v, SyncRecord::RECORD_NAME, 14);
    if (!f) return std::unexpected(std::move(f.error()));
    SyncRecord r;
    std::optional<SyncAction> action;
    std::optional<std::string> item_id, user_id;
    std::optional<SyncType> type;
    QC_READ_FIELD(r.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(r.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(r.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(action, model::read_present<SyncAction>(*f, 3, "action"));
    QC_READ_FIELD(item_id,
                  model::read_present_with(*f, 4, "item_id", ser::int_converter::deserialize));
    QC_READ_FIELD(user_id,
                  model::read_present_with(*f, 5, "user_id", ser::int_converter::deserialize));
    QC_READ_FIELD(type, model::read_present<SyncType>(*f, 6, "type"));
    QC_READ_FIELD(r.sync_ids,
                  f->with(7, "sync_ids", ser::opt_vec_str_i64_converter::deserialize, [] {
                      return model::ReadResult<std::optional<std::vector<int64_t>>>(std::nullopt);
                  }));
    QC_READ_FIELD(r.missing, f->opt<bool>(8, "missing"));
    QC_READ_FIELD(r.data, f->opt<Value>(9, "data"));
    QC_READ_FIELD(r.error, f->opt<SyncError>(10, "error"));
    QC_READ_FIELD(r.errcount, f->or_default<uint32_t>(11, "errcount", 0));
    QC_READ_FIELD(r.frozen, f->or_default<bool>(12, "frozen", false));
    QC_READ_FIELD(r.blocked, f->or_default<bool>(13, "blocked", false));

    QC_READ_FIELD(r.action, model::required(action, "action"));
    QC_READ_FIELD(r.item_id, model::required(std::move(item_id), "item_id"));
    QC_READ_FIELD(r.user_id, model::required(std::move(user_id), "user_id"));
    QC_READ_FIELD(r.type, model::required(type, "type"));
    return r;
}

std::expected<Value, std::string> Writer<SyncRecord>::write(const SyncRecord& r) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", r.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", r.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", r.body));
    QC_WRITE_STEP(model::put(out, "action", r.action));
    QC_WRITE_STEP(model::put(out, "item_id", r.item_id));
    QC_WRITE_STEP(model::put_user_id(out, "user_id", r.user_id));
    QC_WRITE_STEP(model::put(out, "type", r.type));
    if (r.sync_ids) {
        auto ids = ser::opt_vec_str_i64_converter::serialize(r.sync_ids);
        if (!ids) return std::unexpected(std::move(ids.error()));
        out["sync_ids"] = std::move(*ids);
    }
    QC_WRITE_STEP(model::put_opt(out, "missing", r.missing));
    QC_WRITE_STEP(model::put_opt(out, "data", r.data));
    QC_WRITE_STEP(model::put_opt(out, "error", r.error));
    QC_WRITE_STEP(model::put(out, "errcount", r.errcount));
    QC_WRITE_STEP(model::put(out, "frozen", r.frozen));
    QC_WRITE_STEP(model::put(out, "blocked", r.blocked));
    return out;
}

}  // namespace ravo

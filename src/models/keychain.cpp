/*
 * Keeps a list of item keys and converts key references and entries to and from JSON. The list is
 * searched from the front by item_id, so where an item has several entries the first one decides
 * for upserts and single lookups. Key references are converted by hand because the member name
 * itself carries the type, while entries go through the field table. Nothing here encrypts: an
 * upsert only sets fields in memory.
 */
#include "models/keychain.h"

#include <map>
#include <utility>

#include "dyn_error/dyn_error.h"
#include "models/protected.h"

namespace quilm_core::models::keychain {

using model::Fields;
using ravo::Value;

std::string_view key_type_letter(KeyType ty) {
    switch (ty) {
        case KeyType::Space:
            return "s";
        case KeyType::Board:
            return "b";
        case KeyType::User:
            return "u";
    }
    // Only a value outside the enumerators gets here; it counts as a space.
    return "s";
}

// ---- KeychainEntry --------------------------------------------------------------------------

// ---- Keychain -------------------------------------------------------------------------------

Result<void> Keychain::upsert_key_as(const std::string& user_id, const crypto::key::Key& user_key,
                                     const std::string& item_id, const crypto::key::Key& item_key,
                                     const std::string& type) {
    KeychainEntry* entry = nullptr;
    for (auto& e : entries) {
        if (e.item_id == item_id) {
            entry = &e;
            break;
        }
    }
    KeychainEntry fresh;
    const bool is_new = entry == nullptr;
    if (is_new) entry = &fresh;
    entry->key = user_key;
    entry->type = type;
    entry->user_id = user_id;
    entry->item_id = item_id;
    entry->k = item_key;
    // An updated entry keeps its id. A new one is appended only after this succeeds, so a failure
    // leaves no half-made entry in the list.
    if (!entry->id) entry->id = QTRY(model_id::cid_w_timestamp(model_id::now_ms()));
    if (is_new) entries.push_back(std::move(fresh));
    return {};
}

std::optional<crypto::key::Key> Keychain::find_key(std::string_view item_id) const {
    for (const auto& e : entries) {
        if (e.item_id == item_id) return e.k;
    }
    return std::nullopt;
}

// Entries without a key are skipped rather than ending the search: for two entries of one item,
// the first without a key and the second holding K, this returns {K} where find_key returns
// nothing.
std::vector<crypto::key::Key> Keychain::find_all_entries(std::string_view item_id) const {
    std::vector<crypto::key::Key> out;
    for (const auto& e : entries) {
        if (e.item_id == item_id && e.k) out.push_back(*e.k);
    }
    return out;
}

}  // namespace quilm_core::models::keychain

namespace ravo {

using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::keychain::KeyType;

std::expected<KeyRef<std::string>, std::string> Reader<KeyRef<std::string>>::read(const Value& v) {
    auto members = Reader<std::map<std::string, std::string>>::read(v);
    if (!members) return std::unexpected(std::move(members.error()));
    // Taking "k" out first leaves only type members: {"k": "x", "s": "1"} is down to "s" here, and
    // an object holding just "k" counts as having no type.
    auto k = members->extract("k");
    if (!k) return std::unexpected(invalid_value(v, "KeyRef.deserialize() -- missing `k` field"));
    if (members->empty()) {
        return std::unexpected(invalid_value(v, "KeyRef.deserialize() -- missing type field"));
    }
    // The writer never makes an object with more than one type member; the first name decides.
    auto& [name, id] = *members->begin();
    // The map is sorted by name, so with both "b" and "s" present the reference becomes a board,
    // whatever their order in the input.
    KeyType ty;
    if (name == "s") {
        ty = KeyType::Space;
    } else if (name == "b") {
        ty = KeyType::Board;
    } else if (name == "u") {
        ty = KeyType::User;
    } else {
        return std::unexpected("invalid value: string " + dyn_error::debug_quote(name) +
                               ", expected KeyRef.deserialize() -- bad field");
    }
    return KeyRef<std::string>{std::move(id), ty, std::move(k.mapped())};
}

std::expected<Value, std::string> Writer<KeyRef<std::string>>::write(const KeyRef<std::string>& r) {
    Value out = Value::object();
    out[std::string(quilm_core::models::keychain::key_type_letter(r.ty))] = r.id;
    out["k"] = r.k;
    return out;
}

std::expected<KeychainEntry, std::string> Reader<KeychainEntry>::read(const Value& v) {
    return quilm_core::models::model::read_fields<KeychainEntry>(v);
}

std::expected<Value, std::string> Writer<KeychainEntry>::write(const KeychainEntry& e) {
    return quilm_core::models::model::write_fields(e);
}

}  // namespace ravo

#pragma once
// models::keychain: key references and the user's keychain.
//
// A key reference names a space ("s"), a board ("b") or a user ("u") and carries a key:
//   KeyRef<std::string>     the model's key wrapped with the named item's key (base64 text); what
//                           a model's "keys" holds, and the only form with a JSON form:
//                           {"b": id, "k": key}, {"k": key, "s": id}, {"k": key, "u": id}
//   KeyRef<crypto::key::Key> the named item's own key in clear; memory only (the parents whose
//                           keys must wrap a model's key).
//
// The keychain is the logged-in user's list of keys of other items, above all of the spaces the
// user belongs to. Each KeychainEntry is a protected model whose model key is always the user's
// key: its clear fields say whose key it holds, the key itself ("k") travels only inside its
// encrypted body. The same Keychain type serves as a short-lived list of candidate keys that a
// key lookup builds for one model.
//
// Thread-safety: a Keychain takes no lock of its own. Its owner either holds it alone (a search
// keychain) or holds the lock of the profile it belongs to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::keychain {

enum class KeyType { Space, Board, User };

// "s", "b", "u".
std::string_view key_type_letter(KeyType ty);

template <class T>
struct KeyRef {
    std::string id;
    KeyType ty = KeyType::Space;
    T k;
};

inline constexpr error::Site KEYCHAIN_SITE{"src/models/keychain", 100};

class KeychainEntry : public model::Keyed<KeychainEntry> {
public:
    static constexpr std::string_view RECORD_NAME = "KeychainEntry";
    static constexpr error::Site SITE = KEYCHAIN_SITE;
    static constexpr std::string_view TYPE_WORD = "keychain";
    std::optional<std::string> id;
    std::optional<std::vector<KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    // The kind of item whose key this is: "space", "board" or "user".
    std::string type;
    std::string item_id;
    // The owner of the keychain; written as a JSON integer.
    std::string user_id;
    // The item's key (encrypted in the body).
    std::optional<crypto::key::Key> k;
    // The model key: the user's key. Never written to JSON.
    std::optional<crypto::key::Key> key;

    // clang-format off
    static constexpr auto FIELDS = model::table(
        model::id(&KeychainEntry::id),
        model::opt("keys", &KeychainEntry::keys),
        model::nullable("body", &KeychainEntry::body),
        model::req("type", &KeychainEntry::type),
        model::req("item_id", &KeychainEntry::item_id),
        model::req<model::ConvIntId>("user_id", &KeychainEntry::user_id),
        model::opt("k", &KeychainEntry::k, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);
};

class Keychain {
public:
    std::vector<KeychainEntry> entries;

    // Sets the key of `item_id` (the first entry of that item, else a new entry appended at the
    // end, with a new id), with `user_id` and `user_key` as the entry's owner and model key.
    Result<void> upsert_key_as(const std::string& user_id, const crypto::key::Key& user_key,
                               const std::string& item_id, const crypto::key::Key& key,
                               const std::string& type);

    // The key of the first entry of `item_id` (nothing when that entry has none).
    std::optional<crypto::key::Key> find_key(std::string_view item_id) const;
    // The keys of every entry of `item_id` that holds one, in list order.
    std::vector<crypto::key::Key> find_all_entries(std::string_view item_id) const;
};

}  // namespace quilm_core::models::keychain

namespace quilm_core::models::model {
// A key reference is two texts: its writer never fails.
template <>
inline constexpr bool WRITER_NEVER_FAILS<keychain::KeyRef<std::string>> = true;
}  // namespace quilm_core::models::model

namespace ravo {
template <>
struct Reader<quilm_core::models::keychain::KeyRef<std::string>> {
    static std::expected<quilm_core::models::keychain::KeyRef<std::string>, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::keychain::KeyRef<std::string>> {
    static std::expected<Value, std::string> write(
        const quilm_core::models::keychain::KeyRef<std::string>& r);
};
template <>
struct Reader<quilm_core::models::keychain::KeychainEntry> {
    static std::expected<quilm_core::models::keychain::KeychainEntry, std::string> read(
        const Value& v);
};
template <>
struct Writer<quilm_core::models::keychain::KeychainEntry> {
    static std::expected<Value, std::string> write(
        const quilm_core::models::keychain::KeychainEntry& e);
};
}  // namespace ravo

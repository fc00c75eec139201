#pragma once
// models::protected_: the split of a protected model into clear fields and an encrypted body,
// and the wrapping of model keys with parent keys. (`protected` is a C++ keyword, hence the
// trailing underscore; log lines still name the target "quilm_core::models::protected".)
//
// A protected model keeps its private fields only inside "body": the compact JSON text of its
// private part, encrypted with the model's own key into a version 6 payload and written as
// standard padded base64. The model key is never written to JSON; the clear list "keys" carries
// it wrapped with the key of each parent item (space, board).
//
// How a model type plugs in (on top of models/model.h):
//   1. Members `std::optional<std::vector<keychain::KeyRef<std::string>>> keys`,
//      `std::optional<std::string> body` and `std::optional<crypto::key::Key> key` (the model
//      key, memory only: the JSON writer never writes it, the reader never reads it).
//   2. `static constexpr std::string_view TYPE_WORD` ("note") and two constexpr lists of names,
//      PUBLIC_FIELDS and PRIVATE_FIELDS: the JSON member names that are clear and those that
//      travel in "body", made from the model's field table (model::names_of).
//   3. The members of model::Keyed (models/base.h), by deriving from it: key_or_else,
//      set_key, generate_key, clone and merge_fields (or its own where its rule differs).
//   4. Optional: `Result<keychain::Keychain> get_key_search(const KeyScope&) const` and
//      `Result<std::vector<keychain::KeyRef<Key>>> get_keyrefs(const KeyScope&) const`
//      (Keyfinder); without them the defaults give an empty keychain and an empty list.
//   5. Optional, for a model that holds another protected model (a note and its attachment's
//      description): `static constexpr std::string_view CHILD_FIELD` and `child()` returning a
//      pointer to the held model or null (const and non-const). The child is encrypted and
//      opened with its own key before the model, and its parts replace CHILD_FIELD in the
//      model's parts.
//   6. Optional, for models that come in long lists: `Result<void> merge_fields(ravo::Value&&)`
//      (the same merge, moving texts out of the value instead of copying them) and
//      `std::optional<QError> copy_error() const` (what clone() would fail with, found without
//      copying; without it map_open (models/open_list.h) makes a copy of the clear part
//      to find out).
//   7. Optional, for a model whose clear fields list other protected models in their whole JSON
//      form (a space and its invites): `static void strip_held_private(Value& public_part)`,
//      which removes the held models' private fields from the public part (strip_private), so
//      that what is stored and synced never holds them in clear. The whole form keeps them.
// A record that is only stored (the sync record) provides 2's field lists and its writer and
// uses get_serializable_data / data_for_storage alone (concept Splittable).
//
// Thread-safety: every operation works on one model that its caller holds alone; nothing is
// shared and no lock is taken. map_open (models/open_list.h) hands the models themselves
// to its pool jobs and takes them back when it has waited for them; seal_on_pool seals a
// copy and merges the result into the model after waiting. Either way no model is touched by two
// threads at once.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/key.h"
#include "dyn_error/dyn_error.h"
#include "error/error.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"
#include "util/logger.h"

namespace quilm_core::models::protected_ {

using crypto::key::Key;
using ravo::Value;

inline constexpr std::string_view LOG_TARGET = "quilm_core::models::protected";

inline constexpr error::Site SEAL_KEY_SITE{"src/models/protected", 294};
inline constexpr error::Site OPEN_KEY_SITE{"src/models/protected", 323};
inline constexpr error::Site DESERIALIZE_BODY_SITE{"src/models/protected", 334};
inline constexpr error::Site DESERIALIZE_UTF8_SITE{"src/models/protected", 344};
inline constexpr error::Site DESERIALIZE_JSON_SITE{"src/models/protected", 351};
inline constexpr error::Site SUBKEYS_SITE{"src/models/protected", 361};

// ---- concepts -------------------------------------------------------------------------------

template <class M>
concept Splittable = requires(const M& cm) {
    { M::PUBLIC_FIELDS.size() } -> std::convertible_to<size_t>;
    { M::PRIVATE_FIELDS.size() } -> std::convertible_to<size_t>;
    { ravo::Writer<M>::write(cm) } -> std::same_as<std::expected<Value, std::string>>;
};

template <class M>
concept Protected =
    Splittable<M> && model::Model<M> &&
    requires(M& m, const M& cm, const Value& v, std::optional<Key> k) {
        { M::TYPE_WORD } -> std::convertible_to<std::string_view>;
        { m.keys } -> std::same_as<std::optional<std::vector<keychain::KeyRef<std::string>>>&>;
        { m.body } -> std::same_as<std::optional<std::string>&>;
        { m.key } -> std::same_as<std::optional<Key>&>;
        { cm.key_or_else() } -> std::same_as<Result<Key>>;
        { m.set_key(k) };
        { m.generate_key() } -> std::same_as<Result<Key>>;
        { cm.clone() } -> std::same_as<Result<M>>;
        { m.merge_fields(v) } -> std::same_as<Result<void>>;
        { ravo::Reader<M>::read(v) } -> std::same_as<std::expected<M, std::string>>;
    };

template <class M>
concept HoldsPrivateInClear = requires(Value& v) { M::strip_held_private(v); };

template <class M>
concept HasChild = requires(M& m, const M& cm) {
    { M::CHILD_FIELD } -> std::convertible_to<std::string_view>;
    { m.child() };
    { cm.child() };
};

// ---- non-generic pieces (protected.cpp) -----------------------------------------------------

// The model key wrapped with a parent key: base64 of the payload (88 characters for 32 bytes).
// The key to wrap is taken over as a Key, so that no copy of it sits in unwiped memory.
Result<std::string> encrypt_key(const Key& parent, const Key& key_to_wrap);
// The wrapped key opened with the parent key; its length is not checked here.
Result<Key> decrypt_key(const Key& parent, const std::string& wrapped);

// A model without a key or body, as seal / open / generate_subkeys report it.
QError no_key_seal(const std::optional<std::string>& id);
QError no_key_open(const std::optional<std::string>& id, std::string_view type_word);
QError no_body(const std::optional<std::string>& id, std::string_view type_word);
QError no_key_subkeys(const std::optional<std::string>& id, std::string_view type_word);

// A private part as compact JSON text, encrypted under `key`, as base64.
Result<std::string> seal_part(const Key& key, const Value& part);
// A body opened under `key` and parsed (not yet merged). A plaintext that is not JSON is logged
// (type word and id only, never the text) before the error is returned.
Result<Value> open_body(const Key& key, const std::string& body, std::string_view type_word,
                        const std::optional<std::string>& id);

// Takes the listed members of a written model into a new object (present nulls included).
Value pick(Value&& written, std::span<const std::string_view> names);
// Removes the named members from every object of the array `list` (anything else is left).
void strip_private(Value& list, std::span<const std::string_view> names);

// ---- the split ------------------------------------------------------------------------------

// The private part (private == true) or the public part of `m`.
template <Splittable M>
Result<Value> get_serializable_data(const M& m, bool private_part) {
    auto written = ravo::to_value(m);
    if (!written) return fail(QError(std::move(written).error()));
    Value out = private_part ? pick(std::move(*written), M::PRIVATE_FIELDS)
                             : pick(std::move(*written), M::PUBLIC_FIELDS);
    if constexpr (HoldsPrivateInClear<M>) {
        if (!private_part) M::strip_held_private(out);
    }
    if constexpr (HasChild<M>) {
        if (const auto* c = m.child()) {
            auto part = QTRY(get_serializable_data(*c, private_part));
            if (!part.is_null()) out[std::string(M::CHILD_FIELD)] = std::move(part);
        }
    }
    return out;
}

// The whole JSON form, private fields in clear; never the model key.
template <Splittable M>
Result<Value> data(const M& m) {
    auto written = ravo::to_value(m);
    if (!written) return fail(QError(std::move(written).error()));
    return std::move(*written);
}

// What the local database keeps: the public part.
template <Splittable M>
Result<Value> data_for_storage(const M& m) {
    return get_serializable_data(m, false);
}

namespace detail {

template <Protected M>
Result<void> seal_own(M& m) {
    if (!m.key) return fail(QError::wrap(no_key_seal(m.id), SEAL_KEY_SITE));
    auto part = QTRY(get_serializable_data(m, true));
    m.body = QTRY(seal_part(*m.key, part));
    return {};
}

template <Protected M>
Result<Value> open_own(M& m) {
    if (!m.key) {
        return fail(QError::wrap(no_key_open(m.id, M::TYPE_WORD), OPEN_KEY_SITE));
    }
    if (!m.body) return fail(QError::wrap(no_body(m.id, M::TYPE_WORD), DESERIALIZE_BODY_SITE));
    auto parsed = QTRY(open_body(*m.key, *m.body, M::TYPE_WORD, m.id));
    QTRY(m.merge_fields(std::move(parsed)));
    return get_serializable_data(m, true);
}

}  // namespace detail

// Encrypts the private part into "body" (a fresh nonce every call); the result is the public
// part with the new body. A held child is sealed first with its own key; the private fields stay
// in memory as they are.
template <Protected M>
Result<Value> seal(M& m) {
    if (!m.key) return fail(QError::wrap(no_key_seal(m.id), SEAL_KEY_SITE));
    if constexpr (HasChild<M>) {
        if (auto* c = m.child()) QTRY(detail::seal_own(*c));
    }
    QTRY(detail::seal_own(m));
    return get_serializable_data(m, false);
}

// Opens "body" and merges the private fields into the model; the result is the private part.
// A held child that has a body is opened first with its own key (and stays opened when the
// model's own step then fails). The body is kept as it was.
template <Protected M>
Result<Value> open(M& m) {
    if (!m.key) {
        return fail(QError::wrap(no_key_open(m.id, M::TYPE_WORD), OPEN_KEY_SITE));
    }
    if constexpr (HasChild<M>) {
        if (auto* c = m.child(); c && c->body) QTRY(detail::open_own(*c));
    }
    return detail::open_own(m);
}

// Replaces "keys" by the model key wrapped with each parent's key, in list order. An empty
// list leaves "keys" present and empty. A failure leaves "keys" as it was.
template <Protected M>
Result<void> generate_subkeys(M& m, const std::vector<keychain::KeyRef<Key>>& parents) {
    if (!m.key) return fail(QError::wrap(no_key_subkeys(m.id, M::TYPE_WORD), SUBKEYS_SITE));
    std::vector<keychain::KeyRef<std::string>> out;
    out.reserve(parents.size());
    for (const auto& p : parents) {
        auto wrapped = QTRY(encrypt_key(p.k, *m.key));
        out.push_back({p.id, p.ty, std::move(wrapped)});
    }
    m.keys = std::move(out);
    return {};
}

// ---- Keyfinder ------------------------------------------------------------------------------

// The candidate parent keys that a key lookup searches; default: an empty keychain.
template <class M, class Q>
Result<keychain::Keychain> get_key_search(const M& m, const Q& quilm) {
    if constexpr (requires { m.get_key_search(quilm); }) {
        return m.get_key_search(quilm);
    } else {
        (void)m;
        (void)quilm;
        return keychain::Keychain{};
    }
}

// The parents whose keys must wrap the model's key; default: none.
template <class M, class Q>
Result<std::vector<keychain::KeyRef<Key>>> get_keyrefs(const M& m, const Q& quilm) {
    if constexpr (requires { m.get_keyrefs(quilm); }) {
        return m.get_keyrefs(quilm);
    } else {
        (void)m;
        (void)quilm;
        return std::vector<keychain::KeyRef<Key>>{};
    }
}

// ---- the worker pool ------------------------------------------------------------------------

// Encrypts a copy of `m` on `pool`, waits for it, and merges the returned public part (the new
// "body" and "keys") into `m`; the result is that public part. For the save path, which must
// not encrypt on a dispatch thread.
template <Protected M, class Pool>
Result<Value> seal_on_pool(Pool& pool, M& m) {
    auto copy = QTRY(m.clone());
    auto job = pool.submit([c = std::move(copy)]() mutable -> Result<Value> { return seal(c); });
    auto part = QTRY(std::move(job).wait());
    QTRY(m.merge_fields(part));
    return part;
}

}  // namespace quilm_core::models::protected_

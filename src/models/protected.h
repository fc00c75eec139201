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
//   3. Methods: `Result<Key> key_or_else() const` (MissingField "<Record>.key" at the model's
//      site), `void set_key(std::optional<Key>)`, `Result<Key> generate_key()` (32 random bytes
//      when absent), `Result<M> clone() const` (protected_::clone_via_json), and
//      `Result<void> merge_fields(const ravo::Value&)` (model::merge_table; "id" is never
//      merged).
//   4. Optional: `Result<keychain::Keychain> get_key_search(const quilm::Quilm&) const` and
//      `Result<std::vector<keychain::KeyRef<Key>>> get_keyrefs(const quilm::Quilm&) const`
//      (Keyfinder); without them the defaults give an empty keychain and an empty list.
//   5. Optional, for a model that holds another protected model (a note and its attachment's
//      description): `static constexpr std::string_view CHILD_FIELD` and `child()` returning a
//      pointer to the held model or null (const and non-const). The child is encrypted and
//      opened with its own key before the model, and its parts replace CHILD_FIELD in the
//      model's parts.
//   6. Optional, for models that come in long lists: `Result<void> merge_fields(ravo::Value&&)`
//      (the same merge, moving texts out of the value instead of copying them) and
//      `std::optional<QError> copy_error() const` (what clone() would fail with, found without
//      copying; without it map_deserialize makes a copy of the clear part to find out).
// A record that is only stored (the sync record) provides 2's field lists and its writer and
// uses get_serializable_data / data_for_storage alone (concept Splittable).
//
// Thread-safety: every operation works on one model that its caller holds alone; nothing is
// shared and no lock is taken. map_deserialize hands the models themselves to its pool jobs and
// takes them back when it has waited for them; serialize_on_pool seals a copy and merges the
// result into the model after waiting. Either way no model is touched by two threads at once.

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

inline constexpr error::Site SERIALIZE_KEY_SITE{"src/models/protected", 294};
inline constexpr error::Site DESERIALIZE_KEY_SITE{"src/models/protected", 323};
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
concept HasChild = requires(M& m, const M& cm) {
    { M::CHILD_FIELD } -> std::convertible_to<std::string_view>;
    { m.child() };
    { cm.child() };
};

// ---- non-generic pieces (protected.cpp) -----------------------------------------------------

// The model key wrapped with a parent key: base64 of the payload (88 characters for 32 bytes).
// The key to wrap is taken over as a Key, so that no copy of it sits in unwiped memory.
Result<std::string> encrypt_key(const Key& parent, Key key_to_wrap);
// The wrapped key opened with the parent key; its length is not checked here.
Result<Key> decrypt_key(const Key& parent, const std::string& wrapped);

// A model without a key or body, as serialize / deserialize / generate_subkeys report it.
QError no_key_serialize(const std::optional<std::string>& id);
QError no_key_deserialize(const std::optional<std::string>& id, std::string_view type_word);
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

// ---- the split ------------------------------------------------------------------------------

// The private part (private == true) or the public part of `m`.
template <Splittable M>
Result<Value> get_serializable_data(const M& m, bool private_part) {
    auto written = ravo::to_value(m);
    if (!written) return fail(QError(std::move(written).error()));
    Value out = private_part ? pick(std::move(*written), M::PRIVATE_FIELDS)
                             : pick(std::move(*written), M::PUBLIC_FIELDS);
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
    if (!m.key) return fail(QError::wrap(no_key_serialize(m.id), SERIALIZE_KEY_SITE));
    auto part = QTRY(get_serializable_data(m, true));
    m.body = QTRY(seal_part(*m.key, part));
    return {};
}

template <Protected M>
Result<Value> open_own(M& m) {
    if (!m.key) {
        return fail(QError::wrap(no_key_deserialize(m.id, M::TYPE_WORD), DESERIALIZE_KEY_SITE));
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
Result<Value> serialize(M& m) {
    if (!m.key) return fail(QError::wrap(no_key_serialize(m.id), SERIALIZE_KEY_SITE));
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
Result<Value> deserialize(M& m) {
    if (!m.key) {
        return fail(QError::wrap(no_key_deserialize(m.id, M::TYPE_WORD), DESERIALIZE_KEY_SITE));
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

// How clone reports a model whose JSON writer fails: json_error of the writer's text, wrapped at
// the model's own site.
inline QError clone_write_error(std::string writer_text, error::Site site) {
    return QError::wrap(QError::json(ravo::JSONError::stringify(std::move(writer_text))), site);
}

// clone for every model: written to a JSON value and read back, with a copy of the key (through
// set_key, so that a held child gets it too). A write failure is json_error wrapped at
// `write_site`, a read failure json_error wrapped at "src/models/model" 138.
template <class M>
Result<M> clone_via_json(const M& m, error::Site write_site) {
    auto written = ravo::Writer<M>::write(m);
    if (!written) return fail(clone_write_error(std::move(written.error()), write_site));
    auto read = ravo::Reader<M>::read(*written);
    if (!read) {
        return fail(QError::wrap(QError::json(ravo::JSONError::parse(std::move(read.error()))),
                                 model::CLONE_READ_SITE));
    }
    read->set_key(m.key);
    return std::move(*read);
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

namespace detail {

// The type of the protected model that M holds (a note's file description), or NoChild.
struct NoChild {};
template <class M>
struct ChildOf {
    using type = NoChild;
};
template <HasChild M>
struct ChildOf<M> {
    using type = std::remove_cvref_t<decltype(*std::declval<M&>().child())>;
};

// True when merging `part`, an opened body, into a model of type M sets nothing but private
// fields of M (or of the model it holds), and none of them to null. Merging such a part into the
// model itself leaves it exactly as merging the private part of an opened copy would: the copy
// would hand back the same private values (their JSON forms read back unchanged), and a clear
// member or a null is the only thing that the detour through the copy filters out. A part that
// is no object merges nothing either way.
template <class M>
bool sets_only_private_values(const Value& part) {
    if (!part.is_object()) return true;
    for (const auto& [name, value] : part.get_ref<const Value::object_t&>()) {
        if (value.is_null()) return false;
        if (std::find(M::PRIVATE_FIELDS.begin(), M::PRIVATE_FIELDS.end(), name) !=
            M::PRIVATE_FIELDS.end()) {
            continue;
        }
        if constexpr (HasChild<M>) {
            if (name == M::CHILD_FIELD && value.is_object() &&
                sets_only_private_values<typename ChildOf<M>::type>(value)) {
                continue;
            }
        }
        return false;
    }
    return true;
}

// The error clone() would give for `m`. A model type may know it without copying anything
// (copy_error()); otherwise a copy is made with the encrypted bodies set aside: the JSON forms of
// "body" and "keys" (a text, and a list of key references, or absent) always write and read
// back, so taking them out changes nothing about whether the copy fails, and leaves little to
// copy in a model whose private fields are not open yet.
template <Protected M>
std::optional<QError> copy_error(M& m) {
    if constexpr (requires(const M& cm) {
                      { cm.copy_error() } -> std::same_as<std::optional<QError>>;
                  }) {
        return std::as_const(m).copy_error();
    } else {
        struct Aside {
            std::optional<std::string>& body;
            std::optional<std::vector<keychain::KeyRef<std::string>>>& keys;
            std::optional<std::string> saved_body;
            std::optional<std::vector<keychain::KeyRef<std::string>>> saved_keys;
            Aside(std::optional<std::string>& b,
                  std::optional<std::vector<keychain::KeyRef<std::string>>>& k)
                : body(b), keys(k), saved_body(std::move(b)), saved_keys(std::move(k)) {
                // Present but empty, so that the copy sees members of the same kinds.
                if (saved_body) body.emplace();
                if (saved_keys) keys.emplace();
            }
            ~Aside() {
                body = std::move(saved_body);
                keys = std::move(saved_keys);
            }
        };
        Aside own(m.body, m.keys);
        std::optional<Aside> child;
        if constexpr (HasChild<M>) {
            if (auto* c = m.child()) child.emplace(c->body, c->keys);
        }
        auto copy = m.clone();
        if (!copy) return std::move(copy).error();
        return std::nullopt;
    }
}

// Opening through a copy: the copy is opened and its private part merged into the model, which
// filters out clear members and nulls. For the parts that sets_only_private_values refuses.
template <Protected M>
std::optional<std::pair<QError, bool>> open_through_copy(M& m) {
    auto copy = m.clone();
    if (!copy) return std::pair(std::move(copy).error(), true);
    auto part = deserialize(*copy);
    if (!part) return std::pair(std::move(part).error(), false);
    if (auto merged = m.merge_fields(std::move(*part)); !merged) {
        return std::pair(std::move(merged).error(), false);
    }
    return std::nullopt;
}

// Opens one model of the list in place (it holds a key): nothing on success, else the error and
// whether it is a copy failure (which fails the whole call) rather than a model that does not
// open (left out with an error line). The same outcome, the same error and the same model as
// opening a copy and merging its private part into the model, without the copy.
template <Protected M>
std::optional<std::pair<QError, bool>> open_listed(M& m) {
    if (auto e = copy_error(m)) return std::pair(std::move(*e), true);
    const Key& key = *m.key;
    // The held model as it was, while the model's own body may still send it through the copy.
    std::optional<typename ChildOf<M>::type> child_before;
    if constexpr (HasChild<M>) {
        if (auto* c = m.child(); c && c->body) {
            using C = typename ChildOf<M>::type;
            // A copy's file description carries the copy's key: opened with the model's key.
            auto part = open_body(key, *c->body, C::TYPE_WORD, c->id);
            if (!part) return std::pair(std::move(part).error(), false);
            if (!sets_only_private_values<C>(*part)) return open_through_copy(m);
            child_before.emplace(*c);
            if (auto merged = c->merge_fields(std::move(*part)); !merged) {
                return std::pair(std::move(merged).error(), false);
            }
        }
    }
    if (!m.body) {
        return std::pair(QError::wrap(no_body(m.id, M::TYPE_WORD), DESERIALIZE_BODY_SITE), false);
    }
    auto part = open_body(key, *m.body, M::TYPE_WORD, m.id);
    if (!part) return std::pair(std::move(part).error(), false);
    if (!sets_only_private_values<M>(*part)) {
        if constexpr (HasChild<M>) {
            if (child_before) *m.child() = std::move(*child_before);
        }
        return open_through_copy(m);
    }
    if (auto merged = m.merge_fields(std::move(*part)); !merged) {
        return std::pair(std::move(merged).error(), false);
    }
    return std::nullopt;
}

// A model of a job's part of the list that did not open.
struct ListFailure {
    size_t index;
    QError error;
    bool copy_failed;
};

// Inside a catch handler: the error that `pool` gives a job that throws.
template <class Pool>
QError crash_error(const Pool& pool) {
    if constexpr (requires { pool.current_exception_error(); }) {
        return pool.current_exception_error();
    } else {
        (void)pool;
        return QError::msg("a job crashed");
    }
}

}  // namespace detail

// Decrypts every model of the list on `pool` (quilm::WorkPool, or anything with its submit,
// size and Handle::wait). The list is cut into a few contiguous parts, about four per pool
// thread, and each part is one job, all submitted before the first wait: a job per model would
// cost more in queueing and waking than the decryption itself.
//
// The models are handed to the jobs instead of copied: each job has the sole use of the models
// of its part, opens them in place and hands back only what failed; this thread does not touch
// a model from the moment the jobs are submitted until it has waited for the job that holds it.
// A model without a key is left out with a warn line (written before any job starts), one that
// does not open with an error line (written here, in list order, while waiting); a model that
// cannot be copied fails the whole call (the first such in list order). The result keeps the
// input order, and does not depend on how the list was cut.
template <Protected M, class Pool>
Result<std::vector<M>> map_deserialize_on(Pool& pool, std::vector<M> models) {
    QLOG_DEBUG(LOG_TARGET, "protected::map_deserialize() -- starting on {} items", models.size());
    const size_t n = models.size();
    // 1 for a model that stays in the list so far.
    std::vector<uint8_t> keep(n, 1);
    bool all_kept = true;
    for (size_t i = 0; i < n; ++i) {
        if (!models[i].key) {
            QLOG_WARN(LOG_TARGET, "map_deserialize: model {} has no key",
                      model::debug_id(models[i].id));
            keep[i] = 0;
            all_kept = false;
        }
    }

    // The jobs share the list's storage, each with the sole use of its own part.
    auto list = std::make_shared<std::vector<M>>(std::move(models));
    size_t threads = 1;
    if constexpr (requires { pool.size(); }) threads = std::max<size_t>(pool.size(), 1);
    const size_t parts = std::min(n, threads * 4);
    auto bounds = [&](size_t part) { return n * part / parts; };
    auto job_for = [&](size_t part) {
        return [list, first = bounds(part), last = bounds(part + 1),
                at = &pool]() -> Result<std::vector<detail::ListFailure>> {
            std::vector<detail::ListFailure> failed;
            for (size_t i = first; i < last; ++i) {
                M& m = (*list)[i];
                if (!m.key) continue;
                try {
                    if (auto f = detail::open_listed(m)) {
                        failed.push_back({i, std::move(f->first), f->second});
                    }
                } catch (...) {
                    // As the pool reports a job that throws: the other models go on.
                    failed.push_back({i, detail::crash_error(*at), false});
                }
            }
            return failed;
        };
    };
    using Job = decltype(job_for(0));
    using Handle = decltype(pool.submit(std::declval<Job>()));
    std::vector<Handle> handles;
    if constexpr (requires(std::vector<Job> jobs) {
                      { pool.submit_batch(std::move(jobs)) } -> std::same_as<std::vector<Handle>>;
                  }) {
        std::vector<Job> jobs;
        jobs.reserve(parts);
        for (size_t p = 0; p < parts; ++p) jobs.push_back(job_for(p));
        handles = pool.submit_batch(std::move(jobs));
    } else {
        handles.reserve(parts);
        for (size_t p = 0; p < parts; ++p) handles.push_back(pool.submit(job_for(p)));
    }

    auto report = [&](size_t i, const QError& e) {
        // The job never changes a model's id, so it may be read even while the job runs.
        QLOG_ERROR(
            LOG_TARGET, "protected::map_deserialize() -- error deserializing {} model ({}): {}",
            M::TYPE_WORD, dyn_error::debug_quote(model::id_or_no_id((*list)[i].id)), e.display());
    };
    std::optional<QError> first_error;
    // A part whose job gave no answer (its wait failed) may still be running: its models are not
    // touched again, and the result is gathered from the other parts.
    bool part_lost = false;
    for (size_t p = 0; p < parts; ++p) {
        auto outcome = std::move(handles[p]).wait();
        if (!outcome) {
            part_lost = true;
            for (size_t i = bounds(p); i < bounds(p + 1); ++i) {
                if (!keep[i]) continue;
                report(i, outcome.error());
                keep[i] = 0;
            }
            continue;
        }
        for (auto& f : *outcome) {
            keep[f.index] = 0;
            all_kept = false;
            if (f.copy_failed) {
                if (!first_error) first_error.emplace(std::move(f.error));
            } else {
                report(f.index, f.error);
            }
        }
    }
    if (first_error) return fail(std::move(*first_error));

    std::vector<M> out;
    if (part_lost) {
        for (size_t i = 0; i < n; ++i) {
            if (keep[i]) out.push_back(std::move((*list)[i]));
        }
    } else {
        out = std::move(*list);
        if (!all_kept) {
            size_t kept = 0;
            for (size_t i = 0; i < n; ++i) {
                if (!keep[i]) continue;
                if (kept != i) out[kept] = std::move(out[i]);
                ++kept;
            }
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
        }
    }
    QLOG_DEBUG(LOG_TARGET, "protected::map_deserialize() -- finishing");
    return out;
}

// map_deserialize on the state object's worker pool (Quilm::work).
template <Protected M, class Q>
Result<std::vector<M>> map_deserialize(Q& quilm, std::vector<M> models) {
    return map_deserialize_on(quilm.work, std::move(models));
}

// Encrypts a copy of `m` on `pool`, waits for it, and merges the returned public part (the new
// "body" and "keys") into `m`; the result is that public part. For the save path, which must
// not encrypt on a dispatch thread.
template <Protected M, class Pool>
Result<Value> serialize_on_pool(Pool& pool, M& m) {
    auto copy = QTRY(m.clone());
    auto job =
        pool.submit([c = std::move(copy)]() mutable -> Result<Value> { return serialize(c); });
    auto part = QTRY(std::move(job).wait());
    QTRY(m.merge_fields(part));
    return part;
}

}  // namespace quilm_core::models::protected_

#pragma once
// models::protected_::map_open: the parallel opener of lists of protected models. The
// list is cut into parts that are opened in place on a worker pool; the result is what opening
// each model on its own (protected_::open on a copy, merged back) gives, in list order.
//
// Thread-safety: the models are handed to the pool's jobs and taken back when they have been
// waited for, so no model is touched by two threads at once. The pool is any type with
// util::WorkPool's submit (and optionally size, submit_batch and current_exception_error); the
// header depends on no pool type.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dyn_error/dyn_error.h"
#include "error/error.h"
#include "models/model.h"
#include "models/protected.h"
#include "ravo/ravo.h"
#include "util/logger.h"

namespace quilm_core::models::protected_ {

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
    auto part = open(*copy);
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
    if (!m.key) {
        return std::pair(QError::wrap(no_key_open(m.id, M::TYPE_WORD), OPEN_KEY_SITE), false);
    }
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

// What one model of a list gives back from its pool job: nothing, or its error and whether it
// fails the whole call rather than the model alone.
using ModelFailure = std::optional<std::pair<QError, bool>>;

// Runs `each` (M& -> ModelFailure) on every model of `list` on `pool`: the list cut into a few
// contiguous parts, about four per pool thread, each part one job, all submitted before the
// first wait (a job per model would cost more in queueing and waking than the work itself). A
// job has the sole use of the models of its part and hands back only what failed, a model whose
// work throws as the pool reports a job that throws. The handles come in part order.
template <class M, class Pool, class Each>
auto submit_parts(Pool& pool, const std::shared_ptr<std::vector<M>>& list, Each each) {
    const size_t n = list->size();
    size_t threads = 1;
    if constexpr (requires { pool.size(); }) threads = std::max<size_t>(pool.size(), 1);
    const size_t parts = std::min(n, threads * 4);
    auto bounds = [&](size_t part) { return n * part / parts; };
    auto job_for = [&](size_t part) {
        return [list, first = bounds(part), last = bounds(part + 1), at = &pool,
                each]() -> Result<std::vector<ListFailure>> {
            std::vector<ListFailure> failed;
            for (size_t i = first; i < last; ++i) {
                try {
                    if (auto f = each((*list)[i])) {
                        failed.push_back({i, std::move(f->first), f->second});
                    }
                } catch (...) {
                    // As the pool reports a job that throws: the other models go on.
                    failed.push_back({i, crash_error(*at), false});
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
    return handles;
}

}  // namespace detail

// Decrypts every model of the list on `pool` (util::WorkPool, or anything with its submit,
// size and Handle::wait). The list is cut into a few contiguous parts, about four per pool
// thread, and each part is one job, all submitted before the first wait: a job per model would
// cost more in queueing and waking than the decryption itself.
//
// The models are handed to the jobs instead of copied: each job has the sole use of the models
// of its part, opens them in place and hands back only what failed; this thread does not touch
// a model from the moment the jobs are submitted until it has waited for the job that holds it.
// A model without a key is left out with a warn line (written before any job starts), one that
// does not open with an error line (written here, in list order, while waiting); a model that
// cannot be copied fails the whole call (the first such in list order), and so does a wait that
// fails (the call made from a pool job: its error). The result keeps the input order, and does
// not depend on how the list was cut.
template <Protected M, class Pool>
Result<std::vector<M>> map_open_on(Pool& pool, std::vector<M> models) {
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
    auto handles = detail::submit_parts(pool, list, [](M& m) -> detail::ModelFailure {
        if (!m.key) return std::nullopt;
        return detail::open_listed(m);
    });
    const size_t parts = handles.size();

    auto report = [&](size_t i, const QError& e) {
        // The job never changes a model's id, so it may be read even while the job runs.
        QLOG_ERROR(
            LOG_TARGET, "protected::map_deserialize() -- error deserializing {} model ({}): {}",
            M::TYPE_WORD, dyn_error::debug_quote(model::id_or_no_id((*list)[i].id)), e.display());
    };
    std::optional<QError> first_error;
    for (size_t p = 0; p < parts; ++p) {
        auto outcome = std::move(handles[p]).wait();
        // A wait that fails (this is a pool job, which must not wait on the pool) fails the call:
        // the part's job may not even have started, and a list without its models would pass
        // for a success. The jobs keep the list alive by themselves and finish on their own.
        if (!outcome) return fail(std::move(outcome).error());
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

    std::vector<M> out = std::move(*list);
    if (!all_kept) {
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!keep[i]) continue;
            if (kept != i) out[kept] = std::move(out[i]);
            ++kept;
        }
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
    }
    QLOG_DEBUG(LOG_TARGET, "protected::map_deserialize() -- finishing");
    return out;
}

// The same on the pool that holders of the state object pass: map_open(quilm.work, list).
template <Protected M, class Pool>
Result<std::vector<M>> map_open(Pool& pool, std::vector<M> models) {
    return map_open_on(pool, std::move(models));
}

// The outcome of map_seal: every model of the list in list order, sealed up to `failed`
// when one failed (the first in list order, with its error); the models from there on are to
// be treated as not sealed. `parts` holds each sealed model's public part with its new body
// (what seal returns: the stored form), made on the pool; null for a model not sealed.
template <class M>
struct SealedList {
    std::vector<M> models;
    std::vector<Value> parts;
    std::optional<std::pair<size_t, QError>> failed;
};

// Seals every model of the list in place on `pool` (protected_::seal: its body, a held
// model's first), cut into parts as map_open cuts its list; the models are handed to the
// jobs and taken back after the waits. A wait that fails (the call made from a pool job) fails
// the call.
template <Protected M, class Pool>
Result<SealedList<M>> map_seal(Pool& pool, std::vector<M> models) {
    auto list = std::make_shared<std::vector<M>>(std::move(models));
    // Each job writes only the parts of its own models.
    auto parts = std::make_shared<std::vector<Value>>(list->size());
    M* const first = list->data();
    auto handles = detail::submit_parts(pool, list, [parts, first](M& m) -> detail::ModelFailure {
        auto sealed = seal(m);
        if (!sealed) return std::pair(std::move(sealed).error(), false);
        (*parts)[static_cast<size_t>(&m - first)] = std::move(*sealed);
        return std::nullopt;
    });
    SealedList<M> out;
    for (auto& handle : handles) {
        auto outcome = std::move(handle).wait();
        if (!outcome) return fail(std::move(outcome).error());
        for (auto& f : *outcome) {
            if (!out.failed || f.index < out.failed->first) {
                out.failed.emplace(f.index, std::move(f.error));
            }
        }
    }
    out.models = std::move(*list);
    out.parts = std::move(*parts);
    return out;
}

}  // namespace quilm_core::models::protected_

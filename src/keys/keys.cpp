/*
 * Finds and sets the key of a protected model, settling the cheap cases before it searches.
 * before_profile handles a model that already has a key or that the user's own key opens; what is
 * left goes to search_in, which needs the profile held for reading. The plain forms take that read
 * lock themselves and the `_in` forms get the profile from the caller. The list forms run the
 * single form model by model and turn failures into a count.
 */
#include "keys/keys.h"

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "models/board.h"
#include "models/file.h"
#include "models/key_scope.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/user.h"
#include "quilm/quilm.h"
#include "util/logger.h"

namespace quilm_core::keys {

namespace {

namespace protected_ = models::protected_;
using crypto::key::Key;
using models::keychain::Keychain;
using models::keychain::KeychainEntry;
using models::user::User;

constexpr std::string_view LOG_TARGET = "quilm_core::quilm";

template <class M>
QError not_found(const M& model) {
    return QError::wrap(QError::not_found(fmt::format("key for `{}` not found ({})", M::TYPE_WORD,
                                                      id_debug(model.id))),
                        NOT_FOUND_SITE);
}

// Whether the user's own key opens the model without any search: every keychain entry, and the
// logged-in user's own record.
template <class M>
Result<bool> opened_by_user_key(quilm::Quilm& quilm, const M& model) {
    if constexpr (std::same_as<M, KeychainEntry>) {
        return true;
    } else if constexpr (std::same_as<M, User>) {
        // An error from here or from get_user_id ends the whole find with that error; it does not
        // count as a plain false that would lead on to the profile search.
        auto id = QTRY(model.id_or_else());
        auto logged_in = QTRY(quilm.get_user_id());
        return id == logged_in;
    } else {
        (void)quilm;
        (void)model;
        return false;
    }
}

// The search once the profile is held: the profile keychain's entry of the model itself, then
// each key reference through the profile keychain and the type's candidates.
template <class M>
Result<void> search_in(quilm::Quilm& quilm, const profile::Profile& profile, M& model) {
    // A model without an id goes straight to its references. The key found here is the model's own
    // and is set without decrypting anything, whereas the keys found below only open a reference's
    // `k`.
    if (model.id) {
        if (auto k = profile.keychain.find_key(*model.id)) {
            model.set_key(std::move(k));
            return {};
        }
    }
    Keychain search;
    {
        // The scope borrows the user for as long as the candidates are gathered (profile, then
        // user: the state object's order).
        auto user = quilm.user.read();
        const models::KeyScope scope{profile.spaces, profile.boards, *user};
        search = QTRY(protected_::get_key_search(model, scope));
        const std::optional<std::string>& uid = user->id;
        const std::optional<crypto::key::Key>& ukey = user->key;
        // Added after the type's candidates. A user without an id or a key adds nothing, and the
        // search goes on with the rest.
        if (uid && ukey) QTRY(search.upsert_key_as(*uid, *ukey, *uid, *ukey, "user"));
    }
    const auto refs = model.keys.value_or(std::vector<models::keychain::KeyRef<std::string>>{});
    for (const auto& ref : refs) {
        // A key that fails to open the reference does not end the search: with references A and B,
        // if the keychain's key for A fails, the candidates for A are tried next, and B only after
        // those.
        if (auto k = profile.keychain.find_key(ref.id)) {
            auto opened = protected_::decrypt_key(*k, ref.k);
            if (opened) {
                model.set_key(std::move(*opened));
                return {};
            }
            QLOG_WARN(LOG_TARGET,
                      "quilm.find_model_key() -- found keychain entry for model {} (via item {}) "
                      "but could not decrypt it: {}",
                      id_debug(model.id), ref.id, opened.error().display());
        }
        for (const auto& candidate : search.find_all_entries(ref.id)) {
            auto opened = protected_::decrypt_key(candidate, ref.k);
            if (opened) {
                model.set_key(std::move(*opened));
                return {};
            }
            QLOG_WARN(LOG_TARGET,
                      "quilm.find_model_key() -- found key for model {} (via item {}) but could "
                      "not decrypt it: {}",
                      id_debug(model.id), ref.id, opened.error().display());
        }
    }
    // Also reached when keys were found but none opened a reference; the warnings above tell that
    // case from having no key at all.
    return fail(not_found(model));
}

// Steps before the profile: a key already there, or the user's own key. Gives true when the
// model needs no further search.
template <class M>
Result<bool> before_profile(quilm::Quilm& quilm, M& model) {
    if (model.key) return true;
    if (!QTRY(opened_by_user_key(quilm, model))) return false;
    Key key;
    {
        auto user = quilm.user.read();
        key = QTRY(user->key_or_else());
    }
    model.set_key(std::move(key));
    return true;
}

template <class M>
void log_skipped(const M& model) {
    QLOG_WARN(LOG_TARGET, "quilm.find_models_keys() -- skipping model {}/{}: problem finding key",
              id_debug(model.id), M::TYPE_WORD);
}

void log_summary(size_t missing) {
    if (missing == 0) return;
    QLOG_WARN(LOG_TARGET,
              "quilm.find_models_keys() -- load summary: couldn't load keys for {} models",
              missing);
}

}  // namespace

std::string id_debug(const std::optional<std::string>& id) {
    return models::model::debug_id(id);
}

template <class M>
Result<void> find_model_key(quilm::Quilm& quilm, M& model) {
    if (QTRY(before_profile(quilm, model))) return {};
    auto profile = quilm.profile.read();
    return search_in(quilm, *profile, model);
}

template <class M>
Result<void> find_model_key_in(quilm::Quilm& quilm, const profile::Profile& profile, M& model) {
    if (QTRY(before_profile(quilm, model))) return {};
    return search_in(quilm, profile, model);
}

template <class M>
size_t find_models_keys_in(quilm::Quilm& quilm, const profile::Profile& profile,
                           std::vector<M>& models) {
    size_t missing = 0;
    for (auto& m : models) {
        // The error itself is dropped, so a failed user-id lookup counts the same as a key not
        // found. With five models and two failures the loop still reaches the fifth, and 2 is
        // returned.
        if (!find_model_key_in(quilm, profile, m)) {
            ++missing;
            log_skipped(m);
        }
    }
    log_summary(missing);
    return missing;
}

template <class M>
size_t find_models_keys(quilm::Quilm& quilm, std::vector<M>& models) {
    if (models.empty()) return 0;
    // One read lock spans the whole list: the models are all searched against the same profile,
    // and a writer waits until the last is done.
    auto profile = quilm.profile.read();
    return find_models_keys_in(quilm, *profile, models);
}

// NOLINTBEGIN(bugprone-macro-parentheses): M is a type in template arguments
#define QUILM_KEYS_INSTANTIATE(M)                                                           \
    template Result<void> find_model_key<M>(quilm::Quilm&, M&);                             \
    template Result<void> find_model_key_in<M>(quilm::Quilm&, const profile::Profile&, M&); \
    template size_t find_models_keys<M>(quilm::Quilm&, std::vector<M>&);                    \
    template size_t find_models_keys_in<M>(quilm::Quilm&, const profile::Profile&, std::vector<M>&);

// The templates are defined in this file, so a new model type must be added here or its callers
// fail to link. Both steps are compiled for every listed type, so even KeychainEntry, which never
// reaches the search at run time, needs a matching get_key_search.
QUILM_KEYS_INSTANTIATE(models::user::User)
QUILM_KEYS_INSTANTIATE(models::keychain::KeychainEntry)
QUILM_KEYS_INSTANTIATE(models::space::Space)
QUILM_KEYS_INSTANTIATE(models::board::Board)
QUILM_KEYS_INSTANTIATE(models::note::Note)
QUILM_KEYS_INSTANTIATE(models::file::FileData)
// NOLINTEND(bugprone-macro-parentheses)

#undef QUILM_KEYS_INSTANTIATE

}  // namespace quilm_core::keys

#pragma once
// keys: finding the key of a stored or received protected model from what the logged-in user
// holds in memory: the user's own key, the profile's keychain, the keys of the profile's spaces
// and boards, and the model's own key references ("keys"). A model read from the user database
// or received from the server has no key until one of these sets it.
//
// The order of candidates: the user's key (the user's own record, every keychain entry), the
// profile keychain's entry for the model itself, then for each key reference in turn the
// keychain's entry of the referenced item and the model type's candidates for it (spaces, then
// boards for notes, the user's key last). The first key that opens a reference wins; one that
// does not costs a warning.
//
// Thread-safety and locks: read locks only. `find_model_key` reads `Quilm::user_id`, then
// `Quilm::user`, each alone, then holds `Quilm::profile` for reading and, inside it, `Quilm::user`
// for reading (profile before user, the state object's order). The caller holds neither the
// profile nor the user for writing. A caller that already holds the profile for reading uses
// the `_in` forms and hands it down (a second read lock of the same lock may wait behind a
// writer for ever).

#include <string_view>
#include <vector>

#include "error/error.h"
#include "profile/profile.h"
#include "quilm/fwd.h"

namespace quilm_core::keys {

inline constexpr error::Site NOT_FOUND_SITE{"src/quilm", 509};

// Sets the model's key, or fails (the model unchanged): NotFound "key for `{type}` not found
// ({id})" wrapped at "src/quilm" 509, or the user-id / user-key errors. A model that already has
// a key succeeds at once without taking a lock. Defined for User, KeychainEntry, Space, Board,
// Note and FileData.
template <class M>
Result<void> find_model_key(quilm::Quilm& quilm, M& model);
// The same with the profile already held for reading by the caller.
template <class M>
Result<void> find_model_key_in(quilm::Quilm& quilm, const profile::Profile& profile, M& model);

// Finds the key of every model of the list; a model whose key is not found keeps none and is
// counted and logged ("quilm.find_models_keys() -- skipping model {id}/{type}: problem finding
// key", then one summary line). Never fails; returns how many were not found.
template <class M>
size_t find_models_keys(quilm::Quilm& quilm, std::vector<M>& models);
template <class M>
size_t find_models_keys_in(quilm::Quilm& quilm, const profile::Profile& profile,
                           std::vector<M>& models);

// The id's form in log and error texts: Some("id"), or None.
std::string id_debug(const std::optional<std::string>& id);

}  // namespace quilm_core::keys

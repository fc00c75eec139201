#pragma once
// models::validate: the checks a model that the host created or changed must pass before it is
// saved. All broken rules are reported together in one QError::Validation that names each field
// with a message meant for the user, in the order the rules are checked.
//
// A model type with rules provides `QError::ValidationErrors validate() const`; a type without
// one has no rules and always passes. The subtype of the error ("board", "space", "user") is
// given by the caller.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"

namespace quilm_core::models::validate {

inline constexpr error::Site VALIDATE_SITE{"src/models/validate", 20};

// The broken rules of `m`, empty when all hold.
template <class M>
QError::ValidationErrors validate(const M& m) {
    if constexpr (requires {
                      { m.validate() } -> std::same_as<QError::ValidationErrors>;
                  }) {
        return m.validate();
    } else {
        (void)m;
        return {};
    }
}

// Success when every rule holds; else QError::Validation of `subtype` and the broken rules,
// wrapped at "src/models/validate" line 20.
template <class M>
Result<void> do_validate(const M& m, std::string_view subtype) {
    auto errors = validate(m);
    if (errors.empty()) return {};
    return fail(
        QError::wrap(QError::validation(std::string(subtype), std::move(errors)), VALIDATE_SITE));
}

}  // namespace quilm_core::models::validate

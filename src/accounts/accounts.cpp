#include "accounts/accounts.h"

#include "quilm/quilm.h"

namespace quilm_core::accounts {

// Not built yet: each of these answers not_implemented until its work lands.

Result<void> join_migrate(const QuilmRef&, const std::string&, const std::string&,
                          const std::string&, const std::string&) {
    return fail(QError::not_implemented());
}

Result<pending::Export> export_profile(const QuilmRef&) {
    return fail(QError::not_implemented());
}
Result<pending::ImportResult> import_profile(const QuilmRef&, const pending::ImportMode&,
                                             const pending::Export&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::accounts

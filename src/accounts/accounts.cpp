#include "accounts/accounts.h"

#include "quilm/quilm.h"

namespace quilm_core::accounts {

// Not built yet: each of these answers not_implemented until its work lands.

Result<void> join_migrate(const QuilmRef&, const std::string&, const std::string&,
                          const std::string&, const std::string&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::accounts

#include "accounts/accounts.h"

#include "quilm/quilm.h"

namespace quilm_core::accounts {

// Not built yet: each of these answers not_implemented until the accounts work lands.

Result<void> login(const QuilmRef&, const std::string&, const std::string&, uint32_t) {
    return fail(QError::not_implemented());
}
Result<void> post_login(const QuilmRef&) {
    return fail(QError::not_implemented());
}

Result<void> do_join(const QuilmRef&, const std::string&, const std::string&,
                     const std::optional<pending::MigrateData>&) {
    return fail(QError::not_implemented());
}
Result<void> join_migrate(const QuilmRef&, const std::string&, const std::string&,
                          const std::string&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<void> change_user_password(const QuilmRef&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<void> delete_account(const QuilmRef&) {
    return fail(QError::not_implemented());
}
Result<std::optional<User>> find_by_email(const QuilmRef&, const std::string&) {
    return fail(QError::not_implemented());
}


Result<ravo::Value> load_reply(const User&, const profile::Profile&) {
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

// The join with migration and the login check on the older server: the core's side of the
// migration library (its configuration and its log lines come from the core).

#include "accounts/accounts.h"

#include "accounts/sites.h"
#include "config/config.h"
#include "messaging/messaging.h"
#include "migrate/log.h"
#include "migrate/util.h"
#include "quilm/quilm.h"
#include "util/logger.h"

namespace quilm_core::accounts {

namespace {

using ravo::Value;

constexpr const char* TARGET = "quilm";

void write_migrate_log(migrate::log::Level level, std::string_view target,
                       std::string_view message) {
    using util::logger::Level;
    Level to = Level::Trace;
    switch (level) {
        case migrate::log::Level::Error:
            to = Level::Error;
            break;
        case migrate::log::Level::Warn:
            to = Level::Warn;
            break;
        case migrate::log::Level::Info:
            to = Level::Info;
            break;
        case migrate::log::Level::Debug:
            to = Level::Debug;
            break;
        case migrate::log::Level::Trace:
            break;
    }
    if (util::logger::enabled(to)) util::logger::write(to, target, message);
}

// What the migration library is lent: the core's configuration and its log.
migrate::util::Host migration_host() {
    return {.config = [](const ravo::Path& keys) { return config::get<Value>(keys); },
            .log = write_migrate_log};
}

// Each progress report of the run goes to the host; a report that cannot be sent is logged and
// the run goes on.
void send_migration_event(std::string_view name, const Value& args) {
    QLOG_DEBUG(TARGET, "quilm.join_migrate() -- migration event: {}", name);
    auto sent = messaging::ui_event("migration-event", Value{{"args", args}, {"event", name}});
    if (!sent) {
        QLOG_WARN(TARGET, "quilm.join_migrate() -- error sending migration event: {} / {}", name,
                  sent.error().display());
    }
}

}  // namespace

Result<void> join_migrate(const QuilmRef& quilm, const std::string& old_username,
                          const std::string& old_password, const std::string& new_username,
                          const std::string& new_password) {
    const migrate::util::Host host = migration_host();
    auto login = migrate::check_login(old_username, old_password, host);
    if (!login) return fail(to_qerror(std::move(login).error()));
    std::optional<migrate::MigrateLogin>& found = *login;
    if (!found) {
        return fail(QError::wrap(QError::permission_denied("login on old server failed"),
                                 NO_OLD_LOGIN_SITE));
    }
    auto result = migrate::migrate(*found, send_migration_event, host);
    if (!result) return fail(to_qerror(std::move(result).error()));
    return do_join(quilm, new_username, new_password, std::move(*result));
}

bool can_migrate(const std::string& old_username, const std::string& old_password) {
    auto login = migrate::check_login(old_username, old_password, migration_host());
    if (!login) {
        QLOG_WARN(TARGET, "user:can-migrate -- the login check failed: {}",
                  login.error().display());
        return false;
    }
    return login->has_value();
}

}  // namespace quilm_core::accounts

namespace migrate {

quilm_core::QError to_qerror(MError e) {
    using quilm_core::QError;
    return QError::library(QError::Library::Migrate, dyn_error::box(std::move(e)));
}

}  // namespace migrate

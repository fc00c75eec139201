#include "lib/lib.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "accounts/accounts.h"
#include "config/config.h"
#include "config/keys.h"
#include "config/secrets.h"
#include "dispatch/dispatch.h"
#include "http/http.h"
#include "lib/main_loop.h"
#include "lib/sites.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"
#include "sync/sync.h"
#include "sync/sync_model.h"
#include "util/files.h"
#include "util/logger.h"
#include "util/thread.h"

namespace quilm_core::lib {

namespace {

constexpr const char* TARGET = "quilm_core";

std::atomic<bool> core_running{false};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// What releasing the state object does: sync stops without waiting for its threads, and
// whoever is logged in is logged out; failures are only logged.
void teardown(quilm::Quilm& quilm) {
    constexpr const char* target = "quilm_core::quilm";
    if (auto r = sync::sync_shutdown(quilm, false); !r) {
        QLOG_ERROR(target, "Quilm::drop() -- error stopping sync: {}", r.error().display());
    }
    // Logging out raises "user:logout" to the host; with nobody logged in there is nothing to
    // log out of.
    const bool logged_in = quilm.user_id.read()->has_value();
    if (logged_in) {
        // As every account operation does. No command holds the lock here: each holds the state
        // object while it runs, and this runs when the last holder let go.
        auto account = quilm.account_lock.lock();
        if (auto r = accounts::logout(quilm); !r) {
            QLOG_ERROR(target, "Quilm::drop() -- error logging out: {}", r.error().display());
        }
    }
}

void run_main(const std::shared_ptr<std::atomic<bool>>& crashed) {
    util::set_name("quilm-main");
    const bool finished = util::run_guarded("quilm-main", [] {
        if (auto table = dispatch::check_table(); !table) {
            QLOG_ERROR(TARGET, "main::start() -- {}", table.error().display());
            return;
        }
        // A user record deleted on the server wipes the user's data; the operation belongs to
        // the accounts subsystem, which sits above sync, and runs on a dispatch thread under the
        // account lock.
        auto quilm = quilm::Quilm::make(
            {.teardown = teardown, .wipe_user_data = accounts::ask_deleted_user_wipe});
        if (!quilm) {
            QLOG_ERROR(TARGET, "main::start() -- {}", quilm.error().display());
        } else if (auto loop = run_main_loop(std::move(*quilm)); !loop) {
            QLOG_ERROR(TARGET, "main::start() -- messaging error: {}", loop.error().display());
        }
        QLOG_INFO(TARGET, "main::start() -- shutting down");
    });
    if (!finished) crashed->store(true);
    release_core();
}

}  // namespace

bool claim_core() {
    bool expected = false;
    return core_running.compare_exchange_strong(expected, true);
}

void release_core() {
    core_running.store(false);
}

Result<void> init(const std::string& config_text) {
    QLOG_INFO(TARGET, "main::init() -- init with user config {}", config::redact_text(config_text));

    auto parsed = ravo::parse_value(config_text);
    ravo::Value runtime = ravo::Value::object();
    if (parsed) {
        runtime = std::move(*parsed);
    } else {
        say("quilm::init() -- problem parsing runtime config: " + parsed.error().display());
    }

    std::optional<std::string> config_file;
    if (auto v = ravo::get<std::string>({"config_file"}, runtime)) config_file = std::move(*v);
    std::optional<std::string> cert_file;
    if (auto v = ravo::get<std::string>({"openssl_cert_file"}, runtime)) cert_file = std::move(*v);

    if (auto r = config::load_config(std::move(config_file)); !r)
        return fail(QError(std::move(r).error()));
    if (auto r = config::merge(runtime); !r) return fail(QError(std::move(r).error()));

    // Exported as SSL_CERT_FILE for every TLS user of the process, as start-up promises, and
    // handed to the HTTP library as well, so that the core's own requests never read the
    // environment while another thread of the host may be writing it.
    if (cert_file) {
        ::setenv("SSL_CERT_FILE", cert_file->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        http::set_trust_file(std::move(cert_file));
    }

    auto data_folder = config::get(config::DATA_FOLDER);
    if (!data_folder) return fail(QError(std::move(data_folder).error()));
    const bool in_memory = *data_folder == ":memory:";
    if (!in_memory) {
        if (auto r = util::create_dir(*data_folder); !r) {
            say("quilm::init() -- error creating data_folder: " + *data_folder + ": " +
                r.error().display());
            return r;
        }
    }

    if (auto r = util::logger::setup_logger(); !r) {
        say("quilm::init() -- problem setting up logging: " + r.error().display());
        return fail(QError::wrap(std::move(r).error(), LOGGING_SITE));
    }

    if (!in_memory) QLOG_INFO(TARGET, "main::init() -- created data folder: {}", *data_folder);
    return {};
}

MainThread start() {
    QLOG_INFO(TARGET, "main::start() -- begin");
    auto crashed = std::make_shared<std::atomic<bool>>(false);
    try {
        return MainThread{std::thread(run_main, crashed), crashed};
    } catch (...) {
        release_core();
        throw;
    }
}

}  // namespace quilm_core::lib

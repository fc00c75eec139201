#include "quilm/quilm.h"

#include "config/config.h"
#include "util/json_or_string.h"
#include "util/logger.h"

namespace quilm_core::quilm {

namespace {
constexpr const char* kTarget = "quilm_core::quilm";

QError not_implemented() { return QError::not_implemented(); }
}  // namespace

Quilm::Quilm(Token, std::shared_ptr<util::RwLocked<Storage>> kv_storage)
    : kv(std::move(kv_storage)),
      db(std::make_shared<util::Locked<std::shared_ptr<Storage>>>(lock_rank::DB)),
      api(std::make_shared<Api>()),
      sync_config(std::make_shared<util::RwLocked<SyncConfig>>(lock_rank::SYNC_CONFIG)),
      work("work", util::WorkPool::default_size()),
      msg(messaging::Messenger::make()) {}

Result<Storage> Quilm::open_kv() {
    auto location = QTRY(storage::db_location(storage::KV_NAME));
    return Storage::open(location, ravo::Value::object());
}

Result<std::shared_ptr<Quilm>> Quilm::make() {
    try {
        auto kv_storage = std::make_shared<util::RwLocked<Storage>>(lock_rank::KV, QTRY(open_kv()));
        QTRY(storage::setup_client_id(*kv_storage));
        return std::make_shared<Quilm>(Token{}, std::move(kv_storage));
    } catch (...) {
        return fail(QError::msg("Quilm::new() -- " + util::describe_current_exception()));
    }
}

Quilm::~Quilm() {
    util::run_guarded("Quilm::drop()", [this] {
        if (auto r = sync_shutdown(false); !r) {
            QLOG_ERROR(kTarget, "Quilm::drop() -- error stopping sync: {}", r.error().display());
        }
        // Logging out raises "user:logout" to the host; with nobody logged in there is nothing
        // to log out of.
        const bool logged_in = user_id.read()->has_value();
        if (logged_in) {
            if (auto r = logout(); !r) {
                QLOG_ERROR(kTarget, "Quilm::drop() -- error logging out: {}", r.error().display());
            }
        }
    });
}

Result<ravo::Value> error_reply_value(const QError& err) {
    ravo::Value d = util::json_or_string(err.display());
    if (d.is_object()) {
        auto wrapped = d.find("wrapped");
        if (wrapped != d.end() && wrapped->is_boolean() && wrapped->get<bool>()) {
            const bool keep_wrapped = config::get<bool>({"wrap_errors"}).value_or(false);
            if (!keep_wrapped) {
                auto inner = d.find("err");
                if (inner == d.end()) {
                    return fail(QError::missing_field("wrapped error without `err`"));
                }
                ravo::Value out = std::move(*inner);
                return out;
            }
        }
    }
    return d;
}

Result<void> send_reply(const messaging::Messenger& messenger, const std::string& mid, int64_t e,
                        ravo::Value d) {
    auto append_mid = config::get<bool>({"messaging", "reqres_append_mid"});
    if (!append_mid) return fail(QError(std::move(append_mid).error()));
    messaging::Response response;
    response.e = e;
    response.d = std::move(d);
    if (*append_mid) {
        auto text = QTRY(messaging::write_response(response));
        return messenger.send_suffix(mid, std::move(text));
    }
    response.id = mid;
    auto text = QTRY(messaging::write_response(response));
    return messenger.send(std::move(text));
}

Result<void> Quilm::msg_success(const std::string& mid, ravo::Value result) const {
    return send_reply(msg, mid, 0, std::move(result));
}

Result<void> Quilm::msg_error(const std::string& mid, const QError& err) const {
    // The routing setting is checked before the error is shaped, as for a success.
    auto append_mid = config::get<bool>({"messaging", "reqres_append_mid"});
    if (!append_mid) return fail(QError(std::move(append_mid).error()));
    auto d = QTRY(error_reply_value(err));
    return send_reply(msg, mid, 1, std::move(d));
}

// ---- accounts (accounts subsystem) ----

Result<void> Quilm::post_login() { return fail(not_implemented()); }

Result<void> Quilm::do_join(const std::string&, const std::string&,
                            std::optional<pending::MigrateData>) {
    return fail(not_implemented());
}

Result<void> Quilm::join_migrate(const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
    return fail(not_implemented());
}

Result<void> Quilm::change_user_password(const std::string&, const std::string&,
                                         const std::string&, const std::string&) {
    return fail(not_implemented());
}

Result<void> Quilm::delete_account() { return fail(not_implemented()); }

Result<void> Quilm::logout() { return fail(not_implemented()); }

Result<std::string> Quilm::get_user_id() const {
    auto id = user_id.read();
    if (!id->has_value()) return fail(QError::missing_field("Quilm.user_id"));
    return **id;
}

Result<void> Quilm::wipe_user_data() { return fail(not_implemented()); }

Result<void> Quilm::wipe_app_data() { return fail(not_implemented()); }

// ---- sync control (sync subsystem) ----

Result<void> Quilm::sync_start() { return fail(not_implemented()); }

// Sync cannot run before the sync subsystem exists: pausing and resuming have nothing to act on.
void Quilm::sync_pause() {}
void Quilm::sync_resume() {}
bool Quilm::sync_running() const { return false; }

Result<void> Quilm::sync_shutdown(bool /*join*/) {
    // No sync threads exist yet; the sync subsystem stops (and, with `join`, waits for) them
    // here before the state is forgotten.
    sync_state.write()->reset();
    *connected.write() = false;
    return {};
}

// ---- notes (storage and accounts subsystems) ----

Result<std::vector<Note>> Quilm::load_notes(const std::vector<std::string>&) {
    return fail(not_implemented());
}

}  // namespace quilm_core::quilm

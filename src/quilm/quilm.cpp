/*
 * Builds the shared state object, tears it down, and turns results and errors into replies.
 * Construction goes through make, which opens the key/value database and settles the client id
 * before any object exists. Both reply methods end in send_reply, which reads the routing setting
 * at each call; an error first passes through error_reply_value, which shapes its JSON.
 */
#include "quilm/quilm.h"

#include "config/keys.h"
#include "ravo/json_or_string.h"
#include "util/logger.h"

namespace quilm_core::quilm {

// Token is private to the class, so outside code has to go through make. The shared locks get
// their ranks here, since they are created on the heap.
Quilm::Quilm(Token, std::shared_ptr<util::RwLocked<Storage>> kv_storage, Hooks given,
             env::Env& environment)
    : kv(std::move(kv_storage)),
      db(std::make_shared<util::Locked<std::optional<Storage>>>(lock_rank::DB)),
      api(std::make_shared<Api>()),
      sync_config(std::make_shared<util::RwLocked<SyncConfig>>(lock_rank::SYNC_CONFIG)),
      work("work", util::WorkPool::default_size()),
      msg(messaging::Messenger::make()),
      env(environment),
      hooks(given) {}

Result<Storage> Quilm::open_kv() {
    auto location = QTRY(storage::db_location(storage::KV_NAME));
    return Storage::open(location, ravo::Value::object());
}

Result<std::shared_ptr<Quilm>> Quilm::make(Hooks given, env::Env* environment) {
    try {
        // A failure here or in the next step returns before a Quilm exists, so the teardown hook
        // does not run for it.
        auto kv_storage = std::make_shared<util::RwLocked<Storage>>(lock_rank::KV, QTRY(open_kv()));
        QTRY(storage::setup_client_id(*kv_storage));
        return std::make_shared<Quilm>(Token{}, std::move(kv_storage), given,
                                       environment ? *environment : env::real());
    } catch (...) {
        // Whatever the construction throws becomes an error Result, so callers have one failure
        // path.
        return fail(QError::msg("Quilm::new() -- " + util::describe_current_exception()));
    }
}

Quilm::~Quilm() {
    if (hooks.teardown == nullptr) return;
    // Runs in the destructor's body, while every member is still alive for the hook to use.
    util::run_guarded("Quilm::drop()", [this] { hooks.teardown(*this); });
}

Result<std::string> Quilm::get_user_id() const {
    auto guard = user_id.read();
    const std::optional<std::string>& id = *guard;
    if (!id) return fail(QError::wrap(QError::missing_field("Quilm.user_id"), USER_ID_SITE));
    return *id;
}

// Takes user, then user_id, then sync_config, in rank order (50, 60, 80). A user without an id
// leaves both copies as they were; it does not clear them.
void Quilm::set_user_id() {
    auto u = user.read();
    const std::optional<std::string>& uid = u->id;
    if (!uid) return;
    auto id = user_id.write();
    *id = *uid;
    sync_config->write()->user_id = *uid;
}

Result<void> Quilm::assert_connected() const {
    if (*connected.read()) return {};
    return fail(QError::wrap(QError::connection_required(), ASSERT_CONNECTED_SITE));
}

bool Quilm::sync_ready() const {
    return sync_state.read()->has_value();
}

Result<ravo::Value> error_reply_value(const QError& err) {
    ravo::Value d = ravo::json_or_string(err.display());
    if (d.is_object()) {
        auto wrapped = d.find("wrapped");
        // Only a boolean true counts: a "wrapped" of 1 or "true" leaves the error as it is.
        if (wrapped != d.end() && wrapped->is_boolean() && wrapped->get<bool>()) {
            const bool keep_wrapped = config::get_or_default(config::WRAP_ERRORS);
            if (!keep_wrapped) {
                auto inner = d.find("err");
                if (inner == d.end()) {
                    return fail(QError::missing_field("wrapped error without `err`"));
                }
                // One level only: {"wrapped": true, "err": {"wrapped": true, "err": "x"}} gives
                // {"wrapped": true, "err": "x"}.
                ravo::Value out = std::move(*inner);
                return out;
            }
        }
    }
    return d;
}

Result<void> send_reply(const messaging::Messenger& messenger, const std::string& mid, int64_t e,
                        ravo::Value d) {
    auto append_mid = config::get(config::MESSAGING_REQRES_APPEND_MID);
    if (!append_mid) return fail(QError(std::move(append_mid).error()));
    messaging::Response response;
    response.e = e;
    response.d = std::move(d);
    // The message id travels one way or the other: handed to send_suffix with response.id left
    // unset, or inside the response itself.
    if (*append_mid) {
        auto text = QTRY(messaging::write_response(response));
        return messenger.send_suffix(mid, text);
    }
    response.id = mid;
    auto text = QTRY(messaging::write_response(response));
    return messenger.send(text);
}

Result<void> Quilm::msg_success(const std::string& mid, ravo::Value result) const {
    return send_reply(msg, mid, 0, std::move(result));
}

Result<void> Quilm::msg_error(const std::string& mid, const QError& err) const {
    // The routing setting is checked before the error is shaped, as for a success.
    auto append_mid = config::get(config::MESSAGING_REQRES_APPEND_MID);
    if (!append_mid) return fail(QError(std::move(append_mid).error()));
    auto d = QTRY(error_reply_value(err));
    return send_reply(msg, mid, 1, std::move(d));
}

}  // namespace quilm_core::quilm

// The app commands: connection state, server addresses, configuration, the log, shutdown,
// feedback, the web clipper and "ping".

#include "app/commands.h"

#include <chrono>
#include <cstdint>

#include "app/app.h"
#include "command/args.h"
#include "config/config.h"
#include "config/keys.h"
#include "config/secrets.h"
#include "grivol/lib.h"
#include "grivol/log.h"
#include "messaging/messaging.h"
#include "models/feedback.h"
#include "quilm/quilm.h"
#include "sync/sync.h"
#include "util/logger.h"

namespace quilm_core::app {

namespace {

using command::args::read;
using ravo::Value;

constexpr const char* TARGET = "quilm_core::dispatch";

QError config_error(ravo::JSONError e) {
    return QError(std::move(e));
}

Result<Value> app_connected(const QuilmRef& q, const Value&) {
    const bool connected = *q->connected.read();
    return Value(connected);
}

Result<Value> set_setting(const Value& req, const config::Key<std::string>& key) {
    auto text = QTRY(read<std::string>(req, 2));
    if (auto r = config::set(key, text); !r) return fail(config_error(std::move(r).error()));
    return Value::object();
}

Result<Value> get_setting(const config::Key<std::string>& key) {
    auto text = config::get(key);
    if (!text) return fail(config_error(std::move(text).error()));
    return Value(std::move(*text));
}

Result<Value> app_api_set_endpoint(const QuilmRef&, const Value& req) {
    return set_setting(req, config::API_ENDPOINT);
}

Result<Value> app_api_set_old_endpoint(const QuilmRef&, const Value& req) {
    return set_setting(req, config::API_V6_ENDPOINT);
}

Result<Value> app_api_get_endpoint(const QuilmRef&, const Value&) {
    return get_setting(config::API_ENDPOINT);
}

Result<Value> app_api_get_old_endpoint(const QuilmRef&, const Value&) {
    return get_setting(config::API_V6_ENDPOINT);
}

Result<Value> app_get_config(const QuilmRef&, const Value&) {
    return config::redact(config::dump());
}

Result<Value> app_get_log(const QuilmRef&, const Value& req) {
    auto lines = QTRY(read<int32_t>(req, 2));
    auto log = QTRY(util::logger::read_log(lines));
    return Value(std::move(log));
}

Result<Value> app_shutdown(const QuilmRef& q, const Value&) {
    QTRY(sync::sync_shutdown(*q, false));
    auto* const stop = q->hooks.stop_loop;
    if (auto stopped = stop != nullptr ? stop() : messaging::stop(); !stopped) {
        // Sync has stopped all the same, and that is what the host is told; the main loop keeps
        // running and the log says why.
        QLOG_ERROR("quilm_core::messaging",
                   "messaging::stop() -- error shutting down messaging thread: {}",
                   stopped.error().display());
    }
    return Value::object();
}

Result<Value> feedback_send(const QuilmRef& q, const Value& req) {
    auto feedback = QTRY(read<models::feedback::Feedback>(req, 2));
    QTRY(send_feedback(*q, feedback));
    return Value::object();
}

// The clipper's warnings go to the core's log under its own name.
void clip_log(grivol::LogLevel level, std::string_view message) {
    if (level == grivol::LogLevel::Error)
        QLOG_ERROR("grivol", "{}", message);
    else
        QLOG_WARN("grivol", "{}", message);
}

Result<Value> clip(const QuilmRef&, const Value& req) {
    auto url = QTRY(read<std::string>(req, 2));
    auto rules = QTRY(read<std::vector<grivol::CustomParser>>(req, 3));
    // The whole fetch has a bound of its own: `clip.timeout` seconds. Its default is the
    // clipper's own bound, so a fetch without the key is bounded as any other of the clipper's.
    static_assert(grivol::ClipOptions{}.total_timeout ==
                  std::chrono::seconds(config::CLIP_TIMEOUT.fallback));
    grivol::ClipOptions options;
    options.log = clip_log;
    options.total_timeout = std::chrono::seconds(config::positive_or_default(config::CLIP_TIMEOUT));
    auto clipped = grivol::clip(url, rules, options);
    if (!clipped) return fail(to_qerror(std::move(clipped).error()));
    auto value = ravo::to_value(*clipped);
    if (!value) return fail(QError(std::move(value).error()));
    return std::move(*value);
}

Result<Value> ping(const QuilmRef&, const Value&) {
    QLOG_INFO(TARGET, "ping!");
    QTRY(messaging::ui_event("pong", nullptr));
    return Value("pong");
}

constexpr command::Command COMMANDS[] = {
    {"app:connected", app_connected},
    {"app:api:set-endpoint", app_api_set_endpoint},
    {"app:api:set-old-endpoint", app_api_set_old_endpoint},
    {"app:api:get-endpoint", app_api_get_endpoint},
    {"app:api:get-old-endpoint", app_api_get_old_endpoint},
    {"app:get-config", app_get_config},
    {"app:get-log", app_get_log},
    {"app:shutdown", app_shutdown},
    {"feedback:send", feedback_send},
    {"clip", clip},
    {"ping", ping},
};

}  // namespace

command::Table commands() {
    return COMMANDS;
}

}  // namespace quilm_core::app

// Processing of one message: internal events and requests.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "accounts/accounts.h"
#include "dispatch/dispatch.h"
#include "dispatch/sites.h"
#include "env/env.h"
#include "messaging/internal_events.h"
#include "quilm/quilm.h"
#include "sync/sync.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::dispatch {

namespace {

// Carries one message text through to its effect. Text recognised as an internal event is opened,
// read and matched by name against a fixed handler table; other text is parsed into a request, run
// through the command table and answered through the state object. The event handlers work on the
// state object's connected flag, user, sync configuration and account lock, so they take those
// locks themselves. Failures that leave no id to reply to go back to the caller, while a command's
// own failure goes to the host as an error reply.
constexpr const char* TARGET = "quilm_core::dispatch";
constexpr auto PASSWORD_CHANGE_LOGOUT_DELAY = std::chrono::seconds(3);

Result<void> on_connected(const QuilmRef& quilm, const ravo::Value& data) {
    auto connected = ravo::from_value<bool>(data);
    if (!connected) return fail(QError(std::move(connected).error()));
    // A worker's word sent just before it was told to quit (a logout, a shutdown) comes too
    // late: the core is not connected once sync stopped.
    if (*connected) {
        // Only a true value is dropped while sync is quitting; a false one skips this test, so a
        // disconnect is still recorded during shutdown.
        const bool quitting = quilm->sync_config->read()->quit;
        if (quitting) return {};
    }
    // Held until the host has been told, so that no reader of the flag sees a value the host has
    // not been sent yet.
    auto flag = quilm->connected.write();
    const bool before = *flag;
    *flag = *connected;
    // A repeated value sends nothing: true after true is silent, false then true sends one event
    // carrying true.
    if (before != *connected) {
        QLOG_INFO("quilm_core::messaging", "messaging::ui_event() -- {}", "sync:connected");
        // A failed send is only logged and the flag keeps its new value, so the same value
        // arriving again does not resend the event.
        if (auto sent = messaging::Messenger::event("sync:connected", ravo::Value(*connected));
            !sent) {
            QLOG_ERROR(TARGET, "dispatch::dispatch_event() -- error sending connected UI event: {}",
                       sent.error().display());
        }
    }
    return {};
}

Result<void> on_user_edit(const QuilmRef& quilm, const ravo::Value& data) {
    auto user = quilm->user.write();
    return user->merge_fields(data);
}

Result<void> on_space_delete(const QuilmRef& quilm, const ravo::Value& data) {
    auto space_id = ravo::get<std::string>({"0"}, data);
    if (!space_id) return fail(QError(std::move(space_id).error()));
    // Position 1 is optional: [id, true] gives true, while [id] alone, or a value that cannot be
    // read as a bool, gives false.
    const bool local_only = ravo::get<bool>({"1"}, data).value_or(false);
    return sync::sync_model::delete_space(quilm, *space_id, local_only);
}

Result<void> on_sync_incoming(const QuilmRef& quilm, const ravo::Value&) {
    return sync::process_incoming_sync(quilm);
}

Result<void> on_password_change_logout(const QuilmRef& quilm, const ravo::Value&) {
    // The account lock for the whole of it, as every logout: it never interleaves with a login
    // or a join.
    auto account = quilm->account_lock.lock();
    // If the host cannot be told, the error returns from here, and neither the wait nor the logout
    // happens.
    QTRY(messaging::ui_event("user:change-password:logout", ravo::Value::object()));
    // The host hears of it a fixed time before the logout; nothing ends the wait early.
    const env::StopFlag never;
    // The account lock stays held through these three seconds, so anything else that needs it
    // waits at least as long.
    quilm->env.sleep_for(PASSWORD_CHANGE_LOGOUT_DELAY, never);
    return accounts::logout(*quilm);
}

Result<void> on_deleted_user_wipe(const QuilmRef& quilm, const ravo::Value& data) {
    auto user_id = ravo::from_value<std::string>(data);
    if (!user_id) return fail(QError(std::move(user_id).error()));
    return accounts::wipe_deleted_user(*quilm, *user_id);
}

struct EventHandler {
    std::string_view name;
    Result<void> (*handle)(const QuilmRef& quilm, const ravo::Value& data);
};

// One handler for each internal event.
constexpr std::array<EventHandler, 6> EVENT_HANDLERS = {{
    {messaging::internal::USER_EDIT, on_user_edit},
    {messaging::internal::SPACE_DELETE, on_space_delete},
    {messaging::internal::SYNC_INCOMING, on_sync_incoming},
    {messaging::internal::SYNC_CONNECTED, on_connected},
    {messaging::internal::PASSWORD_CHANGE_LOGOUT, on_password_change_logout},
    {messaging::internal::DELETED_USER_WIPE, on_deleted_user_wipe},
}};

// Runs at compile time. The loop rejects a name with no handler or with two; the size comparison
// catches a handler for a name outside the list, as seven handlers for six names would pass the
// loop but fail 7 == 6.
constexpr bool handles_every_event() {
    for (std::string_view name : messaging::internal::ALL) {
        size_t found = 0;
        for (const EventHandler& h : EVENT_HANDLERS) found += h.name == name ? 1 : 0;
        if (found != 1) return false;
    }
    return EVENT_HANDLERS.size() == messaging::internal::ALL.size();
}
static_assert(handles_every_event(), "each internal event has exactly one handler");

}  // namespace

Result<void> dispatch_event(const QuilmRef& quilm, messaging::Event event) {
    QLOG_INFO(TARGET, "dispatch::dispatch_event() -- {}", event.e);
    for (const EventHandler& h : EVENT_HANDLERS) {
        if (h.name == event.e) return h.handle(quilm, event.d);
    }
    // An unknown event is logged and counts as handled, so the caller sees no error.
    QLOG_WARN(TARGET, "dispatch_event() -- encountered unknown event: {}", event.e);
    return {};
}

Result<Request> read_request(const std::string& text) {
    auto parsed = ravo::parse_value(text);
    if (!parsed) return fail(QError(std::move(parsed).error()));
    Request request{std::move(*parsed), {}, {}};

    auto mid = ravo::get<std::string>({"0"}, request.req);
    // Any failure to read the id becomes this one error. The id is checked before the command, so
    // a request lacking both reports the id.
    if (!mid) return fail(QError::wrap(QError::missing_field("missing mid (0)"), MISSING_MID_SITE));
    auto cmd = ravo::get<std::string>({"1"}, request.req);
    if (!cmd) return fail(QError::wrap(QError::missing_field("missing cmd (1)"), MISSING_CMD_SITE));
    request.mid = std::move(*mid);
    request.cmd = std::move(*cmd);
    return request;
}

bool runs_beyond_bound(std::string_view cmd) {
    return cmd == "ping" || cmd == "app:shutdown";
}

void answer_error(const QuilmRef& quilm, const Request& request, const QError& error) {
    if (auto sent = quilm->msg_error(request.mid, error); !sent) {
        QLOG_ERROR(TARGET, "dispatch:process() -- problem sending (error) response (mod {}): {}",
                   request.mid, sent.error().display());
    }
}

Result<void> process(const QuilmRef& quilm, const std::string& text) {
    // Tested first, so a broken internal event returns its error here and is never tried as a
    // request.
    if (messaging::is_internal_event(text)) {
        auto body = QTRY(messaging::open_internal_event(text));
        auto event = QTRY(messaging::read_event(body));
        return dispatch_event(quilm, std::move(event));
    }

    const Request request = QTRY(read_request(text));
    const std::string& mid = request.mid;
    QLOG_INFO(TARGET, "dispatch({}): {}", mid, request.cmd);
    auto result = dispatch(request.cmd, quilm, request.req);
    if (result) {
        // A reply that fails to send is logged, not followed by an error reply, which keeps it to
        // one attempt per request.
        if (auto sent = quilm->msg_success(mid, std::move(*result)); !sent) {
            QLOG_ERROR(TARGET, "dispatch::process() -- problem sending response (mid {}): {}", mid,
                       sent.error().display());
        }
    } else {
        answer_error(quilm, request, result.error());
    }
    // Reached after a failed command too, since that failure has already gone to the host's reply.
    return {};
}

}  // namespace quilm_core::dispatch

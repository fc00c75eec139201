// The sync commands: control of the sync threads, the outgoing queue, and the changes the host
// sends through the sync path.

#include "sync/commands.h"

#include "command/args.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "sync/detail/queue.h"
#include "sync/sites.h"
#include "sync/sync.h"
#include "sync/sync_model.h"

namespace quilm_core::sync {

namespace {

using command::args::flag_or;
using command::args::read;
using ravo::Value;

// Like the other handlers without a result of their own, it answers an empty object on success and
// passes a failure on as the command's error.
Result<Value> cmd_start(const QuilmRef& q, const Value&) {
    QTRY(sync_start(q));
    return Value::object();
}

Result<Value> cmd_pause(const QuilmRef& q, const Value&) {
    sync_pause(*q);
    return Value::object();
}

Result<Value> cmd_resume(const QuilmRef& q, const Value&) {
    sync_resume(*q);
    return Value::object();
}

// Answers a bare boolean, not an object.
Result<Value> cmd_status(const QuilmRef& q, const Value&) {
    return Value(sync_running(*q));
}

Result<Value> cmd_shutdown(const QuilmRef& q, const Value& req) {
    // Arguments are read from position 2 onward. Without this flag the shutdown joins.
    const bool join = QTRY(flag_or(req, 2, true));
    QTRY(sync_shutdown(*q, join));
    return Value::object();
}

// One record that cannot be turned into a value fails the whole command, so the host never gets a
// partial list.
Result<Value> cmd_get_pending(const QuilmRef& q, const Value&) {
    auto records = QTRY(queue::get_all_pending(q));
    Value out = Value::array();
    for (const auto& record : records) {
        auto json = ravo::to_value(record);
        if (!json) return fail(QError(std::move(json).error()));
        out.push_back(std::move(*json));
    }
    return out;
}

// The id is required: a failed read returns before the queue is touched.
Result<Value> cmd_unfreeze_item(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    QTRY(queue::kick_frozen_sync(q, id));
    return Value::object();
}

Result<Value> cmd_delete_item(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    QTRY(queue::delete_sync_item(q, id));
    return Value::object();
}

// Builds a record from action (2), type (3) and data (4) and gives it to dispatch. The record has
// no id or user id when it leaves here.
Result<Value> cmd_sync_model(const QuilmRef& q, const Value& req) {
    using models::sync_record::SyncAction;
    using models::sync_record::SyncType;
    // Read raw, unlike the type below, so that the error can carry its own text and site.
    auto action = command::args::read_raw<SyncAction>(req, 2);
    if (!action) {
        return fail(QError::wrap(QError::bad_value("bad sync action: " + action.error().display()),
                                 SYNC_ACTION_SITE));
    }
    auto type = QTRY(read<SyncType>(req, 3));
    models::sync_record::SyncRecord record;
    record.action = *action;
    record.type = type;
    // Any value is data; a request without one carries no data, which dispatch refuses clearly.
    if (auto data = command::args::read_raw<Value>(req, 4)) record.data = std::move(*data);
    return sync_model::dispatch(q, record);
}

// Maps each command name to its handler; a new handler is out of reach until it is listed here.
// The array has static storage, so the table returned by commands() can refer to it at any time.
constexpr command::Command COMMANDS[] = {
    {"sync:start", cmd_start},
    {"sync:pause", cmd_pause},
    {"sync:resume", cmd_resume},
    {"sync:status", cmd_status},
    {"sync:shutdown", cmd_shutdown},
    {"sync:get-pending", cmd_get_pending},
    {"sync:unfreeze-item", cmd_unfreeze_item},
    {"sync:delete-item", cmd_delete_item},
    {"profile:sync:model", cmd_sync_model},
};

}  // namespace

command::Table commands() {
    return COMMANDS;
}

}  // namespace quilm_core::sync

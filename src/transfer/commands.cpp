// The profile's export and import commands ("profile:export", "profile:import").

#include "transfer/commands.h"

#include "command/args.h"
#include "models/model.h"
#include "transfer/transfer.h"

namespace quilm_core::transfer {

namespace {

using command::args::read;
using ravo::Value;

// The reply holds the user's notes in clear: it goes to the host and nowhere else (the
// messenger logs a reply's size, never its text).
Result<Value> profile_export(const QuilmRef& q, const Value&) {
    auto doc = QTRY(export_profile(q));
    return models::json_of(doc);
}

Result<Value> profile_import(const QuilmRef& q, const Value& req) {
    auto mode = QTRY(read<profile::ImportMode>(req, 2));
    auto data = QTRY(read<profile::Export>(req, 3));
    auto result = QTRY(import_profile(q, mode, std::move(data)));
    return models::json_of(result);
}

constexpr command::Command COMMANDS[] = {
    {"profile:export", profile_export},
    {"profile:import", profile_import},
};

}  // namespace

command::Table commands() {
    return COMMANDS;
}

}  // namespace quilm_core::transfer

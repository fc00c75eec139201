// The command table: every subsystem's part gathered into one index, name -> handler. The
// protocol's command list is written here once more on purpose: the start-up check compares the
// gathered table with it, so a subsystem that drops or repeats a command fails at start instead
// of answering MissingCommand to a host that relies on it.

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "accounts/commands.h"
#include "app/commands.h"
#include "dispatch/dispatch.h"
#include "dispatch/sites.h"
#include "notes/commands.h"
#include "spaces/commands.h"
#include "sync/commands.h"
#include "transfer/commands.h"

namespace quilm_core::dispatch {

namespace {

// Every command the host may send.
constexpr std::array<std::string_view, 51> PROTOCOL = {
    "user:login",
    "user:login-from-token",
    "user:login-from-saved",
    "user:join",
    "user:join-migrate",
    "user:can-migrate",
    "user:logout",
    "user:change-password",
    "user:delete-account",
    "user:resend-confirmation",
    "user:get-login-token",
    "user:save-login",
    "user:find-by-email",
    "app:connected",
    "app:wipe-user-data",
    "app:wipe-app-data",
    "app:api:set-endpoint",
    "app:api:set-old-endpoint",
    "app:api:get-endpoint",
    "app:api:get-old-endpoint",
    "app:get-config",
    "app:get-log",
    "app:shutdown",
    "sync:start",
    "sync:pause",
    "sync:resume",
    "sync:status",
    "sync:shutdown",
    "sync:get-pending",
    "sync:unfreeze-item",
    "sync:delete-item",
    "profile:load",
    "profile:sync:model",
    "profile:space:set-owner",
    "profile:space:edit-member",
    "profile:space:delete-member",
    "profile:space:leave",
    "profile:space:send-invite",
    "profile:space:edit-invite",
    "profile:space:delete-invite",
    "profile:accept-invite",
    "profile:delete-invite",
    "profile:get-notes",
    "profile:find-notes",
    "profile:find-tags",
    "profile:note:get-file",
    "profile:export",
    "profile:import",
    "feedback:send",
    "clip",
    "ping",
};

std::array<command::Table, 6> parts() {
    return {accounts::commands(), app::commands(),   sync::commands(),
            spaces::commands(),   notes::commands(), transfer::commands()};
}

using Index = std::unordered_map<std::string_view, command::Handler>;

// Built once and never destroyed: dispatch threads may still look up commands while the
// process exits.
const Index& command_index() {
    static const Index* index = [] {
        auto* map = new Index();
        for (const auto part : parts()) {
            for (const auto& c : part) map->emplace(c.name, c.run);
        }
        return map;
    }();
    return *index;
}

}  // namespace

Result<void> check_table(std::span<const command::Table> table_parts) {
    std::unordered_map<std::string_view, int> seen;
    for (const auto part : table_parts) {
        for (const auto& c : part) {
            if (c.run == nullptr) {
                return fail(QError::msg("command table: no handler for " + std::string(c.name)));
            }
            if (++seen[c.name] > 1) {
                return fail(QError::msg("command table: " + std::string(c.name) + " twice"));
            }
            if (std::find(PROTOCOL.begin(), PROTOCOL.end(), c.name) == PROTOCOL.end()) {
                return fail(QError::msg("command table: unknown command " + std::string(c.name)));
            }
        }
    }
    for (const auto name : PROTOCOL) {
        if (!seen.contains(name)) {
            return fail(QError::msg("command table: missing " + std::string(name)));
        }
    }
    return {};
}

Result<void> check_table() {
    const auto all = parts();
    return check_table(all);
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> out;
    for (const auto part : parts()) {
        for (const auto& c : part) out.push_back(c.name);
    }
    return out;
}

Result<ravo::Value> dispatch(std::string_view cmd, const QuilmRef& quilm, const ravo::Value& req) {
    const auto& index = command_index();
    auto found = index.find(cmd);
    if (found == index.end()) {
        return fail(QError::wrap(QError::missing_command(std::string(cmd)), MISSING_COMMAND_SITE));
    }
    return found->second(quilm, req);
}

}  // namespace quilm_core::dispatch

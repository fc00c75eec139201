#pragma once
// command: what a subsystem's part of the command table is made of. Each subsystem (accounts,
// sync, spaces, notes, app) lists its commands as a span of these; the dispatcher gathers the
// spans into one table and checks it once at start-up.
//
// A handler reads all of its arguments first (command/args.h), then takes the locks its command
// needs, calls the subsystem's operations and builds the reply's "d". Errors of the operations
// are passed on unchanged.

#include <span>
#include <string_view>

#include "error/error.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"

namespace quilm_core::command {

using Handler = Result<ravo::Value> (*)(const QuilmRef& quilm, const ravo::Value& req);

struct Command {
    std::string_view name;
    Handler run;
};

using Table = std::span<const Command>;

}  // namespace quilm_core::command

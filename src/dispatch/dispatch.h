#pragma once
// dispatch: what every "dispatch:msg" thread runs on its one message. `process` tells the core's
// internal events from the host's requests; an internal event is handled by `dispatch_event`
// and gets no reply; a request has its message id (position 0) and command (position 1) read,
// runs through the command table (`dispatch`) and is answered exactly once with the state
// object's msg_success or msg_error.
//
// Thread-safety: any number of messages are processed at once, each on its own thread. Nothing
// here keeps state between calls; the locks taken are those of the state object's members.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "error/error.h"
#include "messaging/messaging.h"
#include "quilm/fwd.h"
#include "ravo/ravo.h"

namespace quilm_core::dispatch {

// Processes one message. An error means the message got no reply (a request that is not JSON or
// lacks its id or command, an internal event that cannot be opened or read, or a failed internal
// event); the caller only logs it.
Result<void> process(const QuilmRef& quilm, const std::string& text);

// Handles an internal event.
Result<void> dispatch_event(const QuilmRef& quilm, messaging::Event event);

// Runs one command on the request array and gives the reply's "d", or the error to answer with.
// A command text that matches no command fails with MissingCommand, wrapped at line 405.
Result<ravo::Value> dispatch(std::string_view cmd, const QuilmRef& quilm, const ravo::Value& req);

// The command strings of the table: each subsystem's part in turn, in its own order.
std::vector<std::string_view> command_names();

// Checks the gathered table once at start-up: every name unique, each with a handler, and
// exactly the protocol's 51 commands. The form with explicit parts is the same check on any
// table.
Result<void> check_table();
Result<void> check_table(std::span<const command::Table> parts);

}  // namespace quilm_core::dispatch

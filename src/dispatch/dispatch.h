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

// A host's request as `process` reads it before running it: the whole array, its message id
// (position 0) and its command (position 1).
struct Request {
    ravo::Value req;
    std::string mid;
    std::string cmd;
};

// Reads a request's text. Fails, with the error `process` returns for it, when the text is not
// JSON or lacks its id or command: such a request can get no reply.
Result<Request> read_request(const std::string& text);

// The commands that run even when no more requests may be in flight: "ping" and "app:shutdown",
// so that however many requests are blocked, a host can still learn that the core is alive and
// can still stop it.
bool runs_beyond_bound(std::string_view cmd);

// Answers a request with an error reply: a command's failure, or why a request will not run.
// A reply that cannot be sent is logged.
void answer_error(const QuilmRef& quilm, const Request& request, const QError& error);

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

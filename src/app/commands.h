#pragma once
// The app subsystem's part of the command table.

#include "command/command.h"
#include "error/error.h"

namespace quilm_core::app {

command::Table commands();

// What "app:shutdown" calls to end the main loop: messaging::stop, unless a test put a stand-in
// in its place (to make the send fail); null puts messaging::stop back.
using StopLoop = Result<void> (*)();
void set_stop_loop(StopLoop stop);

}  // namespace quilm_core::app

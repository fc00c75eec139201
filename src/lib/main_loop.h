#pragma once
// lib::run_main_loop: the core's main loop, run by the thread "quilm-main". It tells the host it
// is ready ("messaging:ready"), then receives every message of the core input channel and hands
// each to a new thread "dispatch:msg" of its own, which runs dispatch::process; it never works
// on a message itself, so a slow command never delays the next one. The shutdown text ends it.

#include <memory>

#include "error/error.h"
#include "quilm/fwd.h"

namespace quilm_core::lib {

// Runs until the shutdown text arrives. Fails at once (the loop never runs) when the ready
// event cannot be sent, e.g. without `messaging.events`.
Result<void> run_main_loop(QuilmRef quilm);

}  // namespace quilm_core::lib

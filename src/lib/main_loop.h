#pragma once
// lib::run_main_loop: the core's main loop, run by the thread "quilm-main". It tells the host it
// is ready ("messaging:ready"), then receives every message of the core input channel and hands
// each to a lib::Runner, which runs it on a thread "dispatch:msg" of its own within the bound of
// requests in flight, or answers it at once when it cannot run; the loop never works on a
// message itself, so a slow command never delays the next one. The shutdown text ends it.

#include <memory>

#include "error/error.h"
#include "lib/runner.h"
#include "quilm/fwd.h"

namespace quilm_core::lib {

// Runs until the shutdown text arrives. Fails at once (the loop never runs) when the reserve
// thread cannot be made or the ready event cannot be sent, e.g. without `messaging.events`.
// The bound is read from the configuration once, as the loop starts; `spawn` starts the message
// threads.
Result<void> run_main_loop(QuilmRef quilm, Spawn spawn = spawn_detached);

}  // namespace quilm_core::lib

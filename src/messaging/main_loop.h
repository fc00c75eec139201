#pragma once
// messaging::start: the core's main loop, run by the thread "quilm-main". It tells the host it
// is ready ("messaging:ready"), then receives every message of the core input channel and hands
// each to a new thread "dispatch:msg" of its own, which runs dispatch::process; it never works
// on a message itself, so a slow command never delays the next one. The shutdown text ends it.

#include <memory>

#include "error/error.h"
#include "quilm/quilm.h"

namespace quilm_core::messaging {

// Runs until the shutdown text arrives. Fails at once (the loop never runs) when the ready
// event cannot be sent, e.g. without `messaging.events`.
Result<void> start(std::shared_ptr<quilm::Quilm> quilm);

}  // namespace quilm_core::messaging

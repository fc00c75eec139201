#pragma once
// lib: start-up of the core. `init` puts the configuration, the TLS certificate setting, the
// data folder and logging in place; `start` spawns the thread "quilm-main" that builds the state
// object and runs the main loop until shutdown.
//
// One core runs per process at a time: `claim_core` is taken before `init` and given back when
// the main thread ends (or when start-up fails before it runs), so a second start while a core
// runs is refused and a start after the main loop has ended is allowed.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "error/error.h"

namespace quilm_core::lib {

// Start-up steps on the host's configuration text. Failures are also written to standard
// output, as logging may not be set up yet.
Result<void> init(const std::string& config_text);

struct MainThread {
    std::thread thread;
    // Set when the thread's body ended by a crash (caught at its entry).
    std::shared_ptr<std::atomic<bool>> crashed;
};

// Spawns "quilm-main". Throws std::system_error when the thread cannot be created (the claim is
// given back first).
MainThread start();

// True when no core was running and this call claimed the process for a new one.
bool claim_core();
void release_core();

}  // namespace quilm_core::lib

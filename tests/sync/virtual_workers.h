#pragma once
// The sync threads on virtual time: a start whose short wait is ended as soon as it begins, and
// the workers' seconds between passes moved on only when all four of them wait. Every wait on
// real time is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "env/virtual_env.h"
#include "quilm/sync_config.h"
#include "sync/detail/incoming.h"
#include "sync/detail/workers.h"

namespace sync_test {

inline constexpr size_t WORKERS = 4;
// start's wait for the threads to settle, and the workers' time between passes.
inline constexpr auto SETTLE_WAIT = std::chrono::milliseconds(100);
inline constexpr auto WORKER_PAUSE = std::chrono::seconds(1);

// sync::start on `venv`, run on a thread of its own while this one ends its wait for the threads
// to settle: any wait due that soon is ended (the workers' own waits last a second).
inline quilm_core::Result<quilm_core::quilm::SyncState> start_on(
    quilm_core::env::VirtualEnv& venv, const quilm_core::quilm::SharedSyncConfig& config,
    const std::shared_ptr<quilm_core::api::Api>& api, const quilm_core::sync::SharedDb& db,
    quilm_core::sync::RecordApplier apply = quilm_core::sync::incoming::apply_received) {
    using namespace std::chrono_literals;
    auto started = std::async(std::launch::async, [&] {
        return quilm_core::sync::start(config, api, db, venv, std::move(apply));
    });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (started.wait_for(0ms) != std::future_status::ready) {
        if (venv.wait_for_due(SETTLE_WAIT, 10ms)) venv.advance(SETTLE_WAIT);
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "sync::start did not return";
            venv.advance(std::chrono::hours(1));
            if (started.wait_for(30s) != std::future_status::ready) std::abort();
        }
    }
    return started.get();
}

// Moves the clock on by a worker's pause each time all four workers wait, `pauses` times; false
// when they did not all come to wait within the (real) limit.
inline bool pass_pauses(quilm_core::env::VirtualEnv& venv, int pauses,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (int i = 0; i < pauses; ++i) {
        if (!venv.wait_for_waiters(WORKERS, limit)) return false;
        venv.advance(WORKER_PAUSE);
    }
    return true;
}

// Moves the clock on as pass_pauses does until `done` holds; whether it did within the limit.
inline bool pause_until(quilm_core::env::VirtualEnv& venv, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (venv.wait_for_waiters(WORKERS, 10ms)) venv.advance(WORKER_PAUSE);
    }
    return true;
}

}  // namespace sync_test

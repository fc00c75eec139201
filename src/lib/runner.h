#pragma once
// lib::Runner: how the main loop hands its messages on. Each message runs on a new thread
// "dispatch:msg" of its own, and the main loop never waits for one, but the host's requests in
// flight are bounded (`messaging.max_in_flight`), so that no number of slow or blocked requests
// can use up the threads and process ids of the host process:
//   - a request within the bound runs on its own thread and counts until it has been answered;
//   - a request past the bound, or one for which no thread can be made, is answered at once
//     with the error try_again, on the main loop's thread, and never runs;
//   - "ping" and "app:shutdown" are never refused (dispatch::runs_beyond_bound): past the bound
//     they get a thread beyond it, and where no thread can be made they run on the reserve;
//   - internal events (the core's own "::ev…" messages) have no reply to refuse with, so they
//     are never refused either and do not count: each gets a thread of its own, or runs on the
//     reserve. A text that only claims to be one is dropped here, as processing it would drop
//     it, and takes no thread.
// The reserve is one thread "dispatch:reserve", made when the loop starts, that runs in turn
// what could get no thread of its own. It ends once the loop has ended and its queue is empty.
//
// Thread-safety: `hand` is called by the main loop's thread only. The threads it starts share the
// count and the reserve's queue with it (guarded by an atomic and a mutex of their own) and
// outlive the runner.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "error/error.h"
#include "quilm/fwd.h"

namespace quilm_core::lib {

namespace detail {
// The count and the reserve's queue, shared by the runner and the threads it starts.
struct RunnerShared;
}  // namespace detail

// `messaging.max_in_flight` when it is a positive integer (up to 2^32 - 1); a value that is not
// one is logged and the default is used.
uint32_t max_in_flight();

// Starts `job` on a new thread, which runs it and ends. The error is why no thread could be made.
using Spawn = std::function<std::expected<void, std::string>(std::function<void()> job)>;

// The spawner of the running core: a detached std::thread.
std::expected<void, std::string> spawn_detached(std::function<void()> job);

class Runner {
public:
    Runner(QuilmRef quilm, uint32_t limit, Spawn spawn = spawn_detached);
    // Lets the reserve end once it has run what it was handed.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    Runner(Runner&&) = delete;
    Runner& operator=(Runner&&) = delete;

    // Makes the reserve thread; fails when it cannot be made.
    Result<void> start();

    // Hands on one message of the core input channel (anything but the shutdown text).
    void hand(std::string text);

private:
    void run_uncounted(std::shared_ptr<const std::string> text);

    std::shared_ptr<detail::RunnerShared> shared_;
    QuilmRef quilm_;
    uint32_t limit_;
    Spawn spawn_;
};

}  // namespace quilm_core::lib

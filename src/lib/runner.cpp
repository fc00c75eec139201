/*
 * Runs messages on detached threads and keeps ordinary requests within a bound. hand sorts them:
 * internal events go uncounted, a request takes a slot if one is free, and otherwise it is read on
 * the caller's thread to see whether it may run beyond the bound or is refused with a try-again
 * error. Uncounted messages that get no thread are queued for one reserve thread, so start must
 * have succeeded before hand is called.
 */
#include "lib/runner.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "config/keys.h"
#include "dispatch/dispatch.h"
#include "messaging/messaging.h"
#include "util/logger.h"
#include "util/thread.h"

namespace quilm_core::lib {

namespace detail {

// A message the reserve runs, with its own reference to the state object.
struct ReserveJob {
    QuilmRef quilm;
    std::shared_ptr<const std::string> text;
};

// Held by shared_ptr from the Runner, the reserve thread and the counted message threads, so
// detached threads can go on using it after the Runner is gone.
struct RunnerShared {
    std::atomic<uint32_t> in_flight{0};
    std::mutex mu;
    std::condition_variable wake;
    std::deque<ReserveJob> reserve;  // under mu
    bool closing = false;            // under mu
};

}  // namespace detail

namespace {

using detail::ReserveJob;
using detail::RunnerShared;

constexpr const char* TOP_TARGET = "quilm_core";
constexpr const char* MESSAGE_THREAD = "dispatch:msg";
constexpr const char* RESERVE_THREAD = "dispatch:reserve";

// Processes one message on the calling thread; what `process` returns is only logged.
void process_one(const char* thread, const QuilmRef& quilm, const std::string& text) {
    // A crash is caught here, so the code after a call still runs: a counted message gives its
    // slot back and the reserve goes on to its next job.
    util::run_guarded(thread, [&] {
        auto r = dispatch::process(quilm, text);
        if (!r) {
            QLOG_ERROR(TOP_TARGET, "dispatch::process() -- error processing: {}",
                       r.error().display());
        }
    });
}

void run_reserve(const std::shared_ptr<RunnerShared>& shared) {
    util::set_name(RESERVE_THREAD);
    for (;;) {
        // Made anew each round so that its reference to the state object is gone before the next
        // wait; kept outside the loop it would hold off teardown while idle.
        ReserveJob job;
        {
            std::unique_lock lock(shared->mu);
            shared->wake.wait(lock, [&] { return shared->closing || !shared->reserve.empty(); });
            // Empty after the wait means closing. Jobs already queued are still run: with two
            // waiting at close, both run before the thread ends.
            if (shared->reserve.empty()) return;
            job = std::move(shared->reserve.front());
            shared->reserve.pop_front();
        }
        process_one(RESERVE_THREAD, job.quilm, *job.text);
    }
}

}  // namespace

uint32_t max_in_flight() {
    auto raw = config::get(config::MESSAGING_MAX_IN_FLIGHT);
    if (!raw) return config::MESSAGING_MAX_IN_FLIGHT.fallback;
    auto limit = ravo::from_value<uint32_t>(*raw);
    // Zero is turned down along with bad values, since a bound of 0 would leave no slot for
    // ordinary requests.
    if (limit && *limit > 0) return *limit;
    QLOG_WARN(TOP_TARGET, "main::start() -- {} is not a positive integer, using {}",
              config::MESSAGING_MAX_IN_FLIGHT.entry.path, config::MESSAGING_MAX_IN_FLIGHT.fallback);
    return config::MESSAGING_MAX_IN_FLIGHT.fallback;
}

std::expected<void, std::string> spawn_detached(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    } catch (...) {
        return std::unexpected(util::describe_current_exception());
    }
}

Runner::Runner(QuilmRef quilm, uint32_t limit, Spawn spawn)
    : shared_(std::make_shared<RunnerShared>()),
      quilm_(std::move(quilm)),
      limit_(limit),
      spawn_(std::move(spawn)) {}

Runner::~Runner() {
    {
        // Set under the mutex, or the reserve could test the flag, miss the wake and then sleep
        // for good.
        std::lock_guard lock(shared_->mu);
        shared_->closing = true;
    }
    shared_->wake.notify_all();
}

Result<void> Runner::start() {
    try {
        std::thread([shared = shared_] {
            util::run_guarded(RESERVE_THREAD, [&] { run_reserve(shared); });
        }).detach();
        return {};
    } catch (...) {
        return fail(QError::msg("message processor: error spawning the reserve thread: " +
                                util::describe_current_exception()));
    }
}

void Runner::run_uncounted(std::shared_ptr<const std::string> text) {
    // The job takes a copy of the pointer, so `text` is still here for the reserve if no thread
    // starts.
    auto spawned = spawn_([quilm = quilm_, text] {
        util::set_name(MESSAGE_THREAD);
        process_one(MESSAGE_THREAD, quilm, *text);
    });
    if (spawned) return;
    QLOG_ERROR(TOP_TARGET,
               "main::start() -- message processor: error spawning thread: {}; left to the "
               "reserve thread",
               spawned.error());
    {
        std::lock_guard lock(shared_->mu);
        shared_->reserve.push_back(ReserveJob{quilm_, std::move(text)});
    }
    shared_->wake.notify_one();
}

void Runner::hand(std::string message) {
    auto text = std::make_shared<const std::string>(std::move(message));
    if (messaging::is_internal_event(*text)) {
        if (auto opened = messaging::open_internal_event(*text); !opened) {
            QLOG_ERROR(TOP_TARGET, "dispatch::process() -- error processing: {}",
                       opened.error().display());
            return;
        }
        run_uncounted(std::move(text));
        return;
    }

    bool no_thread = false;
    // Only this thread adds to the count, so it never passes the bound.
    if (shared_->in_flight.load() < limit_) {
        // Counted before the spawn: the new thread may finish and subtract before spawn_ returns,
        // and counting later could wrap the unsigned count below zero. With a limit of 2 and one
        // in flight the count goes to 2, and the next request finds no slot until one ends.
        shared_->in_flight.fetch_add(1);
        auto spawned = spawn_([shared = shared_, quilm = quilm_, text] {
            util::set_name(MESSAGE_THREAD);
            process_one(MESSAGE_THREAD, quilm, *text);
            shared->in_flight.fetch_sub(1);
        });
        if (spawned) return;
        // The job did not run, so its own subtraction will not come; the slot goes back here.
        shared_->in_flight.fetch_sub(1);
        QLOG_ERROR(TOP_TARGET, "main::start() -- message processor: error spawning thread: {}",
                   spawned.error());
        no_thread = true;
    }

    // It cannot run as a request of its own now: read it to answer it here.
    auto request = dispatch::read_request(*text);
    if (!request) {
        QLOG_ERROR(TOP_TARGET, "dispatch::process() -- error processing: {}",
                   request.error().display());
        return;
    }
    if (dispatch::runs_beyond_bound(request->cmd)) {
        run_uncounted(std::move(text));
        return;
    }
    if (no_thread) {
        QLOG_WARN(TOP_TARGET,
                  "main::start() -- message processor: no thread for {} (mid {}): refused",
                  request->cmd, request->mid);
    } else {
        QLOG_WARN(TOP_TARGET,
                  "main::start() -- message processor: {} requests in flight: {} (mid {}) "
                  "refused",
                  limit_, request->cmd, request->mid);
    }
    dispatch::answer_error(quilm_, *request, QError::try_again());
}

}  // namespace quilm_core::lib

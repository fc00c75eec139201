#pragma once
// quilm::WorkPool: the state object's fixed pool of worker threads, on which models and
// attachments are encrypted and decrypted.
//
// A job is a closure that owns everything it uses and returns Result<T>. Jobs of every
// submitter share one first-in, first-out queue; each runs exactly once on one of the pool's
// threads. Submitting never waits and hands back a Handle to the job's result. The submitter
// waits on one handle (Handle::wait) or on a list (wait_all: all the values in list order, or
// the first error met in list order), and may attach continuations (Handle::then) that run on
// the waiting thread when the result is taken, so the submitter's own models are only ever
// touched by the submitter.
//
// A pool job never waits on the pool: waiting from a pool thread would let a full pool wait on
// itself for ever, so such a wait fails at once with an error instead.
//
// Thread-safety: submit may be called from any thread at once. A Handle belongs to one thread at
// a time. A job that throws is caught on its worker thread and its result is an error; the
// worker goes on with the next job. The pool's destructor lets the workers finish every queued
// job, then joins them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.h"
#include "quilm/thread.h"

namespace quilm_core::quilm {

namespace detail {

// True on the threads of any worker pool.
bool on_pool_thread();
QError wait_on_pool_error();
QError job_crashed_error(const std::string& pool, const std::string& what);

template <class T>
struct JobState {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<T>> result;
};

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<std::expected<T, QError>> {
    using type = T;
};

}  // namespace detail

template <class T>
class Handle {
public:
    using Taker = std::move_only_function<Result<T>()>;
    explicit Handle(Taker take) : take_(std::move(take)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) noexcept = default;

    // Waits for the job and takes its result, running the attached continuations on this
    // thread. A handle is waited on once.
    Result<T> wait() && { return take_(); }

    // Attaches a continuation: `f` gets the job's result (Result<T>) on the waiting thread and
    // returns the handle's new result (Result<U>).
    template <class F>
    auto then(F f) && {
        using R = std::invoke_result_t<F&, Result<T>>;
        using U = typename detail::ResultValue<R>::type;
        return Handle<U>([take = std::move(take_), f = std::move(f)]() mutable -> Result<U> {
            return f(take());
        });
    }

private:
    Taker take_;
};

// Waits for every handle in list order: all the values, or the first error met in list order
// (the handles after it are not waited for; their jobs still run and their results are dropped).
template <class T>
Result<std::vector<T>> wait_all(std::vector<Handle<T>> handles) {
    std::vector<T> out;
    out.reserve(handles.size());
    for (auto& h : handles) {
        auto r = std::move(h).wait();
        if (!r) return fail(std::move(r).error());
        out.push_back(std::move(*r));
    }
    return out;
}

inline Result<void> wait_all(std::vector<Handle<void>> handles) {
    for (auto& h : handles) {
        auto r = std::move(h).wait();
        if (!r) return r;
    }
    return {};
}

class WorkPool {
public:
    // Starts `threads` worker threads (at least one). Throws std::system_error when a thread
    // cannot be created.
    WorkPool(std::string name, size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // One fewer than the processor count, and at least one.
    static size_t default_size();

    const std::string& name() const { return name_; }
    size_t size() const { return threads_.size(); }

    template <class F>
    auto submit(F&& job) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        using T = typename detail::ResultValue<R>::type;
        auto state = std::make_shared<detail::JobState<T>>();
        enqueue([state, pool = name_, fn = std::forward<F>(job)]() mutable {
            std::optional<Result<T>> result;
            try {
                result.emplace(fn());
            } catch (...) {
                result.emplace(fail(detail::job_crashed_error(pool, threads::describe_current_exception())));
            }
            {
                std::lock_guard lock(state->mu);
                state->result = std::move(result);
            }
            state->done.notify_all();
        });
        return Handle<T>([state]() -> Result<T> {
            if (detail::on_pool_thread()) return fail(detail::wait_on_pool_error());
            std::unique_lock lock(state->mu);
            state->done.wait(lock, [&] { return state->result.has_value(); });
            Result<T> out = std::move(*state->result);
            state->result.reset();
            return out;
        });
    }

private:
    void enqueue(std::move_only_function<void()> job);
    void run();

    std::string name_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quilm_core::quilm

#pragma once
// util::WorkPool: a fixed pool of worker threads. The state object owns one, on which models
// and attachments are encrypted and decrypted.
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
// Workers asleep are woken only when there is work for them, one per job (a batch wakes as many
// as it has jobs, with one lock for all of them); a busy worker takes the next job by itself.
//
// Thread-safety: submit and submit_batch may be called from any thread at once. A Handle belongs
// to one thread at a time. A job that throws is caught on its worker thread and its result is an
// error; the worker goes on with the next job. The pool's destructor lets the workers finish
// every queued job, then joins them.
//
// The pool may be destroyed on one of its own workers (a job that drops the last owner of an
// object holding the pool). The workers share ownership of the pool's queue and its lock, so
// that worker outlives the pool object safely: the destructor detaches it (a thread cannot join
// itself) and joins the others; the detached worker finishes its job, runs what is still queued,
// and ends without touching the pool object. A job that runs after its pool's destructor has
// returned must not use the pool object itself.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.h"
#include "util/thread.h"

namespace quilm_core::util {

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

    const std::string& name() const { return shared_->name; }
    size_t size() const { return threads_.size(); }

    // Inside a catch handler: the error that a job's result is when the job throws, for a job
    // that runs several pieces of work and guards each one on its own.
    QError current_exception_error() const {
        return detail::job_crashed_error(shared_->name, describe_current_exception());
    }

    template <class F>
    auto submit(F&& job) {
        auto [task, handle] = package(std::forward<F>(job));
        enqueue(std::move(task));
        return std::move(handle);
    }

    // Submits every job of the list at once (one lock, and no more wake-ups than there are
    // sleeping workers); the handles come back in list order. The same as submitting them one
    // after the other, only cheaper.
    template <class F>
    auto submit_batch(std::vector<F> jobs) {
        using Packed = decltype(package(std::declval<F>()));
        using H = std::tuple_element_t<1, Packed>;
        std::vector<Task> tasks;
        std::vector<H> handles;
        tasks.reserve(jobs.size());
        handles.reserve(jobs.size());
        for (auto& job : jobs) {
            auto [task, handle] = package(std::move(job));
            tasks.push_back(std::move(task));
            handles.push_back(std::move(handle));
        }
        enqueue_all(tasks);
        return handles;
    }

private:
    using Task = std::move_only_function<void()>;

    // The job wrapped for a worker (it catches everything the job throws and stores the result),
    // and the handle that waits for that result.
    template <class F>
    auto package(F&& job) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        using T = typename detail::ResultValue<R>::type;
        auto state = std::make_shared<detail::JobState<T>>();
        Task task([state, pool = shared_->name, fn = std::forward<F>(job)]() mutable {
            std::optional<Result<T>> result;
            try {
                result.emplace(fn());
            } catch (...) {
                result.emplace(fail(detail::job_crashed_error(pool, describe_current_exception())));
            }
            {
                std::lock_guard lock(state->mu);
                state->result = std::move(result);
            }
            state->done.notify_all();
        });
        Handle<T> handle([state]() -> Result<T> {
            if (detail::on_pool_thread()) return fail(detail::wait_on_pool_error());
            std::unique_lock lock(state->mu);
            state->done.wait(lock, [&] { return state->result.has_value(); });
            Result<T> out = std::move(*state->result);
            state->result.reset();
            return out;
        });
        return std::pair<Task, Handle<T>>(std::move(task), std::move(handle));
    }

    // What the workers use, owned by the pool object and by every worker together, so that a
    // worker whose job destroyed the pool object still finds its queue.
    struct Shared {
        explicit Shared(std::string n) : name(std::move(n)) {}
        const std::string name;
        std::mutex mu;  // guards jobs, idle and stopping
        std::condition_variable wake;
        std::deque<Task> jobs;
        // Workers asleep on `wake`. A submit wakes one only when there is one: a wake-up is a
        // system call, and a worker that is busy will look at the queue again by itself.
        size_t idle = 0;
        bool stopping = false;
    };

    void enqueue(Task job);
    void enqueue_all(std::vector<Task>& jobs);
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace quilm_core::util

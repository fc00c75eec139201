/*
 * Runs queued jobs on a fixed set of threads. enqueue and enqueue_all append to jobs_ under mu_
 * and wake sleeping workers; each worker loops in run, takes the front job and runs it with the
 * mutex released. mu_ also guards idle_, the count of workers in the wait, and stopping_, which
 * the destructor sets before joining.
 */
#include "quilm/work.h"

#include <algorithm>

namespace quilm_core::quilm {

namespace {
thread_local bool tl_on_pool_thread = false;
}  // namespace

namespace detail {

bool on_pool_thread() { return tl_on_pool_thread; }

QError wait_on_pool_error() {
    return QError::msg("work: a pool job waited on the pool; jobs must hand their results back");
}

QError job_crashed_error(const std::string& pool, const std::string& what) {
    return QError::msg(pool + ": a job crashed: " + what);
}

}  // namespace detail

WorkPool::WorkPool(std::string name, size_t threads) : name_(std::move(name)) {
    const size_t n = std::max<size_t>(threads, 1);
    threads_.reserve(n);
    try {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread terminates the process, so the threads already started are stopped and
            // joined before the exception goes on.
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        // The last owner of the state object may be a job's own thread; it cannot join itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

size_t WorkPool::default_size() {
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; comparing first keeps the
    // unsigned subtraction from wrapping. 0 and 1 give 1, 8 gives 7.
    return processors > 1 ? processors - 1 : 1;
}

void WorkPool::enqueue(Task job) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        // Read under the lock: at zero, no worker is in the wait, and each looks at jobs_ again
        // before sleeping, so skipping the notify loses no job.
        wake = idle_ > 0;
    }
    if (wake) wake_.notify_one();
}

void WorkPool::enqueue_all(std::vector<Task>& jobs) {
    if (jobs.empty()) return;
    size_t sleeping = 0;
    {
        std::lock_guard lock(mu_);
        for (auto& job : jobs) jobs_.push_back(std::move(job));
        sleeping = idle_;
    }
    if (sleeping == 0) return;
    // Moving the elements out leaves the size of `jobs` unchanged. With 3 sleepers, 5 jobs wake
    // all of them and 2 jobs send two single notifies.
    if (jobs.size() >= sleeping) {
        wake_.notify_all();
    } else {
        for (size_t i = 0; i < jobs.size(); ++i) wake_.notify_one();
    }
}

void WorkPool::run() {
    tl_on_pool_thread = true;
    threads::set_name(name_);
    threads::run_guarded(name_, [this] {
        for (;;) {
            Task job;
            {
                std::unique_lock lock(mu_);
                while (!stopping_ && jobs_.empty()) {
                    ++idle_;
                    wake_.wait(lock);
                    --idle_;
                }
                // Queued jobs are finished even when stopping: their submitters may be waiting.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();  // never throws: the job wrapper catches everything
        }
    });
}

}  // namespace quilm_core::quilm

#include "util/work.h"

#include <algorithm>

namespace quilm_core::util {

namespace {
thread_local bool tl_on_pool_thread = false;
}  // namespace

namespace detail {

bool on_pool_thread() {
    return tl_on_pool_thread;
}

QError wait_on_pool_error() {
    return QError::msg("work: a pool job waited on the pool; jobs must hand their results back");
}

QError job_crashed_error(const std::string& pool, const std::string& what) {
    return QError::msg(pool + ": a job crashed: " + what);
}

}  // namespace detail

WorkPool::WorkPool(std::string name, size_t threads)
    : shared_(std::make_shared<Shared>(std::move(name))) {
    const size_t n = std::max<size_t>(threads, 1);
    threads_.reserve(n);
    try {
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([shared = shared_] { run(shared); });
    } catch (...) {
        {
            std::lock_guard lock(shared_->mu);
            shared_->stopping = true;
        }
        shared_->wake.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    for (auto& t : threads_) {
        // The last owner of the pool may be a job on one of its own workers, which cannot join
        // itself: it goes on alone, on its own share of the queue, once its job is done.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

size_t WorkPool::default_size() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 1 ? processors - 1 : 1;
}

void WorkPool::enqueue(Task job) {
    bool wake = false;
    {
        std::lock_guard lock(shared_->mu);
        shared_->jobs.push_back(std::move(job));
        wake = shared_->idle > 0;
    }
    if (wake) shared_->wake.notify_one();
}

void WorkPool::enqueue_all(std::vector<Task>& jobs) {
    if (jobs.empty()) return;
    size_t sleeping = 0;
    {
        std::lock_guard lock(shared_->mu);
        for (auto& job : jobs) shared_->jobs.push_back(std::move(job));
        sleeping = shared_->idle;
    }
    if (sleeping == 0) return;
    if (jobs.size() >= sleeping) {
        shared_->wake.notify_all();
    } else {
        for (size_t i = 0; i < jobs.size(); ++i) shared_->wake.notify_one();
    }
}

// Uses nothing but `shared`: the pool object may be gone by the time a job returns.
void WorkPool::run(const std::shared_ptr<Shared>& shared) {
    tl_on_pool_thread = true;
    Shared& s = *shared;
    set_name(s.name);
    run_guarded(s.name, [&s] {
        for (;;) {
            Task job;
            {
                std::unique_lock lock(s.mu);
                while (!s.stopping && s.jobs.empty()) {
                    ++s.idle;
                    s.wake.wait(lock);
                    --s.idle;
                }
                // Queued jobs are finished even when stopping: their submitters may be waiting.
                if (s.jobs.empty()) return;
                job = std::move(s.jobs.front());
                s.jobs.pop_front();
            }
            job();  // never throws: the job wrapper catches everything
        }
    });
}

}  // namespace quilm_core::util

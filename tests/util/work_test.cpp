// The worker pool: results in list order, the first error in list order, continuations on the
// waiting thread, crashing jobs, the rule that a job never waits on the pool, and a pool that dies
// on its own worker.

#include "util/work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using quilm_core::fail;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::util::Handle;
using quilm_core::util::wait_all;
using quilm_core::util::WorkPool;

TEST(WorkPool, SizeIsProcessorsMinusOneAndAtLeastOne) {
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(WorkPool::default_size(), hw > 1 ? hw - 1 : 1u);
    WorkPool zero("work", 0);
    EXPECT_EQ(zero.size(), 1u);
}

TEST(WorkPool, WaitAllGivesValuesInListOrderOrTheFirstErrorInListOrder) {
    WorkPool pool("work", 4);
    std::vector<Handle<int>> handles;
    for (int i = 0; i < 50; ++i) {
        handles.push_back(pool.submit([i]() -> Result<int> {
            std::this_thread::sleep_for(std::chrono::microseconds((50 - i) * 20));
            return i * i;
        }));
    }
    auto all = wait_all(std::move(handles));
    ASSERT_TRUE(all);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*all)[static_cast<size_t>(i)], i * i);

    // Job 1 fails late, job 3 fails at once: the error of job 1 is the answer.
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<Handle<int>> mixed;
    mixed.push_back(pool.submit([]() -> Result<int> { return 0; }));
    mixed.push_back(pool.submit([gate]() -> Result<int> {
        gate.wait();
        return fail(QError::msg("first in list"));
    }));
    mixed.push_back(pool.submit([]() -> Result<int> { return 2; }));
    mixed.push_back(pool.submit([&release]() -> Result<int> {
        release.set_value();
        return fail(QError::msg("first in time"));
    }));
    auto r = wait_all(std::move(mixed));
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), "first in list");
}

TEST(WorkPool, ContinuationsRunOnTheWaitingThread) {
    WorkPool pool("work", 2);
    std::thread::id job_thread, continuation_thread;
    auto h = pool.submit([&]() -> Result<int> {
                     job_thread = std::this_thread::get_id();
                     return 20;
                 })
                 .then([&](Result<int> r) -> Result<std::string> {
                     continuation_thread = std::this_thread::get_id();
                     if (!r) return fail(std::move(r).error());
                     return std::to_string(*r + 1);
                 });
    auto r = std::move(h).wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "21");
    EXPECT_EQ(continuation_thread, std::this_thread::get_id());
    EXPECT_NE(job_thread, std::this_thread::get_id());
}

TEST(WorkPool, CrashingJobBecomesAnErrorAndThePoolGoesOn) {
    WorkPool pool("work", 1);
    auto bad = pool.submit([]() -> Result<int> { throw std::runtime_error("secret input"); });
    auto good = pool.submit([]() -> Result<int> { return 5; });
    auto r = std::move(bad).wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("secret input"), std::string::npos)
        << "the exception's text may hold what the job worked on";
    EXPECT_NE(r.error().display().find("std::runtime_error"), std::string::npos);
    EXPECT_EQ(std::move(good).wait().value_or(0), 5);
}

TEST(WorkPool, AJobThatWaitsOnThePoolFailsInsteadOfHanging) {
    WorkPool pool("work", 1);
    auto outer = pool.submit([&pool]() -> Result<int> {
        auto inner = pool.submit([]() -> Result<int> { return 1; });
        return std::move(inner).wait();
    });
    auto r = std::move(outer).wait();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("waited on the pool"), std::string::npos);
}

TEST(WorkPool, ManySubmittersShareOnePool) {
    WorkPool pool("work", 3);
    std::atomic<int> total{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
        submitters.emplace_back([&] {
            std::vector<Handle<void>> hs;
            for (int i = 0; i < 200; ++i) {
                hs.push_back(pool.submit([&total]() -> Result<void> {
                    total.fetch_add(1);
                    return {};
                }));
            }
            EXPECT_TRUE(wait_all(std::move(hs)));
        });
    }
    for (auto& s : submitters) s.join();
    EXPECT_EQ(total.load(), 8 * 200);
}

// A job that holds the last owner of the pool destroys the pool on the pool's own worker. That
// worker cannot be joined; it must leave its loop without touching the freed pool. Under
// AddressSanitizer a worker that locked the pool's freed queue would abort the test. The
// worker's thread-local object tells when the thread has really ended.
TEST(WorkPool, AJobMayReleaseTheLastOwnerOfThePool) {
    struct Owner {
        explicit Owner(size_t threads) : pool("work", threads) {}
        WorkPool pool;
    };
    struct ExitSignal {
        std::shared_ptr<std::promise<void>> done;
        ~ExitSignal() {
            if (done) done->set_value();
        }
    };
    for (size_t threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " worker(s)");
        auto exited = std::make_shared<std::promise<void>>();
        auto worker_gone = exited->get_future();
        auto owner = std::make_shared<Owner>(threads);
        std::promise<void> go;
        auto start = go.get_future().share();
        auto released = owner->pool.submit([owner, start, exited]() mutable -> Result<void> {
            thread_local ExitSignal signal;
            signal.done = std::move(exited);
            start.wait();
            owner.reset();  // the last owner: the pool dies here, on its own worker
            return {};
        });
        owner.reset();
        go.set_value();
        EXPECT_TRUE(std::move(released).wait());
        ASSERT_EQ(worker_gone.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the worker that destroyed its pool did not end";
    }
}

TEST(WorkPool, DestructionFinishesQueuedJobs) {
    std::atomic<int> ran{0};
    {
        WorkPool pool("work", 1);
        for (int i = 0; i < 20; ++i) {
            (void)pool.submit([&ran]() -> Result<void> {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ran.fetch_add(1);
                return {};
            });
        }
    }
    EXPECT_EQ(ran.load(), 20);
}

// Jobs that can only finish together: each waits (with a deadline) until all of them have
// started. With the workers asleep, every submit must wake one, and a batch as many as it has
// jobs; a wake-up lost would leave a job in the queue and its partners waiting for it.
TEST(WorkPool, SleepingWorkersAreWokenForEveryJob) {
    WorkPool pool("work", 4);
    struct Case {
        int jobs;
        bool batch;
    };
    for (const Case c : {Case{4, false}, Case{4, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(std::to_string(c.jobs) + (c.batch ? " in one batch" : " one by one"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the workers fall asleep
        std::atomic<int> started{0};
        const int jobs = c.jobs;
        auto job = [&started, jobs]() -> Result<bool> {
            started.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < jobs) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::yield();
            }
            return true;
        };
        std::vector<Handle<bool>> handles;
        if (c.batch) {
            handles = pool.submit_batch(std::vector<decltype(job)>(static_cast<size_t>(jobs), job));
        } else {
            for (int i = 0; i < jobs; ++i) handles.push_back(pool.submit(job));
        }
        auto all = wait_all(std::move(handles));
        ASSERT_TRUE(all);
        for (bool met : *all) EXPECT_TRUE(met);
    }
}

TEST(WorkPool, BatchResultsComeInListOrder) {
    WorkPool pool("work", 3);
    auto make = [](int i) {
        return [i]() -> Result<int> {
            std::this_thread::sleep_for(std::chrono::microseconds((50 - i) * 10));
            if (i == 7) throw std::runtime_error("boom");
            return i;
        };
    };
    std::vector<decltype(make(0))> jobs;
    for (int i = 0; i < 50; ++i) jobs.push_back(make(i));
    auto handles = pool.submit_batch(std::move(jobs));
    ASSERT_EQ(handles.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        auto r = std::move(handles[static_cast<size_t>(i)]).wait();
        if (i == 7) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().display().find("a job crashed"), std::string::npos);
        } else {
            EXPECT_EQ(r.value_or(-1), i);
        }
    }
    EXPECT_TRUE(pool.submit_batch(std::vector<decltype(make(0))>{}).empty());
}

}  // namespace

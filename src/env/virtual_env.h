#pragma once
// env::VirtualEnv: an Env on virtual time, for tests.
//
// Its clocks stand still until the test moves them with advance(); no wait ever takes real time.
// What it promises:
//   - advance(d) moves both clocks forward by d at once, then ends every wait whose deadline is
//     reached, in deadline order (equal deadlines in the order the waits began): the next waiter
//     is woken only after the one before has returned from its wait, and every woken thread sees
//     the clock at the new time. advance returns when all of them have returned. It does not wait
//     for what a woken thread does next: a test that wants the thread back in its next wait asks
//     for that with wait_for_waiters. So five waits of a second each, one after the other, end
//     only after five advances of (at least) a second.
//   - wait_for_waiters(n) blocks the test (on real time, bounded) until n waits are in progress,
//     so a test knows a thread has reached its wait without sleeping; wait_for_due until one of
//     them ends within a given span from now, so a test can tell one thread's wait from those of
//     others by its length.
//   - raising a StopFlag ends every virtual wait on it at once, as it does on real time.
// The wall clock starts at the given time (2024-01-01T00:00:00Z by default) and moves with the
// monotonic one. File operations go to another Env, the real one by default: only time is
// virtual.
//
// Thread-safety: any thread may wait; one test thread at a time calls advance. The VirtualEnv
// must outlive every wait on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "env/env.h"

namespace quilm_core::env {

class VirtualEnv final : public Env {
public:
    static constexpr int64_t DEFAULT_START_MILLIS = 1704067200000;  // 2024-01-01T00:00:00Z

    explicit VirtualEnv(Env& files = real(), int64_t start_millis = DEFAULT_START_MILLIS);
    // A test's environment ends with the test, maybe before a detached worker it ran has left.
    ~VirtualEnv() override { wait_for_holds(); }

    // Moves the clocks forward by `d` (nothing for a negative d) and ends the waits it reaches;
    // the number of waits ended.
    size_t advance(MonoClock::duration d);
    // Waits (on real time, at most `limit`) until at least `n` waits are in progress; whether
    // they are.
    bool wait_for_waiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits (on real time, at most `limit`) until a wait in progress has its deadline between
    // `earliest` and `latest` from the clock's time (both included), so that a test can tell one
    // wait from others by when it ends; whether one has. wait_for_due: at most `d` from now, a
    // wait that advance(d) would end.
    bool wait_for_due(MonoClock::duration d,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool wait_for_due_between(MonoClock::duration earliest, MonoClock::duration latest,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The number of waits in progress.
    size_t waiters();
    // Virtual time gone by since the start.
    MonoClock::duration elapsed();

    WallTime wall_now() override;
    MonoTime mono_now() override;
    bool wait_until(MonoTime deadline, const StopFlag& stop) override;

    Result<void> create_dir(const std::string& path) override { return files_.create_dir(path); }
    Result<std::string> read_file(const std::string& path) override {
        return files_.read_file(path);
    }
    Result<void> write_file_atomic(const std::string& path, std::string_view data) override {
        return files_.write_file_atomic(path, data);
    }
    Result<void> remove_file(const std::string& path) override { return files_.remove_file(path); }
    Result<std::vector<std::string>> list_dir(const std::string& path) override {
        return files_.list_dir(path);
    }
    Result<void> remove_dir_contents(const std::string& path) override {
        return files_.remove_dir_contents(path);
    }
    Result<bool> exists(const std::string& path) override { return files_.exists(path); }
    Result<uint64_t> file_size(const std::string& path) override { return files_.file_size(path); }

private:
    // A wait in progress, keyed by (deadline, order of arrival); the value is set when advance
    // ends the wait.
    using Key = std::pair<MonoTime, uint64_t>;

    Env& files_;
    const WallTime start_wall_;
    const MonoTime start_mono_;
    std::mutex advancing_;  // one advance at a time
    std::mutex mutex_;      // guards everything below
    std::condition_variable cv_;
    MonoTime now_;
    uint64_t next_seq_ = 1;
    std::map<Key, bool*> waiting_;
    uint64_t in_hand_ = 0;  // the wait advance has ended and waits to see returned; 0: none
};

}  // namespace quilm_core::env

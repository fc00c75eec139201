#pragma once
// env::Env: the one way the core reads the clocks, waits, and touches files.
//
// Code that runs passes a second apart, pauses between retries or keeps files takes an Env
// instead of calling the clocks, sleeping or using the file system itself, so that its tests can
// run it on virtual time (env::VirtualEnv) and inject failures. env::real() is the process's real
// environment.
//
// StopFlag: raised once by a stopping thread; every wait on it, on any Env, ends at once and
// reports that it stopped. A flag is never lowered; a fresh run takes a fresh flag.
//
// Thread-safety: every Env may be used by any number of threads at once; a StopFlag may be raised
// and waited on from any thread. A StopFlag and an Env must outlive every wait on them. A thread
// that may outlive the code that started it (a detached sync worker) keeps an Env::Hold for its
// whole life; an Env that can end before the process does waits, first thing in its destructor,
// until nothing holds it (wait_for_holds), so that such a thread never touches an ended Env.
//
// Files: names are used as given (no folder is implied). Errors are QError::Io with the
// platform's error number; their texts name no file. What the core makes is the user's alone,
// whatever the umask: folders PRIVATE_DIR_MODE, files PRIVATE_FILE_MODE (not only the encrypted
// bodies are the user's: so are the clear fields of the databases and what the log says).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace quilm_core::env {

inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;
using WallTime = WallClock::time_point;
using MonoTime = MonoClock::time_point;

class StopFlag {
public:
    StopFlag() = default;
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

    // Raises the flag and wakes every waiter on it; raising again changes nothing.
    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    // For the implementations of Env: a waiter that blocks on something else than this flag's own
    // condition variable registers how to wake it for the length of its wait. `wake` runs on the
    // raising thread, under this flag's lock: it must not wait on this flag.
    class Subscription {
    public:
        Subscription(const StopFlag& flag, std::function<void()> wake);
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        const StopFlag& flag_;
        std::list<std::function<void()>>::iterator it_;
    };

private:
    friend class RealEnv;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;  // real-time waiters
    mutable std::list<std::function<void()>> wakers_;
    std::atomic<bool> raised_{false};
};

class Env {
public:
    Env() = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    virtual ~Env() = default;

    // Keeps the Env from ending while it lives; made on the starting thread, so that no moment is
    // left between the start of the thread and the hold, and destroyed by the thread as it ends.
    class Hold {
    public:
        explicit Hold(Env& env);
        Hold(Hold&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

        Env& env() const { return *env_; }

    private:
        Env* env_;
    };

    // ---- time ----

    virtual WallTime wall_now() = 0;
    virtual MonoTime mono_now() = 0;
    // Milliseconds since 1970-01-01T00:00:00Z by the wall clock (the core's timestamps).
    int64_t now_millis();

    // Waits until the monotonic clock reaches `deadline`, or until `stop` is raised; true when it
    // stopped (also when the flag was raised before the call). A deadline already reached
    // returns at once.
    virtual bool wait_until(MonoTime deadline, const StopFlag& stop) = 0;
    // wait_until(mono_now() + d, stop); a negative duration waits not at all.
    bool sleep_for(MonoClock::duration d, const StopFlag& stop);

    // ---- files ----

    // Creates the folder and every missing parent, each PRIVATE_DIR_MODE. An existing folder is
    // success and keeps its mode; a name that exists and is not a folder is an error (ENOTDIR).
    virtual Result<void> create_dir(const std::string& path) = 0;
    // The whole content of a file.
    virtual Result<std::string> read_file(const std::string& path) = 0;
    // Replaces the file's content as one step: the data goes to a fresh temporary file in the
    // same folder (PRIVATE_FILE_MODE), is flushed to the disk, and the temporary file is renamed
    // over `path`. On failure the old file (if any) is untouched and the temporary file is gone.
    virtual Result<void> write_file_atomic(const std::string& path, std::string_view data) = 0;
    // Removes a file (not a folder); a missing file is no error.
    virtual Result<void> remove_file(const std::string& path) = 0;
    // The names of the folder's entries ("." and ".." left out), sorted bytewise.
    virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
    // Removes everything inside the folder (sub-folders with their contents; symbolic links, not
    // what they point to) and keeps the folder itself.
    virtual Result<void> remove_dir_contents(const std::string& path) = 0;
    // Whether the name exists (a file, a folder or anything else). Only a failure to find out,
    // such as a folder that may not be searched, is an error.
    virtual Result<bool> exists(const std::string& path) = 0;
    // The size in bytes of a file; a folder is an error (EISDIR).
    virtual Result<uint64_t> file_size(const std::string& path) = 0;

protected:
    // Returns once no Hold of this Env is left.
    void wait_for_holds() noexcept;

private:
    std::mutex holds_mutex_;
    std::condition_variable holds_ended_;
    size_t holds_ = 0;
};

// The process's real environment: the system clocks, real waits and the real file system. Lives
// for the whole process.
Env& real();

}  // namespace quilm_core::env

#pragma once
// util::RwLocked<T> and util::Locked<T>: a value that can only be reached through its own lock,
// a reader-writer lock (many readers or one writer) or a mutex. A guard holds the lock for as
// long as it lives and gives access to the value; nothing else can.
//
// The locks are not recursive: a function called while a guard is held takes the guarded value
// as an argument instead of locking again.
//
// Lock ranks. A wrapper may be given a rank at construction (LockRank: a level and a name). In
// builds with QUILM_LOCK_CHECK (Debug and sanitizer builds) every thread keeps the list of ranked
// locks it holds, and taking a ranked lock whose level is not greater than the level of every
// ranked lock the thread already holds aborts the process with a message on stderr naming both
// locks, before the lock is taken. That catches an out-of-order acquisition when it happens,
// not only when two threads happen to deadlock on it, and a re-entrant one (read or write: a
// second read lock of a reader-writer lock may deadlock behind a waiting writer). Guards may be
// released in any order; locks held by other threads do not count. A wrapper without a rank is
// not checked and is invisible to the check. Without QUILM_LOCK_CHECK (Release) the check is
// compiled out and a guard is exactly its standard lock.
//
// Thread-safety: the wrappers are as thread-safe as their locks. A guard belongs to the thread
// that made it; it may be moved, but not to another thread.
//
// The locks carry clang's thread-safety attributes (util/thread_safety.h): a guard is a scoped
// capability, so the compiler knows which lock a scope holds, and `capability()` names a
// wrapper's lock for a function that must be called with it held:
//
//     Result<void> wipe_session(Quilm& q) QUILM_REQUIRES(q.account_lock.capability());

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "util/thread_safety.h"

namespace quilm_core::util {

// The place of a lock in the lock order: a thread holding a ranked lock takes only ranked locks
// of a greater level. `name` is a string with static storage duration (a literal).
struct LockRank {
    int level;
    const char* name;
};

namespace detail {

#ifdef QUILM_LOCK_CHECK
// The calling thread's record of the ranked locks it holds (lock_check.cpp). lock_taking
// aborts when `rank` may not be taken now; otherwise it records the lock and returns a token
// that lock_released forgets it by (0 is never a token).
uint64_t lock_taking(const void* lock, const LockRank& rank);
void lock_released(uint64_t token);

// Checks and records a ranked lock for as long as the guard that holds it lives. Declared
// before the guard's lock, so the check runs before the lock is taken.
class HeldLock {
public:
    HeldLock(const void* lock, const std::optional<LockRank>& rank)
        : token_(rank ? lock_taking(lock, *rank) : 0) {}
    HeldLock(HeldLock&& other) noexcept : token_(std::exchange(other.token_, 0)) {}
    HeldLock& operator=(HeldLock&& other) noexcept {
        if (this != &other) {
            release();
            token_ = std::exchange(other.token_, 0);
        }
        return *this;
    }
    ~HeldLock() { release(); }

private:
    void release() noexcept {
        if (token_ != 0) lock_released(std::exchange(token_, 0));
    }
    uint64_t token_;
};
#else
struct HeldLock {
    HeldLock(const void*, const std::optional<LockRank>&) {}
};
#endif

// The standard locks under the attributes of a capability, so the compiler can follow them.
class QUILM_CAPABILITY("mutex") Mutex {
public:
    void lock() QUILM_ACQUIRE() { mu_.lock(); }
    void unlock() QUILM_RELEASE() { mu_.unlock(); }

private:
    std::mutex mu_;
};

class QUILM_CAPABILITY("mutex") SharedMutex {
public:
    void lock() QUILM_ACQUIRE() { mu_.lock(); }
    void unlock() QUILM_RELEASE() { mu_.unlock(); }
    void lock_shared() QUILM_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() QUILM_RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

}  // namespace detail

template <class T>
class RwLocked {
public:
    RwLocked() = default;
    explicit RwLocked(T value) : value_(std::move(value)) {}
    explicit RwLocked(LockRank rank) : rank_(rank) {}
    RwLocked(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}
    RwLocked(const RwLocked&) = delete;
    RwLocked& operator=(const RwLocked&) = delete;

    class QUILM_SCOPED_CAPABILITY Read {
    public:
        Read(Read&&) noexcept = default;
        Read& operator=(Read&&) noexcept = default;
        ~Read() QUILM_RELEASE() = default;
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        explicit Read(const RwLocked& owner)
            QUILM_ACQUIRE_SHARED(owner.mu_) QUILM_NO_THREAD_SAFETY_ANALYSIS
            : held_(&owner, owner.rank_),
              lock_(owner.mu_),
              value_(&owner.value_) {}
        [[no_unique_address]] detail::HeldLock held_;
        std::shared_lock<detail::SharedMutex> lock_;
        const T* value_;
    };

    class QUILM_SCOPED_CAPABILITY Write {
    public:
        Write(Write&&) noexcept = default;
        Write& operator=(Write&&) noexcept = default;
        ~Write() QUILM_RELEASE() = default;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        explicit Write(RwLocked& owner) QUILM_ACQUIRE(owner.mu_) QUILM_NO_THREAD_SAFETY_ANALYSIS
            : held_(&owner, owner.rank_),
              lock_(owner.mu_),
              value_(&owner.value_) {}
        [[no_unique_address]] detail::HeldLock held_;
        std::unique_lock<detail::SharedMutex> lock_;
        T* value_;
    };

    Read read() const QUILM_ACQUIRE_SHARED(mu_) QUILM_NO_THREAD_SAFETY_ANALYSIS {
        return Read(*this);
    }
    Write write() QUILM_ACQUIRE(mu_) QUILM_NO_THREAD_SAFETY_ANALYSIS { return Write(*this); }

    // The lock, for the attributes of a function that must be called with it held.
    const detail::SharedMutex& capability() const QUILM_RETURN_CAPABILITY(mu_) { return mu_; }
    const std::optional<LockRank>& rank() const { return rank_; }

private:
    std::optional<LockRank> rank_;
    mutable detail::SharedMutex mu_;
    T value_ QUILM_GUARDED_BY(mu_);
};

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    explicit Locked(LockRank rank) : rank_(rank) {}
    Locked(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    class QUILM_SCOPED_CAPABILITY Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        ~Guard() QUILM_RELEASE() = default;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Locked;
        explicit Guard(Locked& owner) QUILM_ACQUIRE(owner.mu_) QUILM_NO_THREAD_SAFETY_ANALYSIS
            : held_(&owner, owner.rank_),
              lock_(owner.mu_),
              value_(&owner.value_) {}
        [[no_unique_address]] detail::HeldLock held_;
        std::unique_lock<detail::Mutex> lock_;
        T* value_;
    };

    Guard lock() QUILM_ACQUIRE(mu_) QUILM_NO_THREAD_SAFETY_ANALYSIS { return Guard(*this); }

    // The lock, for the attributes of a function that must be called with it held.
    const detail::Mutex& capability() const QUILM_RETURN_CAPABILITY(mu_) { return mu_; }
    const std::optional<LockRank>& rank() const { return rank_; }

private:
    std::optional<LockRank> rank_;
    mutable detail::Mutex mu_;
    T value_ QUILM_GUARDED_BY(mu_);
};

}  // namespace quilm_core::util

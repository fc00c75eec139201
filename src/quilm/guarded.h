#pragma once
// A value that can only be reached through its own lock: RwLocked<T> (a reader-writer lock,
// many readers or one writer) and Locked<T> (a mutex). A guard holds the lock for as long as it
// lives and gives access to the value; nothing else can.
//
// The locks are not recursive: a function called while a guard is held takes the guarded value
// as an argument instead of locking again.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quilm_core::quilm {

template <class T>
class RwLocked {
public:
    RwLocked() = default;
    explicit RwLocked(T value) : value_(std::move(value)) {}
    RwLocked(const RwLocked&) = delete;
    RwLocked& operator=(const RwLocked&) = delete;

    class Read {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        Read(std::shared_mutex& mu, const T& value) : lock_(mu), value_(&value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class Write {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        Write(std::shared_mutex& mu, T& value) : lock_(mu), value_(&value) {}
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    Read read() const { return Read(mu_, value_); }
    Write write() { return Write(mu_, value_); }

private:
    mutable std::shared_mutex mu_;
    T value_;
};

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Locked;
        Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(mu_, value_); }

private:
    std::mutex mu_;
    T value_;
};

}  // namespace quilm_core::quilm

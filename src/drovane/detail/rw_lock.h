#pragma once
// A reader-writer lock that lets a waiting writer in before new readers. std::shared_mutex on
// glibc prefers readers, so threads polling the registry (shared lookups, back to back) can
// keep a sender that must insert a channel waiting indefinitely; writers here hold the lock
// for one map insertion or erasure only, so preferring them costs readers little.
// Meets the SharedMutex requirements (usable with std::unique_lock and std::shared_lock).

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace drovane::detail {

class RwLock {
public:
    RwLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int rc = pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
        check(rc);
    }
    ~RwLock() { pthread_rwlock_destroy(&lock_); }
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }

    void lock_shared() {
        int rc;
        // EAGAIN: the maximum number of readers is reached for a moment.
        while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
        }
        check(rc);
    }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static void check(int rc) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "registry lock");
    }
    pthread_rwlock_t lock_;
};

}  // namespace drovane::detail

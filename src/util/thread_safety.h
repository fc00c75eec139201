#pragma once
// Clang's thread-safety attributes under the core's names. clang (and clang-tidy, which the lint
// runs with -Wthread-safety) checks at compile time that a value marked guarded is reached only
// with its lock held, that a function marked as needing a lock is called with it, and that a
// scoped guard releases what it took; other compilers see nothing. The run-time rank check of
// util/guarded.h stays: the attributes do not know the lock order.

#if defined(__clang__)
#define QUILM_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUILM_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks ("mutex").
#define QUILM_CAPABILITY(name) QUILM_THREAD_ATTRIBUTE(capability(name))
// A guard type: it takes locks when made and releases them when it ends.
#define QUILM_SCOPED_CAPABILITY QUILM_THREAD_ATTRIBUTE(scoped_lockable)
// A member reached only with the lock `x` held.
#define QUILM_GUARDED_BY(x) QUILM_THREAD_ATTRIBUTE(guarded_by(x))
// The function takes the locks (exclusive or shared) and returns holding them.
#define QUILM_ACQUIRE(...) QUILM_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QUILM_ACQUIRE_SHARED(...) QUILM_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
// The function releases the locks (any kind), which its caller held.
#define QUILM_RELEASE(...) QUILM_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QUILM_RELEASE_SHARED(...) QUILM_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// The caller must hold the locks (exclusive, or at least shared).
#define QUILM_REQUIRES(...) QUILM_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define QUILM_REQUIRES_SHARED(...) QUILM_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define QUILM_EXCLUDES(...) QUILM_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function returns the lock `x` itself (so an annotation may name it through the call).
#define QUILM_RETURN_CAPABILITY(x) QUILM_THREAD_ATTRIBUTE(lock_returned(x))
// The function's body is not checked: the inside of a lock wrapper, where the standard locks
// that do the work carry no attributes.
#define QUILM_NO_THREAD_SAFETY_ANALYSIS QUILM_THREAD_ATTRIBUTE(no_thread_safety_analysis)

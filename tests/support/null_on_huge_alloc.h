#pragma once
// Lets an impossible allocation fail as it does without a sanitizer (null from malloc) instead of
// ending the process, so that out-of-memory paths can be tested in the sanitizer builds too.
// Include it from exactly one file of a test program.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

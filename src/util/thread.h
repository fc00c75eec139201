#pragma once
// util: helpers for the core's own threads: the name the operating system shows, and the
// catch-all guard that every thread entry runs its body in, so that nothing a thread does can end
// the host process.
//
// Thread-safety: every function works on the calling thread only.

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "util/logger.h"

namespace quilm_core::util {

// Names the calling thread for the operating system, which keeps at most 15 bytes; logs keep
// the full logical name.
inline void set_name(std::string_view name) {
    char buf[16] = {};
    name.copy(buf, sizeof buf - 1);
    (void)pthread_setname_np(pthread_self(), buf);
}

// A description of the exception in flight that carries no content of the failure's input:
// library exceptions (a JSON parser's, for one) may quote the text they failed on, so only the
// exception's type is shown, with the error code's text for system errors.
inline std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::system_error& e) {
        return "system error: " + e.code().message();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Any other exception: told by its type's name below.
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return std::string("exception of type ") +
           (status == 0 && demangled ? demangled.get() : type->name());
}

// Runs a thread's body; anything it throws is caught, logged with the thread's logical name,
// and ends only this thread. Returns false when the body crashed.
template <class F>
bool run_guarded(std::string_view thread, F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        try {
            QLOG_ERROR("quilm_core", "{} -- thread crashed: {}", thread,
                       describe_current_exception());
        } catch (...) {  // NOLINT(bugprone-empty-catch)
            // Logging itself failed: there is nowhere left to report to, and the thread must
            // end quietly.
        }
        return false;
    }
}

}  // namespace quilm_core::util

#pragma once
// Records every wipe the http library reports while a test runs: what was wiped, its size, and
// whether its bytes were all zero right after (read before the buffer is released).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "http/secret_string.h"

namespace http_test {

using quilm_core::http::detail::Wiped;

struct Wipe {
    Wiped what;
    size_t size;
    bool zero;
};

class WipeLog {
public:
    static void install() {
        std::lock_guard g(lock());
        seen().clear();
        quilm_core::http::detail::set_wipe_observer(&record);
    }
    static void remove() { quilm_core::http::detail::set_wipe_observer(nullptr); }
    static std::vector<Wipe> wipes() {
        std::lock_guard g(lock());
        return seen();
    }
    // How many wipes of `what` and `size` there were, and whether all of them left zeros.
    static size_t count(Wiped what, size_t size, bool* all_zero = nullptr) {
        size_t n = 0;
        bool zero = true;
        for (const Wipe& w : wipes()) {
            if (w.what != what || w.size != size) continue;
            ++n;
            zero = zero && w.zero;
        }
        if (all_zero) *all_zero = zero;
        return n;
    }

private:
    static void record(Wiped what, const char* bytes, size_t size) {
        const bool zero = std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
        std::lock_guard g(lock());
        seen().push_back({what, size, zero});
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<Wipe>& seen() {
        static std::vector<Wipe> v;
        return v;
    }
};

}  // namespace http_test

#pragma once
// What every benchmark program here needs beside Google Benchmark: the wall time of a piece of
// work, and a check that ends the program when the set-up or a result is not what it must be.

#include <benchmark/benchmark.h>
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quilm_bench {

// Seconds that `f` took, with its writes to memory done before the clock stops.
template <class F>
double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the program with "<program>: <what> failed" unless `ok`.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
        std::abort();
    }
}

}  // namespace quilm_bench

#pragma once
// What every benchmark program here needs beside Google Benchmark: the wall time of a piece of
// work, and a check that ends the program when the set-up or a result is not what it must be.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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

// A new empty folder "quilm-bench-<what>-XXXXXX" in the temporary folder ($TMPDIR, or /tmp);
// the caller removes it (remove_folder, or remove_at_exit).
inline std::string temp_folder(const std::string& what) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-bench-").string();
    tmpl += what;
    tmpl += "-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    return tmpl;
}

// Removes a folder made by temp_folder, quietly.
inline void remove_folder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Removes the folder `dir` (and all it holds) when the program ends: for a folder that a state
// kept for the whole run (a core started once, a device made once) uses until then.
inline void remove_at_exit(std::string dir) {
    static std::mutex mu;
    static std::vector<std::string> dirs;
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit([] {
            const std::lock_guard g(mu);
            for (const std::string& d : dirs) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        });
    });
    const std::lock_guard g(mu);
    dirs.push_back(std::move(dir));
}

}  // namespace quilm_bench

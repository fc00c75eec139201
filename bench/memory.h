#pragma once
// The process's memory as the benchmarks read it: its resident size and its peak from
// /proc/self/status, and the rise of the peak over a piece of work.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "timing.h"

namespace quilm_bench {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB; the program ends without it.
inline long status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    check(false, "reading /proc/self/status");
    return 0;
}

// How far the process's peak resident memory rises over a piece of work. The peak is set back
// to the present size first; where the kernel does not allow that, the rise is measured from
// the peak before, which can only show less.
class PeakMemory {
public:
    PeakMemory() {
        bool reset = false;
        const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            reset = ::write(fd, "5", 1) == 1;
            ::close(fd);
        }
        before_kib_ = status_kib(reset ? "VmRSS:" : "VmHWM:");
    }
    double growth_mib() const {
        return static_cast<double>(std::max(0L, status_kib("VmHWM:") - before_kib_)) / 1024.0;
    }
    // How much more the process holds now than before, once the allocator has given back what
    // it can.
    double held_mib() const {
        ::malloc_trim(0);
        return static_cast<double>(std::max(0L, status_kib("VmRSS:") - before_kib_)) / 1024.0;
    }

private:
    long before_kib_ = 0;
};

}  // namespace quilm_bench

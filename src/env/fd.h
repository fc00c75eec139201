#pragma once
// env::Fd: a file descriptor closed once, with its holder.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quilm_core::env {

// Closes the descriptor when it goes; keeps errno as the failure that led there left it, so a
// caller can still report that failure after the holder is gone.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the close's own failure (a late write error shows up here).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

}  // namespace quilm_core::env

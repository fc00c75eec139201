#include "util/scratch_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dyn_error/dyn_error.h"

namespace quilm_core::util {

namespace {

QError io_error() {
    return QError(dyn_error::IoError::from_errno(errno));
}

}  // namespace

Result<ScratchFile> ScratchFile::create(const std::string& folder) {
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    base += ".quilm-scratch-";
    // The name is made here and opened with open(2) rather than by mkstemp: a descriptor made
    // inside the C library is unknown to the thread sanitizer, which then reports its close as a
    // race with whatever another thread last did under the same number. O_EXCL makes a name
    // that is already taken fail, and 0600 keeps the file the user's alone while it has a name.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return fail(io_error());
        }
        const std::string path = base + std::to_string(random);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail(io_error());
        ScratchFile file(fd);
        if (::unlink(path.c_str()) != 0) return fail(io_error());
        return file;
    }
    errno = EEXIST;
    return fail(io_error());
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

ScratchFile::~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> ScratchFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error());
        bytes.remove_prefix(static_cast<size_t>(n));
        size_ += static_cast<uint64_t>(n);
    }
    return {};
}

Result<void> ScratchFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(io_error());
    return {};
}

Result<size_t> ScratchFile::read(std::span<char> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error());
        return static_cast<size_t>(n);
    }
}

}  // namespace quilm_core::util

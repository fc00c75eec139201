#include "util/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "dyn_error/dyn_error.h"

namespace quilm_core::util {

namespace {

QError io_error() {
    return QError(dyn_error::IoError::from_errno(errno));
}

}  // namespace

Result<ScratchFile> ScratchFile::create(const std::string& folder) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += ".quilm-scratch-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemp makes the file 0600 whatever the umask, and only this call sees the name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(io_error());
    ScratchFile file(fd);
    if (::unlink(name.data()) != 0) return fail(io_error());
    return file;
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

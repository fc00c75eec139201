#pragma once
// util::ScratchFile: an unnamed file for bytes too many to hold in memory (a server's answer that
// grows with the account), written once from the start, then read back from the start. Its name
// is taken away as soon as it is made, so nothing of it is left behind when the process ends,
// however it ends; it is the user's alone (0600) while it has one.
//
// Thread-safety: one file belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quilm_core::util {

class ScratchFile {
public:
    // A new empty file in `folder` (which must exist). An I/O error when it cannot be made.
    static Result<ScratchFile> create(const std::string& folder);

    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&& other) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    // Appends the bytes (all of them, or an I/O error).
    Result<void> write(std::string_view bytes);
    // Reads from the start again.
    Result<void> rewind();
    // Reads the next bytes into `into`: how many, 0 at the end.
    Result<size_t> read(std::span<char> into);
    uint64_t size() const { return size_; }

private:
    explicit ScratchFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace quilm_core::util

#include "crypto/key.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"

namespace quilm_core::crypto::key {

namespace {

std::unique_ptr<uint8_t[]> copy_of(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return nullptr;
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.get());
    return buf;
}

}  // namespace

Key::Key(std::span<const uint8_t> bytes) : data_(copy_of(bytes)), size_(bytes.size()) {}

Key Key::random(size_t n) {
    crypto::init();
    Key key;
    if (n == 0) return key;
    key.data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    key.size_ = n;
    randombytes_buf(key.data_.get(), n);
    return key;
}

Key::Key(const Key& other) : data_(copy_of(other.bytes())), size_(other.size_) {}

Key& Key::operator=(const Key& other) {
    if (this != &other) {
        auto fresh = copy_of(other.bytes());  // may throw: leave *this intact until it succeeded
        wipe();
        data_ = std::move(fresh);
        size_ = other.size_;
    }
    return *this;
}

Key::Key(Key&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Key::~Key() {
    wipe();
}

void Key::wipe() noexcept {
    if (data_) sodium_memzero(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

bool operator==(const Key& a, const Key& b) noexcept {
    if (a.size_ != b.size_) return false;
    if (a.size_ == 0) return true;
    return sodium_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

}  // namespace quilm_core::crypto::key

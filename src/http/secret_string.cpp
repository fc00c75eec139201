/*
 * Stores secret text in owned heap buffers and zeroes them before they are freed. Copies go
 * through `take`, while moves hand over the pointer and leave the source empty, so one object
 * frees each buffer. Replaced, cleared and destroyed buffers pass through `release`, which wipes,
 * lets the observer look, then deletes. An empty value has a null pointer and size 0.
 */
#include "http/secret_string.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace quilm_core::http {

namespace detail {

namespace {
std::atomic<WipeObserver> observer{nullptr};
}  // namespace

void wipe(Wiped what, void* bytes, size_t size) noexcept {
    if (!bytes || size == 0) return;
    sodium_memzero(bytes, size);
    if (WipeObserver o = observer.load(std::memory_order_acquire))
        o(what, static_cast<const char*>(bytes), size);
}

void set_wipe_observer(WipeObserver o) noexcept {
    observer.store(o, std::memory_order_release);
}

}  // namespace detail

namespace {

void release(char* data, size_t size) noexcept {
    if (!data) return;
    detail::wipe(detail::Wiped::Secret, data, size);
    delete[] data;
}

}  // namespace

SecretString::SecretString(std::string_view text) {
    take(text);
}

SecretString::SecretString(std::string&& text) {
    take(text);
    // Zero the whole buffer, the part beyond the size included: growing to the capacity does not
    // reallocate.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

SecretString::SecretString(const SecretString& other) {
    take(other.view());
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        // The copy is allocated before the old buffer is touched, so a failed allocation leaves
        // this object unchanged.
        SecretString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        release(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretString::~SecretString() {
    release(data_, size_);
}

SecretString SecretString::zeros(size_t size) {
    SecretString s;
    if (size == 0) return s;
    s.data_ = new char[size + 1]();
    s.size_ = size;
    return s;
}

// Overwrites `data_` without releasing it, so it may run only while the object is empty, as in the
// constructors.
void SecretString::take(std::string_view text) {
    if (text.empty()) return;
    data_ = new char[text.size() + 1];
    std::memcpy(data_, text.data(), text.size());
    data_[text.size()] = '\0';
    size_ = text.size();
}

void SecretString::append(std::string_view text) {
    if (text.empty()) return;
    // The old buffer lives until the move below, so `text` may be a view of this same object.
    SecretString grown = zeros(size_ + text.size());
    if (size_) std::memcpy(grown.data_, data_, size_);
    std::memcpy(grown.data_ + size_, text.data(), text.size());
    *this = std::move(grown);
}

void SecretString::shrink(size_t size) noexcept {
    if (size >= size_) return;
    if (size == 0) {
        clear();
        return;
    }
    // Shrinking 10 bytes to 4 zeroes bytes 4 to 9; byte 4 becomes the new terminator. The buffer
    // is not reallocated, and `release` later wipes just the first 4.
    detail::wipe(detail::Wiped::Secret, data_ + size, size_ - size);
    size_ = size;
}

void SecretString::clear() noexcept {
    release(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

bool SecretString::equals(std::string_view other) const noexcept {
    if (other.size() != size_) return false;
    if (size_ == 0) return true;
    return sodium_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace quilm_core::http

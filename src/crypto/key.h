#pragma once
// crypto::key::Key: secret key material held in memory.
//
// A key is a byte string of any length; the length a cipher needs is checked where the key is
// used, not here. The bytes live in a buffer of their own that is wiped (sodium_memzero) when the
// key is destroyed or overwritten, so copies are separate buffers with their own lifetime.
// A key is never printed: there is no stream operator and no text conversion; `debug()` shows
// only that a key is there. Equality runs in constant time for keys of the same length.
//
// Reading keys from base64 JSON, deriving them from passwords and key pairs build on this type.
//
// Thread-safety: a const Key may be read from any number of threads at once; writing needs
// exclusive access, like any value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quilm_core::crypto::key {

class Key {
public:
    // The empty key (no bytes). Any cipher refuses it.
    Key() noexcept = default;
    explicit Key(std::span<const uint8_t> bytes);

    // A key of `n` bytes from libsodium's random source.
    static Key random(size_t n = 32);

    Key(const Key& other);
    Key& operator=(const Key& other);
    // A moved-from key is empty.
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    ~Key();

    std::span<const uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Keys of different lengths differ (the length is not secret); keys of the same length are
    // compared without an early exit.
    friend bool operator==(const Key& a, const Key& b) noexcept;

    // The debug form, which never shows the bytes.
    std::string debug() const { return "Key(<redacted>)"; }

private:
    void wipe() noexcept;

    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

}  // namespace quilm_core::crypto::key

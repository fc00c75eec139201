#pragma once
// crypto::key::Key: secret key material held in memory.
//
// A key is a byte string of any length; the length a cipher needs is checked where the key is
// used, not here (a key read from JSON has whatever length its base64 decodes to). The bytes live
// in a buffer of their own that is wiped (sodium_memzero) when the key is destroyed or
// overwritten, so copies are separate buffers with their own lifetime. Everything derived from a
// secret (password keys, secret halves of key pairs) is held in this type.
//
// A key is never printed: there is no stream operator and no implicit text conversion; `debug()`
// shows only that a key is there, and its base64 text is meant for the JSON writer alone. Equality
// runs in constant time for keys of the same length.
//
// JSON form: a string of standard padded base64 (RFC 4648 alphabet with "+" and "/"), 44
// characters for a 32-byte key. ravo::Reader<Key> reads it strictly; its failure text never
// holds the rejected text, which may be most of a secret.
//
// Thread-safety: a const Key may be read from any number of threads at once; writing needs
// exclusive access, like any value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ravo/ravo.h"

namespace quilm_core::crypto::key {

// The size of a symmetric key and of either half of a Curve25519 key pair.
inline constexpr size_t KEY_BYTES = 32;

class Key {
public:
    // The empty key (no bytes). Any cipher refuses it.
    Key() noexcept = default;
    explicit Key(std::span<const uint8_t> bytes);

    // A key of `n` bytes from libsodium's random source.
    static Key random(size_t n = KEY_BYTES);
    // A key of `n` zero bytes, to be filled in place through writable_bytes(), so that a secret
    // made by a library call never sits in an unwiped buffer first.
    static Key zeroed(size_t n);

    Key(const Key& other);
    Key& operator=(const Key& other);
    // A moved-from key is empty.
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    ~Key();

    std::span<const uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
    std::span<uint8_t> writable_bytes() noexcept { return {data_.get(), size_}; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Keys of different lengths differ (the length is not secret); keys of the same length are
    // compared without an early exit.
    friend bool operator==(const Key& a, const Key& b) noexcept;

    // The debug form, which never shows the bytes.
    std::string debug() const { return "Key(<redacted>)"; }

    // Standard padded base64 of the bytes (the empty key gives the empty text). The text is as
    // secret as the key: it is meant for the JSON writer, never for a message.
    std::string to_base64() const;
    // The bytes of a standard padded base64 text, decoded into wiped memory. Strict: no
    // whitespace, padding exactly as needed, no stray bits in the last character. Nothing when
    // the text does not decode.
    static std::optional<Key> from_base64(std::string_view text);

private:
    void wipe() noexcept;

    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

}  // namespace quilm_core::crypto::key

namespace ravo {

// A JSON string of base64. Not a string: "invalid type: integer `5`, expected a string";
// not base64: "invalid value: string, expected Key.deserialize() -- invalid base64".
template <>
struct Reader<quilm_core::crypto::key::Key> {
    static std::expected<quilm_core::crypto::key::Key, std::string> read(const Value& v);
};

// The base64 text as a JSON string; the same text in a value and in JSON text.
template <>
struct Writer<quilm_core::crypto::key::Key> {
    static std::expected<Value, std::string> write(const quilm_core::crypto::key::Key& key);
};

}  // namespace ravo

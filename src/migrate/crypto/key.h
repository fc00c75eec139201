#pragma once
// migrate::crypto::key::Key: the bytes of an older-format key. A derived key has 32 bytes; a key
// read from stored data has whatever length its base64 text decodes to (mod.h converts keys of
// other lengths). The bytes are wiped when the key goes away and are never printed.
//
// A value type: copied on copy, safe to hand to another thread.

#include <cstdint>
#include <string_view>

#include "migrate/crypto/low.h"
#include "ravo/ravo.h"

namespace migrate::crypto::key {

class Key {
public:
    Key() = default;
    explicit Key(low::Bytes bytes) : bytes_(std::move(bytes)) {}
    Key(const Key& other) : bytes_(other.bytes_) {}
    Key& operator=(const Key& other);
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    ~Key();

    // Reads base64 text with low::from_base64.
    static low::Result<Key> from_base64(std::string_view text);

    low::ByteView bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    void wipe();
    low::Bytes bytes_;
};

}  // namespace migrate::crypto::key

// Reading a key from JSON: a string holding base64 text. A string that does not decode fails as
// an invalid value expecting "Key.deserialize() -- invalid base64" (the text itself is never
// quoted: it is a secret); any other value fails with the reader's type error.
template <>
struct ravo::Reader<migrate::crypto::key::Key> {
    static std::expected<migrate::crypto::key::Key, std::string> read(const ravo::Value& v);
};

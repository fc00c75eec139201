/*
 * Keeps a key's bytes from outliving it: assignment and destruction overwrite the bytes they let
 * go of, and a move leaves its source empty. The JSON reader turns a failed decoding into a fixed
 * text that holds none of the input.
 */
#include "migrate/crypto/key.h"

#include <openssl/crypto.h>

namespace migrate::crypto::key {

Key& Key::operator=(const Key& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

Key::Key(Key&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

Key::~Key() {
    wipe();
}

void Key::wipe() {
    // The cleanse must come first: clear() only sets the size to zero and would leave the bytes in
    // memory.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

low::Result<Key> Key::from_base64(std::string_view text) {
    auto bytes = MTRY(low::from_base64(text));
    return Key(std::move(bytes));
}

}  // namespace migrate::crypto::key

std::expected<migrate::crypto::key::Key, std::string> ravo::Reader<migrate::crypto::key::Key>::read(
    const ravo::Value& v) {
    if (!v.is_string()) return std::unexpected(ravo::invalid_type(v, "a string"));
    auto key = migrate::crypto::key::Key::from_base64(v.get_ref<const std::string&>());
    if (!key) return std::unexpected(ravo::invalid_value(v, "Key.deserialize() -- invalid base64"));
    return std::move(*key);
}

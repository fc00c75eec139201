#include "crypto/key.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "codec/codec.h"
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

Key Key::zeroed(size_t n) {
    Key key;
    if (n == 0) return key;
    key.data_ = std::make_unique<uint8_t[]>(n);  // value-initialised: zeros
    key.size_ = n;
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

std::string Key::to_base64() const {
    if (size_ == 0) return {};
    crypto::init();
    // The encoded length with its terminating NUL, which libsodium writes.
    const size_t len = sodium_base64_encoded_len(size_, sodium_base64_VARIANT_ORIGINAL);
    std::string out(len, '\0');
    sodium_bin2base64(out.data(), len, data_.get(), size_, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);
    return out;
}

std::optional<Key> Key::from_base64(std::string_view text) {
    // Not libsodium's decoder: the one installed here reads bytes above 0x7f as the digit "/",
    // so text outside the alphabet would be a key and two texts could name the same one.
    auto decoded = codec::base64_decode(text);
    if (!decoded) return std::nullopt;
    Key key(*decoded);
    // The decoder's buffer held the secret too; it goes wiped.
    if (!decoded->empty()) sodium_memzero(decoded->data(), decoded->size());
    return key;
}

}  // namespace quilm_core::crypto::key

namespace ravo {

using quilm_core::crypto::key::Key;

std::expected<Key, std::string> Reader<Key>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    auto key = Key::from_base64(v.get_ref<const std::string&>());
    // The rejected text is left out on purpose: it may be nearly all of a secret.
    if (!key) return std::unexpected(invalid_value(v, "Key.deserialize() -- invalid base64"));
    return std::move(*key);
}

std::expected<Value, std::string> Writer<Key>::write(const Key& key) {
    return Value(key.to_base64());
}

}  // namespace ravo

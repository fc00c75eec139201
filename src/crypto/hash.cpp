/*
 * Computes SHA-256 and SHA-512 digests in one call each through libsodium. The text overloads view
 * their characters as bytes and forward to the byte overloads, which initialise the library first.
 */
#include "crypto/hash.h"

#include <sodium.h>

#include "crypto/crypto.h"

namespace quilm_core::crypto {

// libsodium writes its own digest length into arrays sized by these constants, so a smaller
// constant would let it write past the end.
static_assert(SHA256_BYTES == crypto_hash_sha256_BYTES);
static_assert(SHA512_BYTES == crypto_hash_sha512_BYTES);

namespace {

// Borrows the text without copying it; the length excludes a terminating NUL, so "abc" is hashed
// as 3 bytes.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::array<uint8_t, SHA256_BYTES> sha256(std::span<const uint8_t> data) {
    init();
    std::array<uint8_t, SHA256_BYTES> out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

std::array<uint8_t, SHA256_BYTES> sha256(std::string_view text) {
    return sha256(bytes_of(text));
}

std::array<uint8_t, SHA512_BYTES> sha512(std::span<const uint8_t> data) {
    init();
    std::array<uint8_t, SHA512_BYTES> out;
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

std::array<uint8_t, SHA512_BYTES> sha512(std::string_view text) {
    return sha512(bytes_of(text));
}

}  // namespace quilm_core::crypto

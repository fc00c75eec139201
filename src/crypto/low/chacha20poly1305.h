#pragma once
// crypto::low::chacha20poly1305: the IETF ChaCha20-Poly1305 AEAD (96-bit nonce) over libsodium.
//
// Every argument is borrowed. The key must be 32 bytes and the nonce 12; the key is checked
// first. The key is copied into a fixed 32-byte buffer for the call and that copy is wiped
// before returning. Nothing is kept between calls, so all functions may run on any thread.
//
// The `_into` forms write into a buffer the caller sized (the payload writer and reader use them
// to put the output where it belongs without copying it again); the plain forms return a new
// byte string. Both forms make the same checks and fail with the same texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/error.h"

namespace quilm_core::crypto::low::chacha20poly1305 {

inline constexpr size_t KEY_BYTES = 32;
inline constexpr size_t NONCE_BYTES = 12;
inline constexpr size_t TAG_BYTES = 16;

using Bytes = std::span<const uint8_t>;

// The ciphertext (as long as `message`) followed by the 16-byte tag.
std::expected<std::vector<uint8_t>, error::CryptoError> encrypt(Bytes key, Bytes nonce, Bytes ad,
                                                                Bytes message);

// The plaintext of `ciphertext` (ciphertext followed by its tag). Any changed byte of the key,
// nonce, additional data, ciphertext or tag, and a ciphertext shorter than the tag, fail with
// the same authentication error.
std::expected<std::vector<uint8_t>, error::CryptoError> decrypt(Bytes key, Bytes nonce, Bytes ad,
                                                                Bytes ciphertext);

// As `encrypt`, writing into `out`, which must hold exactly message.size() + TAG_BYTES bytes.
// `out` must not overlap `message` unless both start at the same address.
std::expected<void, error::CryptoError> encrypt_into(Bytes key, Bytes nonce, Bytes ad,
                                                     Bytes message, std::span<uint8_t> out);

// As `decrypt`, writing into `out`, which must hold exactly ciphertext.size() - TAG_BYTES bytes
// (0 when the ciphertext is shorter than the tag). On failure `out` holds zeros.
std::expected<void, error::CryptoError> decrypt_into(Bytes key, Bytes nonce, Bytes ad,
                                                     Bytes ciphertext, std::span<uint8_t> out);

}  // namespace quilm_core::crypto::low::chacha20poly1305

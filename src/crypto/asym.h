#pragma once
// crypto::asym: the core's one public-key format, a versioned sealed box.
//
//   offset 0   1 byte   version (3)
//          1   rest     libsodium sealed box: ephemeral public key (32), ciphertext, tag (16)
//
// so a sealed message is SEALED_OVERHEAD (49) bytes longer than the message. Anyone can seal to
// a public key; opening needs the matching key pair. Used for invite messages sealed to the
// invitee's public key.
//
// Opening checks, in this order: empty input (decrypt failed), the version byte (before any key
// is looked at), the public key's size, the secret key's size, then the box itself. Plain
// functions of their arguments; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/key.h"

namespace quilm_core::crypto::asym {

inline constexpr uint8_t SEALED_VERSION = 3;
inline constexpr size_t SEALED_OVERHEAD = 49;

// The version byte followed by the sealed box of `message` for `public_key`. Fails as
// low::asym::encrypt does: BadData "crypto::low::async::encrypt() -- bad public key given" for a
// key that is not 32 bytes, OperationFailed "crypto::low::async::encrypt() -- encrypt failed" for
// a key that libsodium refuses. The message is only read; the rvalue form takes a buffer handed
// over.
std::expected<std::vector<uint8_t>, error::CryptoError> encrypt(const key::Key& public_key,
                                                                std::span<const uint8_t> message);
std::expected<std::vector<uint8_t>, error::CryptoError> encrypt(const key::Key& public_key,
                                                                std::vector<uint8_t>&& message);

// The message sealed in `data` for the pair (`public_key`, `secret_key`). Empty data fails with
// OperationFailed "crypto::low::async::decrypt() -- decrypt failed"; a first byte other than 3
// with NotImplemented "crypto::asym::decrypt() -- found version <byte> (which is not
// implemented)"; the rest fails as low::asym::decrypt does.
std::expected<std::vector<uint8_t>, error::CryptoError> decrypt(const key::Key& public_key,
                                                                const key::Key& secret_key,
                                                                std::span<const uint8_t> data);
std::expected<std::vector<uint8_t>, error::CryptoError> decrypt(const key::Key& public_key,
                                                                const key::Key& secret_key,
                                                                std::vector<uint8_t>&& data);

}  // namespace quilm_core::crypto::asym

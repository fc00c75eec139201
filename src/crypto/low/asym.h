#pragma once
// crypto::low::asym: Curve25519 key pairs and anonymous sealed boxes over libsodium.
//
// A sealed box (crypto_box_seal) is the sender's fresh ephemeral public key (32 bytes), then the
// message encrypted with XSalsa20-Poly1305 under the X25519 secret shared by the ephemeral key
// and the recipient's key, with its 16-byte tag: 48 bytes more than the message. Anyone can seal
// to a public key; only the holder of the matching secret key opens it.
//
// The failure texts name the module "crypto::low::async"; they are part of the error texts the
// host sees. Keys are borrowed; the secret key is copied into a fixed buffer for the length of a
// call and that copy is wiped before returning. Nothing is kept between calls: every function
// may run on any thread at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/key.h"

namespace quilm_core::crypto::low::asym {

inline constexpr size_t PUBLIC_KEY_BYTES = 32;
inline constexpr size_t SECRET_KEY_BYTES = 32;
// What a sealed box adds to its message: the ephemeral public key and the tag.
inline constexpr size_t SEAL_BYTES = 48;

using Bytes = std::span<const uint8_t>;

struct KeyPair {
    key::Key public_key;
    key::Key secret_key;
};

// A new key pair (crypto_box_curve25519xsalsa20poly1305_keypair), both halves 32 bytes, written
// straight into their wiped keys. Never fails.
KeyPair keygen();

// The sealed box of `message` for `public_key`. A public key that is not 32 bytes fails with
// BadData "crypto::low::async::encrypt() -- bad public key given"; a public key that libsodium
// refuses (a point of small order, with which the shared secret would be known to everyone)
// with OperationFailed "crypto::low::async::encrypt() -- encrypt failed".
std::expected<std::vector<uint8_t>, error::CryptoError> encrypt(Bytes public_key, Bytes message);

// As `encrypt`, writing into `out`, which must hold exactly message.size() + SEAL_BYTES bytes and
// must not overlap `message`.
std::expected<void, error::CryptoError> encrypt_into(Bytes public_key, Bytes message,
                                                     std::span<uint8_t> out);

// The message of `sealed`, checked in this order: a public key that is not 32 bytes fails with
// BadData "crypto::low::async::decrypt() -- bad public key given", a secret key that is not 32
// bytes with BadData "crypto::low::async::decrypt() -- bad private key given"; a box that does
// not open (another key pair, a changed byte, fewer than 48 bytes) with OperationFailed
// "crypto::low::async::decrypt() -- decrypt failed".
std::expected<std::vector<uint8_t>, error::CryptoError> decrypt(Bytes public_key, Bytes secret_key,
                                                                Bytes sealed);

}  // namespace quilm_core::crypto::low::asym

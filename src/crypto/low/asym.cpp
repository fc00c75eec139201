/*
 * Makes key pairs and seals or opens anonymous boxes with libsodium, turning its return codes into
 * crypto errors. The allocating encrypt sizes a buffer and hands it to encrypt_into, which does
 * the sealing, while decrypt does its own checks and opens the box itself. Key lengths are checked
 * before libsodium sees the pointers, because its functions take no key length and would read past
 * a short key.
 */
#include "crypto/low/asym.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/crypto.h"

namespace quilm_core::crypto::low::asym {

using error::CryptoError;

// The sealed-box calls use the generic crypto_box sizes while keygen names the primitive outright,
// so both sets must agree with the constants for generated keys to fit both.
static_assert(PUBLIC_KEY_BYTES == crypto_box_curve25519xsalsa20poly1305_PUBLICKEYBYTES);
static_assert(SECRET_KEY_BYTES == crypto_box_curve25519xsalsa20poly1305_SECRETKEYBYTES);
static_assert(PUBLIC_KEY_BYTES == crypto_box_PUBLICKEYBYTES);
static_assert(SECRET_KEY_BYTES == crypto_box_SECRETKEYBYTES);
static_assert(SEAL_BYTES == crypto_box_SEALBYTES);

namespace {

// The secret key for the length of one call.
class SecretKeyCopy {
public:
    // Copies without a bounds check, so the caller must have verified that the key is exactly
    // SECRET_KEY_BYTES long; a longer one would overrun the array and a shorter one leave its tail
    // uninitialised.
    explicit SecretKeyCopy(Bytes key) noexcept {
        std::copy(key.begin(), key.end(), bytes_.begin());
    }
    SecretKeyCopy(const SecretKeyCopy&) = delete;
    SecretKeyCopy& operator=(const SecretKeyCopy&) = delete;
    // sodium_memzero is used because a plain memset on a dying object may be optimised away. The
    // destructor runs on both the success and the failure return of decrypt.
    ~SecretKeyCopy() { sodium_memzero(bytes_.data(), bytes_.size()); }
    const unsigned char* data() const noexcept { return bytes_.data(); }

private:
    std::array<unsigned char, SECRET_KEY_BYTES> bytes_;
};

CryptoError encrypt_failed() {
    return CryptoError::operation_failed("crypto::low::async::encrypt() -- encrypt failed");
}

CryptoError decrypt_failed() {
    return CryptoError::operation_failed("crypto::low::async::decrypt() -- decrypt failed");
}

// Message lengths need no limit check: libsodium's limit is within 16 bytes of SIZE_MAX, beyond
// any buffer that can be allocated.

}  // namespace

KeyPair keygen() {
    crypto::init();
    // Both buffers must have their full size before the call, which writes 32 bytes through each
    // raw pointer.
    KeyPair pair{key::Key::zeroed(PUBLIC_KEY_BYTES), key::Key::zeroed(SECRET_KEY_BYTES)};
    crypto_box_curve25519xsalsa20poly1305_keypair(pair.public_key.writable_bytes().data(),
                                                  pair.secret_key.writable_bytes().data());
    return pair;
}

std::expected<void, CryptoError> encrypt_into(Bytes public_key, Bytes message,
                                              std::span<uint8_t> out) {
    if (public_key.size() != PUBLIC_KEY_BYTES) {
        return std::unexpected(
            CryptoError::bad_data("crypto::low::async::encrypt() -- bad public key given"));
    }
    // The size must match exactly, since libsodium receives no output length: a 5-byte message
    // needs 53 bytes, and a smaller buffer would be overrun.
    if (out.size() != message.size() + SEAL_BYTES) {
        return std::unexpected(
            CryptoError::operation_failed("crypto::low::async::encrypt() -- bad output size"));
    }
    if (!crypto::init()) return std::unexpected(encrypt_failed());
    // An empty span may hold a null pointer, so an empty message is passed as this address with
    // length 0. Its box is still 48 bytes long.
    static const unsigned char empty = 0;
    if (crypto_box_seal(out.data(), message.empty() ? &empty : message.data(), message.size(),
                        public_key.data()) != 0) {
        // The buffer belongs to the caller and may be partly written by now; clearing it keeps a
        // failed call from leaving something that resembles a box.
        sodium_memzero(out.data(), out.size());
        return std::unexpected(encrypt_failed());
    }
    return {};
}

std::expected<std::vector<uint8_t>, CryptoError> encrypt(Bytes public_key, Bytes message) {
    // Repeated from encrypt_into so that a bad key fails before the buffer is allocated.
    if (public_key.size() != PUBLIC_KEY_BYTES) {
        return std::unexpected(
            CryptoError::bad_data("crypto::low::async::encrypt() -- bad public key given"));
    }
    std::vector<uint8_t> out(message.size() + SEAL_BYTES);
    if (auto r = encrypt_into(public_key, message, out); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt(Bytes public_key, Bytes secret_key,
                                                         Bytes sealed) {
    if (public_key.size() != PUBLIC_KEY_BYTES) {
        return std::unexpected(
            CryptoError::bad_data("crypto::low::async::decrypt() -- bad public key given"));
    }
    if (secret_key.size() != SECRET_KEY_BYTES) {
        return std::unexpected(
            CryptoError::bad_data("crypto::low::async::decrypt() -- bad private key given"));
    }
    // The length test must precede the subtraction below: with 47 bytes, 47 - 48 would wrap to a
    // huge size. Exactly 48 bytes is allowed and opens to an empty message if it authenticates.
    if (sealed.size() < SEAL_BYTES || !crypto::init()) return std::unexpected(decrypt_failed());
    std::vector<uint8_t> out(sealed.size() - SEAL_BYTES);
    // libsodium writes nothing to `out` for an empty message, but wants a valid address.
    unsigned char empty = 0;
    const SecretKeyCopy sk(secret_key);
    if (crypto_box_seal_open(out.empty() ? &empty : out.data(), sealed.data(), sealed.size(),
                             public_key.data(), sk.data()) != 0) {
        return std::unexpected(decrypt_failed());
    }
    return out;
}

}  // namespace quilm_core::crypto::low::asym

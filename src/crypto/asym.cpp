/*
 * Puts a version byte in front of the sealed box that low::asym makes, and checks and strips it
 * again on opening. The low layer does the cryptography and its errors are passed on unchanged,
 * while the framing and the size of the sealed output are settled here.
 */
#include "crypto/asym.h"

#include <string>
#include <utility>

#include "crypto/low/asym.h"

namespace quilm_core::crypto::asym {

using error::CryptoError;

// Ties the public constant to the low layer's box size: one version byte plus 48 bytes make 49.
static_assert(SEALED_OVERHEAD == 1 + low::asym::SEAL_BYTES);

std::expected<std::vector<uint8_t>, CryptoError> encrypt(const key::Key& public_key,
                                                         std::span<const uint8_t> message) {
    if (public_key.size() != low::asym::PUBLIC_KEY_BYTES) {
        // Checked before the output is allocated.
        return std::unexpected(
            CryptoError::bad_data("crypto::low::async::encrypt() -- bad public key given"));
    }
    // A 10-byte message gives 59 bytes: the version at offset 0 and the 58-byte box from offset 1.
    std::vector<uint8_t> out(message.size() + SEALED_OVERHEAD);
    out[0] = SEALED_VERSION;
    if (auto r = low::asym::encrypt_into(public_key.bytes(), message,
                                         std::span<uint8_t>(out).subspan(1));
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

// The buffer is only read, and the result is a new vector, so the caller's bytes stay as they
// were.
std::expected<std::vector<uint8_t>, CryptoError> encrypt(const key::Key& public_key,
                                                         std::vector<uint8_t>&& message) {
    return encrypt(public_key, std::span<const uint8_t>(message));
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt(const key::Key& public_key,
                                                         const key::Key& secret_key,
                                                         std::span<const uint8_t> data) {
    if (data.empty()) {
        // No version to look at: reported like any box that does not open.
        return std::unexpected(
            CryptoError::operation_failed("crypto::low::async::decrypt() -- decrypt failed"));
    }
    // The version decides how the rest is read, so it is checked before the keys are used.
    if (data[0] != SEALED_VERSION) {
        return std::unexpected(
            CryptoError::not_implemented("crypto::asym::decrypt() -- found version " +
                                         std::to_string(data[0]) + " (which is not implemented)"));
    }
    // The data has at least one byte here, so subspan(1) is valid; with the version byte alone it
    // is empty. Key sizes are left to the low layer.
    return low::asym::decrypt(public_key.bytes(), secret_key.bytes(), data.subspan(1));
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt(const key::Key& public_key,
                                                         const key::Key& secret_key,
                                                         std::vector<uint8_t>&& data) {
    return decrypt(public_key, secret_key, std::span<const uint8_t>(data));
}

}  // namespace quilm_core::crypto::asym

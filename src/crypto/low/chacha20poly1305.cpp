/*
 * Encrypts and decrypts with libsodium's ChaCha20-Poly1305, with the tag kept directly behind the
 * ciphertext. A shared check validates key, nonce, message size and library state before libsodium
 * is called, since its functions take raw pointers without key or nonce lengths. The allocating
 * forms run that check, size a buffer and pass it to the matching _into form, which checks again
 * because it can also be called directly. Output sizes are exact, so a successful call has filled
 * the whole buffer.
 */
#include "crypto/low/chacha20poly1305.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "crypto/crypto.h"

namespace quilm_core::crypto::low::chacha20poly1305 {

using error::CryptoError;

namespace {

// The length checks compare against these constants while libsodium reads and writes by its own,
// so the checks protect the buffers only while the two agree.
static_assert(KEY_BYTES == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(NONCE_BYTES == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(TAG_BYTES == crypto_aead_chacha20poly1305_ietf_ABYTES);

// The key for the length of one call; the copy never outlives it.
class KeyCopy {
public:
    // No bounds check here: the key must already have passed check(), or the copy could overrun
    // the array or leave part of it unset.
    explicit KeyCopy(Bytes key) noexcept { std::copy(key.begin(), key.end(), bytes_.begin()); }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    ~KeyCopy() { sodium_memzero(bytes_.data(), bytes_.size()); }
    const unsigned char* data() const noexcept { return bytes_.data(); }

private:
    std::array<unsigned char, KEY_BYTES> bytes_;
};

// libsodium aborts the process on a message beyond its limit; refuse it instead. No real
// payload comes near it (about 256 GiB).
constexpr size_t MESSAGE_MAX = crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX;

// The checks shared by both forms, in the order callers see them: key, nonce, then limits.
std::expected<void, CryptoError> check(const char* op, Bytes key, Bytes nonce, size_t plain_size) {
    // The texts are built only on failure: this runs on every call.
    auto text = [op](const char* what) {
        // For op "encrypt" and a wrong key length this gives "crypto::low::encrypt() -- bad key
        // given".
        return "crypto::low::" + std::string(op) + "() -- " + what;
    };
    if (key.size() != KEY_BYTES) {
        return std::unexpected(CryptoError::bad_data(text("bad key given")));
    }
    if (nonce.size() != NONCE_BYTES) {
        return std::unexpected(CryptoError::bad_data(text("bad nonce given")));
    }
    // Passing this test also means that adding TAG_BYTES to a message length cannot wrap, which
    // the size computations after the check depend on.
    if (plain_size > MESSAGE_MAX) {
        return std::unexpected(CryptoError::operation_failed(text("message too long")));
    }
    // Comes last, so a wrong argument is reported as such even when the library cannot start.
    if (!crypto::init()) {
        return std::unexpected(CryptoError::operation_failed(text("libsodium unavailable")));
    }
    return {};
}

// Clamps instead of subtracting blindly, as the sizes are unsigned: 20 bytes give 4, 16 give 0,
// and 15 also give 0 rather than wrapping to a huge number. A result of 0 therefore does not show
// that a tag is present; the decryption call settles that.
size_t plain_size_of(Bytes ciphertext) {
    return ciphertext.size() < TAG_BYTES ? 0 : ciphertext.size() - TAG_BYTES;
}

}  // namespace

std::expected<void, CryptoError> encrypt_into(Bytes key, Bytes nonce, Bytes ad, Bytes message,
                                              std::span<uint8_t> out) {
    if (auto ok = check("encrypt", key, nonce, message.size()); !ok) return ok;
    // libsodium is not told how large the output is, so this is the only guard against an overrun.
    // A 5-byte message needs exactly 21 bytes.
    if (out.size() != message.size() + TAG_BYTES) {
        return std::unexpected(
            CryptoError::operation_failed("crypto::low::encrypt() -- bad output size"));
    }
    KeyCopy k(key);
    unsigned long long written = 0;
    // The null argument is the secret nonce, which this cipher does not use. The written count
    // needs no reading, as it equals the output size already checked.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, message.data(), message.size(),
                                              ad.data(), ad.size(), nullptr, nonce.data(),
                                              k.data());
    return {};
}

std::expected<void, CryptoError> decrypt_into(Bytes key, Bytes nonce, Bytes ad, Bytes ciphertext,
                                              std::span<uint8_t> out) {
    if (auto ok = check("decrypt", key, nonce, plain_size_of(ciphertext)); !ok) return ok;
    // A ciphertext shorter than the tag passes here with an empty output; libsodium then rejects
    // it, so it ends in the same authentication error as a forged one.
    if (out.size() != plain_size_of(ciphertext)) {
        return std::unexpected(
            CryptoError::operation_failed("crypto::low::decrypt() -- bad output size"));
    }
    KeyCopy k(key);
    unsigned long long written = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(), ad.data(), ad.size(),
        nonce.data(), k.data());
    // The return code must be tested before the output is used, because it alone tells an
    // authenticated plaintext from a rejected one. It does not say which input was wrong, so one
    // text covers all cases.
    if (rc != 0) {
        return std::unexpected(CryptoError::authentication(
            "crypto::low::decrypt() -- authentication failed while decrypting"));
    }
    return {};
}

std::expected<std::vector<uint8_t>, CryptoError> encrypt(Bytes key, Bytes nonce, Bytes ad,
                                                         Bytes message) {
    // Checked before allocating, so an oversized message fails instead of throwing.
    if (auto ok = check("encrypt", key, nonce, message.size()); !ok) {
        // The error is moved into a new result because check() returns a result without a value, a
        // different type from the one returned here.
        return std::unexpected(std::move(ok.error()));
    }
    std::vector<uint8_t> out(message.size() + TAG_BYTES);
    if (auto r = encrypt_into(key, nonce, ad, message, out); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt(Bytes key, Bytes nonce, Bytes ad,
                                                         Bytes ciphertext) {
    if (auto ok = check("decrypt", key, nonce, plain_size_of(ciphertext)); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Sized by the same helper that decrypt_into compares against, so its size test holds for
    // short ciphertexts too.
    std::vector<uint8_t> out(plain_size_of(ciphertext));
    if (auto r = decrypt_into(key, nonce, ad, ciphertext, out); !r) {
        // Returning the error drops the local buffer, so the caller receives either the whole
        // authenticated plaintext or no bytes.
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

}  // namespace quilm_core::crypto::low::chacha20poly1305

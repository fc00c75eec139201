/*
 * Derives keys from passwords with libsodium's scrypt and cuts fixed-length salts out of SHA-512
 * digests. Both derivations reject bad arguments before any costly work, initialise the crypto
 * library, allocate a zeroed key of the final length and let libsodium write straight into it, so
 * no second buffer holds the key bytes here. The text overloads view their characters as bytes and
 * join the same path.
 */
#include "crypto/low/kdf.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/hash.h"

namespace quilm_core::crypto::low {

using error::CryptoError;

// libsodium gets the salt as a bare pointer and reads exactly this many bytes, so the two lengths
// must agree.
static_assert(GEN_KEY_SALT_BYTES == crypto_pwhash_scryptsalsa208sha256_SALTBYTES);
// gen_key_salt copies this many bytes out of the digest; a longer salt would read past its end.
static_assert(GEN_KEY_SALT_BYTES <= SHA512_BYTES);

namespace {

// libsodium is handed a valid pointer even for an empty password.
const uint8_t* data_or_dummy(std::span<const uint8_t> bytes) {
    // Static, so the pointer outlives the call. It goes out together with a length of 0, so the
    // byte's value has no effect on the key.
    static const uint8_t dummy = 0;
    return bytes.empty() ? &dummy : bytes.data();
}

// The result borrows the text's memory and must not outlive it. Zero bytes inside the text count
// like others.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<key::Key, CryptoError> gen_key(std::span<const uint8_t> password,
                                             std::span<const uint8_t> salt,
                                             unsigned long long opslimit, size_t memlimit) {
    // Must come before the derivation, which has no length argument for the salt and would read
    // beyond a shorter one.
    if (salt.size() != GEN_KEY_SALT_BYTES) {
        return std::unexpected(CryptoError::bad_data("crypto::low::gen_key() -- bad salt given"));
    }
    auto failed = [] {
        return CryptoError::operation_failed(
            "crypto::low::gen_key() -- could not generate key (OOM?)");
    };
    if (!crypto::init()) return std::unexpected(failed());
    auto key = key::Key::zeroed(GEN_KEY_BYTES);
    const auto out = key.writable_bytes();
    if (crypto_pwhash_scryptsalsa208sha256(out.data(), out.size(),
                                           reinterpret_cast<const char*>(data_or_dummy(password)),
                                           password.size(), salt.data(), opslimit, memlimit) != 0) {
        return std::unexpected(failed());  // the partial output is wiped with the key
    }
    return key;
}

std::expected<key::Key, CryptoError> gen_key(std::string_view password,
                                             std::span<const uint8_t> salt,
                                             unsigned long long opslimit, size_t memlimit) {
    return gen_key(bytes_of(password), salt, opslimit, memlimit);
}

std::array<uint8_t, GEN_KEY_SALT_BYTES> gen_key_salt(std::span<const uint8_t> text) {
    const auto digest = sha512(text);
    std::array<uint8_t, GEN_KEY_SALT_BYTES> salt;
    std::copy_n(digest.begin(), salt.size(), salt.begin());
    return salt;
}

std::array<uint8_t, GEN_KEY_SALT_BYTES> gen_key_salt(std::string_view text) {
    return gen_key_salt(bytes_of(text));
}

std::expected<key::Key, CryptoError> scrypt(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint64_t n, uint32_t r,
                                            uint32_t p, size_t out_len) {
    // libsodium checks these as well, but answers them like a lack of memory; a caller with bad
    // parameters should learn so.
    constexpr uint64_t MAX_OUT = ((uint64_t{1} << 32) - 1) * 32;
    // A power of two shares no bit with its predecessor: 16384 & 16383 is 0, but 12 & 11 is 8. The
    // test n < 2 is still needed, as 0 and 1 pass the bit test. The product is widened first: r =
    // p = 65536 gives 2^32, which would wrap to 0 in 32 bits and slip under the limit.
    const bool bad = n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 ||
                     uint64_t{r} * p >= (uint64_t{1} << 30) || out_len == 0 ||
                     uint64_t{out_len} > MAX_OUT;
    if (bad) {
        return std::unexpected(
            CryptoError::bad_data("crypto::low::scrypt() -- bad parameters given"));
    }
    auto failed = [] {
        return CryptoError::operation_failed(
            "crypto::low::scrypt() -- could not generate key (OOM?)");
    };
    if (!crypto::init()) return std::unexpected(failed());
    auto key = key::Key::zeroed(out_len);
    const auto out = key.writable_bytes();
    // This variant takes the salt's length too, so an empty salt is allowed and needs the dummy
    // pointer as well.
    if (crypto_pwhash_scryptsalsa208sha256_ll(data_or_dummy(password), password.size(),
                                              data_or_dummy(salt), salt.size(), n, r, p, out.data(),
                                              out.size()) != 0) {
        return std::unexpected(failed());
    }
    return key;
}

}  // namespace quilm_core::crypto::low

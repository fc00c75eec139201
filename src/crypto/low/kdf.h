#pragma once
// crypto::low: password key derivation with scrypt (Salsa20/8, SHA-256) over libsodium.
//
// `gen_key` is the derivation every caller uses: libsodium's scryptsalsa208sha256 password hash
// into 32 bytes, with an operations and a memory limit from which libsodium picks the scrypt
// parameters. The callers pass GEN_KEY_OPSLIMIT and GEN_KEY_MEMLIMIT (scrypt N = 16384, r = 8,
// p = 1, 16 MiB of memory) and a salt cut from a SHA-512 digest (`gen_key_salt`). The limits
// are part of the key: limits from which libsodium picks other parameters give another key,
// under which nothing stored before opens (more memory alone does not change N here).
//
// `scrypt` is the same function with N, r and p given directly and any salt and output length,
// for data made with explicit scrypt parameters.
//
// Derived keys are written straight into a wiped `Key`. The functions keep no state and may run
// on any thread at once; each call blocks its thread for the whole derivation and holds its
// memory (16 MiB at the callers' limits) until it returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "crypto/error.h"
#include "crypto/key.h"

namespace quilm_core::crypto::low {

inline constexpr size_t GEN_KEY_SALT_BYTES = 32;
inline constexpr size_t GEN_KEY_BYTES = 32;
inline constexpr unsigned long long GEN_KEY_OPSLIMIT = 524288;
inline constexpr size_t GEN_KEY_MEMLIMIT = 16777216;

// A 32-byte key from `password` (any length) and `salt`. A salt that is not 32 bytes fails with
// BadData "crypto::low::gen_key() -- bad salt given"; a derivation that libsodium refuses (its
// memory cannot be had, limits out of range) with OperationFailed
// "crypto::low::gen_key() -- could not generate key (OOM?)".
std::expected<key::Key, error::CryptoError> gen_key(std::span<const uint8_t> password,
                                                    std::span<const uint8_t> salt,
                                                    unsigned long long opslimit, size_t memlimit);
std::expected<key::Key, error::CryptoError> gen_key(std::string_view password,
                                                    std::span<const uint8_t> salt,
                                                    unsigned long long opslimit, size_t memlimit);

// The salt of `gen_key` for a salt text: the first 32 bytes of its SHA-512 digest.
std::array<uint8_t, GEN_KEY_SALT_BYTES> gen_key_salt(std::span<const uint8_t> text);
std::array<uint8_t, GEN_KEY_SALT_BYTES> gen_key_salt(std::string_view text);

// scrypt with explicit parameters: `n` a power of two from 2, `r` and `p` from 1 with r * p below
// 2^30, `out_len` from 1 to (2^32 - 1) * 32 bytes. Other parameters fail with BadData
// "crypto::low::scrypt() -- bad parameters given"; a derivation that libsodium refuses (memory)
// with OperationFailed "crypto::low::scrypt() -- could not generate key (OOM?)".
std::expected<key::Key, error::CryptoError> scrypt(std::span<const uint8_t> password,
                                                   std::span<const uint8_t> salt, uint64_t n,
                                                   uint32_t r, uint32_t p, size_t out_len);

}  // namespace quilm_core::crypto::low

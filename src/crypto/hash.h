#pragma once
// crypto: SHA-256 and SHA-512 digests (libsodium). Salts of password keys and derived nonces are
// cut from these digests by their callers. Plain functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quilm_core::crypto {

inline constexpr size_t SHA256_BYTES = 32;
inline constexpr size_t SHA512_BYTES = 64;

std::array<uint8_t, SHA256_BYTES> sha256(std::span<const uint8_t> data);
std::array<uint8_t, SHA256_BYTES> sha256(std::string_view text);
std::array<uint8_t, SHA512_BYTES> sha512(std::span<const uint8_t> data);
std::array<uint8_t, SHA512_BYTES> sha512(std::string_view text);

}  // namespace quilm_core::crypto

#pragma once
// crypto: the version 6 payload, the one format of every symmetric encryption in the core.
//
// A payload is a header followed by the ChaCha20-Poly1305 ciphertext and its 16-byte tag:
//
//   offset 0      2 bytes   format version, big-endian (6)
//          2      1 byte    description length N (1)
//          3      N bytes   description; its first byte is the cipher index (0)
//          3+N    1 byte    nonce length L (12)
//          4+N    L bytes   nonce
//          4+N+L  rest      ciphertext || tag
//
// The header bytes are the additional data of the cipher, so none of them can be changed
// without the payload failing to authenticate. When reading, the additional data is rebuilt
// from the values read, always with a description length of 1: a payload written with a longer
// description (and that header as its additional data) parses but never authenticates, and
// description bytes after the first are skipped. The version is never compared with any value:
// a changed version is an authentication failure.
//
// Every function here is a plain function of its arguments: nothing is kept between calls and
// all of them may run on any number of threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/error.h"
#include "crypto/key.h"

namespace quilm_core::crypto {

using error::CryptoError;

// The format version that `encrypt` writes.
inline constexpr uint16_t PAYLOAD_VERSION = 6;
// The ciphers a payload can name; the description byte is an index into this list.
inline constexpr std::array<std::string_view, 1> CIPHERS = {"chacha20poly1305"};
inline constexpr std::string_view DEFAULT_CIPHER = CIPHERS[0];
// What `encrypt` adds to the data: a 17-byte header and the 16-byte tag.
inline constexpr size_t PAYLOAD_OVERHEAD = 33;

// Initialises libsodium once for the process; later calls cost one atomic load. Every function
// of the cryptography calls it before first use, so hosts need not. False only when libsodium
// cannot be initialised at all.
bool init() noexcept;

// The position of `name` in CIPHERS (exact, case-sensitive), or Msg "not found: <name>".
std::expected<uint8_t, CryptoError> cipher_index(std::string_view name);

// The options of one encryption. The default (also `new_op()`) names "chacha20poly1305" and has
// no nonce, so that every encryption draws a fresh random nonce.
struct CryptoOp {
    std::string cipher{DEFAULT_CIPHER};
    std::optional<std::vector<uint8_t>> nonce;

    static CryptoOp new_op() { return {}; }
    // A fixed nonce makes the encryption deterministic; only for values that must be derivable
    // again (never reuse a nonce with the same key for different data). The cipher must be
    // known, else Msg "not found: <cipher>"; the nonce is kept as given and its length is
    // checked when it is used.
    static std::expected<CryptoOp, CryptoError> new_with_nonce(std::string cipher,
                                                               std::vector<uint8_t> nonce);
};

// The description part of the header: the cipher index.
struct PayloadDescription {
    uint8_t cipher_index = 0;
    bool operator==(const PayloadDescription&) const = default;
};

struct PayloadHeader {
    uint16_t version = PAYLOAD_VERSION;
    PayloadDescription description;
    std::vector<uint8_t> nonce;
    bool operator==(const PayloadHeader&) const = default;
};

// The header bytes: version (big-endian), 1, cipher index, the low 8 bits of the nonce length,
// the nonce. Never fails; the result type matches the other operations.
std::expected<std::vector<uint8_t>, CryptoError> serialize_header(const PayloadHeader& header);

// The payload of `data` under `key` (which must be 32 bytes). The result is always
// PAYLOAD_OVERHEAD bytes longer than the data. The span form only reads the data, for callers
// that keep their bytes; the rvalue form takes a buffer handed over, and one whose capacity
// holds PAYLOAD_OVERHEAD bytes beyond its data becomes the payload itself, sealed where it lies
// without a second buffer (the same bytes as the span form's for the same nonce).
std::expected<std::vector<uint8_t>, CryptoError> encrypt(const key::Key& key,
                                                         std::span<const uint8_t> data,
                                                         const CryptoOp& op = {});
std::expected<std::vector<uint8_t>, CryptoError> encrypt(const key::Key& key,
                                                         std::vector<uint8_t>&& data,
                                                         const CryptoOp& op = {});

// The plaintext of `payload`. Format errors are reported before the cipher index, the cipher
// index before the key, the key before the nonce, and all of them before authentication.
std::expected<std::vector<uint8_t>, CryptoError> decrypt(const key::Key& key,
                                                         std::span<const uint8_t> payload);
std::expected<std::vector<uint8_t>, CryptoError> decrypt(const key::Key& key,
                                                         std::vector<uint8_t>&& payload);

// Bytes from libsodium's random source (safe from any thread).
std::vector<uint8_t> random_bytes(size_t n);
void random_fill(std::span<uint8_t> out);

// 32 random bytes as 64 lower-case hexadecimal digits (the installation's client id). Never fails.
std::string random_hash();

}  // namespace quilm_core::crypto

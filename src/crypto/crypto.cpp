#include "crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "crypto/low/chacha20poly1305.h"

namespace quilm_core::crypto {

namespace aead = low::chacha20poly1305;

namespace {

constexpr size_t NONCE_BYTES = aead::NONCE_BYTES;
// The longest header: a nonce length byte can say at most 255.
constexpr size_t MAX_HEADER_BYTES = 5 + 255;

size_t header_size(size_t nonce_size) {
    return 5 + nonce_size;
}

// Writes the header bytes to `out` (header_size(nonce.size()) bytes).
void write_header(uint16_t version, uint8_t cipher, std::span<const uint8_t> nonce, uint8_t* out) {
    out[0] = static_cast<uint8_t>(version >> 8);
    out[1] = static_cast<uint8_t>(version & 0xff);
    out[2] = 1;  // the description is always one byte
    out[3] = cipher;
    out[4] = static_cast<uint8_t>(nonce.size() & 0xff);
    std::copy(nonce.begin(), nonce.end(), out + 5);
}

CryptoError malformed() {
    return CryptoError::bad_data("crypto::deserialize() -- malformed data passed");
}

}  // namespace

bool init() noexcept {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

std::expected<uint8_t, CryptoError> cipher_index(std::string_view name) {
    for (size_t i = 0; i < CIPHERS.size(); ++i) {
        if (CIPHERS[i] == name) return static_cast<uint8_t>(i);
    }
    return std::unexpected(CryptoError::msg("not found: " + std::string(name)));
}

std::expected<CryptoOp, CryptoError> CryptoOp::new_with_nonce(std::string cipher,
                                                              std::vector<uint8_t> nonce) {
    if (auto index = cipher_index(cipher); !index) return std::unexpected(std::move(index.error()));
    CryptoOp op;
    op.cipher = std::move(cipher);
    op.nonce = std::move(nonce);
    return op;
}

std::expected<std::vector<uint8_t>, CryptoError> serialize_header(const PayloadHeader& header) {
    std::vector<uint8_t> out(header_size(header.nonce.size()));
    write_header(header.version, header.description.cipher_index, header.nonce, out.data());
    return out;
}

namespace {

// The nonce an encryption uses: the one the operation gives, or fresh random bytes in `fresh`.
std::span<const uint8_t> nonce_for(const CryptoOp& op, std::array<uint8_t, NONCE_BYTES>& fresh) {
    if (op.nonce) return *op.nonce;
    random_fill(fresh);
    return fresh;
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> encrypt(const key::Key& key,
                                                         std::span<const uint8_t> data,
                                                         const CryptoOp& op) {
    if (op.cipher != DEFAULT_CIPHER) {
        return std::unexpected(CryptoError::not_implemented("mode not implemented: " + op.cipher +
                                                            " (try \"" +
                                                            std::string(DEFAULT_CIPHER) + "\")"));
    }
    std::array<uint8_t, NONCE_BYTES> fresh;
    const std::span<const uint8_t> nonce = nonce_for(op, fresh);
    auto index = cipher_index(op.cipher);
    if (!index) return std::unexpected(std::move(index.error()));

    // The payload is written once: the header, then the cipher writes ciphertext and tag
    // straight behind it, reading the header in place as its additional data.
    const size_t head = header_size(nonce.size());
    std::vector<uint8_t> out(head + data.size() + aead::TAG_BYTES);
    write_header(PAYLOAD_VERSION, *index, nonce, out.data());
    const std::span<uint8_t> all(out);
    if (auto r = aead::encrypt_into(key.bytes(), nonce, all.first(head), data, all.subspan(head));
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

std::expected<std::vector<uint8_t>, CryptoError> encrypt(const key::Key& key,
                                                         std::vector<uint8_t>&& data,
                                                         const CryptoOp& op) {
    const size_t head = header_size(op.nonce ? op.nonce->size() : NONCE_BYTES);
    const size_t size = data.size();
    if (op.cipher != DEFAULT_CIPHER || data.capacity() - size < head + aead::TAG_BYTES)
        return encrypt(key, std::span<const uint8_t>(data), op);
    // The buffer has room for the header and the tag: it becomes the payload. The data moves up
    // behind the header (within the buffer's capacity, so nothing is allocated) and the cipher
    // writes over it where it lies: a large buffer is never held twice.
    std::array<uint8_t, NONCE_BYTES> fresh;
    const std::span<const uint8_t> nonce = nonce_for(op, fresh);
    auto index = cipher_index(op.cipher);
    if (!index) return std::unexpected(std::move(index.error()));
    data.resize(head + size + aead::TAG_BYTES);
    std::memmove(data.data() + head, data.data(), size);
    write_header(PAYLOAD_VERSION, *index, nonce, data.data());
    const std::span<uint8_t> all(data);
    const std::span<const uint8_t> plain = all.subspan(head, size);
    if (auto r = aead::encrypt_into(key.bytes(), nonce, all.first(head), plain, all.subspan(head));
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    return std::move(data);
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt(const key::Key& key,
                                                         std::span<const uint8_t> payload) {
    const size_t size = payload.size();
    if (size < 3) return std::unexpected(malformed());
    const size_t desc_len = payload[2];
    if (size < 3 + desc_len) return std::unexpected(malformed());
    const auto version = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    if (desc_len == 0) {
        return std::unexpected(
            CryptoError::msg("PayloadDescription::from - bad desc length (< 2)"));
    }
    if (size == 3 + desc_len) return std::unexpected(malformed());
    const uint8_t cipher = payload[3];  // further description bytes are skipped
    const size_t nonce_len = payload[3 + desc_len];
    const size_t head = 4 + desc_len + nonce_len;
    if (head >= size) return std::unexpected(malformed());
    const auto nonce = payload.subspan(4 + desc_len, nonce_len);
    const auto ciphertext = payload.subspan(head);

    // Rebuilt from the values read, always with a one-byte description: a payload whose writer
    // authenticated a longer description is refused, and description bytes after the first are
    // not covered by the tag.
    std::array<uint8_t, MAX_HEADER_BYTES> ad;
    write_header(version, cipher, nonce, ad.data());
    const auto ad_bytes = std::span<const uint8_t>(ad).first(header_size(nonce_len));

    if (cipher >= CIPHERS.size()) {
        return std::unexpected(CryptoError::not_implemented(
            "the algorithm in this payload was not found: " + std::to_string(cipher)));
    }
    std::vector<uint8_t> out(
        ciphertext.size() < aead::TAG_BYTES ? 0 : ciphertext.size() - aead::TAG_BYTES);
    if (auto r = aead::decrypt_into(key.bytes(), nonce, ad_bytes, ciphertext, out); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt(const key::Key& key,
                                                         std::vector<uint8_t>&& payload) {
    return decrypt(key, std::span<const uint8_t>(payload));
}

void random_fill(std::span<uint8_t> out) {
    init();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    random_fill(out);
    return out;
}

std::string random_hash() {
    std::array<uint8_t, 32> bytes;
    random_fill(bytes);
    std::string out(bytes.size() * 2 + 1, '\0');  // sodium_bin2hex writes a terminating NUL
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

}  // namespace quilm_core::crypto

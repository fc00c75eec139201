#include "migrate/crypto/low.h"

namespace migrate::crypto::low {

namespace {
CryptoError todo() {
    return CryptoError::msg("not yet");
}
}  // namespace

CryptoError CryptoError::boxed(dyn_error::Box inner) {
    CryptoError e(Kind::Boxed, {});
    e.inner_ = std::move(inner);
    return e;
}
CryptoError CryptoError::cipher(CipherFailure failure) {
    CryptoError e(Kind::Cipher, {});
    e.failure_ = failure;
    return e;
}
CryptoError CryptoError::invalid_utf8() {
    return todo();
}
CryptoError CryptoError::invalid_hex_char() {
    return todo();
}
CryptoError CryptoError::invalid_hex_length() {
    return todo();
}
std::string CryptoError::display() const {
    return text_;
}
std::string CryptoError::debug() const {
    return text_;
}

Result<Bytes> sha256(ByteView) {
    return std::unexpected(todo());
}
std::string to_hex(ByteView) {
    return {};
}
Result<Bytes> from_hex(std::string_view) {
    return std::unexpected(todo());
}
std::string to_base64(ByteView) {
    return {};
}
Result<Bytes> from_base64(std::string_view) {
    return std::unexpected(todo());
}
Result<Bytes> hmac(Hasher, ByteView, ByteView) {
    return std::unexpected(todo());
}
bool secure_compare(ByteView, ByteView) {
    return false;
}
Bytes rand_bytes(size_t count) {
    return Bytes(count);
}
Result<Bytes> pbkdf2(Hasher, ByteView, ByteView, uint32_t, size_t) {
    return std::unexpected(todo());
}
Result<Bytes> aes_cbc_encrypt(ByteView, ByteView, ByteView) {
    return std::unexpected(todo());
}
Result<Bytes> aes_cbc_decrypt(ByteView, ByteView, ByteView) {
    return std::unexpected(todo());
}
Result<Bytes> aes_gcm_encrypt(ByteView, ByteView, ByteView, ByteView) {
    return std::unexpected(todo());
}
Result<Bytes> aes_gcm_decrypt(ByteView, ByteView, ByteView, ByteView) {
    return std::unexpected(todo());
}

}  // namespace migrate::crypto::low

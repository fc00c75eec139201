#include "migrate/crypto/mod.h"

namespace migrate::crypto {

namespace {
CryptoError todo() {
    return CryptoError::msg("not yet");
}
}  // namespace

Result<PayloadDescription> PayloadDescription::from(ByteView) {
    return std::unexpected(todo());
}
Bytes PayloadDescription::as_vec() const {
    return {};
}
Result<Payload> parse_payload(ByteView) {
    return std::unexpected(todo());
}
Result<Bytes> serialize_header(const Payload&) {
    return std::unexpected(todo());
}
Result<CryptoOp> CryptoOp::new_with_iv_utf8(std::string_view, std::string_view, Bytes, uint8_t) {
    return std::unexpected(todo());
}
Result<key::Key> fix_utf8_key(const key::Key&) {
    return std::unexpected(todo());
}
Result<Bytes> decrypt(const key::Key&, ByteView) {
    return std::unexpected(todo());
}
Result<Bytes> encrypt(const key::Key&, Bytes, const CryptoOp&) {
    return std::unexpected(todo());
}
Result<std::string> encrypt_v0(const key::Key&, ByteView, ByteView) {
    return std::unexpected(todo());
}

}  // namespace migrate::crypto

namespace migrate {

MResult<crypto::Bytes> detect_old_format(std::string_view) {
    return std::unexpected(MError::not_implemented());
}
MResult<ravo::Value> decrypt_val(const crypto::key::Key&, const ravo::Value&) {
    return std::unexpected(MError::not_implemented());
}

}  // namespace migrate

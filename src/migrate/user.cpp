/*
 * Derives a login key and an auth text from a user name and password, under one of two schemes
 * chosen by version number. generate_auth picks auth_v0 or auth_v1; each gets its key from
 * generate_key first, then encrypts a text that starts with the password's hash. Salts and IVs are
 * computed from the inputs and constants, and a failing step ends the call with its error.
 */
#include "migrate/user.h"

#include <cmath>

#include "migrate/crypto/low.h"
#include "migrate/crypto/mod.h"

namespace migrate::user {

namespace {

namespace low = crypto::low;
using crypto::key::Key;

constexpr std::string_view V0_SALT_SUFFIX = ":b_dash_with_dil";
constexpr std::string_view V0_IV_FILLER = "d07e3ab5196f2c48";
constexpr uint32_t V0_ITERATIONS = 400;
constexpr size_t KEY_LEN = 32;
constexpr size_t IV_LEN = 16;

// The result is 64 characters for an input of any length, which lets callers cut pieces at fixed
// positions.
MResult<std::string> sha256_hex(std::string_view text) {
    return low::to_hex(MTRY(low::sha256(low::as_bytes(text))));
}

// The leading byte of the version-1 auth payload: the hex pair at 18 and 19 of the password's
// hash, scaled from 0..255 to 0..127.
uint8_t utf8_byte(std::string_view plain) {
    // substr throws when the text is shorter than 18 bytes; auth_v1 passes 64 + 1 + 64 = 129.
    const auto pair = low::from_hex(plain.substr(18, 2));
    const double b = pair ? (*pair)[0] : 0;
    // For "ff", 255 / 256 * 128 = 127.5 is floored to 127, so the byte stays in the ASCII range.
    return static_cast<uint8_t>(std::floor(b / 256.0 * 128.0));
}

MResult<std::pair<Key, std::string>> auth_v1(std::string_view username, std::string_view password) {
    Key key = MTRY(generate_key(username, password, 1, LOGIN_ITERATIONS));
    const std::string pw_hash = MTRY(sha256_hex(password));
    // Password before user name: the other order would give another IV and so another auth text.
    const std::string iv_source = MTRY(sha256_hex(std::string(password) + std::string(username)));
    // The IV is the first 16 hex characters taken as text, not the 8 bytes they would decode to.
    const auto iv = low::as_bytes(std::string_view(iv_source).substr(0, IV_LEN));
    const std::string plain = pw_hash + ":" + MTRY(sha256_hex(username));
    const auto op = MTRY(crypto::CryptoOp::new_with_iv_utf8(
        "aes", "gcm", low::Bytes(iv.begin(), iv.end()), utf8_byte(plain)));
    const auto pb = low::as_bytes(plain);
    const auto sealed = MTRY(crypto::encrypt(key, low::Bytes(pb.begin(), pb.end()), op));
    return std::pair{std::move(key), low::to_base64(sealed)};
}

MResult<std::pair<Key, std::string>> auth_v0(std::string_view username, std::string_view password) {
    Key key = MTRY(generate_key(username, password, 0, 0));
    // A 3-byte name is filled up with 13 filler bytes; a name of 16 bytes or more supplies the
    // whole IV itself. The filler is 16 bytes long, so even an empty name gives a full IV.
    const std::string iv = (std::string(username) + std::string(V0_IV_FILLER)).substr(0, IV_LEN);
    const std::string plain = MTRY(sha256_hex(password)) + ":" + std::string(username);
    std::string auth = MTRY(crypto::encrypt_v0(key, low::as_bytes(iv), low::as_bytes(plain)));
    return std::pair{std::move(key), std::move(auth)};
}

}  // namespace

MResult<Key> generate_key(std::string_view username, std::string_view password, uint16_t version,
                          uint32_t iterations) {
    switch (version) {
        case 0: {
            const std::string salt = std::string(username) + std::string(V0_SALT_SUFFIX);
            return Key(MTRY(low::pbkdf2(low::Hasher::Sha1, low::as_bytes(password),
                                        low::as_bytes(salt), V0_ITERATIONS, KEY_LEN)));
        }
        case 1: {
            // The salt is the 64-character hex text, not the 32 digest bytes.
            const std::string salt = MTRY(sha256_hex(username));
            return Key(MTRY(low::pbkdf2(low::Hasher::Sha256, low::as_bytes(password),
                                        low::as_bytes(salt), iterations, KEY_LEN)));
        }
        default:
            return std::unexpected(MError::not_implemented());
    }
}

MResult<std::pair<Key, std::string>> generate_auth(std::string_view username,
                                                   std::string_view password, uint16_t version,
                                                   const util::Host& host) {
    // Logged before the version is checked, so an unsupported version leaves a line too.
    host.write(log::Level::Info, "migrate::user",
               "user::generate_auth() -- generating v" + std::to_string(version) + " auth");
    switch (version) {
        case 0:
            return auth_v0(username, password);
        case 1:
            return auth_v1(username, password);
        default:
            return std::unexpected(MError::not_implemented());
    }
}

}  // namespace migrate::user

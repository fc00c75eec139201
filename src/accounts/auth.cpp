#include "accounts/detail/auth.h"

#include <fmt/format.h>
#include <locale.h>
#include <sodium.h>
#include <wctype.h>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "accounts/sites.h"
#include "codec/codec.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "crypto/low/kdf.h"
#include "models/user.h"
#include "models/validate.h"
#include "ser/crypto_error.h"
#include "util/logger.h"

namespace quilm_core::accounts::auth {

namespace {

constexpr const char* TARGET = "quilm_core::accounts::auth";
constexpr size_t NONCE_BYTES = 12;
constexpr size_t MAX_ID_CHARS = 64;

// ---- UTF-8 code points --------------------------------------------------------------------------

struct Decoded {
    char32_t cp;
    size_t len;  // 0: not a valid sequence at this position
};

Decoded decode_at(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (i + len > s.size()) return {0, 0};
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The C library's Unicode character tables (the C.UTF-8 locale), made once and kept for the
// process; null when the locale is not installed, and then only ASCII letters are mapped.
locale_t unicode_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    const locale_t loc = unicode_locale();
    if (!loc) return cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_letter(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    const locale_t loc = unicode_locale();
    return loc && iswalpha_l(static_cast<wint_t>(cp), loc);
}

// More than `max` characters, counted as the user's own checks count them (every byte that does
// not continue a sequence). Four bytes hold at most one character, so a longer text is refused
// without being read.
bool longer_than(std::string_view text, size_t max) {
    if (text.size() <= max) return false;
    if (text.size() > 4 * max) return true;
    size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n > max;
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;
constexpr char32_t CAPITAL_I_WITH_DOT = 0x0130;

}  // namespace

std::string lower(std::string_view text) {
    // Code points first, so that the context rule of the capital sigma can look both ways.
    std::vector<Decoded> points;
    points.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        Decoded d = decode_at(text, i);
        if (d.len == 0) d = {static_cast<unsigned char>(text[i]), 0};  // a stray byte, kept
        points.push_back(d);
        i += d.len == 0 ? 1 : d.len;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t k = 0; k < points.size(); ++k) {
        const Decoded& d = points[k];
        if (d.len == 0) {
            out += static_cast<char>(d.cp);
            continue;
        }
        if (d.cp == CAPITAL_I_WITH_DOT) {
            // The full mapping keeps the dot as a combining character: "i" + U+0307.
            out += 'i';
            encode(0x0307, out);
            continue;
        }
        if (d.cp == CAPITAL_SIGMA) {
            // At the end of a word the capital sigma becomes the final form.
            const bool after_letter =
                k > 0 && points[k - 1].len != 0 && is_letter(points[k - 1].cp);
            const bool before_letter =
                k + 1 < points.size() && points[k + 1].len != 0 && is_letter(points[k + 1].cp);
            if (after_letter && !before_letter) {
                encode(FINAL_SIGMA, out);
                continue;
            }
        }
        encode(simple_lower(d.cp), out);
    }
    return out;
}

Result<std::pair<crypto::key::Key, std::string>> generate_auth(std::string_view username,
                                                               std::string_view password,
                                                               uint16_t version) {
    QLOG_INFO(TARGET, "user::generate_auth() -- generating v{} auth", version);
    if (version != 0) return fail(QError::wrap(QError::not_implemented(), VERSION_SITE));

    std::string salt_text = "v";
    salt_text += std::to_string(version);
    salt_text += '/';
    salt_text += username;
    const auto salt = crypto::low::gen_key_salt(salt_text);
    auto key = crypto::low::gen_key(password, salt, crypto::low::GEN_KEY_OPSLIMIT,
                                    crypto::low::GEN_KEY_MEMLIMIT);
    if (!key) return fail(to_qerror(std::move(key).error()));

    const auto name_digest = crypto::sha512(username);
    std::vector<uint8_t> nonce(name_digest.begin(), name_digest.begin() + NONCE_BYTES);
    auto op =
        crypto::CryptoOp::new_with_nonce(std::string(crypto::DEFAULT_CIPHER), std::move(nonce));
    if (!op) return fail(to_qerror(std::move(op).error()));

    // The digest of the passphrase stands for the passphrase: it is wiped once encrypted.
    auto pass_digest = crypto::sha512(password);
    std::string plain = codec::hex_encode(pass_digest);
    sodium_memzero(pass_digest.data(), pass_digest.size());
    auto payload = crypto::encrypt(
        *key,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
        *op);
    sodium_memzero(plain.data(), plain.size());
    if (!payload) return fail(to_qerror(std::move(payload).error()));
    return std::pair{std::move(*key), codec::hex_encode(*payload)};
}

Result<void> check_lengths(std::string_view username, std::string_view password) {
    if (longer_than(username, MAX_USERNAME_CHARS)) {
        return fail(QError::wrap(
            QError::validation("user", {{"username", fmt::format("Please enter a username {} "
                                                                 "characters or shorter.",
                                                                 MAX_USERNAME_CHARS)}}),
            models::validate::VALIDATE_SITE));
    }
    if (longer_than(password, MAX_PASSWORD_CHARS)) {
        return fail(QError::wrap(
            QError::validation("user", {{"password", fmt::format("Please enter a passphrase {} "
                                                                 "characters or shorter.",
                                                                 MAX_PASSWORD_CHARS)}}),
            models::user::VALIDATE_USER_SITE));
    }
    return {};
}

Result<void> check_user_id(std::string_view id) {
    // Decimal ids, the server's own, are a subset of this alphabet; ".", "/", "*" and the like,
    // which could climb out of a folder or widen a pattern, are not in it.
    bool ok = !id.empty() && id.size() <= MAX_ID_CHARS;
    for (char c : id) {
        if (!ok) break;
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             c == '_' || c == '-';
    }
    if (!ok) return fail(QError::bad_value("invalid user id"));
    return {};
}

}  // namespace quilm_core::accounts::auth

#include "migrate/crypto/mod.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace migrate::crypto {

namespace {

constexpr size_t kIvLen = 16;
constexpr size_t kMacLen = 32;
constexpr size_t kKeyLen = 32;
// The text form ends in ":i" and the IV's 32 hexadecimal digits.
constexpr size_t kTextTail = 34;
constexpr size_t kTextIvDigits = 32;
constexpr uint16_t kLastBinaryVersion = 2000;

CryptoError too_short() {
    return CryptoError::msg("payload too short");
}

uint16_t read_version(ByteView p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool text_form(uint16_t version) {
    return version > kLastBinaryVersion;
}
bool has_mac(uint16_t version) {
    return version <= 4;
}

void wipe(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// "<base64 ciphertext>:i<hex IV>": the two characters between are not looked at.
Result<Payload> parse_text_form(ByteView p, uint16_t version) {
    if (p.size() < kTextTail) return std::unexpected(too_short());
    const ByteView body = p.first(p.size() - kTextTail);
    const ByteView iv_digits = p.last(kTextIvDigits);
    if (!low::decode_utf8(body) || !low::decode_utf8(iv_digits)) {
        return std::unexpected(CryptoError::invalid_utf8());
    }
    Payload out;
    out.version = version;
    out.ciphertext = MTRY(low::from_base64(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    out.iv = MTRY(low::from_hex(
        std::string_view(reinterpret_cast<const char*>(iv_digits.data()), iv_digits.size())));
    if (out.iv.size() != kIvLen) return std::unexpected(CryptoError::msg("bad iv length"));
    return out;
}

// The two keys of one payload of versions 1 to 4: cipher key, then MAC key.
struct PayloadKeys {
    key::Key cipher;
    key::Key mac;
};

Result<PayloadKeys> derive_keys(const key::Key& key, const PayloadDescription& desc) {
    if (!desc.kdf) return std::unexpected(CryptoError::msg("derive_keys: no kdf present in desc"));
    auto both = MTRY(low::pbkdf2(low::Hasher::Sha256, key.bytes(), {}, 2, 2 * kKeyLen));
    PayloadKeys keys{key::Key(Bytes(both.begin(), both.begin() + kKeyLen)),
                     key::Key(Bytes(both.begin() + kKeyLen, both.end()))};
    wipe(both);
    return keys;
}

// The authenticated data of versions 1 to 4: the first digit of (version + description length),
// the description, the IV, the ciphertext.
Bytes mac_input(const Payload& p, const Bytes& desc) {
    const std::string sum = std::to_string(p.version + desc.size());
    Bytes out;
    out.reserve(1 + desc.size() + p.iv.size() + p.ciphertext.size());
    out.push_back(static_cast<uint8_t>(sum[0]));
    out.insert(out.end(), desc.begin(), desc.end());
    out.insert(out.end(), p.iv.begin(), p.iv.end());
    out.insert(out.end(), p.ciphertext.begin(), p.ciphertext.end());
    return out;
}

Result<Bytes> open_hmac_cbc(const key::Key& key, const Payload& p) {
    const PayloadKeys keys = MTRY(derive_keys(key, p.desc));
    const auto mac =
        MTRY(low::hmac(low::Hasher::Sha256, keys.mac.bytes(), mac_input(p, p.desc.as_vec())));
    if (!low::secure_compare(mac, p.mac)) {
        return std::unexpected(CryptoError::authentication("HMAC authentication failed"));
    }
    return low::aes_cbc_decrypt(keys.cipher.bytes(), p.iv, p.ciphertext);
}

}  // namespace

Result<PayloadDescription> PayloadDescription::from(ByteView bytes) {
    if (bytes.size() < 2) {
        return std::unexpected(
            CryptoError::msg("PayloadDescription::from - bad desc length (< 2)"));
    }
    PayloadDescription d;
    d.cipher = bytes[0];
    d.block_mode = bytes[1];
    if (bytes.size() >= 3) d.padding = bytes[2];
    if (bytes.size() >= 4) d.kdf = bytes[3];
    return d;
}

Bytes PayloadDescription::as_vec() const {
    Bytes out{cipher, block_mode};
    if (padding) {
        out.push_back(*padding);
        if (kdf) out.push_back(*kdf);
    }
    return out;
}

Result<Payload> parse_payload(ByteView p) {
    if (p.size() < 2) return std::unexpected(too_short());
    const uint16_t version = read_version(p);
    if (text_form(version)) return parse_text_form(p, version);
    size_t off;
    Payload out;
    out.version = version;
    if (has_mac(version)) {
        if (p.size() < 2 + kMacLen + 1) return std::unexpected(too_short());
        out.mac.assign(p.begin() + 2, p.begin() + 2 + kMacLen);
        off = 2 + kMacLen;
    } else {
        if (p.size() < 3) return std::unexpected(too_short());
        off = 2;
    }
    const size_t n = p[off++];
    if (n < 2) return std::unexpected(PayloadDescription::from(p.subspan(off, 0)).error());
    if (p.size() - off < n) return std::unexpected(too_short());
    out.desc = MTRY(PayloadDescription::from(p.subspan(off, n)));
    off += n;
    if (p.size() - off < kIvLen) return std::unexpected(too_short());
    out.iv.assign(p.begin() + static_cast<std::ptrdiff_t>(off),
                  p.begin() + static_cast<std::ptrdiff_t>(off + kIvLen));
    off += kIvLen;
    out.ciphertext.assign(p.begin() + static_cast<std::ptrdiff_t>(off), p.end());
    return out;
}

Result<Bytes> serialize_header(const Payload& payload) {
    const Bytes desc = payload.desc.as_vec();
    Bytes out;
    out.reserve(2 + payload.mac.size() + 1 + desc.size() + payload.iv.size());
    out.push_back(static_cast<uint8_t>(payload.version >> 8));
    out.push_back(static_cast<uint8_t>(payload.version & 0xff));
    if (has_mac(payload.version)) out.insert(out.end(), payload.mac.begin(), payload.mac.end());
    out.push_back(static_cast<uint8_t>(desc.size()));
    out.insert(out.end(), desc.begin(), desc.end());
    out.insert(out.end(), payload.iv.begin(), payload.iv.end());
    return out;
}

Result<CryptoOp> CryptoOp::new_with_iv_utf8(std::string_view cipher, std::string_view block_mode,
                                            Bytes iv, uint8_t utf8_byte) {
    const auto known = [](const auto& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!known(kCipherNames, cipher)) {
        return std::unexpected(CryptoError::msg("not found: " + std::string(cipher)));
    }
    if (!known(kBlockModeNames, block_mode)) {
        return std::unexpected(CryptoError::msg("not found: " + std::string(block_mode)));
    }
    return CryptoOp{std::string(cipher), std::string(block_mode), std::move(iv), utf8_byte};
}

Result<key::Key> fix_utf8_key(const key::Key& key) {
    if (key.size() == kKeyLen) return key;
    const auto text = low::decode_utf8(key.bytes());
    if (!text) return std::unexpected(CryptoError::invalid_utf8());
    Bytes out;
    out.reserve(text->size());
    for (char32_t c : *text) out.push_back(static_cast<uint8_t>(c & 0xff));
    if (out.size() != kKeyLen) {
        wipe(out);
        return std::unexpected(CryptoError::msg("bad key length"));
    }
    return key::Key(std::move(out));
}

Result<Bytes> decrypt(const key::Key& key, ByteView payload) {
    const key::Key k = MTRY(fix_utf8_key(key));
    const Payload p = MTRY(parse_payload(payload));
    Bytes plain;
    if (p.version == 0 || text_form(p.version)) {
        plain = MTRY(low::aes_cbc_decrypt(k.bytes(), p.iv, p.ciphertext));
    } else if (has_mac(p.version)) {
        plain = MTRY(open_hmac_cbc(k, p));
    } else {
        const Bytes aad = MTRY(serialize_header(p));
        plain = MTRY(low::aes_gcm_decrypt(k.bytes(), p.iv, p.ciphertext, aad));
    }
    if (p.version == 4 || p.version == 5) {
        if (plain.empty()) return std::unexpected(CryptoError::msg("plaintext too short"));
        // The writer's leading byte; shifting in place keeps one buffer to wipe.
        std::copy(plain.begin() + 1, plain.end(), plain.begin());
        plain.back() = 0;
        plain.pop_back();
    }
    return plain;
}

Result<Bytes> encrypt(const key::Key& key, Bytes data, const CryptoOp& op) {
    const key::Key k = MTRY(fix_utf8_key(key));
    if (op.cipher != "aes" || op.block_mode != "gcm") {
        wipe(data);
        return std::unexpected(CryptoError::not_implemented(
            "mode not implemented: " + op.cipher + "-" + op.block_mode + " (try \"aes-gcm\")"));
    }
    Payload p;
    p.version = 5;
    p.desc.cipher = 0;
    p.desc.block_mode = 1;
    p.iv = op.iv ? *op.iv : low::rand_bytes(kIvLen);
    if (p.iv.size() != kIvLen) {
        wipe(data);
        return std::unexpected(CryptoError::msg("bad iv length"));
    }
    const uint8_t lead = op.utf8_byte ? *op.utf8_byte : low::rand_bytes(1)[0] & 0x7f;
    data.insert(data.begin(), lead);
    Bytes out = MTRY(serialize_header(p));
    auto sealed = low::aes_gcm_encrypt(k.bytes(), p.iv, data, out);
    wipe(data);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

Result<std::string> encrypt_v0(const key::Key& key, ByteView iv, ByteView data) {
    const Bytes ct = MTRY(low::aes_cbc_encrypt(key.bytes(), iv, data));
    return low::to_base64(ct) + ":i" + low::to_hex(iv);
}

}  // namespace migrate::crypto

namespace migrate {

MResult<crypto::Bytes> detect_old_format(std::string_view stored) {
    if (stored.find(":i") != std::string_view::npos) {
        const auto b = crypto::low::as_bytes(stored);
        return crypto::Bytes(b.begin(), b.end());
    }
    return MTRY(crypto::low::from_base64(stored));
}

MResult<ravo::Value> decrypt_val(const crypto::key::Key& key, const ravo::Value& item) {
    const auto body = MTRY(ravo::get<std::string>({"body"}, item));
    const crypto::Bytes payload = MTRY(detect_old_format(body));
    crypto::Bytes plain = MTRY(crypto::decrypt(key, payload));
    if (!crypto::low::decode_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(MError::boxed(crypto::low::utf8_error()));
    }
    auto value = ravo::parse_value(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    if (!value) return std::unexpected(MError(std::move(value.error())));
    return std::move(*value);
}

}  // namespace migrate

/*
 * Wraps OpenSSL and libsodium as functions over byte spans: digests, key derivation, AES-256 in
 * CBC and GCM, random bytes, and the hex, base64 and UTF-8 conversions. Most failures come back as
 * a CryptoError, whose kind picks the prefix of its message. The stream classes do the same work
 * for input that comes in pieces: update() takes them in order and finish() settles what was held
 * back. Those around an OpenSSL context begin with start(), and their output is provisional until
 * finish() succeeds.
 */
#include "migrate/crypto/low.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace migrate::crypto::low {

namespace {

// A boxed error known by its short description ("invalid utf-8", "invalid character", ...).
class Described final : public dyn_error::Error {
public:
    // Keeps the bare pointers without copying the text, so both must outlive the error; the
    // callers here pass string literals, which last as long as the process.
    Described(const char* kind, const char* text) : kind_(kind), text_(text) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return kind_; }

private:
    const char* kind_;
    const char* text_;
};

// In the order of CryptoError::Kind.
constexpr dyn_error::KindText KINDS[] = {
    {"Boxed", "crypto: error: "},
    {"Msg", "crypto: error: "},
    {"Authentication", "crypto: authentication error: "},
    {"NotImplemented", "crypto: not implemented: "},
    {"Cipher", "crypto: aes-cbc: "},
};

// OpenSSL wants a non-null pointer even for an empty input; an empty span may have none.
const uint8_t NOTHING = 0;
const uint8_t* ptr(ByteView v) {
    return v.empty() ? &NOTHING : v.data();
}

// OpenSSL takes many lengths as int. A size above INT_MAX becomes -1, which callers must test for
// before they pass it on; a plain cast could give a wrong but plausible length.
int to_int(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n);
}

CryptoError failed(const char* what) {
    return CryptoError::msg(std::string(what) + " failed");
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The algorithms, fetched once for the process (fetched objects may be shared by threads).
const EVP_CIPHER* aes_256_cbc() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return c;
}
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}
EVP_MAC* hmac_mac() {
    static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return m;
}
const EVP_MD* digest(Hasher h) {
    static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return h == Hasher::Sha1 ? sha1 : sha256;
}

constexpr size_t KEY_LEN = 32;
constexpr size_t BLOCK = 16;
constexpr size_t TAG_LEN = 16;

// Must run before a context is set up: OpenSSL gets the key as a bare pointer, so a shorter span
// would be read past its end. CBC needs a 16-byte IV; GCM takes 12 or 16.
Result<void> check_key_iv(ByteView key, ByteView iv, bool gcm) {
    if (key.size() != KEY_LEN) return std::unexpected(CryptoError::msg("bad key length"));
    const bool iv_ok = gcm ? (iv.size() == 12 || iv.size() == 16) : iv.size() == BLOCK;
    if (!iv_ok) return std::unexpected(CryptoError::msg("bad iv length"));
    return {};
}

// One pass of CBC without the engine's own padding; `in` is whole blocks.
Result<Bytes> cbc_blocks(ByteView key, ByteView iv, ByteView in, int enc) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int len = to_int(in.size());
    // Padding is switched off because the callers add and strip it themselves; left on, the engine
    // would add bytes of its own when encrypting and refuse padding of another kind when
    // decrypting.
    if (!ctx || len < 0 ||
        EVP_CipherInit_ex2(ctx.get(), aes_256_cbc(), key.data(), iv.data(), enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::unexpected(failed("aes-cbc"));
    }
    Bytes out(in.size() + BLOCK);
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, ptr(in), len) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        return std::unexpected(failed("aes-cbc"));
    }
    out.resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
    return out;
}

// GCM through one context: encrypts (enc = 1) or checks and decrypts (enc = 0, `tag` given).
Result<Bytes> gcm(ByteView key, ByteView iv, ByteView in, ByteView aad, int enc, ByteView tag) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int len = to_int(in.size());
    const int aad_len = to_int(aad.size());
    size_t iv_len = iv.size();
    const OSSL_PARAM iv_params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len), OSSL_PARAM_END};
    // Two steps, in this order: the first picks the cipher and sets the IV length, the second
    // hands over key and IV. GCM's default length is 12 bytes, so a 16-byte IV must not be read
    // before the length is set.
    if (!ctx || len < 0 || aad_len < 0 ||
        EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), nullptr, nullptr, enc, iv_params) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), enc, nullptr) != 1) {
        return std::unexpected(failed("aes-gcm"));
    }
    int n = 0;
    // A null output pointer marks the input as additional data, which is authenticated but not
    // encrypted; GCM needs it before the first byte of the text.
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), aad_len) != 1) {
        return std::unexpected(failed("aes-gcm"));
    }
    Bytes out(in.size() + (enc ? TAG_LEN : 0));
    int written = 0;
    if (!in.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), len) != 1) {
        return std::unexpected(failed("aes-gcm"));
    }
    if (!enc) {
        uint8_t tag_copy[TAG_LEN];
        // The control call takes a pointer to mutable memory, hence the copy. `tag` must be
        // exactly 16 bytes here, which aes_gcm_decrypt ensures by its split.
        std::copy(tag.begin(), tag.end(), tag_copy);
        int tail = 0;
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN),
                                tag_copy) != 1 ||
            EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
            // The text was decrypted before the tag could be judged, so it is wiped and not
            // returned.
            OPENSSL_cleanse(out.data(), out.size());
            return std::unexpected(
                CryptoError::authentication("Authentication error (bad key/corrupt data)"));
        }
        return out;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN),
                            out.data() + in.size()) != 1) {
        return std::unexpected(failed("aes-gcm"));
    }
    return out;
}

// Accepts both base64 alphabets, even mixed in one text: '+' and '-' are 62, '/' and '_' are 63.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

constexpr int8_t B64_INVALID = -1;
constexpr int8_t B64_SKIP = -2;  // line breaks
constexpr int8_t B64_PAD = -3;

CryptoError invalid_base64_char(size_t pos) {
    return CryptoError::msg("base64: invalid character at offset " + std::to_string(pos));
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

dyn_error::Box utf8_error() {
    return dyn_error::make<Described>("Utf8Error", "invalid utf-8");
}

CryptoError CryptoError::invalid_utf8() {
    return boxed(utf8_error());
}
CryptoError CryptoError::invalid_hex_char() {
    return boxed(dyn_error::make<Described>("InvalidHexCharacter", "invalid character"));
}
CryptoError CryptoError::invalid_hex_length() {
    return boxed(dyn_error::make<Described>("OddLength", "invalid length"));
}

// kind_ decides which member is meaningful: boxed() fills inner_, cipher() fills failure_, and the
// remaining kinds are described by text_.
dyn_error::Detail CryptoError::detail() const {
    switch (kind_) {
        case Kind::Boxed:
            return dyn_error::Detail::described(inner_.get());
        case Kind::Cipher:
            return failure_ == CipherFailure::InvalidLength
                       ? dyn_error::Detail::shown("invalid length", "InvalidLength")
                       : dyn_error::Detail::shown("invalid padding", "InvalidPadding");
        default:
            return dyn_error::Detail::text(text_);
    }
}

std::string CryptoError::display() const {
    return dyn_error::format_display(KINDS[static_cast<int>(kind_)], detail());
}

std::string CryptoError::debug() const {
    return dyn_error::format_debug(KINDS[static_cast<int>(kind_)], detail());
}

Result<Bytes> sha256(ByteView data) {
    Bytes out(32);
    unsigned int n = 0;
    if (EVP_Digest(ptr(data), data.size(), out.data(), &n, digest(Hasher::Sha256), nullptr) != 1 ||
        n != out.size()) {
        return std::unexpected(failed("sha256"));
    }
    return out;
}

std::string to_hex(ByteView data) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0f];
    }
    return out;
}

Result<Bytes> from_hex(std::string_view text) {
    // A table rather than comparisons: the digits of IVs and keys are random, and so would be
    // the branches.
    static const auto QUEUE_TABLE = [] {
        std::array<int8_t, 256> t{};
        for (int c = 0; c < 256; ++c) {
            t[static_cast<size_t>(c)] =
                static_cast<int8_t>(hex_value(static_cast<unsigned char>(c)));
        }
        return t;
    }();
    if (text.size() % 2 != 0) return std::unexpected(CryptoError::invalid_hex_length());
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int8_t hi = QUEUE_TABLE[static_cast<unsigned char>(text[2 * i])];
        const int8_t lo = QUEUE_TABLE[static_cast<unsigned char>(text[2 * i + 1])];
        // A bad digit is -1, whose bits are all set, so the OR is negative when either digit is
        // bad. For "3f" the digits 3 and 15 give 3 << 4 | 15 = 63.
        if ((hi | lo) < 0) return std::unexpected(CryptoError::invalid_hex_char());
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

namespace {

// Walks strict UTF-8, handing each code point to `f`; false at the first invalid sequence.
template <class F>
bool walk_utf8(ByteView bytes, F&& f) {
    // `f` may have been called for the valid start of the input before false is returned, so the
    // caller must drop what it gathered.
    size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, eight bytes at a time.
        while (bytes.size() - i >= 8) {
            uint64_t word;
            // memcpy avoids an unaligned read through a cast pointer. The mask tests the top bit
            // of eight bytes at once, whatever the byte order; a set bit means non-ASCII.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            for (size_t k = 0; k < 8; ++k) f(static_cast<char32_t>(bytes[i + k]));
            i += 8;
        }
        if (i == bytes.size()) break;
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            f(static_cast<char32_t>(b));
            ++i;
            continue;
        }
        size_t extra;
        char32_t cp;
        char32_t min;
        if ((b & 0xe0) == 0xc0) {
            extra = 1, cp = b & 0x1fU, min = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            extra = 2, cp = b & 0x0fU, min = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            extra = 3, cp = b & 0x07U, min = 0x10000;
        } else {
            return false;
        }
        // The sequence is cut off: 0xe2 0x82 at the end leaves 2 bytes where 3 are needed, and 2
        // <= 2 fails it.
        if (bytes.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t c = bytes[i + k];
            if ((c & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: 0xe2 0x82 0xac goes 2, then 130, then 8364,
            // which is U+20AC.
            cp = (cp << 6) | (c & 0x3fU);
        }
        // Refuses overlong forms (0xc0 0x80 would give 0, below its minimum of 0x80), values past
        // the last code point, and surrogates, which are not valid in UTF-8.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        f(cp);
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<std::u32string> decode_utf8(ByteView bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    if (!walk_utf8(bytes, [&](char32_t c) { out += c; })) return std::nullopt;
    return out;
}

std::string to_base64(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; encode in chunks of whole groups.
    constexpr size_t CHUNK = size_t{3} * 1024 * 1024;
    size_t in = 0;
    size_t at = 0;
    while (in < data.size()) {
        // Only the last chunk may be uneven, as an uneven one ends in "=". The NUL that
        // EVP_EncodeBlock writes is overwritten by the next chunk, or falls on the string's own
        // terminator.
        const size_t n = std::min(CHUNK, data.size() - in);
        const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                      data.data() + in, static_cast<int>(n));
        at += static_cast<size_t>(w);
        in += n;
    }
    out.resize(at);
    return out;
}

namespace {

// The value of each byte in the stored data's base64: 0 to 63, or one of the marks above.
const std::array<int8_t, 256>& b64_table() {
    static const auto QUEUE_TABLE = [] {
        std::array<int8_t, 256> t{};
        // The array starts as zeros, and 0 is the value of 'A'; without the fill, unknown bytes
        // would be read as letters.
        t.fill(B64_INVALID);
        for (int c = 0; c < 256; ++c) {
            const int v = b64_value(static_cast<unsigned char>(c));
            if (v >= 0) t[static_cast<size_t>(c)] = static_cast<int8_t>(v);
        }
        t['\r'] = t['\n'] = B64_SKIP;
        t['='] = B64_PAD;
        return t;
    }();
    return QUEUE_TABLE;
}

}  // namespace

// Gathers letters six bits at a time and writes three bytes per four letters. Line breaks are
// skipped wherever they stand, and the closing "=" may be left out: "TWE" and "TWE=" both give
// "Ma".
Result<Bytes> from_base64(std::string_view text) {
    const auto& QUEUE_TABLE = b64_table();
    // An upper bound, so that `out[w++]` stays inside: 7 letters give 5 bytes, and the buffer has
    // 7 / 4 * 3 + 3 = 6.
    Bytes out(text.size() / 4 * 3 + 3);
    size_t w = 0;
    uint32_t acc = 0;
    size_t in_group = 0;
    size_t pos = 0;
    const auto at = [&](size_t i) { return QUEUE_TABLE[static_cast<unsigned char>(text[i])]; };
    for (; pos < text.size(); ++pos) {
        // Whole groups of four letters, the common case, in one step.
        while (in_group == 0 && text.size() - pos >= 4) {
            const int8_t a = at(pos), b = at(pos + 1), c = at(pos + 2), d = at(pos + 3);
            if ((a | b | c | d) < 0) break;
            const uint32_t g = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                               static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
            out[w++] = static_cast<uint8_t>(g >> 16);
            out[w++] = static_cast<uint8_t>(g >> 8);
            out[w++] = static_cast<uint8_t>(g);
            pos += 4;
        }
        if (pos == text.size()) break;
        const int8_t v = at(pos);
        if (v >= 0) {
            acc = (acc << 6) | static_cast<uint32_t>(v);
            if (++in_group == 4) {
                out[w++] = static_cast<uint8_t>(acc >> 16);
                out[w++] = static_cast<uint8_t>(acc >> 8);
                out[w++] = static_cast<uint8_t>(acc);
                acc = 0;
                in_group = 0;
            }
        } else if (v == B64_PAD) {
            break;
        } else if (v != B64_SKIP) {
            return std::unexpected(invalid_base64_char(pos));
        }
    }
    // After the first "=" only more "=" and line breaks may follow.
    for (; pos < text.size(); ++pos) {
        const int8_t v = QUEUE_TABLE[static_cast<unsigned char>(text[pos])];
        if (v != B64_PAD && v != B64_SKIP) return std::unexpected(invalid_base64_char(pos));
    }
    if (in_group == 1) return std::unexpected(CryptoError::msg("base64: invalid length"));
    // Two letters hold 12 bits, of which the top 8 are the byte: "TQ" is 19 and 16, so `acc` is
    // 1232 and 1232 >> 4 = 77, "M".
    if (in_group == 2) {
        out[w++] = static_cast<uint8_t>(acc >> 4);
    } else if (in_group == 3) {
        out[w++] = static_cast<uint8_t>(acc >> 10);
        out[w++] = static_cast<uint8_t>(acc >> 2);
    }
    out.resize(w);
    return out;
}

Result<Bytes> hmac(Hasher hash, ByteView key, ByteView data) {
    MacCtx ctx(EVP_MAC_CTX_new(hmac_mac()));
    const char* name = hash == Hasher::Sha1 ? "SHA1" : "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
        OSSL_PARAM_END};
    Bytes out(hash == Hasher::Sha1 ? 20 : 32);
    size_t n = 0;
    // The key goes through ptr() because EVP_MAC_init takes a null key to mean one set before; an
    // empty key must still count as a key.
    if (!ctx || EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
        return std::unexpected(failed("hmac"));
    }
    return out;
}

bool secure_compare(ByteView a, ByteView b) {
    // The lengths are public (a MAC's is fixed); the bytes are compared in constant time.
    if (a.size() != b.size()) return false;
    // An ordinary memcmp may stop at the first difference and so tell by its time how many bytes
    // match.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes rand_bytes(size_t count) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    Bytes out(count);
    if (count) randombytes_buf(out.data(), count);
    return out;
}

Result<Bytes> pbkdf2(Hasher hash, ByteView password, ByteView salt, uint32_t iterations,
                     size_t out_len) {
    const int pass_len = to_int(password.size());
    const int salt_len = to_int(salt.size());
    const int n = to_int(out_len);
    // OpenSSL takes the lengths and the iteration count as int, so larger values are refused here
    // rather than cut by the casts below; zero iterations are refused too.
    if (pass_len < 0 || salt_len < 0 || n < 0 || iterations == 0 || iterations > INT_MAX) {
        return std::unexpected(failed("pbkdf2"));
    }
    Bytes out(out_len);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(password)), pass_len, ptr(salt),
                          salt_len, static_cast<int>(iterations), digest(hash), n,
                          out.data()) != 1) {
        return std::unexpected(failed("pbkdf2"));
    }
    return out;
}

Result<Bytes> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data) {
    MTRY(check_key_iv(key, iv, false));
    // `r` is 1 to 16, never 0, so there is a count byte to strip later: 21 bytes get 11 more (ten
    // zeros and the byte 11), and 16 bytes get a whole block.
    const size_t r = BLOCK - data.size() % BLOCK;
    Bytes padded(data.begin(), data.end());
    padded.resize(data.size() + r, 0);
    padded.back() = static_cast<uint8_t>(r);
    auto out = cbc_blocks(key, iv, padded, 1);
    OPENSSL_cleanse(padded.data(), padded.size());
    return out;
}

Result<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    MTRY(check_key_iv(key, iv, false));
    if (ciphertext.size() % BLOCK != 0) {
        return std::unexpected(CryptoError::cipher(CryptoError::CipherFailure::InvalidLength));
    }
    if (ciphertext.empty()) return Bytes{};
    auto plain = MTRY(cbc_blocks(key, iv, ciphertext, 0));
    // The last byte tells how many bytes to cut: with 32 decrypted bytes and a last byte of 11, 21
    // remain.
    const uint8_t n = plain.back();
    if (n > BLOCK) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(CryptoError::cipher(CryptoError::CipherFailure::InvalidPadding));
    }
    plain.resize(plain.size() - n);
    return plain;
}

Result<Bytes> aes_gcm_encrypt(ByteView key, ByteView iv, ByteView data, ByteView aad) {
    MTRY(check_key_iv(key, iv, true));
    return gcm(key, iv, data, aad, 1, {});
}

Result<Bytes> aes_gcm_decrypt(ByteView key, ByteView iv, ByteView sealed, ByteView aad) {
    MTRY(check_key_iv(key, iv, true));
    if (sealed.size() < TAG_LEN) return std::unexpected(CryptoError::msg("payload too short"));
    // Of 20 sealed bytes the first 4 are ciphertext and the last 16 the tag; without the length
    // test above the subtraction would wrap around.
    const size_t n = sealed.size() - TAG_LEN;
    return gcm(key, iv, sealed.first(n), aad, 0, sealed.subspan(n));
}

// ---------------------------------------------------------------------------------------------
// The piece-by-piece forms.

namespace {

// The most input handed to OpenSSL in one call, so that lengths fit its int and the scratch
// buffer stays small whatever a caller's piece is.
constexpr size_t SLICE = size_t{1} << 20;

// Wipes up to size(), not capacity(), so a buffer must be wiped before it is made shorter.
void cleanse(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace

struct HmacStream::State {
    MacCtx ctx;
};

HmacStream::HmacStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs to destroy it. A moved-from stream
// has no state, and its methods must not be called.
HmacStream::HmacStream(HmacStream&&) noexcept = default;
HmacStream& HmacStream::operator=(HmacStream&&) noexcept = default;
HmacStream::~HmacStream() = default;

Result<HmacStream> HmacStream::start(Hasher hash, ByteView key) {
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_MAC_CTX_new(hmac_mac()));
    const char* name = hash == Hasher::Sha1 ? "SHA1" : "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
        OSSL_PARAM_END};
    if (!state->ctx || EVP_MAC_init(state->ctx.get(), ptr(key), key.size(), params) != 1) {
        return std::unexpected(failed("hmac"));
    }
    return HmacStream(std::move(state));
}

Result<void> HmacStream::update(ByteView data) {
    if (!data.empty() && EVP_MAC_update(state_->ctx.get(), data.data(), data.size()) != 1) {
        return std::unexpected(failed("hmac"));
    }
    return {};
}

Result<Bytes> HmacStream::finish() {
    // The stream does not keep its hash, so the length comes from the context: 20 bytes for SHA-1,
    // 32 for SHA-256. Call this once, after the last update.
    Bytes out(EVP_MAC_CTX_get_mac_size(state_->ctx.get()));
    size_t n = 0;
    if (out.empty() || EVP_MAC_final(state_->ctx.get(), out.data(), &n, out.size()) != 1 ||
        n != out.size()) {
        return std::unexpected(failed("hmac"));
    }
    return out;
}

struct CbcDecryptStream::State {
    CipherCtx ctx;
    uint64_t total = 0;
    // The last block decrypted so far: it holds the padding when no more comes.
    std::array<uint8_t, BLOCK> held{};
    bool holding = false;
    Bytes scratch;
    ~State() {
        OPENSSL_cleanse(held.data(), held.size());
        cleanse(scratch);
    }
};

CbcDecryptStream::CbcDecryptStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
CbcDecryptStream::CbcDecryptStream(CbcDecryptStream&&) noexcept = default;
CbcDecryptStream& CbcDecryptStream::operator=(CbcDecryptStream&&) noexcept = default;
CbcDecryptStream::~CbcDecryptStream() = default;

// The engine's padding is off, so it releases a decrypted block as soon as it is whole, and this
// class, not OpenSSL, holds back the last one.
Result<CbcDecryptStream> CbcDecryptStream::start(ByteView key, ByteView iv) {
    MTRY(check_key_iv(key, iv, false));
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_CIPHER_CTX_new());
    if (!state->ctx ||
        EVP_CipherInit_ex2(state->ctx.get(), aes_256_cbc(), key.data(), iv.data(), 0, nullptr) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(state->ctx.get(), 0) != 1) {
        return std::unexpected(failed("aes-cbc"));
    }
    return CbcDecryptStream(std::move(state));
}

// Hands out all but the newest whole block, since only finish() knows whether that one ends the
// text. A first piece of 40 bytes makes 32: 16 go out, 16 are held and 8 wait in the engine. The
// views given to `out` point into reused buffers and hold good only during the call.
Result<void> CbcDecryptStream::update(ByteView ciphertext, const PieceOut& out) {
    State& s = *state_;
    while (!ciphertext.empty()) {
        const ByteView slice = ciphertext.first(std::min(ciphertext.size(), SLICE));
        ciphertext = ciphertext.subspan(slice.size());
        s.total += slice.size();
        // The engine may add up to 15 bytes kept from before, so output can exceed the slice: 8
        // kept and 8 new make 16.
        s.scratch.resize(slice.size() + BLOCK);
        int n = 0;
        if (EVP_CipherUpdate(s.ctx.get(), s.scratch.data(), &n, slice.data(),
                             static_cast<int>(slice.size())) != 1) {
            return std::unexpected(failed("aes-cbc"));
        }
        // Whole blocks only (the engine keeps a partial one): all but the last go out now.
        const auto made = static_cast<size_t>(n);
        if (made == 0) continue;
        // The held block is older than the new ones, so it goes out first, and before the copy
        // below overwrites it.
        if (s.holding) out(ByteView(s.held));
        if (made > BLOCK) out(ByteView(s.scratch.data(), made - BLOCK));
        std::copy(s.scratch.begin() + static_cast<std::ptrdiff_t>(made - BLOCK),
                  s.scratch.begin() + static_cast<std::ptrdiff_t>(made), s.held.begin());
        s.holding = true;
        // Wiped only after the last block is copied to `held`, and before a later resize could
        // move the buffer and leave plain text in the old memory.
        OPENSSL_cleanse(s.scratch.data(), made);
    }
    return {};
}

Result<void> CbcDecryptStream::finish(const PieceOut& out) {
    State& s = *state_;
    // A length that is not whole blocks shows only here, after earlier blocks may have gone to
    // `out`; the caller must drop them on an error.
    if (s.total % BLOCK != 0) {
        return std::unexpected(CryptoError::cipher(CryptoError::CipherFailure::InvalidLength));
    }
    if (!s.holding) return {};
    const uint8_t n = s.held.back();
    if (n > BLOCK) {
        return std::unexpected(CryptoError::cipher(CryptoError::CipherFailure::InvalidPadding));
    }
    // A last byte of 11 sends the first 5 bytes of the block; 16 means the block is all padding
    // and sends nothing.
    if (n < BLOCK) out(ByteView(s.held.data(), BLOCK - n));
    OPENSSL_cleanse(s.held.data(), s.held.size());
    s.holding = false;
    return {};
}

struct GcmDecryptStream::State {
    CipherCtx ctx;
    Bytes scratch;
    ~State() { cleanse(scratch); }
};

GcmDecryptStream::GcmDecryptStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmDecryptStream::GcmDecryptStream(GcmDecryptStream&&) noexcept = default;
GcmDecryptStream& GcmDecryptStream::operator=(GcmDecryptStream&&) noexcept = default;
GcmDecryptStream::~GcmDecryptStream() = default;

Result<GcmDecryptStream> GcmDecryptStream::start(ByteView key, ByteView iv, ByteView aad) {
    MTRY(check_key_iv(key, iv, true));
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_CIPHER_CTX_new());
    const int aad_len = to_int(aad.size());
    size_t iv_len = iv.size();
    const OSSL_PARAM iv_params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len), OSSL_PARAM_END};
    EVP_CIPHER_CTX* ctx = state->ctx.get();
    int n = 0;
    if (!ctx || aad_len < 0 ||
        EVP_CipherInit_ex2(ctx, aes_256_gcm(), nullptr, nullptr, 0, iv_params) != 1 ||
        EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), 0, nullptr) != 1 ||
        (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), aad_len) != 1)) {
        return std::unexpected(failed("aes-gcm"));
    }
    return GcmDecryptStream(std::move(state));
}

// GCM gives back as many bytes as it takes, so scratch needs no spare block. The pieces are not
// yet authenticated: only a successful finish() proves them, and the caller must drop them
// otherwise.
Result<void> GcmDecryptStream::update(ByteView ciphertext, const PieceOut& out) {
    State& s = *state_;
    while (!ciphertext.empty()) {
        const ByteView slice = ciphertext.first(std::min(ciphertext.size(), SLICE));
        ciphertext = ciphertext.subspan(slice.size());
        s.scratch.resize(slice.size());
        int n = 0;
        if (EVP_CipherUpdate(s.ctx.get(), s.scratch.data(), &n, slice.data(),
                             static_cast<int>(slice.size())) != 1) {
            return std::unexpected(failed("aes-gcm"));
        }
        if (n > 0) out(ByteView(s.scratch.data(), static_cast<size_t>(n)));
        OPENSSL_cleanse(s.scratch.data(), s.scratch.size());
    }
    return {};
}

// The caller must split the tag off the end of the sealed data and keep it out of update(). A tag
// of another length fails as an authentication error.
Result<void> GcmDecryptStream::finish(ByteView tag) {
    uint8_t tag_copy[TAG_LEN] = {};
    std::copy_n(tag.begin(), std::min(tag.size(), TAG_LEN), tag_copy);
    uint8_t tail[BLOCK];
    int n = 0;
    if (tag.size() != TAG_LEN ||
        EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN),
                            tag_copy) != 1 ||
        EVP_CipherFinal_ex(state_->ctx.get(), tail, &n) != 1) {
        return std::unexpected(
            CryptoError::authentication("Authentication error (bad key/corrupt data)"));
    }
    return {};
}

namespace {

// Appends the base64 of whole groups of three bytes.
void encode_groups(ByteView data, std::string& out) {
    // EVP_EncodeBlock takes an int length and writes a NUL after its text.
    constexpr size_t CHUNK = size_t{3} * 1024 * 1024;
    // The length of `data` must be a multiple of three, or "=" would land in the middle of the
    // text. CHUNK is one too, so each round keeps to whole groups.
    while (!data.empty()) {
        const size_t n = std::min(CHUNK, data.size());
        const size_t at = out.size();
        out.resize(at + n / 3 * 4 + 1);
        const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                      data.data(), static_cast<int>(n));
        out.resize(at + static_cast<size_t>(w));
        data = data.subspan(n);
    }
}

}  // namespace

// Carries up to two bytes over to the next call, so that only whole groups are encoded. With
// pieces of 2 and 5 bytes, the second gives one byte to complete the first, three are encoded and
// one is carried.
void Base64Writer::update(ByteView data, std::string& out) {
    if (carried_ > 0) {
        while (carried_ < 3 && !data.empty()) {
            carry_[carried_++] = data[0];
            data = data.subspan(1);
        }
        if (carried_ < 3) return;
        encode_groups(ByteView(carry_, 3), out);
        carried_ = 0;
    }
    const size_t whole = data.size() / 3 * 3;
    encode_groups(data.first(whole), out);
    for (uint8_t b : data.subspan(whole)) carry_[carried_++] = b;
}

// Without this call the last one or two bytes would be lost. They give four letters with "=" at
// the end, and `text` has a fifth place for the NUL.
void Base64Writer::finish(std::string& out) {
    if (carried_ == 0) return;
    char text[5];
    const int w =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), carry_, static_cast<int>(carried_));
    out.append(text, static_cast<size_t>(w));
    OPENSSL_cleanse(carry_, sizeof carry_);
    carried_ = 0;
}

// Does the work of from_base64 for text in pieces: the members keep the open group between calls,
// so it may be split anywhere, and offsets count from the start of the whole text.
Result<void> Base64Reader::update(std::string_view text, Bytes& out) {
    const auto& table = b64_table();
    const auto put = [&out](uint32_t group) {
        out.push_back(static_cast<uint8_t>(group >> 16));
        out.push_back(static_cast<uint8_t>(group >> 8));
        out.push_back(static_cast<uint8_t>(group));
    };
    // The extra 3 is for a group begun in an earlier piece: 3 letters carried and 5 new ones make
    // 6 bytes, and 5 / 4 * 3 + 3 = 6.
    out.reserve(out.size() + text.size() / 4 * 3 + 3);
    for (size_t i = 0; i < text.size(); ++i, ++pos_) {
        const int8_t v = table[static_cast<unsigned char>(text[i])];
        if (padded_) {
            if (v != B64_PAD && v != B64_SKIP) return std::unexpected(invalid_base64_char(pos_));
            continue;
        }
        if (v >= 0) {
            acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
            if (++in_group_ == 4) {
                put(acc_);
                acc_ = 0;
                in_group_ = 0;
            }
        } else if (v == B64_PAD) {
            padded_ = true;
        } else if (v != B64_SKIP) {
            return std::unexpected(invalid_base64_char(pos_));
        }
    }
    return {};
}

// Writes the bytes of a last group of two or three letters, cut as in from_base64. padded_ and
// pos_ keep their values, so one reader serves one text.
Result<void> Base64Reader::finish(Bytes& out) {
    if (in_group_ == 1) return std::unexpected(CryptoError::msg("base64: invalid length"));
    if (in_group_ == 2) {
        out.push_back(static_cast<uint8_t>(acc_ >> 4));
    } else if (in_group_ == 3) {
        out.push_back(static_cast<uint8_t>(acc_ >> 10));
        out.push_back(static_cast<uint8_t>(acc_ >> 2));
    }
    acc_ = 0;
    in_group_ = 0;
    return {};
}

}  // namespace migrate::crypto::low

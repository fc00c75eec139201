#pragma once
// migrate::crypto::low: the primitives under the older payload formats and the older key
// derivation: SHA-256, HMAC, PBKDF2, AES-256 in CBC and GCM mode, the lenient base64 reader of the
// stored data, hexadecimal text, a comparison that leaks no timing, and random bytes. Nothing here
// is shared with the core's own cryptography; it reads and writes the older formats only.
//
// Every function is a pure function of its arguments (rand_bytes draws from the operating
// system's generator), so any number of threads may call them at once. Inputs are borrowed,
// outputs are new buffers owned by the caller. No function throws; every length the callers could
// get wrong (key, IV, tag) is refused with an error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dyn_error/dyn_error.h"
#include "migrate/try.h"

namespace migrate::crypto::low {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The failure of this layer. Moved, never copied.
class CryptoError {
public:
    enum class Kind { Boxed, Msg, Authentication, NotImplemented, Cipher };
    // What the CBC engine refused: a ciphertext that is not whole blocks, or a pad count above 16.
    enum class CipherFailure { InvalidLength, InvalidPadding };

    static CryptoError boxed(dyn_error::Box inner);
    static CryptoError msg(std::string text) { return CryptoError(Kind::Msg, std::move(text)); }
    static CryptoError authentication(std::string text) {
        return CryptoError(Kind::Authentication, std::move(text));
    }
    static CryptoError not_implemented(std::string text) {
        return CryptoError(Kind::NotImplemented, std::move(text));
    }
    static CryptoError cipher(CipherFailure failure);

    // The boxed errors of the key conversion and of the text form, by their short description.
    static CryptoError invalid_utf8();        // "invalid utf-8"
    static CryptoError invalid_hex_char();    // "invalid character"
    static CryptoError invalid_hex_length();  // "invalid length"

    CryptoError(CryptoError&&) noexcept = default;
    CryptoError& operator=(CryptoError&&) noexcept = default;
    CryptoError(const CryptoError&) = delete;
    CryptoError& operator=(const CryptoError&) = delete;

    Kind kind() const { return kind_; }
    // The text of Msg, Authentication and NotImplemented; empty otherwise.
    const std::string& text() const { return text_; }
    // The boxed inner error (Boxed only; null otherwise).
    const dyn_error::Error* inner() const { return inner_.get(); }
    // The engine's failure (Cipher only).
    CipherFailure cipher_failure() const { return failure_; }

    // "crypto: error: invalid utf-8", "crypto: authentication error: HMAC authentication failed",
    // "crypto: aes-cbc: invalid padding", ...
    std::string display() const;
    // The kind's name with its field: Msg("..."), Cipher(InvalidLength), ...
    std::string debug() const;

private:
    dyn_error::Detail detail() const;
    CryptoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    dyn_error::Box inner_;
    CipherFailure failure_ = CipherFailure::InvalidLength;
};

template <class T>
using Result = std::expected<T, CryptoError>;

// The hash inside HMAC and PBKDF2.
enum class Hasher { Sha1, Sha256 };

// SHA-256 (32 bytes).
Result<Bytes> sha256(ByteView data);

// Lower-case hexadecimal text of `data`.
std::string to_hex(ByteView data);
// Reads hexadecimal digits of either case. Boxed "invalid character" for a non-digit, Boxed
// "invalid length" for an odd number of digits.
Result<Bytes> from_hex(std::string_view text);

// The boxed error of bytes that are not UTF-8 text ("invalid utf-8").
dyn_error::Box utf8_error();

// The code points of strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), or
// nullopt.
std::optional<std::u32string> decode_utf8(ByteView bytes);

// Standard base64 with "=" padding, on one line.
std::string to_base64(ByteView data);
// The reader of the stored data: both the standard and the URL-safe letters (mixed too), line
// breaks skipped anywhere, padding optional, nothing but "=" and line breaks after the first "=".
// Msg "base64: " and the reason (an invalid character and its position, or an invalid length).
Result<Bytes> from_base64(std::string_view text);

// HMAC (RFC 2104) of `data` under `key` (20 or 32 bytes).
Result<Bytes> hmac(Hasher hash, ByteView key, ByteView data);

// True when a and b are equal. The bytes are compared in constant time, so the time taken tells
// nothing about where they differ; different lengths give false at once.
bool secure_compare(ByteView a, ByteView b);

// `count` bytes from the operating system's generator.
Bytes rand_bytes(size_t count);

// PBKDF2 (RFC 8018) with HMAC over `hash`; an empty salt is allowed.
Result<Bytes> pbkdf2(Hasher hash, ByteView password, ByteView salt, uint32_t iterations,
                     size_t out_len);

// AES-256-CBC with a 16-byte IV. The padding is r - 1 zero bytes and one byte r (1 to 16), so
// there is always at least one byte of it.
Result<Bytes> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView data);
// Removes the number of bytes the last plaintext byte gives (0 to 16) without looking at the
// other pad bytes. Cipher(InvalidLength) for a ciphertext that is not whole blocks,
// Cipher(InvalidPadding) for a pad count above 16. An empty ciphertext gives empty data.
Result<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// AES-256-GCM with a 12- or 16-byte IV and a 16-byte tag that follows the ciphertext.
Result<Bytes> aes_gcm_encrypt(ByteView key, ByteView iv, ByteView data, ByteView aad);
// Authentication "Authentication error (bad key/corrupt data)" unless the tag verifies.
Result<Bytes> aes_gcm_decrypt(ByteView key, ByteView iv, ByteView sealed, ByteView aad);

// The piece-by-piece forms, for data too large to hold twice. Each takes pieces of any size
// (empty ones too) and gives what its whole-buffer function gives for all of them in a row.

// Where a piece-by-piece form hands its output; the view lasts only as long as the call.
using PieceOut = std::function<void(ByteView)>;

// hmac over data given in pieces.
class HmacStream {
public:
    static Result<HmacStream> start(Hasher hash, ByteView key);
    HmacStream(HmacStream&&) noexcept;
    HmacStream& operator=(HmacStream&&) noexcept;
    ~HmacStream();
    Result<void> update(ByteView data);
    // The MAC; the stream is spent.
    Result<Bytes> finish();

private:
    struct State;
    explicit HmacStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// aes_cbc_decrypt over a ciphertext given in pieces. The plaintext goes to `out` as it comes,
// all but its last block, which finish() hands over without the padding. The key and IV are
// checked by start(); the length and the pad count by finish(), with aes_cbc_decrypt's errors.
class CbcDecryptStream {
public:
    static Result<CbcDecryptStream> start(ByteView key, ByteView iv);
    CbcDecryptStream(CbcDecryptStream&&) noexcept;
    CbcDecryptStream& operator=(CbcDecryptStream&&) noexcept;
    ~CbcDecryptStream();
    Result<void> update(ByteView ciphertext, const PieceOut& out);
    Result<void> finish(const PieceOut& out);

private:
    struct State;
    explicit CbcDecryptStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// aes_gcm_decrypt over pieces: the ciphertext without its tag goes through update(), whose
// plaintext reaches `out` at once, before anything is authenticated; finish() takes the tag and
// fails as aes_gcm_decrypt does unless it verifies, and then what `out` received must be dropped.
class GcmDecryptStream {
public:
    static Result<GcmDecryptStream> start(ByteView key, ByteView iv, ByteView aad);
    GcmDecryptStream(GcmDecryptStream&&) noexcept;
    GcmDecryptStream& operator=(GcmDecryptStream&&) noexcept;
    ~GcmDecryptStream();
    Result<void> update(ByteView ciphertext, const PieceOut& out);
    Result<void> finish(ByteView tag);

private:
    struct State;
    explicit GcmDecryptStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// to_base64 over pieces, appended to `out`.
class Base64Writer {
public:
    // The length of to_base64 of `n` bytes.
    static uint64_t encoded_size(uint64_t n) { return (n + 2) / 3 * 4; }
    void update(ByteView data, std::string& out);
    void finish(std::string& out);

private:
    uint8_t carry_[3] = {};
    size_t carried_ = 0;
};

// from_base64 over the pieces of one text, appended to `out`; the offsets in its errors count
// from the start of the whole text. After an error nothing more may be fed.
class Base64Reader {
public:
    Result<void> update(std::string_view text, Bytes& out);
    Result<void> finish(Bytes& out);

private:
    uint64_t pos_ = 0;
    uint32_t acc_ = 0;
    size_t in_group_ = 0;
    bool padded_ = false;
};

}  // namespace migrate::crypto::low

#pragma once
// migrate::crypto: the older payload formats. Every payload starts with a two-byte big-endian
// version that alone picks its layout:
//   0        layout A, AES-256-CBC, MAC field skipped
//   1 to 4   layout A, AES-256-CBC, HMAC-SHA-256 under keys stretched from the item key
//   5-2000   layout B, AES-256-GCM over the rebuilt header and the ciphertext
//   2001 up  the text form "<base64 ciphertext>:i<32 hex digits of the IV>", AES-256-CBC
// Layout A: version(2) MAC(32) N(1) description(N) IV(16) ciphertext.
// Layout B: version(2) N(1) description(N) IV(16) ciphertext tag(16).
// Versions 4 and 5 put one byte (the "utf8 byte") in front of the plaintext; readers drop it.
//
// Readers are safe on any input: every length is checked before it is used, and each failure is
// a CryptoError (or MError for the JSON-level entry points). Nothing lives between calls, so any
// number of threads may call these at once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "migrate/crypto/key.h"
#include "migrate/crypto/low.h"
#include "migrate/error.h"
#include "ravo/ravo.h"

namespace migrate::crypto {

using low::Bytes;
using low::ByteView;
using low::CryptoError;
template <class T>
using Result = low::Result<T>;

// A description byte stores the index of its name in these tables.
inline constexpr std::array<std::string_view, 1> CIPHER_NAMES = {"aes"};
inline constexpr std::array<std::string_view, 2> BLOCK_MODE_NAMES = {"cbc", "gcm"};

// The description of a payload: cipher and block mode indexes, then an optional padding byte and
// an optional key-derivation byte (never the latter without the former). Bytes after the fourth
// are skipped when reading and not kept.
struct PayloadDescription {
    uint8_t cipher = 0;
    uint8_t block_mode = 0;
    std::optional<uint8_t> padding;
    std::optional<uint8_t> kdf;

    // Reads the N description bytes. Msg "PayloadDescription::from - bad desc length (< 2)" for
    // fewer than two.
    static Result<PayloadDescription> from(ByteView bytes);
    // The bytes back: 2, 3 or 4 of them.
    Bytes as_vec() const;
};

// One binary payload split into its parts (or assembled by the writer). `mac` has 32 bytes for
// versions 0 to 4 and is empty otherwise; for layout B `ciphertext` includes the tag.
struct Payload {
    uint16_t version = 0;
    PayloadDescription desc;
    Bytes iv;
    Bytes mac;
    Bytes ciphertext;
};

// Splits a binary payload (versions 0 to 2000) by its layout; every part is bounds-checked.
Result<Payload> parse_payload(ByteView payload);

// The header: version, the MAC (versions 0 to 4), the description's length and bytes as
// as_vec() gives them, the IV. The additional data of GCM and the writer's header.
Result<Bytes> serialize_header(const Payload& payload);

// The parameters of one encryption.
struct CryptoOp {
    std::string cipher;
    std::string block_mode;
    std::optional<Bytes> iv;
    std::optional<uint8_t> utf8_byte;

    // Msg "not found: <name>" for a cipher other than "aes" (checked first) or a block mode
    // other than "cbc" and "gcm".
    static Result<CryptoOp> new_with_iv_utf8(std::string_view cipher, std::string_view block_mode,
                                             Bytes iv, uint8_t utf8_byte);
};

// The key bytes to use: a 32-byte key unchanged; any other key read as UTF-8 text, each
// character's code point cut to its low 8 bits (Boxed "invalid utf-8" when it is not UTF-8).
Result<key::Key> fix_utf8_key(const key::Key& key);

// Opens a payload of any version and returns its plaintext.
Result<Bytes> decrypt(const key::Key& key, ByteView payload);

// A payload read in pieces, from wherever it lies.
class PayloadSource {
public:
    virtual ~PayloadSource() = default;
    // The payload's length in bytes.
    virtual uint64_t size() const = 0;
    // Fills `out` with the payload's bytes from `offset` on; the range lies inside the payload.
    virtual Result<void> read(uint64_t offset, std::span<uint8_t> out) = 0;
};

// Where decrypt_stream hands the plaintext.
class PlainSink {
public:
    virtual ~PlainSink() = default;
    // Told once, before any piece: the most bytes the plaintext can have.
    virtual void expect(uint64_t most) = 0;
    // The next piece; the view lasts only as long as the call.
    virtual void write(ByteView piece) = 0;
};

// The most payload bytes decrypt_stream reads at once unless told otherwise.
inline constexpr size_t STREAM_PIECE = size_t{64} << 10;

// decrypt for a payload too large to hold twice: it is read from `in` `piece` bytes at a time
// (at least 1) and its plaintext goes to `out` as it is made, so that neither is ever whole in
// memory here. For the same bytes it gives the same plaintext or the same error as decrypt. The
// MAC, the tag and the padding are checked when the ciphertext has been read, so `out` may have
// received pieces when it fails: the caller then drops them. Errors of `in` are returned as they
// are. Safe on any input, like decrypt.
Result<void> decrypt_stream(const key::Key& key, PayloadSource& in, PlainSink& out,
                            size_t piece = STREAM_PIECE);

// Writes a version-5 payload: 00 05 02 00 01, the IV (16 random bytes unless `op` gives one),
// then GCM of the utf8 byte (random, 0 to 127, unless `op` gives one) followed by the data, then
// the tag: data length + 38 bytes. NotImplemented unless `op` names "aes" and "gcm".
Result<Bytes> encrypt(const key::Key& key, Bytes data, const CryptoOp& op);

// Writes the text form with the key as it is (no conversion): base64 of the CBC ciphertext,
// ":i", the IV in lower-case hexadecimal.
Result<std::string> encrypt_v0(const key::Key& key, ByteView iv, ByteView data);

}  // namespace migrate::crypto

namespace migrate {

// The payload bytes of a payload stored as JSON text: a text holding ":i" anywhere is the text
// form and is its own bytes; any other text is base64 (Crypto holding the reader's Msg when it
// does not decode).
MResult<crypto::Bytes> detect_old_format(std::string_view stored);

// The decrypted "body" of one stored item, parsed as JSON: the body's text is read with
// ravo::get (a key-path error converted as MError says), recognised by detect_old_format,
// decrypted (Crypto), checked as UTF-8 (Boxed) and parsed (JSON).
MResult<ravo::Value> decrypt_val(const crypto::key::Key& key, const ravo::Value& item);

}  // namespace migrate

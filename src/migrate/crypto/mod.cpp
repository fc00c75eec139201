/*
 * Reads payloads of the older formats and writes two of them. A 16-bit version at the front
 * decides the layout and the cipher: CBC alone for version 0 and the text form, HMAC then CBC for
 * 1 to 4, GCM for 5 to 2000. decrypt() works on a whole buffer through split(), while
 * decrypt_stream() takes the same route piece by piece, so a change to one path belongs in the
 * other too. encrypt() writes version 5 and encrypt_v0() the text form. decrypt_val() goes from a
 * stored item through detect_old_format() and decrypt() to a parsed value.
 */
#include "migrate/crypto/mod.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "unicode/utf8.h"

namespace migrate::crypto {

namespace {

constexpr size_t IV_LEN = 16;
constexpr size_t MAC_LEN = 32;
constexpr size_t KEY_LEN = 32;
// The text form ends in ":i" and the IV's 32 hexadecimal digits.
constexpr size_t TEXT_TAIL = 34;
constexpr size_t TEXT_IV_DIGITS = 32;
// A text payload has no version field, so its first two characters are read as one. "AB" gives
// 0x4142 = 16706, and even two line feeds give 0x0a0a = 2570, so base64 text lands above this
// limit.
constexpr uint16_t LAST_BINARY_VERSION = 2000;

CryptoError too_short() {
    return CryptoError::msg("payload too short");
}

// Big-endian: bytes 00 05 give 5. The caller must have checked that there are two bytes.
uint16_t read_version(ByteView p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool text_form(uint16_t version) {
    return version > LAST_BINARY_VERSION;
}
// Version 0 counts too, so code that picks a cipher must test for version 0 before asking this.
bool has_mac(uint16_t version) {
    return version <= 4;
}

// OPENSSL_cleanse is not optimised away as a plain memset before a free may be. Only size() bytes
// are cleared, so call this before clear() or a shrinking resize().
void wipe(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// One payload split into views of its bytes; for the text form the views point into the
// decoded buffers held here, so a Parts is filled in place and never moved.
struct Parts {
    uint16_t version = 0;
    PayloadDescription desc;
    // For the binary layouts these point into the caller's payload, which must outlive the Parts.
    ByteView mac, iv, ciphertext;
    Bytes decoded_ct, decoded_iv;
    Parts() = default;
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
};

std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "<base64 ciphertext>:i<hex IV>": the two characters between are not looked at.
Result<void> split_text_form(ByteView p, Parts& out) {
    // A payload of exactly 34 bytes passes and has an empty body. With 58 bytes the body is the
    // first 24, the digits are the last 32, and the two between are skipped.
    if (p.size() < TEXT_TAIL) return std::unexpected(too_short());
    const ByteView body = p.first(p.size() - TEXT_TAIL);
    const ByteView iv_digits = p.last(TEXT_IV_DIGITS);
    if (!quilm_core::unicode::is_utf8(as_text(iv_digits)))
        return std::unexpected(CryptoError::invalid_utf8());
    auto ct = low::from_base64(as_text(body));
    if (!ct) {
        // Bytes that are not text at all are told apart from text that is not base64; checked
        // only here, as the base64 reader refuses every byte above 0x7f anyway.
        if (!quilm_core::unicode::is_utf8(as_text(body)))
            return std::unexpected(CryptoError::invalid_utf8());
        return std::unexpected(std::move(ct.error()));
    }
    out.decoded_ct = std::move(*ct);
    // The IV is decoded after the base64, so when both are bad the base64 error is the one
    // reported; decrypt_text_stream keeps to the same order.
    out.decoded_iv = MTRY(low::from_hex(as_text(iv_digits)));
    if (out.decoded_iv.size() != IV_LEN) return std::unexpected(CryptoError::msg("bad iv length"));
    // The views are set only now that both buffers have reached their final place in `out`.
    out.ciphertext = out.decoded_ct;
    out.iv = out.decoded_iv;
    return {};
}

// Splits a payload by its layout; every offset is checked against the length first.
Result<void> split(ByteView p, Parts& out) {
    if (p.size() < 2) return std::unexpected(too_short());
    out.version = read_version(p);
    if (text_form(out.version)) return split_text_form(p, out);
    size_t off = 2;
    if (has_mac(out.version)) {
        // The smallest length at which the description length byte, at offset 34, can be read.
        if (p.size() < 2 + MAC_LEN + 1) return std::unexpected(too_short());
        out.mac = p.subspan(2, MAC_LEN);
        off += MAC_LEN;
    } else if (p.size() < 3) {
        return std::unexpected(too_short());
    }
    const size_t n = p[off++];
    // Called with an empty view just to get its error, so a length below 2 is reported as a bad
    // description even when the payload is also cut short.
    if (n < 2) return std::unexpected(PayloadDescription::from(p.subspan(off, 0)).error());
    // Written as a subtraction because `off` never exceeds the size here, so nothing can wrap.
    if (p.size() - off < n) return std::unexpected(too_short());
    out.desc = MTRY(PayloadDescription::from(p.subspan(off, n)));
    off += n;
    if (p.size() - off < IV_LEN) return std::unexpected(too_short());
    out.iv = p.subspan(off, IV_LEN);
    // Whatever is left, possibly nothing; for the GCM versions it still includes the tag. A
    // version 5 payload with a 2-byte description has its ciphertext at 2 + 1 + 2 + 16 = 21.
    out.ciphertext = p.subspan(off + IV_LEN);
    return {};
}

// The header rebuilt from its parts (at most 2 + 32 + 1 + 4 + 16 bytes).
struct Header {
    std::array<uint8_t, 64> bytes{};
    size_t size = 0;
    ByteView view() const { return ByteView(bytes.data(), size); }
    // Does no bounds check of its own; build_header adds up all the lengths before the first call.
    void put(ByteView b) {
        std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        size += b.size();
    }
};

Result<Header> build_header(uint16_t version, ByteView mac, const PayloadDescription& desc,
                            ByteView iv) {
    // Encoded afresh from the parsed fields, so it has at most four bytes, and the length byte
    // written below counts these rather than the ones the payload had.
    const Bytes d = desc.as_vec();
    const size_t mac_len = has_mac(version) ? mac.size() : 0;
    Header h;
    // The 3 stands for two version bytes and the length byte. Version 4 with a 4-byte description
    // needs 3 + 32 + 4 + 16 = 55 of the 64. The check matters for serialize_header, whose caller
    // may pass a MAC or IV of any length.
    if (3 + mac_len + d.size() + iv.size() > h.bytes.size()) {
        return std::unexpected(CryptoError::msg("header too long"));
    }
    const uint8_t fixed[] = {static_cast<uint8_t>(version >> 8),
                             static_cast<uint8_t>(version & 0xff)};
    h.put(fixed);
    h.put(mac.first(mac_len));
    const uint8_t len[] = {static_cast<uint8_t>(d.size())};
    h.put(len);
    h.put(d);
    h.put(iv);
    return h;
}

// The key bytes to use: the key's own when it has 32, else converted into `holder`.
Result<ByteView> usable_key(const key::Key& key, key::Key& holder) {
    if (key.size() == KEY_LEN) return key.bytes();
    holder = MTRY(fix_utf8_key(key));
    return holder.bytes();
}

// The two keys of one payload of versions 1 to 4: cipher key, then MAC key.
struct PayloadKeys {
    key::Key cipher;
    key::Key mac;
};

Result<PayloadKeys> derive_keys(ByteView key, const PayloadDescription& desc) {
    // Only the presence of the field is tested, not its value. It is set from the fourth
    // description byte, so versions 1 to 4 need a description of at least four bytes.
    if (!desc.kdf) return std::unexpected(CryptoError::msg("derive_keys: no kdf present in desc"));
    // One 64-byte output with an empty salt and two iterations, cut in the middle: bytes 0 to 31
    // are the cipher key, 32 to 63 the MAC key. Changing any of these numbers makes existing
    // payloads unreadable.
    auto both = MTRY(low::pbkdf2(low::Hasher::Sha256, key, {}, 2, 2 * KEY_LEN));
    PayloadKeys keys{key::Key(Bytes(both.begin(), both.begin() + KEY_LEN)),
                     key::Key(Bytes(both.begin() + KEY_LEN, both.end()))};
    wipe(both);
    return keys;
}

// The authenticated data of versions 1 to 4: the first digit of (version + description length),
// the description, the IV, the ciphertext.
Bytes mac_input(const Parts& p, const Bytes& desc) {
    // The version is at most 4 and the description as encoded at most 4 bytes, so the sum is a
    // single digit. Version 4 with four bytes gives "8", and the byte authenticated is the
    // character 0x38, not the number 8.
    const std::string sum = std::to_string(p.version + desc.size());
    Bytes out;
    out.reserve(1 + desc.size() + p.iv.size() + p.ciphertext.size());
    out.push_back(static_cast<uint8_t>(sum[0]));
    out.insert(out.end(), desc.begin(), desc.end());
    out.insert(out.end(), p.iv.begin(), p.iv.end());
    out.insert(out.end(), p.ciphertext.begin(), p.ciphertext.end());
    return out;
}

Result<Bytes> open_hmac_cbc(ByteView key, const Parts& p) {
    const PayloadKeys keys = MTRY(derive_keys(key, p.desc));
    const auto mac =
        MTRY(low::hmac(low::Hasher::Sha256, keys.mac.bytes(), mac_input(p, p.desc.as_vec())));
    // Compared before any decryption, so a wrong key or altered data shows up as an authentication
    // error and not as a padding error.
    if (!low::secure_compare(mac, p.mac)) {
        return std::unexpected(CryptoError::authentication("HMAC authentication failed"));
    }
    return low::aes_cbc_decrypt(keys.cipher.bytes(), p.iv, p.ciphertext);
}

}  // namespace

// Fields are taken by position. The third and fourth bytes are optional, and bytes after the
// fourth are ignored.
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

// The inverse of from() for up to four bytes. As position is all that tells the fields apart, kdf
// is written only when padding is there before it.
Bytes PayloadDescription::as_vec() const {
    Bytes out{cipher, block_mode};
    if (padding) {
        out.push_back(*padding);
        if (kdf) out.push_back(*kdf);
    }
    return out;
}

// Splits without decrypting or verifying. The fields are copied, since for the text form the views
// point into `parts`, which ends with this call. The ciphertext of a GCM version keeps its tag at
// the end.
Result<Payload> parse_payload(ByteView p) {
    Parts parts;
    MTRY(split(p, parts));
    const auto own = [](ByteView v) { return Bytes(v.begin(), v.end()); };
    return Payload{parts.version, parts.desc, own(parts.iv), own(parts.mac), own(parts.ciphertext)};
}

// Gives the bytes in front of the ciphertext, not the ciphertext itself. encrypt() uses them both
// as the start of its output and as the authenticated data.
Result<Bytes> serialize_header(const Payload& payload) {
    const Header h = MTRY(build_header(payload.version, payload.mac, payload.desc, payload.iv));
    return Bytes(h.view().begin(), h.view().end());
}

// Checks the two names against the known lists, the cipher first. A known name may still be
// refused by encrypt(), which takes only aes with gcm and is also where the IV length is checked.
Result<CryptoOp> CryptoOp::new_with_iv_utf8(std::string_view cipher, std::string_view block_mode,
                                            Bytes iv, uint8_t utf8_byte) {
    const auto known = [](const auto& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!known(CIPHER_NAMES, cipher)) {
        return std::unexpected(CryptoError::msg("not found: " + std::string(cipher)));
    }
    if (!known(BLOCK_MODE_NAMES, block_mode)) {
        return std::unexpected(CryptoError::msg("not found: " + std::string(block_mode)));
    }
    return CryptoOp{std::string(cipher), std::string(block_mode), std::move(iv), utf8_byte};
}

// Recovers a key whose bytes were each stored as a UTF-8 code point: C3 A9 is U+00E9 and becomes
// the byte E9. A key of 24 ASCII characters and 8 two-byte ones thus shrinks from 40 bytes to 32.
// A key already 32 bytes long is returned as it is, whatever it contains.
Result<key::Key> fix_utf8_key(const key::Key& key) {
    if (key.size() == KEY_LEN) return key;
    const auto text = low::decode_utf8(key.bytes());
    if (!text) return std::unexpected(CryptoError::invalid_utf8());
    Bytes out;
    // Room for all the bytes at once, so that no reallocation leaves key bytes in a freed buffer
    // wipe() cannot reach.
    out.reserve(text->size());
    // Only the low eight bits count, so a code point above U+00FF is cut and not refused: U+0141
    // gives 0x41.
    for (char32_t c : *text) out.push_back(static_cast<uint8_t>(c & 0xff));
    if (out.size() != KEY_LEN) {
        wipe(out);
        return std::unexpected(CryptoError::msg("bad key length"));
    }
    return key::Key(std::move(out));
}

Result<Bytes> decrypt(const key::Key& key, ByteView payload) {
    key::Key holder;
    const ByteView k = MTRY(usable_key(key, holder));
    Parts p;
    MTRY(split(payload, p));
    Bytes plain;
    // Version 0 has to be caught here, as has_mac() is true for it as well.
    if (p.version == 0 || text_form(p.version)) {
        plain = MTRY(low::aes_cbc_decrypt(k, p.iv, p.ciphertext));
    } else if (has_mac(p.version)) {
        plain = MTRY(open_hmac_cbc(k, p));
    } else {
        // The GCM versions authenticate the header, rebuilt here from the parsed fields; it must
        // equal byte for byte what the writer passed, or the tag fails.
        const Header aad = MTRY(build_header(p.version, p.mac, p.desc, p.iv));
        plain = MTRY(low::aes_gcm_decrypt(k, p.iv, p.ciphertext, aad.view()));
    }
    if (p.version == 4 || p.version == 5) {
        if (plain.empty()) return std::unexpected(CryptoError::msg("plaintext too short"));
        // The writer's leading byte; shifting in place keeps one buffer to wipe.
        std::copy(plain.begin() + 1, plain.end(), plain.begin());
        // After the shift the last byte is there twice: L a b has become a b b. pop_back() would
        // leave the spare copy in memory beyond the reach of a later wipe, so it is zeroed first.
        plain.back() = 0;
        plain.pop_back();
    }
    return plain;
}

namespace {

// The longest binary header: version, MAC, description length, 255 description bytes, IV.
constexpr size_t MAX_HEADER = 2 + MAC_LEN + 1 + 255 + IV_LEN;
constexpr size_t TAG_LEN = 16;

// Hands the plaintext on, without its first byte when the version put one in front.
class LeadDrop {
public:
    LeadDrop(PlainSink& to, bool drop) : to_(to), drop_(drop) {}
    // `most` is an upper bound for the sink. One is taken off for the dropped byte, except at 0,
    // where the subtraction would wrap.
    void expect(uint64_t most) { to_.expect(drop_ && most > 0 ? most - 1 : most); }
    void write(ByteView piece) {
        // The byte to drop is in the first piece that is not empty. If that piece is one byte
        // long, nothing is passed on for it.
        if (drop_ && !dropped_ && !piece.empty()) {
            dropped_ = true;
            piece = piece.subspan(1);
        }
        if (!piece.empty()) to_.write(piece);
    }
    // To be called after the last piece; a plaintext without even the leading byte gets the same
    // error as in decrypt().
    Result<void> finish() const {
        if (drop_ && !dropped_) return std::unexpected(CryptoError::msg("plaintext too short"));
        return {};
    }
    // The function returned holds `this`, so the object must stay in place and outlive it.
    low::PieceOut out() {
        return [this](ByteView piece) { write(piece); };
    }

private:
    PlainSink& to_;
    bool drop_;
    bool dropped_ = false;
};

// Reads [from, from + length) of `in` `piece` bytes at a time into `buffer`, handing each read
// to `each`.
template <class Each>
Result<void> read_range(PayloadSource& in, uint64_t from, uint64_t length, size_t piece,
                        Bytes& buffer, Each&& each) {
    // `piece` must not be 0, or the loop would never end; decrypt_stream sees to that. A length of
    // 10 with pieces of 4 is read as 4, 4 and 2.
    while (length > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(length, piece));
        buffer.resize(n);
        MTRY(in.read(from, buffer));
        MTRY(each(ByteView(buffer)));
        from += n;
        length -= n;
    }
    return {};
}

// The text form, in the order of split_text_form and decrypt: the IV digits as text, the base64
// (telling bytes that are not text from text that is not base64), the IV, then the cipher.
Result<void> decrypt_text_stream(ByteView key, PayloadSource& in, PlainSink& out, size_t piece) {
    const uint64_t size = in.size();
    if (size < TEXT_TAIL) return std::unexpected(too_short());
    const uint64_t body = size - TEXT_TAIL;
    Bytes digits(TEXT_IV_DIGITS);
    MTRY(in.read(size - TEXT_IV_DIGITS, digits));
    if (!quilm_core::unicode::is_utf8(as_text(digits)))
        return std::unexpected(CryptoError::invalid_utf8());
    // The IV is needed before the first block; its errors come after those of the base64.
    auto iv = low::from_hex(as_text(digits));
    std::optional<low::CbcDecryptStream> cbc;
    // With a bad IV there is no cipher, but the body is still run through the base64 reader,
    // because an error there has to be reported first.
    if (iv && iv->size() == IV_LEN) cbc.emplace(MTRY(low::CbcDecryptStream::start(key, *iv)));
    // An upper bound, as padding and line breaks only make the result shorter. A body of 10
    // characters announces 10 / 4 * 3 + 3 = 9 bytes and holds at most 7.
    out.expect(body / 4 * 3 + 3);
    const low::PieceOut to_out = [&out](ByteView p) { out.write(p); };
    low::Base64Reader text;
    std::optional<CryptoError> not_base64;
    Bytes buffer, decoded;
    // The decoded bytes of one step of the reader go to the cipher.
    const auto decode = [&](Result<void> step) -> Result<void> {
        if (!step) {
            // The error is put aside and success returned, as the choice between the two possible
            // errors needs a second pass over the body. Later pieces are then skipped, since the
            // reader may not be fed after an error.
            not_base64.emplace(std::move(step.error()));
            return {};
        }
        if (cbc) MTRY(cbc->update(decoded, to_out));
        wipe(decoded);
        decoded.clear();
        return {};
    };
    MTRY(read_range(in, 0, body, piece, buffer, [&](ByteView b) -> Result<void> {
        if (not_base64) return {};
        return decode(text.update(as_text(b), decoded));
    }));
    if (!not_base64) MTRY(decode(text.finish(decoded)));
    wipe(buffer);
    wipe(decoded);
    if (not_base64) {
        // Bytes that are not text at all are told apart from text that is not base64.
        quilm_core::unicode::Utf8Stream utf8;
        // Reads the body again from its start, so the source must allow a range to be read twice.
        // The check runs as a stream because a piece may end inside a character.
        MTRY(read_range(in, 0, body, piece, buffer, [&](ByteView b) -> Result<void> {
            utf8.update(as_text(b));
            return {};
        }));
        if (utf8.finish()) return std::unexpected(CryptoError::invalid_utf8());
        return std::unexpected(std::move(*not_base64));
    }
    if (!iv) return std::unexpected(std::move(iv.error()));
    if (!cbc) return std::unexpected(CryptoError::msg("bad iv length"));
    return cbc->finish(to_out);
}

}  // namespace

// Plaintext reaches `out` before the MAC or tag has been checked, so what the sink received counts
// only once this returns success; on an error it must be dropped.
Result<void> decrypt_stream(const key::Key& key, PayloadSource& in, PlainSink& out, size_t piece) {
    key::Key holder;
    const ByteView k = MTRY(usable_key(key, holder));
    piece = std::max<size_t>(piece, 1);
    const uint64_t size = in.size();
    if (size < 2) return std::unexpected(too_short());
    Bytes head(static_cast<size_t>(std::min<uint64_t>(size, MAX_HEADER)));
    MTRY(in.read(0, head));
    if (text_form(read_version(head))) return decrypt_text_stream(k, in, out, piece);
    // The header lies inside `head` whole (or `head` is the whole payload), so it splits as the
    // whole payload does.
    Parts p;
    MTRY(split(head, p));
    // In `head` the ciphertext is all that follows the header, so the difference is the header's
    // length. For a version 5 payload of 1000 bytes with a 2-byte description, `head` has 306
    // bytes, 285 of them ciphertext: ct_at is 21 and ct_len 979.
    const uint64_t ct_at = head.size() - p.ciphertext.size();
    const uint64_t ct_len = size - ct_at;
    LeadDrop plain(out, p.version == 4 || p.version == 5);
    const low::PieceOut to_plain = plain.out();
    Bytes buffer;
    // A failure while reading or decrypting pieces is kept here instead of being returned at once,
    // so that the buffer is wiped first.
    Result<void> done;
    if (p.version == 0) {
        auto cbc = MTRY(low::CbcDecryptStream::start(k, p.iv));
        plain.expect(ct_len);
        done = read_range(in, ct_at, ct_len, piece, buffer,
                          [&](ByteView b) { return cbc.update(b, to_plain); });
        if (done) done = cbc.finish(to_plain);
    } else if (has_mac(p.version)) {
        const PayloadKeys keys = MTRY(derive_keys(k, p.desc));
        const Bytes desc = p.desc.as_vec();
        const std::string sum = std::to_string(p.version + desc.size());
        const uint8_t digit[] = {static_cast<uint8_t>(sum[0])};
        auto mac = MTRY(low::HmacStream::start(low::Hasher::Sha256, keys.mac.bytes()));
        // The pieces go in exactly in the order of mac_input: digit, description, IV, then the
        // ciphertext as it is read.
        MTRY(mac.update(digit));
        MTRY(mac.update(desc));
        MTRY(mac.update(p.iv));
        auto cbc = MTRY(low::CbcDecryptStream::start(keys.cipher.bytes(), p.iv));
        plain.expect(ct_len);
        done = read_range(in, ct_at, ct_len, piece, buffer, [&](ByteView b) -> Result<void> {
            MTRY(mac.update(b));
            return cbc.update(b, to_plain);
        });
        if (done) {
            const Bytes got = MTRY(mac.finish());
            if (!low::secure_compare(got, p.mac)) {
                done = std::unexpected(CryptoError::authentication("HMAC authentication failed"));
            } else {
                // The last block and its padding are dealt with only after the MAC has matched, so
                // a padding error cannot hide an authentication error.
                done = cbc.finish(to_plain);
            }
        }
    } else {
        const Header aad = MTRY(build_header(p.version, p.mac, p.desc, p.iv));
        // Without this check the subtractions below would wrap to a huge length.
        if (ct_len < TAG_LEN) return std::unexpected(CryptoError::msg("payload too short"));
        auto gcm = MTRY(low::GcmDecryptStream::start(k, p.iv, aad.view()));
        plain.expect(ct_len - TAG_LEN);
        done = read_range(in, ct_at, ct_len - TAG_LEN, piece, buffer,
                          [&](ByteView b) { return gcm.update(b, to_plain); });
        if (done) {
            Bytes tag(TAG_LEN);
            done = in.read(size - TAG_LEN, tag);
            if (done) done = gcm.finish(tag);
        }
    }
    wipe(buffer);
    MTRY(std::move(done));
    // Comes after `done`, so a failed tag or MAC is reported before a missing leading byte.
    return plain.finish();
}

// Takes `data` by value so that it can add the leading byte in place and wipe the buffer after
// sealing. The result is the header, the ciphertext and the 16-byte tag in a row.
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
    p.iv = op.iv ? *op.iv : low::rand_bytes(IV_LEN);
    if (p.iv.size() != IV_LEN) {
        wipe(data);
        return std::unexpected(CryptoError::msg("bad iv length"));
    }
    // The mask binds to the random byte alone: that one is kept in 0 to 127, while a byte given in
    // `op` is used unchanged. decrypt() drops it again for version 5.
    const uint8_t lead = op.utf8_byte ? *op.utf8_byte : low::rand_bytes(1)[0] & 0x7f;
    data.insert(data.begin(), lead);
    Bytes out = MTRY(serialize_header(p));
    auto sealed = low::aes_gcm_encrypt(k.bytes(), p.iv, data, out);
    wipe(data);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

// Uses the key as given, without fix_utf8_key, so it must already have 32 bytes. The result
// carries no MAC. Five bytes of data pad to one 16-byte block, giving 24 base64 characters, ":i"
// and 32 digits: 58 characters.
Result<std::string> encrypt_v0(const key::Key& key, ByteView iv, ByteView data) {
    const Bytes ct = MTRY(low::aes_cbc_encrypt(key.bytes(), iv, data));
    return low::to_base64(ct) + ":i" + low::to_hex(iv);
}

}  // namespace migrate::crypto

namespace migrate {

MResult<crypto::Bytes> detect_old_format(std::string_view stored) {
    // A colon is not a base64 letter, so ":i" can only come from the text form, which is passed on
    // undecoded for split_text_form. Anything else is a binary payload wrapped in base64.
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
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!quilm_core::unicode::is_utf8(text)) {
        // Needs no test for empty, unlike the wipe further down: empty text is valid UTF-8 and
        // never gets here.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(MError::boxed(crypto::low::utf8_error()));
    }
    auto value = ravo::parse_value(text);
    // `text` is a view of `plain`, so the wipe has to wait for the parser, but it comes before the
    // result is examined so that a parse failure clears the plaintext too.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    if (!value) return std::unexpected(MError(std::move(value.error())));
    return std::move(*value);
}

}  // namespace migrate

// The readers of the older payload formats under one fixed key: the binary layouts, the text
// form, the stored JSON text and the item body. No input crashes them. A binary payload that
// parses parses again, to the same parts, from the header written back and its ciphertext (the
// text form has no binary header to write back). The input
// taken as data round-trips through both writers (version 5 and the text form).

#include <algorithm>

#include "fuzz.h"
#include "migrate/crypto/mod.h"

namespace {

namespace mc = migrate::crypto;

// Versions above this one are the text form.
constexpr uint16_t LAST_BINARY_VERSION = 2000;

// The key of the seeds in corpus/old_payload_fuzz: the one the older-format test data
// (tests/migrate/make_old_data.py) uses for most of its payloads, SHA-256 of "payload-key-a/0".
const mc::key::Key& fixed_key() {
    static const mc::key::Key key(mc::Bytes{0x52, 0x11, 0xb5, 0x98, 0xb6, 0x9a, 0xf3, 0x65,
                                            0x42, 0x02, 0xf3, 0xcf, 0xfa, 0x11, 0x0a, 0xea,
                                            0xed, 0x13, 0x1a, 0x44, 0x99, 0xed, 0xd3, 0xdd,
                                            0x50, 0x66, 0x25, 0x0a, 0x0a, 0xc6, 0xc3, 0x11});
    return key;
}

bool same_parts(const mc::Payload& a, const mc::Payload& b) {
    return a.version == b.version && a.desc.as_vec() == b.desc.as_vec() && a.iv == b.iv &&
           a.mac == b.mac && a.ciphertext == b.ciphertext;
}

bool opens_to(const mc::Bytes& payload, std::span<const uint8_t> data) {
    auto opened = mc::decrypt(fixed_key(), payload);
    return opened && std::equal(opened->begin(), opened->end(), data.begin(), data.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::bytes_of(data, size);
    const std::string_view text = fuzz::text_of(data, size);

    (void)mc::decrypt(fixed_key(), input);
    if (auto parsed = mc::parse_payload(input); parsed && parsed->version <= LAST_BINARY_VERSION) {
        auto header = mc::serialize_header(*parsed);
        fuzz::check(header.has_value(), "a parsed payload's header cannot be written");
        mc::Bytes rebuilt = *header;
        rebuilt.insert(rebuilt.end(), parsed->ciphertext.begin(), parsed->ciphertext.end());
        auto again = mc::parse_payload(rebuilt);
        fuzz::check(again.has_value(), "a rebuilt payload does not parse");
        fuzz::check(same_parts(*parsed, *again), "a rebuilt payload parses to other parts");
    }
    if (auto stored = migrate::detect_old_format(text)) (void)mc::decrypt(fixed_key(), *stored);
    (void)migrate::decrypt_val(fixed_key(), ravo::Value{{"body", std::string(text)}});
    (void)mc::fix_utf8_key(mc::key::Key(mc::Bytes(input.begin(), input.end())));

    const mc::Bytes iv(16, size == 0 ? 0 : data[0]);
    const auto utf8_byte = static_cast<uint8_t>(size == 0 ? 0 : data[size - 1] & 0x7f);
    auto op = mc::CryptoOp::new_with_iv_utf8("aes", "gcm", iv, utf8_byte);
    fuzz::check(op.has_value(), "aes-gcm is unknown");
    auto v5 = mc::encrypt(fixed_key(), mc::Bytes(input.begin(), input.end()), *op);
    fuzz::check(v5.has_value(), "version 5 encryption failed");
    fuzz::check(opens_to(*v5, input), "a version 5 payload does not open to its data");

    auto v0 = mc::encrypt_v0(fixed_key(), iv, input);
    fuzz::check(v0.has_value(), "text form encryption failed");
    auto v0_bytes = migrate::detect_old_format(*v0);
    fuzz::check(v0_bytes.has_value(), "the text form is not recognised");
    fuzz::check(opens_to(*v0_bytes, input), "a text form payload does not open to its data");
    return 0;
}

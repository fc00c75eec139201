// The version 6 payload under one fixed key. Any input is decrypted: no crash, and nothing but
// a genuine payload opens. The input is also taken as data: it encrypts to a payload 33 bytes
// longer that opens to the same bytes, and with any one byte changed that payload opens no more.

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz.h"

namespace {

using quilm_core::crypto::key::Key;
namespace crypto = quilm_core::crypto;

// The seeds in corpus/payload_fuzz are written under this key (bytes 0, 1, ..., 31) and nonce
// (bytes 0xa0, 0xa1, ..., 0xab).
const Key& fixed_key() {
    static const Key key = [] {
        std::array<uint8_t, 32> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        return Key(bytes);
    }();
    return key;
}

std::vector<uint8_t> fixed_nonce() {
    std::vector<uint8_t> nonce(12);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
    return nonce;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::bytes_of(data, size);
    (void)crypto::decrypt(fixed_key(), input);
    (void)crypto::decrypt(fixed_key(), std::vector<uint8_t>(input.begin(), input.end()));

    auto op = crypto::CryptoOp::new_with_nonce(std::string(crypto::DEFAULT_CIPHER), fixed_nonce());
    fuzz::check(op.has_value(), "the default cipher is unknown");
    auto sealed = crypto::encrypt(fixed_key(), input, *op);
    fuzz::check(sealed.has_value(), "encryption under a good key and nonce failed");
    fuzz::check(sealed->size() == size + crypto::PAYLOAD_OVERHEAD, "payload of the wrong size");
    auto opened = crypto::decrypt(fixed_key(), *sealed);
    fuzz::check(opened.has_value(), "a fresh payload does not open");
    fuzz::check(std::equal(opened->begin(), opened->end(), input.begin(), input.end()),
                "a fresh payload opens to other bytes");

    std::vector<uint8_t> changed = *sealed;
    const size_t at = size == 0 ? 0 : data[0] % changed.size();
    changed[at] = static_cast<uint8_t>(changed[at] ^ (size > 1 ? (data[1] | 1) : 0x80));
    fuzz::check(!crypto::decrypt(fixed_key(), changed).has_value(),
                "a payload with a changed byte still opens");
    return 0;
}

/*
 * Makes, reads and rewrites model ids as hexadecimal text. cid_w_timestamp joins a caller's time,
 * the stored client id and a counter; id_timestamp takes the time back out, and cid_w_client_id
 * swaps the client part. The client id and the counter are process-wide, each behind its own lock,
 * and set_client_id must have run before an id can be made.
 */
#include "model_id/model_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "ser/ser.h"
#include "util/logger.h"

namespace quilm_core::model_id {

namespace {

constexpr std::string_view TARGET = "quilm_core::models::model";

// Locations of this module's errors, as they appear in wrapped error texts.
constexpr error::Site NO_CLIENT_ID_SITE{"src/models/model", 75};
constexpr error::Site BAD_ID_LENGTH_SITE{"src/models/model", 111};
constexpr error::Site SHORT_ID_SITE{"src/models/model", 150};

// 12 time digits + 64 client id digits + 4 counter digits; decoded, that is 6 + 32 + 2 = 40 bytes.
constexpr size_t ID_LENGTH = 80;
constexpr size_t OLD_ID_LENGTH = 24;
constexpr size_t TIME_BYTES = 6;
constexpr size_t CLIENT_ID_BYTES = 32;

QError bad_id(std::string_view id, error::Site site) {
    return QError::wrap(QError::bad_value("bad id given (" + std::string(id) + ")"), site);
}

QError invalid_digit() {
    return QError::boxed_message("ParseIntError", "invalid digit found in string");
}

// A hexadecimal number with an optional sign. The callers pass at most 12 digits, so the value
// always fits.
Result<int64_t> parse_hex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as an empty text.
    if (text.empty()) return fail(invalid_digit());
    int64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return fail(invalid_digit());
        // "1f" goes 0, 1, then 1 * 16 + 15 = 31.
        value = value * 16 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

// A function-local static is initialized once, on the first call, even when several threads arrive
// together.
Global<std::optional<std::string>>& CLIENT_ID() {
    static Global<std::optional<std::string>> global;
    return global;
}

Global<uint32_t>& CID_COUNTER() {
    static Global<uint32_t> global;
    return global;
}

Result<void> set_client_id(std::string client_id) {
    QLOG_DEBUG(TARGET, "model -- set_client_id(): {}", client_id);
    auto& g = CLIENT_ID();
    std::unique_lock lock(g.lock);
    g.value = std::move(client_id);
    return {};
}

// Returns a copy made under the shared lock, so a later set_client_id cannot change what the
// caller holds.
std::optional<std::string> client_id() {
    auto& g = CLIENT_ID();
    std::shared_lock lock(g.lock);
    return g.value;
}

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

Result<std::string> cid_w_timestamp(uint64_t ms) {
    // The client id is copied and its lock released before the counter's lock is taken.
    std::optional<std::string> cid = client_id();
    if (!cid)
        return fail(QError::wrap(QError::missing_data("CLIENT_ID missing"), NO_CLIENT_ID_SITE));

    auto& counter = CID_COUNTER();
    std::unique_lock lock(counter.lock);
    // Only the low 16 bits reach the id: counter value 65537 is written as "0001", the same as
    // value 1.
    const uint32_t n = counter.value++;
    // Built under the lock, so no two threads ever hold the same counter value.
    return fmt::format("{:012x}{}{:04x}", ms, *cid, n & 0xffffu);
}

Result<int64_t> id_timestamp(std::string_view id) {
    if (id.size() == ID_LENGTH) return parse_hex(id.substr(0, 12));
    if (id.size() == OLD_ID_LENGTH) {
        // An older id starting "0000000a" gives 10 seconds, returned as 10000 ms.
        int64_t seconds = QTRY(parse_hex(id.substr(0, 8)));
        return seconds * 1000;
    }
    return fail(bad_id(id, BAD_ID_LENGTH_SITE));
}

// Both texts are decoded before either length is checked, so a short text that is also not
// hexadecimal reports the decoder's error.
Result<std::string> cid_w_client_id(std::string_view id, std::string_view client_id) {
    auto id_bytes = codec::hex_decode(id);
    if (!id_bytes) return fail(ser::decode_error(std::move(id_bytes.error())));
    auto cid_bytes = codec::hex_decode(client_id);
    if (!cid_bytes) return fail(ser::decode_error(std::move(cid_bytes.error())));

    if (id_bytes->size() < TIME_BYTES + CLIENT_ID_BYTES) return fail(bad_id(id, SHORT_ID_SITE));
    if (cid_bytes->size() < CLIENT_ID_BYTES) return fail(bad_id(client_id, SHORT_ID_SITE));

    // The two length checks above keep this copy inside both buffers; it overwrites bytes in
    // place, so the id keeps its length.
    std::copy_n(cid_bytes->begin(), CLIENT_ID_BYTES,
                id_bytes->begin() + static_cast<std::ptrdiff_t>(TIME_BYTES));
    return codec::hex_encode(*id_bytes);
}

}  // namespace quilm_core::model_id

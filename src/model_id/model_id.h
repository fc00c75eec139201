#pragma once
// models::model: the ids of models made on this device, and the installation's client id.
//
// A model id is 80 lowercase hexadecimal characters:
//   0-11   creation time in milliseconds since the Unix epoch, zero-padded on the left
//   12-75  the client id (64 hexadecimal characters: 32 random bytes, one per installation)
//   76-79  the low 16 bits of the process-wide id counter
// so ids sort by creation time, ids of one millisecond differ in the counter, and ids of two
// installations differ in the client id. A time of 2^48 ms or more gets more than 12 digits (the
// id is then longer; nothing is cut). Older ids, made by the older server, are 24 characters
// whose first 8 are the creation time in seconds; they are only read.
//
// Process-wide state, each made on first use and guarded by its own reader-writer lock:
//   CLIENT_ID    the client id text, absent until set_client_id (ids cannot be made before)
//   CID_COUNTER  the id counter, 0 at every process start, wrapping modulo 2^32
// The two locks are never held together. Any thread may make ids at any time.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error/error.h"

namespace quilm_core::model_id {

template <class T>
struct Global {
    std::shared_mutex lock;
    T value{};
};

Global<std::optional<std::string>>& CLIENT_ID();
Global<uint32_t>& CID_COUNTER();

// Replaces the client id (later ids use the new value). Nothing checks its form: whatever is
// set is copied into ids. Never fails.
Result<void> set_client_id(std::string client_id);

// A copy of the client id, or absent while none is set.
std::optional<std::string> client_id();

// The real-time clock in milliseconds since the Unix epoch (seconds * 1000 + nanoseconds / 10^6),
// the time every caller passes to cid_w_timestamp for a new id.
uint64_t now_ms();

// A new id for the time `ms`. Without a client id: MissingData "CLIENT_ID missing" (wrapped at
// "src/models/model" line 75), and no counter value is used up.
Result<std::string> cid_w_timestamp(uint64_t ms);

// The creation time in milliseconds of an 80-character id, or of a 24-character older id.
// Another length: BadValue "bad id given (<id>)" (wrapped at "src/models/model" line 111); a time
// part that is not hexadecimal: Boxed "invalid digit found in string".
Result<int64_t> id_timestamp(std::string_view id);

// The id with its client-id part (bytes 6 to 37 of the decoded id) replaced by the first 32 bytes
// of `client_id`; time, counter and anything beyond are kept, and the result is lowercase.
// Texts that are not hexadecimal: Crypto holding the decoder's error ("odd number of digits",
// "invalid character"); an id under 38 bytes or a client id under 32: BadValue
// "bad id given (<the short text>)", wrapped at "src/models/model".
Result<std::string> cid_w_client_id(std::string_view id, std::string_view client_id);

}  // namespace quilm_core::model_id

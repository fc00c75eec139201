#pragma once
// migrate::reply: the older server's "/sync/full" reply read record by record from wherever it
// lies (the file its body streamed into), so that the reply is never whole in memory, neither
// as text nor as one parsed value: only one record at a time is, until the caller keeps it.
//
// The reading is that of ravo::parse<SyncResponse> on the whole text, step for step: the same
// JSON grammar and nesting limit, the same error texts at the same line and column, the same
// records (a later "records" member replaces an earlier one, "data" null reads as none), and the
// same errors of reading a record, which (as there) count only once the whole text has parsed.
//
// Thread-safety: a call runs on its caller's thread; its callbacks are called on it.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "migrate/error.h"
#include "migrate/lib.h"
#include "ravo/ravo.h"

namespace migrate::reply {

// Reads the next bytes of the reply into `into`: how many (0 at its end), or the read's error.
using ReadSome = std::function<MResult<size_t>(std::span<char> into)>;

struct Handler {
    // Each record of the reply's "records", in order.
    std::function<void(SyncRecord record)> record;
    // Another "records" member begins: the records handed over so far are replaced by its own.
    std::function<void()> restart;
};

// Reads the whole reply, handing its records over as they are read. Errors: the reads' own, then
// the JSON text's (kind JSON, as the reader of ravo::parse gives them), then the records' (kind
// JSON, as ravo::from_value gives them). On an error the records handed over count for nothing.
MResult<void> read_sync_reply(const ReadSome& read, const Handler& handler);

// The record in `value` as ravo::Reader<SyncRecord> reads it, its "data" moved out.
std::expected<SyncRecord, std::string> record_of(ravo::Value&& value);

}  // namespace migrate::reply

#pragma once
// sync::reply: the server's reply to "/sync" and "/sync/full" read record by record from
// wherever it lies (the file its body streamed into), so that a reply that holds a whole account
// is never in memory at once, neither as text nor as one parsed value: only the record being
// read is, until the handler has taken it.
//
// The reply reads as parse_sync_response reads a whole text: an object ("records", "sync_id";
// other keys ignored, a key given twice refused, in any object of the text) or the array
// [records, sync_id]; "sync_id" is an integer or a decimal string, 0 when absent. Its errors
// are json_error, with the texts of ravo's reader; a failure of the bytes' source is returned
// as it stands.
//
// Thread-safety: a call runs on its caller's thread, and so do its callbacks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "error/error.h"
#include "models/sync_record.h"

namespace quilm_core::sync::reply {

using models::sync_record::SyncRecord;

// Reads the next bytes of the reply into `into`: how many (0 at its end), or the read's error.
using ReadSome = std::function<Result<size_t>(std::span<char> into)>;
// Takes each record of "records", in order; a failure ends the reading with it.
using OnRecord = std::function<Result<void>(SyncRecord record)>;

// Reads the whole reply, handing its records over as they are read; its "sync_id".
Result<int64_t> read_sync_reply(const ReadSome& read, const OnRecord& on_record);

}  // namespace quilm_core::sync::reply

#pragma once
// sync::files: the passes of the two attachment workers.
//
// files:outgoing uploads the attachment of the queue's first record when that record is a
// "file:outgoing" one: the encrypted file is streamed from disk to PUT /notes/{id}/attachment in
// pieces of 4096 bytes, the server's sync ids go to the ignore list, the record leaves the queue
// and the host hears "sync:file:uploaded". Looking only at the head of the whole queue makes an
// upload wait for every change queued before it. Before it goes, a committed stage of its file is
// put in place (sync::attachment::ready_upload); a record whose file is gone for good leaves the
// queue with a warning instead of holding back every upload behind it, and one whose file this
// process is writing right now waits for the next pass.
//
// files:incoming downloads every "file:incoming" record that is not frozen: it asks the server
// where the file lies (GET /notes/{id}/attachment answers a URL), streams that address into a
// temporary file beside the attachment and renames it over the attachment only when the whole
// body came with a 2xx answer, so a failure leaves the previous attachment as it was. The record
// then leaves the queue and the host hears "sync:file:downloaded".
//
// Credentials: the download address gets "Authorization" only when it lies on the endpoint's own
// origin (scheme, host and port, as parsed) and under the endpoint's path; a redirect hop to any
// other origin never carries it. Only http and https addresses are fetched, and an address is
// logged without its query or user part (a signed address carries its secret there).
//
// Threads and locks: each pass runs on its worker's thread. The user database's mutex is held
// only around each database step (readying an upload's file is one: no delete of the note may
// come between its look at the queue and the files) and the configuration's lock only to copy
// the user id; neither is held during a request. A stop (quit, pause, newer run) is seen between
// records and between the pieces of a transfer, and a quit or a newer run inside each request
// too (its cancel); a transfer cut short that way is not counted against its record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "error/error.h"
#include "models/sync_record.h"
#include "sync/detail/syncer.h"
#include "sync/detail/workers.h"
#include "sync/sites.h"

namespace quilm_core::sync::files {

using models::sync_record::SyncRecord;

namespace outgoing {

// The server's answer to an upload: its sync ids for the change (numbers or texts, held as
// text), absent when the key is missing or null. The key given twice is a json error; an array
// holding the one list reads like the object.
struct UploadRes {
    std::optional<std::vector<std::string>> sync_ids;
};
Result<UploadRes> parse_upload_res(std::string_view text);

// One pass: uploads the first record of the queue when it is a file upload (frozen or not),
// else does nothing.
Result<void> run_sync(const Syncer& worker, api::Api& api, const SharedDb& db);
// Uploads the record's attachment and takes the record out of the queue. A missing user id is
// returned as it is; a record whose file is gone (and has no committed stage) is taken out of the
// queue without a transfer; a failure of the transfer is counted on the record.
Result<void> upload_file(const Syncer& worker, api::Api& api, const SharedDb& db,
                         const SyncRecord& record);

}  // namespace outgoing

namespace incoming {

// How long the fetch of a file waits for each piece of data.
inline constexpr auto FETCH_TIMEOUT = std::chrono::seconds(30);

// One pass: downloads the pending (not frozen) "file:incoming" records in id order; the first
// failure ends the pass, and so does a stop between records.
Result<void> run_sync(const Syncer& worker, api::Api& api, const SharedDb& db);
// Fetches the attachment of one record and puts it in place; the record stays in the queue.
Result<void> download_file(const Syncer& worker, api::Api& api, const std::string& user_id,
                           const SyncRecord& record);

// Whether `url` may receive the API's credentials: an http or https address whose scheme, host
// and port are the endpoint's and whose path is the endpoint's path or lies below it (segment by
// segment; a path with dot segments, an encoded dot or a backslash never qualifies).
bool sends_credentials(std::string_view url, std::string_view endpoint);
// The address as a log line may show it: without user part, query and fragment.
std::string loggable_url(std::string_view url);

}  // namespace incoming

}  // namespace quilm_core::sync::files

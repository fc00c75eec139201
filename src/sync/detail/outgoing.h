#pragma once
// sync::outgoing: the worker that sends the queue of local changes. A pass sends the queued
// records but the attachment transfers, oldest first and up to the first frozen one, in batches:
// each POST "/sync" carries at most `sync.outgoing_batch_records` records (BATCH_RECORDS) and
// `sync.outgoing_batch_bytes` bytes of their compact JSON texts (BATCH_BYTES; a record larger
// than that goes alone), both read at each pass (a missing key, or one that is not a whole number
// above zero, gives the default). The queue is read a page at a time, so a pass holds one batch
// and one page, never the whole queue; each request keeps its own time-outs, however long the
// queue.
//
// Per batch: the records the server accepted leave the queue (their server sync ids go on the
// incoming ignore list, so the echo is skipped), the ones it refused count a failure and freeze
// at the fifth; the host hears "sync:outgoing:failure" (the refused records) and then
// "sync:outgoing:complete". The next batch goes in the same pass only when the server accepted
// every record of this one and the worker was not told to stop; otherwise the pass ends and the
// next pass, a second later, starts again at the queue's head. A failed delete of accepted
// records ends the pass with its error, so they are not sent twice within it.
//
// The server's lists act only on records of the batch just sent: an id it names that was not
// sent is logged and left alone, so a confused or hostile reply cannot drop or freeze a change
// queued meanwhile.
//
// Threads and locks: runs on "sync:outgoing". The user database's mutex is held around each
// database step only (a page read, a batch's answer), never during a request.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "config/keys.h"
#include "error/error.h"
#include "models/sync_record.h"
#include "quilm/sync_config.h"
#include "sync/detail/syncer.h"
#include "sync/detail/workers.h"
#include "sync/sites.h"

namespace quilm_core::sync::outgoing {

using models::sync_record::SyncRecord;

// The bounds of a batch when the configuration sets none.
inline constexpr size_t BATCH_RECORDS = config::SYNC_OUTGOING_BATCH_RECORDS.fallback;
inline constexpr size_t BATCH_BYTES = config::SYNC_OUTGOING_BATCH_BYTES.fallback;

// The server's answer to POST "/sync": an object (other keys ignored, a key given twice refused)
// or the array [success, failures, blocked]; absent lists are empty.
struct SyncResponse {
    std::vector<SyncRecord> success;
    std::vector<SyncRecord> failures;
    std::vector<SyncRecord> blocked;
};
Result<SyncResponse> parse_sync_response(std::string_view text);

class SyncOutgoing final : public Syncer {
public:
    SyncOutgoing(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api, SharedDb db)
        : Syncer(std::move(config), std::move(api), std::move(db)) {}

    std::string_view name() const override { return "outgoing"; }
    const config::DefaultedKey<bool>& enable_key() const override {
        return config::SYNC_ENABLE_OUTGOING;
    }
    Result<void> init() override { return {}; }
    Result<void> run_sync() override;

    // Records the server's refusal of each record (its failure count, its error).
    Result<void> handle_sync_failures(const std::vector<SyncRecord>& failed);

private:
    struct Batch;
    struct Pass;
    // Sends one batch and handles the answer; true when the server accepted every record of it.
    Result<bool> send_batch(Batch batch);
    // Takes the batch's accepted records off the queue, marks them accepted in the batch and
    // remembers their changes, in one transaction. The error of a failed delete or ignore-list
    // write comes back as the value, for the caller to return once it has told the host.
    Result<std::optional<QError>> remove_accepted(Batch& batch,
                                                  const std::vector<SyncRecord>& success);
};

}  // namespace quilm_core::sync::outgoing

#pragma once
// sync::outgoing: the worker that sends the queue of local changes. One pass sends every queued
// record but the attachment transfers, oldest first and up to the first frozen one, in one
// POST "/sync"; the records the server accepted leave the queue (their server sync ids go on the
// incoming ignore list, so the echo is skipped), the ones it refused count a failure and freeze
// at the fifth. The host hears "sync:outgoing:failure" (the refused records) and then
// "sync:outgoing:complete".
//
// The server's lists act only on records of the batch just sent: an id it names that was not
// sent is logged and left alone, so a confused or hostile reply cannot drop or freeze a change
// queued meanwhile.
//
// Threads and locks: runs on "sync:outgoing". The user database's mutex is held around each
// database step only, never during the request.

#include <memory>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "error/error.h"
#include "models/sync_record.h"
#include "quilm/sync_config.h"
#include "sync/syncer.h"
#include "sync/workers.h"

namespace quilm_core::sync::outgoing {

using models::sync_record::SyncRecord;

inline constexpr error::Site READ_SITE{"src/sync/outgoing", 57};
inline constexpr error::Site FAILURE_SITE{"src/sync/outgoing", 89};
inline constexpr error::Site IGNORE_SITE{"src/sync/outgoing", 138};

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
    std::string_view enable_key() const override { return "enable_outgoing"; }
    Result<void> init() override { return {}; }
    Result<void> run_sync() override;

    // Records the server's refusal of each record (its failure count, its error).
    Result<void> handle_sync_failures(const std::vector<SyncRecord>& failed);
};

}  // namespace quilm_core::sync::outgoing

#pragma once
// sync::incoming: the worker that brings the server's changes into the user database. Its init
// step is the first load ("/sync/full" while no "sync_id" is stored, else one immediate
// request); each pass is one request from the stored sync id, a long poll while the server is
// known to answer. The records of a reply are applied in one transaction together with the new
// "sync_id", then queued for the in-memory update and announced with the internal event
// "sync:incoming". Whether the server answers goes out with every reply or failure as the
// internal event "sync:connected".
//
// The ignore list (sync/incoming.h) names the server's sync ids of changes this client made
// itself: the next applied reply skips records with those ids and removes the entries it used.
//
// A device's own changes win over what the server sends of the same item until the server has
// them: a received record is not applied over an item that still has a local change in the
// outgoing queue (sent or not: an answer that was lost leaves it queued, and it goes out
// again), nor when it is no newer than the device's own latest accepted change of that item.
// The server's id of that change is kept per item ("sync:incoming:own:<kind>:<item id>" in the
// key/value area) from the answer of POST /sync until a record of the item at or past it
// arrives. So an echo of an older edit (its answer lost, or the echo first) never overwrites a
// newer one, a deleted item never comes back through its own echo, and the device's latest
// change, sent after whatever the server had, is the last the server accepts: every device
// ends with it. Between devices the server's order decides: the change it accepted last wins.
//
// Threads and locks: the worker runs on "sync:incoming". The user database's mutex is held only
// around the read of "sync_id", the read of the ignore list, the whole transaction and the
// clearing of the list; never during a request, and never together with the configuration's
// lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/api.h"
#include "config/keys.h"
#include "error/error.h"
#include "models/sync_record.h"
#include "quilm/fwd.h"
#include "quilm/sync_config.h"
#include "ravo/ravo.h"
#include "storage/storage.h"
#include "sync/detail/syncer.h"
#include "sync/detail/workers.h"
#include "sync/incoming.h"
#include "sync/sites.h"
#include "util/scratch_file.h"

namespace quilm_core::sync::incoming {

using models::sync_record::SyncRecord;

inline constexpr std::string_view SYNC_ID_KEY = "sync_id";

// The server's reply to "/sync" and "/sync/full": an object (other keys ignored, a key given
// twice refused) or the array [records, sync_id]. "sync_id" is an integer or a decimal string.
struct SyncResponse {
    std::vector<SyncRecord> records;
    int64_t sync_id = 0;
};
// Reads a reply from its JSON text; failures are json_error.
Result<SyncResponse> parse_sync_response(std::string_view text);

// The applier of the workers that sync::start starts: one received record into the database
// by the per-model hooks (sync_model::incoming of the record's type); an attachment ("file" or
// "file:incoming") is queued for download, and an upload record is this device's own.
Result<void> apply_received(storage::Storage& db, SyncRecord& record);

// The server's id of one accepted change of this device.
struct OwnChange {
    models::sync_record::SyncType type;
    std::string item_id;
    int64_t sync_id = 0;
};
inline constexpr std::string_view OWN_KEY_PREFIX = "sync:incoming:own:";
// The records left alone for an item while its change was queued ("<lowest> <highest>" id).
inline constexpr std::string_view HELD_KEY_PREFIX = "sync:incoming:held:";
// Where the next pass asks the server from instead of "sync_id", when lower.
inline constexpr std::string_view REWIND_KEY = "sync:incoming:rewind";
// Keeps, per item, the highest server id of the device's accepted changes (inside the caller's
// transaction, with the database held). A change that was in flight may have reached the
// server before a record that was left alone for it: then the next incoming pass asks again
// from before that record, which now applies, being newer than the device's own.
Result<void> remember_own(storage::Storage& db, const std::vector<OwnChange>& changes);
// The item's queued change is gone without being sent (the host deleted it): the records left
// alone for it are asked for again (with the database held).
Result<void> release_held(storage::Storage& db, models::sync_record::SyncType type,
                          const std::string& item_id);

class SyncIncoming final : public Syncer {
public:
    SyncIncoming(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api, SharedDb db,
                 RecordApplier apply_record = apply_received);

    std::string_view name() const override { return "incoming"; }
    const config::DefaultedKey<bool>& enable_key() const override {
        return config::SYNC_ENABLE_INCOMING;
    }
    Result<void> init() override;
    Result<void> run_sync() override;

    // One request from `sync_id` (a long poll with `poll`) and the application of its reply.
    Result<void> sync_from_api(const std::string& sync_id, bool poll);
    // Applies a reply: skips ignored records, stores the rest (leaving alone the items whose own
    // change wins, see above) in transactions of CHUNK_RECORDS records, the last of which also
    // writes the new "sync_id", queues what each stored and sends "sync:incoming" after each,
    // then clears the entries of the ignore list it used. A reply of up to CHUNK_RECORDS records
    // is thus one transaction; a larger one killed halfway has its first chunks stored and the
    // old "sync_id", so the next request brings it all again (a record stored again is stored
    // once). With `immediate` false (a long poll's answer) a reply that arrives after quit or
    // pause is dropped. During the init step nothing is queued for memory: the start that runs
    // it loads the profile and the notes from the database afterwards (one "sync:incoming" is
    // still sent).
    static constexpr size_t CHUNK_RECORDS = 2000;
    Result<void> update_local_db_from_api_sync(SyncResponse response, bool immediate);
    // Whether a received record must leave the stored item alone (see the top of this file):
    // `pending` holds the items with a queued local change (own_item_key form). Drops the
    // item's own-change entry once a record at or past it arrived.
    Result<bool> superseded(storage::Storage& db, const std::unordered_set<std::string>& pending,
                            const SyncRecord& record);
    // One record inside the transaction: a record without data is skipped when marked missing
    // and refused otherwise; "file:outgoing" changes nothing; the rest go to the applier.
    Result<void> run_sync_item(storage::Storage& db, SyncRecord& record);
    // Sets the flag and sends the internal event "sync:connected" with it.
    void set_connected(bool value);
    bool connected() const { return connected_; }

    static Result<std::vector<std::string>> get_ignored_impl(storage::Storage& db);

    // Only for a caller that starts a run itself (tests): the frame sets it at its start.
    void set_run_version(int64_t version) { run_version_ = version; }

    RecordApplier apply_record;

private:
    // One reply being applied chunk by chunk (see update_local_db_from_api_sync).
    class ReplyApplier {
    public:
        ReplyApplier(SyncIncoming& worker, bool immediate);
        bool dropped() const { return dropped_; }
        Result<void> add(SyncRecord record);
        Result<void> finish(int64_t sync_id);

    private:
        friend class SyncIncoming;
        Result<void> commit(std::optional<int64_t> sync_id);
        SyncIncoming* worker_;
        bool dropped_;
        std::vector<std::string> ignored_;
        std::vector<SyncRecord> chunk_;
        size_t skipped_ = 0;
        bool sent_event_ = false;
    };
    Result<ReplyApplier> begin_reply(bool immediate);
    // The body of a GET, streamed into an unnamed file beside the user's files.
    Result<util::ScratchFile> fetch(std::string_view resource, api::ApiReq req);
    // Reads the reply in the file once, keeping nothing: its "sync_id", or why it is unreadable
    // (logged).
    Result<int64_t> check_reply(util::ScratchFile& file);
    Result<void> apply_reply(util::ScratchFile& file, bool immediate);

    bool connected_ = false;
    // False during the init step (see update_local_db_from_api_sync).
    bool into_memory_ = true;
    // The stored REWIND_KEY the request under way asks from; the reply's commit removes it.
    std::optional<std::string> rewound_;
};

}  // namespace quilm_core::sync::incoming

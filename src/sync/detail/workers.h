#pragma once
// sync::workers: the four sync threads and what they share: outgoing (sends the queue of local
// changes), incoming (receives the server's changes: a first load, then long polls),
// files:outgoing and files:incoming (move attachments). Each runs on a thread named "sync:" and
// its name, inside one frame: an init step whose result it reports to `start`, then a loop that
// runs one pass a second while enabled and leaves when told to quit or when a newer run has
// started.
//
// Threads and locks: the workers hold only the shared configuration, the API client, the user
// database slot and the environment, never the state object. The configuration's lock is held only
// to read or write its fields, and the user database's mutex only around each database operation,
// never across a server call or a sleep.
//
// Every server call of a worker has a total time-out besides its read time-out, and ends at once
// when the worker is told to stop (quit, a newer run): the configuration is asked at least every
// tenth of a second while the call runs. So a stop is never held up by a server that trickles,
// and a shutdown joins the threads within about that time.
//
// Time: the workers' second between passes and start's wait for the threads to settle pass on
// the environment's clock, so that a test can run them on virtual time. A worker's wait ends at
// once when it is told to stop through the configuration (SyncConfig::stop_threads, next_run).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "env/env.h"
#include "error/error.h"
#include "models/sync_record.h"
#include "quilm/sync_config.h"
#include "storage/storage.h"
#include "sync/sites.h"
#include "util/guarded.h"

namespace quilm_core::sync {

using SharedDb = std::shared_ptr<util::Locked<std::optional<storage::Storage>>>;

// How much longer than its read time-out a long poll may last in all: the server holds it for
// up to that time, then its answer has to arrive.
inline constexpr auto LONG_POLL_MARGIN = std::chrono::seconds(10);

// The total time-outs of the workers' calls besides the ordinary one (api.call_timeout), read
// from the configuration at each call: a missing key, or one that is not a whole number above
// zero, gives the default.
// A long poll with the read time-out `poll`: poll + LONG_POLL_MARGIN.
api::Duration long_poll_total(api::Duration poll);
// The first load ("/sync/full"), whose answer holds the whole account: `sync.full_load_timeout`
// seconds, 600 by default.
api::Duration full_load_total();
// An attachment's upload (from its open to the answer) or download: `sync.transfer_timeout`
// seconds, 3600 by default.
api::Duration transfer_total();

// Starts the four workers in the order outgoing, incoming, files:outgoing, files:incoming
// (quit false, enabled true first), waits 100 ms on `env`, then waits for each one's init result
// in the same order. The first failure sets quit and is returned (wrapped at "src/sync/mod" 332;
// a worker that ended without reporting: "receiving on a closed channel" at 339). The workers
// wait on `env`, which must outlive them.
Result<quilm::SyncState> start(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api,
                               SharedDb db, env::Env& env);

// Applies one received record that carries data to the user database (inside the incoming
// worker's transaction); it may change the record (its data then holds what was stored). Empty
// applies such records by doing nothing.
using RecordApplier =
    std::function<Result<void>(storage::Storage& db, models::sync_record::SyncRecord& record)>;
// The same with the incoming worker's applier given (start: incoming::apply_received).
Result<quilm::SyncState> start(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api,
                               SharedDb db, env::Env& env, RecordApplier apply_record);

}  // namespace quilm_core::sync

#pragma once
// sync: keeping the user's data in step with the server. This header is the control of the
// sync threads (start, pause, resume, status, shutdown) and the applying of what incoming sync
// has queued; the threads themselves are the workers of sync/detail/workers.h.
//
// Thread-safety: every function may be called from any dispatch thread; they take the state
// object's locks in its documented order.

#include "error/error.h"
#include "quilm/fwd.h"

namespace quilm_core::sync {

Result<void> sync_start(const QuilmRef& quilm);
void sync_pause(quilm::Quilm& quilm);
void sync_resume(quilm::Quilm& quilm);
bool sync_running(const quilm::Quilm& quilm);
// Tells the sync threads to stop (waiting for them when `join`), forgets the sync state and
// marks the core not connected.
Result<void> sync_shutdown(quilm::Quilm& quilm, bool join);

// Applies what incoming sync has queued (the internal event "sync:incoming"): takes the
// records off the queue one at a time under the start lock, so they reach memory once each and
// in order whichever thread takes them, and brings each into memory through its type's update
// (a received model is opened with its key first; an invite stays as it came). The first
// record that fails ends the call with its error; the ones behind it wait for the next call.
// A record that the server marked missing carries nothing to apply and is skipped.
Result<void> process_incoming_sync(const QuilmRef& quilm);

}  // namespace quilm_core::sync

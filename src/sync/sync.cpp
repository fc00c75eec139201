#include "sync/sync.h"

#include "quilm/quilm.h"

namespace quilm_core::sync {

Result<void> sync_start(const QuilmRef&) {
    return fail(QError::not_implemented());
}

// Until the sync workers exist no sync runs: pausing and resuming have nothing to act on.
void sync_pause(quilm::Quilm&) {}
void sync_resume(quilm::Quilm&) {}
bool sync_running(const quilm::Quilm&) {
    return false;
}

Result<void> sync_shutdown(quilm::Quilm& quilm, bool /*join*/) {
    // The sync workers stop (and, with `join`, are waited for) here before the state is
    // forgotten.
    quilm.sync_state.write()->reset();
    *quilm.connected.write() = false;
    return {};
}

Result<void> process_incoming_sync(const QuilmRef&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::sync

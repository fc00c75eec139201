#include "sync/queue.h"

namespace quilm_core::sync::queue {

Result<std::vector<SyncRecord>> find(storage::Storage&, const std::optional<SyncType>&) {
    return fail(QError::not_implemented());
}
Result<std::optional<SyncRecord>> next(storage::Storage&) {
    return fail(QError::not_implemented());
}
Result<std::vector<SyncRecord>> allbut(storage::Storage&, const std::vector<SyncType>&) {
    return fail(QError::not_implemented());
}
Result<void> handle_failed_sync(storage::Storage&, const SyncRecord&) {
    return fail(QError::not_implemented());
}
Result<std::vector<SyncRecord>> get_all_pending(const QuilmRef&) {
    return fail(QError::not_implemented());
}
Result<void> kick_frozen_sync(const QuilmRef&, const std::string&) {
    return fail(QError::not_implemented());
}
Result<void> delete_sync_item(const QuilmRef&, const std::string&) {
    return fail(QError::not_implemented());
}

}  // namespace quilm_core::sync::queue

// Bringing the server's changes into memory, once the incoming worker has stored them.

#include <concepts>
#include <optional>
#include <utility>

#include "keys/keys.h"
#include "models/board.h"
#include "models/file.h"
#include "models/invite.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/user.h"
#include "quilm/quilm.h"
#include "sync/sites.h"
#include "sync/sync.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace quilm_core::sync {

namespace {

using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;
using models::sync_record::SyncType;

constexpr std::string_view TARGET = "quilm_core::sync::incoming";

// Turns one record into a model of type M and hands it to run_mem_update. A delete needs only the
// id, and other actions need data, which is parsed, given its key and opened first. A failing step
// returns its error before memory is touched.
template <class M>
Result<void> apply_as(quilm::Quilm& quilm, SyncRecord& record) {
    // Handled before the data check, because a delete may come without data: an empty model
    // carrying just the item id is enough.
    if (record.action == SyncAction::Delete) {
        M empty{};
        empty.id = record.item_id;
        return sync_model::run_mem_update(quilm, std::move(empty), SyncAction::Delete);
    }
    if (!record.data) {
        return fail(
            QError::wrap(QError::missing_data("sync item missing `data` field."), NO_DATA_SITE));
    }
    // The data is moved out and reset, so the record holds none afterwards and cannot be applied a
    // second time.
    ravo::Value data = std::move(*record.data);
    record.data.reset();
    auto model = QTRY(models::model::from_value<M>(data));
    if constexpr (std::same_as<M, models::user::User>) {
        // A password change made on another device comes sealed with the new key, which this
        // device does not hold: its update only logs out and opens nothing.
        if (record.action == SyncAction::ChangePassword) {
            return sync_model::run_mem_update(quilm, std::move(model), record.action);
        }
    }
    // An invite is kept as it came; an attachment's update needs nothing but its note's id, and
    // its record holds no body to open.
    if constexpr (!std::same_as<M, models::invite::Invite> &&
                  !std::same_as<M, models::file::FileData>) {
        // The key has to be found first, since opening the protected fields depends on it.
        QTRY(keys::find_model_key(quilm, model));
        QTRY(models::protected_::open(model));
    }
    return sync_model::run_mem_update(quilm, std::move(model), record.action);
}

Result<void> apply(quilm::Quilm& quilm, SyncRecord& record) {
    // Without this check the record would reach the missing data error in apply_as, and that error
    // would end the caller's loop over the queue.
    if (!record.data && record.action != SyncAction::Delete && record.missing.value_or(false)) {
        QLOG_INFO(TARGET,
                  "process_incoming_sync() -- skipping an item the server marked missing "
                  "({} / {})",
                  models::sync_record::json_name(record.type), record.item_id);
        return {};
    }
    switch (record.type) {
        case SyncType::User:
            return apply_as<models::user::User>(quilm, record);
        case SyncType::Keychain:
            return apply_as<models::keychain::KeychainEntry>(quilm, record);
        case SyncType::Space:
            return apply_as<models::space::Space>(quilm, record);
        case SyncType::Board:
            return apply_as<models::board::Board>(quilm, record);
        case SyncType::Note:
            return apply_as<models::note::Note>(quilm, record);
        case SyncType::File:
            return apply_as<models::file::FileData>(quilm, record);
        case SyncType::Invite:
            return apply_as<models::invite::Invite>(quilm, record);
        // These two types are work for the attachment workers and change no model in memory.
        case SyncType::FileIncoming:
        case SyncType::FileOutgoing:
            return {};
    }
    return {};
}

}  // namespace

Result<void> process_incoming_sync(const QuilmRef& quilm_ref) {
    quilm::Quilm& quilm = *quilm_ref;
    // The local shared_ptr keeps the queue alive through the loop, even if the configuration is
    // given another one meanwhile.
    std::shared_ptr<quilm::IncomingQueue> queue = quilm.sync_config->read()->incoming_sync;
    if (!queue) return {};
    while (true) {
        // Taken anew for each record and held over both the pop and the apply. A record that fails
        // is already off the queue, so a later call continues with the one after it.
        auto started = quilm.sync_start_lock.lock();
        std::optional<SyncRecord> record = queue->pop();
        if (!record) return {};
        QTRY(apply(quilm, *record));
    }
}

}  // namespace quilm_core::sync

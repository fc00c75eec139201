#include "sync/sync_model.h"

#include <optional>
#include <utility>
#include <vector>

#include "quilm/quilm.h"

namespace quilm_core::sync::sync_model {

using models::keychain::KeychainEntry;
using models::sync_record::SyncAction;
using models::sync_record::SyncRecord;

namespace {

// The sync path's save (add or edit) and delete of one keychain entry: storage, the outgoing
// queue and the in-memory update. Until the sync engine stores models these answer
// not_implemented.
Result<void> save_entry(quilm::Quilm&, const KeychainEntry&, bool /*add*/,
                        bool /*skip_remote_sync*/) {
    return fail(QError::not_implemented());
}
Result<void> delete_entry(quilm::Quilm&, const std::string& /*id*/, bool /*skip_remote_sync*/) {
    return fail(QError::not_implemented());
}

}  // namespace

Result<ravo::Value> dispatch(const QuilmRef&, const SyncRecord&) {
    return fail(QError::not_implemented());
}

Result<void> delete_space(const QuilmRef&, const std::string&, bool) {
    return fail(QError::not_implemented());
}

Result<void> save_key(quilm::Quilm& quilm, const std::string& item_id,
                      const crypto::key::Key& item_key, const std::string& type,
                      bool skip_remote_sync) {
    std::string user_id;
    crypto::key::Key user_key;
    {
        auto user = quilm.user.read();
        user_id = QTRY(user->id_or_else());
        user_key = QTRY(user->key_or_else());
    }
    std::optional<Result<KeychainEntry>> copy;
    {
        auto profile = quilm.profile.read();
        for (const auto& e : profile->keychain.entries) {
            if (e.item_id == item_id) {
                copy.emplace(e.clone());
                break;
            }
        }
    }
    const bool add = !copy.has_value();
    KeychainEntry entry;
    if (copy) entry = QTRY(std::move(*copy));
    entry.key = user_key;
    entry.type = type;
    entry.user_id = user_id;
    entry.item_id = item_id;
    entry.k = item_key;
    return save_entry(quilm, entry, add, skip_remote_sync);
}

Result<void> remove_key(quilm::Quilm& quilm, const std::string& item_id, bool skip_remote_sync) {
    std::vector<std::string> ids;
    {
        auto profile = quilm.profile.read();
        for (const auto& e : profile->keychain.entries) {
            if (e.item_id == item_id) ids.push_back(QTRY(e.id_or_else()));
        }
    }
    for (const auto& id : ids) QTRY(delete_entry(quilm, id, skip_remote_sync));
    return {};
}

Result<void> mem_update(quilm::Quilm& quilm, KeychainEntry entry, const SyncRecord& record) {
    switch (record.action) {
        case SyncAction::MoveSpace:
        case SyncAction::ChangePassword:
            return {};
        case SyncAction::Delete: {
            if (!entry.id) return {};
            auto profile = quilm.profile.write();
            std::erase_if(profile->keychain.entries,
                          [&](const KeychainEntry& e) { return e.id == entry.id; });
            return {};
        }
        case SyncAction::Add:
        case SyncAction::Edit:
            break;
    }
    if (!entry.k) return fail(QError::wrap(QError::missing_field("Keychain.k"), MEM_UPDATE_SITE));
    auto profile = quilm.profile.write();
    auto& entries = profile->keychain.entries;
    std::erase_if(entries, [&](const KeychainEntry& e) { return e.item_id == entry.item_id; });
    entries.push_back(std::move(entry));
    return {};
}

}  // namespace quilm_core::sync::sync_model

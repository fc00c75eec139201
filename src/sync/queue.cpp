#include "sync/detail/queue.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "quilm/quilm.h"
#include "sync/detail/incoming.h"
#include "util/logger.h"

namespace quilm_core::sync::queue {

namespace {

constexpr std::string_view TARGET = "quilm_core::models::sync_record";
constexpr std::string_view QUEUE_TABLE = storage::TABLE<SyncRecord>;
// The queue's index by the type's text and the frozen flag joined by "|", and by item id.
constexpr std::string_view TYPE_INDEX = "sync";
constexpr std::string_view ITEM_INDEX = "item";

// The items whose batch adds refer to their stored documents, and their tables.
struct Referred {
    SyncType type;
    std::string_view table;
};
constexpr std::array<Referred, 3> REFERRED = {{
    {SyncType::Space, storage::TABLE<models::space::Space>},
    {SyncType::Board, storage::TABLE<models::board::Board>},
    {SyncType::Note, storage::TABLE<models::note::Note>},
}};

std::optional<std::string_view> referred_table(SyncType type) {
    for (const Referred& r : REFERRED) {
        if (r.type == type) return r.table;
    }
    return std::nullopt;
}

bool refers(const SyncRecord& r) {
    return r.action == models::sync_record::SyncAction::Add && !r.data &&
           referred_table(r.type).has_value();
}

QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field("Quilm.db"), site);
}

}  // namespace

Result<std::vector<SyncRecord>> find(storage::Storage& db, const std::optional<SyncType>& type) {
    // The "|" after the type's text keeps "file" from matching "file:incoming" and
    // "file:outgoing"; the frozen part is left open, so frozen records come too.
    std::vector<std::string> values;
    if (type) values.push_back(std::string(models::sync_record::json_name(*type)) + "|");
    return db.find<SyncRecord>(QUEUE_TABLE, TYPE_INDEX, values);
}

Result<std::optional<SyncRecord>> next(storage::Storage& db) {
    auto first = QTRY(db.all_limit<SyncRecord>(QUEUE_TABLE, 1));
    if (first.empty()) return std::optional<SyncRecord>();
    return std::optional<SyncRecord>(std::move(first.front()));
}

Result<std::vector<SyncRecord>> allbut(storage::Storage& db, const std::vector<SyncType>& types) {
    auto records = QTRY(find(db, std::nullopt));
    std::erase_if(records, [&](const SyncRecord& r) {
        return std::find(types.begin(), types.end(), r.type) != types.end();
    });
    return records;
}

std::optional<SyncRecord> Cursor::take() {
    if (at_ == page_.size()) return std::nullopt;
    return std::move(page_[at_++]);
}

Result<bool> Cursor::read_page(storage::Storage& db) {
    page_ = QTRY(db.page_after<SyncRecord>(QUEUE_TABLE, after_, page_size_));
    at_ = 0;
    if (page_.empty()) return false;
    after_ = QTRY(page_.back().id_or_else());
    std::erase_if(page_, [&](const SyncRecord& r) {
        return std::find(skip_.begin(), skip_.end(), r.type) != skip_.end();
    });
    QTRY(fill_referred(db, page_));
    return true;
}

Result<void> fill_referred(storage::Storage& db, std::vector<SyncRecord>& records) {
    // One read per table for all the records of a page.
    for (const auto& [type, table] : REFERRED) {
        std::vector<std::string> ids;
        for (const SyncRecord& r : records) {
            if (r.type == type && refers(r)) ids.push_back(r.item_id);
        }
        if (ids.empty()) continue;
        std::unordered_map<std::string, ravo::Value> docs;
        for (ravo::Value& doc : QTRY(db.documents_by_id(table, ids))) {
            auto id = ravo::get_opt<std::string>({"id"}, doc);
            if (id) docs.emplace(std::move(*id), std::move(doc));
        }
        for (SyncRecord& r : records) {
            if (r.type != type || !refers(r)) continue;
            const auto found = docs.find(r.item_id);
            if (found == docs.end()) {
                QLOG_WARN(TARGET, "SyncRecord::fill_referred() -- {} {} is no longer stored",
                          models::sync_record::json_name(type), r.item_id);
                continue;
            }
            // Two records of one item (none in a queue the core writes) each get a copy.
            r.data = found->second;
        }
    }
    return {};
}

Result<void> pin_referred(storage::Storage& db, SyncType type, const std::string& item_id) {
    const auto table = referred_table(type);
    if (!table) return {};
    auto records = QTRY(db.find_exact<SyncRecord>(QUEUE_TABLE, ITEM_INDEX, item_id));
    std::erase_if(records, [&](const SyncRecord& r) { return r.type != type || !refers(r); });
    if (records.empty()) return {};
    auto doc = QTRY(db.get_document(*table, item_id));
    if (!doc) return {};
    for (SyncRecord& r : records) {
        r.data = *doc;
        QTRY(db.save(r));
    }
    return {};
}

Result<void> handle_failed_sync(storage::Storage& db, const SyncRecord& failed) {
    QLOG_DEBUG(TARGET, "SyncRecord::handle_failed_sync() -- handle failure: {}", failed.display());
    const std::string id = QTRY(failed.id_or_else());
    auto stored = QTRY(db.get<SyncRecord>(QUEUE_TABLE, id));
    // Sent and deleted meanwhile: nothing left to count.
    if (!stored) return {};
    // Four failures raise the count to 4; the fifth freezes the record and later ones only
    // replace its error.
    if (stored->errcount < 4) {
        ++stored->errcount;
    } else {
        stored->frozen = true;
    }
    // The failed send's error replaces the stored one whole; none clears it.
    stored->error = failed.error;
    return db.save(*stored);
}

Result<std::vector<SyncRecord>> get_all_pending(const QuilmRef& quilm) {
    auto guard = quilm->db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db(GET_ALL_PENDING_SITE));
    auto records = QTRY(find(*db, std::nullopt));
    QTRY(fill_referred(*db, records));
    bool blocked = false;
    for (SyncRecord& r : records) {
        r.blocked = blocked;
        if (r.frozen) blocked = true;
    }
    return records;
}

Result<void> kick_frozen_sync(const QuilmRef& quilm, const std::string& id) {
    auto guard = quilm->db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db(KICK_FROZEN_SITE));
    auto stored = QTRY(db->get<SyncRecord>(QUEUE_TABLE, id));
    if (!stored) return {};
    // The count stays, so the next failed send freezes the record again.
    stored->frozen = false;
    return db->save(*stored);
}

Result<void> delete_sync_item(const QuilmRef& quilm, const std::string& id) {
    auto guard = quilm->db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db(DELETE_ITEM_SITE));
    return db->in_transaction([&]() -> Result<void> {
        auto stored = QTRY(db->get<SyncRecord>(QUEUE_TABLE, id));
        if (!stored) return {};
        QTRY(db->remove(*stored));
        // What the server sent of the item while this change waited was left alone for it; with
        // the change dropped and no other queued, the item takes the server's version.
        for (const SyncRecord& other : QTRY(find(*db, stored->type))) {
            if (other.item_id == stored->item_id) return {};
        }
        return incoming::release_held(*db, stored->type, stored->item_id);
    });
}

}  // namespace quilm_core::sync::queue

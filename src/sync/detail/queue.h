#pragma once
// sync::queue: the outgoing queue of sync records in the user database, and the commands that
// show and mend it.
//
// A queued add of a space, board or note that a batch stored keeps no copy of the item: its
// "data" is absent and stands for the item's stored document, which is the same value and is
// read when the record is sent or shown (fill_referred). Before a later change of that item
// replaces or removes its document, the document goes into the records that refer to it
// (pin_referred), so every record still goes out with the data it was queued with. Records that
// carry their data (any other, and every record of a database written before this) are read as
// they are.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "models/sync_record.h"
#include "quilm/fwd.h"
#include "storage/storage.h"
#include "sync/sites.h"

namespace quilm_core::sync::queue {

using models::sync_record::SyncRecord;
using models::sync_record::SyncType;

// Where the queue commands report a missing user database.

// The records of one type (frozen or not), or of the whole queue, in id order.
Result<std::vector<SyncRecord>> find(storage::Storage& db, const std::optional<SyncType>& type);
// The first record of the queue in id order, frozen or not.
Result<std::optional<SyncRecord>> next(storage::Storage& db);
// Every record whose type is not among `types`, in id order.
Result<std::vector<SyncRecord>> allbut(storage::Storage& db, const std::vector<SyncType>& types);

// The queue read forward in id order (the order of find and allbut) a page at a time, the
// records of the skipped types left out: a long queue is walked holding one page, never the
// whole. The position is the last id read, so each record comes at most once per cursor however
// the queue changes meanwhile; records queued behind the position meanwhile come too.
//
// A cursor is a plain value of its caller's thread; read_page wants the user database's mutex
// held, take does not touch the database.
class Cursor {
public:
    // `page_size` above zero: the most stored records one read_page takes.
    Cursor(std::vector<SyncType> skip, int32_t page_size)
        : skip_(std::move(skip)), page_size_(page_size) {}

    // The next record of the page read last, or none when it is used up.
    std::optional<SyncRecord> take();
    // Reads the page after the position (dropping what is left of the one before); false when
    // the queue holds nothing after it. The page may hold no record to take when all it read
    // were of skipped types: read again.
    Result<bool> read_page(storage::Storage& db);

private:
    std::vector<SyncType> skip_;
    int32_t page_size_;
    std::string after_;
    std::vector<SyncRecord> page_;
    size_t at_ = 0;
};

// Gives each record of `records` that refers to its item's stored document (see above) that
// document as its data; a record whose item is no longer stored stays without (and is logged).
Result<void> fill_referred(storage::Storage& db, std::vector<SyncRecord>& records);
// Copies the stored document of the item (`type`, `item_id`) into every queued record that
// refers to it, before the caller changes or removes that document.
Result<void> pin_referred(storage::Storage& db, SyncType type, const std::string& item_id);

// Counts one failed send of the stored record with the failed record's id (frozen at the
// fifth) and keeps the failed record's error.
Result<void> handle_failed_sync(storage::Storage& db, const SyncRecord& failed);
// The whole queue in id order with "blocked" set after the first frozen record.
Result<std::vector<SyncRecord>> get_all_pending(const QuilmRef& quilm);
// Clears the frozen mark of the stored record `id` (its error count stays).
Result<void> kick_frozen_sync(const QuilmRef& quilm, const std::string& id);
// Removes the record `id` from the queue; an id that is not stored is no error.
Result<void> delete_sync_item(const QuilmRef& quilm, const std::string& id);

}  // namespace quilm_core::sync::queue

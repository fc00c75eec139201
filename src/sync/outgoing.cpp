#include "sync/detail/outgoing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/keys.h"
#include "messaging/messaging.h"
#include "models/model.h"
#include "sync/detail/incoming.h"
#include "sync/detail/queue.h"
#include "util/logger.h"

namespace ravo {
template <>
struct Reader<quilm_core::sync::outgoing::SyncResponse> {
    static std::expected<quilm_core::sync::outgoing::SyncResponse, std::string> read(
        const Value& v) {
        namespace model = quilm_core::models::model;
        using quilm_core::models::sync_record::SyncRecord;
        auto fields = model::Fields::open(v, "SyncResponse", 3);
        if (!fields) return std::unexpected(std::move(fields).error());
        quilm_core::sync::outgoing::SyncResponse out;
        auto success = fields->or_default<std::vector<SyncRecord>>(0, "success", {});
        if (!success) return std::unexpected(std::move(success).error());
        auto failures = fields->or_default<std::vector<SyncRecord>>(1, "failures", {});
        if (!failures) return std::unexpected(std::move(failures).error());
        auto blocked = fields->or_default<std::vector<SyncRecord>>(2, "blocked", {});
        if (!blocked) return std::unexpected(std::move(blocked).error());
        out.success = std::move(*success);
        out.failures = std::move(*failures);
        out.blocked = std::move(*blocked);
        return out;
    }
};
}  // namespace ravo

namespace quilm_core::sync::outgoing {

namespace {

using models::sync_record::SyncType;

constexpr std::string_view TARGET = "quilm_core::sync::outgoing";
constexpr auto TIMEOUT = std::chrono::seconds(10);
// The most stored records one read of the queue takes (fewer when a batch is smaller): a pass
// holds one batch and one page.
constexpr int32_t PAGE_RECORDS = 256;

QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field("self.db"), site);
}

std::string id_text(const SyncRecord& r) {
    return r.id.value_or("<no id>");
}

struct Bounds {
    size_t records;
    size_t bytes;
};

Bounds batch_bounds() {
    return {static_cast<size_t>(config::positive_or_default(config::SYNC_OUTGOING_BATCH_RECORDS)),
            static_cast<size_t>(config::positive_or_default(config::SYNC_OUTGOING_BATCH_BYTES))};
}

// A queued record as it goes out, with what the answer's handling needs of it.
struct Encoded {
    std::string id;
    SyncType type{};
    std::string item_id;
    ravo::Value json;
    size_t bytes = 0;  // of its compact JSON text
};

Result<Encoded> encode(SyncRecord r) {
    auto json = ravo::to_value(r);
    if (!json) return fail(QError(std::move(json).error()));
    auto text = ravo::stringify(*json);
    if (!text) return fail(QError(std::move(text).error()));
    return Encoded{QTRY(r.id_or_else()), r.type, std::move(r.item_id), std::move(*json),
                   text->size()};
}

// The next record to send, reading a page when the one in hand is used up; none at the end.
Result<std::optional<SyncRecord>> next_queued(const SharedDb& shared, queue::Cursor& cursor) {
    while (true) {
        if (auto record = cursor.take()) return record;
        auto guard = shared->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(READ_SITE));
        if (!QTRY(cursor.read_page(*db))) return std::optional<SyncRecord>();
    }
}

}  // namespace

// The records of one POST "/sync", oldest first.
struct SyncOutgoing::Batch {
    struct Sent {
        SyncType type{};
        std::string item_id;
        bool accepted = false;
    };
    ravo::Value items = ravo::Value::array();
    // Each sent record by id: the answer acts on these only, and the server's ids of accepted
    // changes are kept per item, so that incoming sync tells their echoes from newer changes.
    std::unordered_map<std::string, Sent> sent;
    size_t bytes = 0;
    // The queue ended, or a frozen record came, after this batch: the pass ends with it.
    bool last = false;

    void add(Encoded e) {
        bytes += e.bytes;
        items.push_back(std::move(e.json));
        sent.emplace(std::move(e.id), Sent{e.type, std::move(e.item_id)});
    }
    // Whether the answer's record `r` (of its list `list`) was sent in this batch; a record
    // that was not is logged and left alone.
    bool holds(const SyncRecord& r, std::string_view list) const {
        if (r.id && sent.contains(*r.id)) return true;
        QLOG_WARN(TARGET, "SyncOutgoing.run_sync() -- {} names {}, which was not sent; ignored",
                  list, id_text(r));
        return false;
    }
};

Result<SyncResponse> parse_sync_response(std::string_view text) {
    return models::model::parse<SyncResponse>(text);
}

Result<void> SyncOutgoing::handle_sync_failures(const std::vector<SyncRecord>& failed) {
    for (const SyncRecord& record : failed) {
        const std::string message = record.error ? record.error->msg : "<blank error>";
        QLOG_WARN(TARGET, "SyncOutgoing.handle_sync_failures() -- failwhale: {}/{}: {}",
                  models::sync_record::display_name(record.type),
                  models::sync_record::display_name(record.action), message);
        auto guard = db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(FAILURE_SITE));
        QTRY(queue::handle_failed_sync(*db, record));
    }
    return {};
}

// One pass's walk through the queue, batch by batch.
struct SyncOutgoing::Pass {
    // Read at each pass, so that a change of the bounds takes effect without a restart.
    Bounds bounds = batch_bounds();
    queue::Cursor cursor{{SyncType::FileOutgoing, SyncType::FileIncoming},
                         static_cast<int32_t>(std::min<size_t>(bounds.records, PAGE_RECORDS))};
    // The record that did not fit the batch before: it opens the next one.
    std::optional<Encoded> carry;

    // The next batch; empty when nothing is left to send.
    Result<Batch> next(const SharedDb& db) {
        Batch batch;
        if (carry) {
            batch.add(std::move(*carry));
            carry.reset();
        }
        while (batch.sent.size() < bounds.records) {
            std::optional<SyncRecord> record = QTRY(next_queued(db, cursor));
            // A frozen record holds back everything queued after it.
            if (!record || record->frozen) {
                batch.last = true;
                break;
            }
            Encoded e = QTRY(encode(std::move(*record)));
            // A record larger than the byte bound still goes, in a batch of its own.
            if (!batch.sent.empty() && batch.bytes + e.bytes > bounds.bytes) {
                carry = std::move(e);
                break;
            }
            batch.add(std::move(e));
        }
        return batch;
    }
};

Result<void> SyncOutgoing::run_sync() {
    Pass pass;
    while (true) {
        Batch batch = QTRY(pass.next(db_));
        if (batch.sent.empty()) return {};
        const bool last = batch.last;
        // The next batch goes only while the server takes each one whole: a refusal, a blocked
        // record or an answer that leaves one out is for the next pass to meet again.
        if (!QTRY(send_batch(std::move(batch))) || last || should_quit()) return {};
    }
}

Result<bool> SyncOutgoing::send_batch(Batch batch) {
    QLOG_INFO(TARGET, "SyncOutgoing.run_sync() -- sending {} sync items ({} bytes)",
              batch.sent.size(), batch.bytes);
    api::ApiReq req = request();
    req.timeout = TIMEOUT;
    req.data = std::move(batch.items);
    auto text = QTRY(api_->call_text(api::Method::Post, "/sync", std::move(req)));
    SyncResponse reply = QTRY(parse_sync_response(text));
    QLOG_INFO(TARGET, "SyncOutgoing.run_sync() -- got {} successes, {} failed, {} blocked syncs",
              reply.success.size(), reply.failures.size(), reply.blocked.size());

    std::optional<QError> first_error = QTRY(remove_accepted(batch, reply.success));

    std::vector<SyncRecord> failed;
    for (SyncRecord& record : reply.failures) {
        if (batch.holds(record, "failures")) failed.push_back(std::move(record));
    }
    QTRY(handle_sync_failures(failed));
    if (!failed.empty()) {
        ravo::Value list = ravo::Value::array();
        for (const SyncRecord& r : failed) {
            auto json = ravo::to_value(r);
            if (!json) return fail(QError(std::move(json).error()));
            list.push_back(std::move(*json));
        }
        QTRY(messaging::ui_event("sync:outgoing:failure", list));
    }
    QTRY(messaging::ui_event("sync:outgoing:complete", nullptr));
    // A record accepted but still queued (its delete failed) is not sent again in this pass:
    // the error ends it.
    if (first_error) return fail(std::move(*first_error));
    return std::ranges::all_of(batch.sent, [](const auto& s) { return s.second.accepted; });
}

Result<std::optional<QError>> SyncOutgoing::remove_accepted(
    Batch& batch, const std::vector<SyncRecord>& success) {
    // The accepted records leave the queue together, and the server's ids of their changes go
    // on the ignore list in one write: ten thousand accepted records cost a few statements and
    // one commit. When the delete fails they stay queued (and are sent again), and its error is
    // the batch's result once the refusals and the events are handled.
    std::optional<QError> first_error;
    auto guard = db_->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db(IGNORE_SITE));
    QTRY(db->in_transaction([&]() -> Result<void> {
        std::vector<int64_t> echoes;
        std::vector<incoming::OwnChange> own;
        std::vector<std::string> accepted;
        for (const SyncRecord& record : success) {
            const std::optional<std::string>& id = record.id;
            if (!id || !batch.holds(record, "success")) continue;
            QLOG_DEBUG(TARGET, "SyncOutgoing.delete_sync_record() -- delete {} ({} / {})",
                       id_text(record), models::sync_record::display_name(record.action),
                       models::sync_record::display_name(record.type));
            accepted.push_back(*id);
            Batch::Sent& mine = batch.sent.at(*id);
            mine.accepted = true;
            if (record.sync_ids) {
                echoes.insert(echoes.end(), record.sync_ids->begin(), record.sync_ids->end());
                for (int64_t sync_id : *record.sync_ids) {
                    own.push_back({mine.type, mine.item_id, sync_id});
                }
            }
        }
        if (auto deleted = db->remove_documents("sync", accepted); !deleted) {
            first_error = std::move(deleted).error();
            echoes.clear();
            own.clear();
        }
        if (!echoes.empty()) {
            auto ignored = incoming::ignore_on_next(*db, echoes);
            if (!ignored && !first_error) first_error = std::move(ignored).error();
        }
        // Taken off the queue and remembered in one commit, or neither (the records are then
        // sent again): incoming sync never sees an accepted item as without a change of its
        // own.
        return incoming::remember_own(*db, own);
    }));
    return first_error;
}

}  // namespace quilm_core::sync::outgoing

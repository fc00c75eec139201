#include "sync/outgoing.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "messaging/messaging.h"
#include "models/model.h"
#include "sync/incoming.h"
#include "sync/queue.h"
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

constexpr std::string_view kTarget = "quilm_core::sync::outgoing";
constexpr auto kTimeout = std::chrono::seconds(10);

QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field("self.db"), site);
}

std::string id_text(const SyncRecord& r) {
    return r.id.value_or("<no id>");
}

}  // namespace

Result<SyncResponse> parse_sync_response(std::string_view text) {
    return models::model::parse<SyncResponse>(text);
}

Result<void> SyncOutgoing::handle_sync_failures(const std::vector<SyncRecord>& failed) {
    for (const SyncRecord& record : failed) {
        const std::string message = record.error ? record.error->msg : "<blank error>";
        QLOG_WARN(kTarget, "SyncOutgoing.handle_sync_failures() -- failwhale: {}/{}: {}",
                  models::sync_record::display_name(record.type),
                  models::sync_record::display_name(record.action), message);
        auto guard = db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(FAILURE_SITE));
        QTRY(queue::handle_failed_sync(*db, record));
    }
    return {};
}

Result<void> SyncOutgoing::run_sync() {
    std::vector<SyncRecord> records;
    {
        auto guard = db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(READ_SITE));
        records = QTRY(queue::allbut(*db, {SyncType::FileOutgoing, SyncType::FileIncoming}));
    }
    // A frozen record holds back everything queued after it.
    const auto frozen =
        std::find_if(records.begin(), records.end(), [](const SyncRecord& r) { return r.frozen; });
    records.erase(frozen, records.end());
    if (records.empty()) return {};

    QLOG_INFO(kTarget, "SyncOutgoing.run_sync() -- sending {} sync items", records.size());
    ravo::Value batch = ravo::Value::array();
    // Each sent record's item, by record id: the server's ids of accepted changes are kept per
    // item, so that incoming sync tells their echoes from newer changes.
    std::unordered_map<std::string, const SyncRecord*> sent;
    for (const SyncRecord& r : records) {
        auto json = ravo::to_value(r);
        if (!json) return fail(QError(std::move(json).error()));
        batch.push_back(std::move(*json));
        if (r.id) sent.emplace(*r.id, &r);
    }
    api::ApiReq req = request();
    req.timeout = kTimeout;
    req.data = std::move(batch);
    auto text = QTRY(api_->call_text(api::Method::Post, "/sync", std::move(req)));
    SyncResponse reply = QTRY(parse_sync_response(text));
    QLOG_INFO(kTarget, "SyncOutgoing.run_sync() -- got {} successes, {} failed, {} blocked syncs",
              reply.success.size(), reply.failures.size(), reply.blocked.size());

    // Only records of this batch are acted on.
    const auto of_batch = [&](const SyncRecord& r, std::string_view list) {
        if (r.id && sent.contains(*r.id)) return true;
        QLOG_WARN(kTarget, "SyncOutgoing.run_sync() -- {} names {}, which was not sent; ignored",
                  list, id_text(r));
        return false;
    };

    // The accepted records leave the queue together, and the server's ids of their changes go
    // on the ignore list in one write: ten thousand accepted records cost a few statements and
    // one commit. When the delete fails they stay queued (and are sent again), and its error is
    // the pass's result once the refusals and the events are handled.
    std::optional<QError> first_error;
    {
        auto guard = db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(IGNORE_SITE));
        QTRY(db->in_transaction([&]() -> Result<void> {
            std::vector<int64_t> echoes;
            std::vector<incoming::OwnChange> own;
            std::vector<std::string> accepted;
            for (const SyncRecord& record : reply.success) {
                const std::optional<std::string>& id = record.id;
                if (!id || !of_batch(record, "success")) continue;
                QLOG_DEBUG(kTarget, "SyncOutgoing.delete_sync_record() -- delete {} ({} / {})",
                           id_text(record), models::sync_record::display_name(record.action),
                           models::sync_record::display_name(record.type));
                accepted.push_back(*id);
                if (record.sync_ids) {
                    echoes.insert(echoes.end(), record.sync_ids->begin(), record.sync_ids->end());
                    const SyncRecord& mine = *sent.at(*id);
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
    }

    std::vector<SyncRecord> failed;
    for (SyncRecord& record : reply.failures) {
        if (of_batch(record, "failures")) failed.push_back(std::move(record));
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
    if (first_error) return fail(std::move(*first_error));
    return {};
}

}  // namespace quilm_core::sync::outgoing

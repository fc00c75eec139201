// The upload pass of files:outgoing: the attachment of the queue's head record, streamed from
// disk to the server.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "env/fd.h"
#include "messaging/messaging.h"
#include "models/model.h"
#include "notes/files.h"
#include "ser/ser.h"
#include "sync/detail/attachment.h"
#include "sync/detail/file_workers.h"
#include "sync/detail/incoming.h"
#include "sync/detail/queue.h"
#include "sync/sites.h"
#include "util/logger.h"

namespace quilm_core::sync::files::outgoing {

namespace {

constexpr std::string_view TARGET = "quilm_core::sync::files::outgoing";
constexpr size_t PIECE = 4096;

QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field("self.db"), site);
}

QError io_error(int code) {
    return QError(dyn_error::IoError::from_errno(code));
}

using env::Fd;

// How a transfer ended when it did not succeed: a failure that counts against the record, or a
// stop of sync, which is no fault of the record's.
struct Failed {
    QError error;
    bool stopped = false;
};

std::expected<UploadRes, Failed> transfer(const Syncer& worker, api::Api& api,
                                          const std::string& path, const std::string& note_id) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(Failed{io_error(errno)});
    Fd fd(raw);

    api::ApiReq req = worker.request(transfer_total());
    req.header("Content-Type", "application/octet-stream");
    auto started = api.call_start(
        api::Method::Put, "/notes/" + api::encode_segment(note_id) + "/attachment", std::move(req));
    if (!started) return std::unexpected(Failed{std::move(started).error(), worker.should_quit()});
    auto& [open, info] = *started;

    // One buffer for the whole file: it is never held in memory as a whole.
    char buffer[PIECE];
    while (true) {
        if (worker.should_quit()) {
            return std::unexpected(Failed{QError::msg("upload stopped: sync is stopping"), true});
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Failed{io_error(errno)});
        }
        if (n == 0) break;
        if (auto w = open.write(std::string_view(buffer, static_cast<size_t>(n))); !w) {
            return std::unexpected(Failed{std::move(w).error(), worker.should_quit()});
        }
    }
    auto text = api.end_text(open.finish(), info);
    if (!text) return std::unexpected(Failed{std::move(text).error(), worker.should_quit()});
    auto res = parse_upload_res(*text);
    if (!res) return std::unexpected(Failed{std::move(res).error()});
    return std::move(*res);
}

// Adds the server's ids for the upload to the ignore list, so incoming sync does not fetch back
// the file just sent. Ids that are not numbers cannot be matched and make the step fail.
Result<void> ignore_ids(storage::Storage& db, const std::vector<std::string>& ids) {
    std::vector<int64_t> numbers;
    numbers.reserve(ids.size());
    for (const std::string& id : ids) {
        auto n = ser::parse_i64(id);
        if (!n) return fail(QError::bad_value("a sync id of the upload's answer is not a number"));
        numbers.push_back(*n);
    }
    return sync::incoming::ignore_on_next(db, numbers);
}

// The server's ids of the upload as this device's own changes of the note's attachment; ids
// that are not numbers are left out.
std::vector<sync::incoming::OwnChange> own_changes(
    const SyncRecord& record, const std::optional<std::vector<std::string>>& ids) {
    std::vector<sync::incoming::OwnChange> out;
    if (!ids) return out;
    for (const std::string& id : *ids) {
        if (auto n = ser::parse_i64(id); n) out.push_back({record.type, record.item_id, *n});
    }
    return out;
}

}  // namespace

Result<void> run_sync(const Syncer& worker, api::Api& api, const SharedDb& db) {
    std::optional<SyncRecord> head;
    {
        auto guard = db->lock();
        std::optional<storage::Storage>& store = *guard;
        if (!store) return fail(no_db(PASS_DB_SITE));
        head = QTRY(queue::next(*store));
    }
    if (!head || head->type != models::sync_record::SyncType::FileOutgoing) return {};
    return upload_file(worker, api, db, *head);
}

Result<void> upload_file(const Syncer& worker, api::Api& api, const SharedDb& db,
                         const SyncRecord& record) {
    const std::optional<std::string> user_id = worker.config()->read()->user_id;
    if (!user_id) {
        return fail(QError::wrap(QError::missing_field("SyncConfig.user_id"), USER_ID_SITE));
    }
    const std::string& note_id = record.item_id;
    {
        auto guard = db->lock();
        std::optional<storage::Storage>& store = *guard;
        if (!store) return fail(no_db(READY_DB_SITE));
        switch (QTRY(attachment::ready_upload(env::real(), *store, *user_id, record))) {
            case attachment::UploadFile::Ready:
                break;
            case attachment::UploadFile::Busy:
                return {};
            case attachment::UploadFile::Missing:
                // It can never go, and every upload behind it would wait for it.
                QLOG_WARN(TARGET,
                          "FileSyncOutgoing.upload_file() -- dropping the upload of note {}: its "
                          "file is gone",
                          note_id);
                return store->remove(record);
        }
    }
    auto paths = QTRY(notes::files::file_finder_all(user_id, note_id));
    if (paths.empty()) return fail(QError::wrap(QError::not_found("file not found"), NO_FILE_SITE));
    const std::string& path = paths.front();
    QLOG_INFO(TARGET, "FileSyncOutgoing.upload_file() -- syncing file \"{}\"", path);

    auto sent = transfer(worker, api, path, note_id);
    if (!sent) {
        if (sent.error().stopped) return fail(std::move(sent.error().error));
        auto guard = db->lock();
        std::optional<storage::Storage>& store = *guard;
        if (!store) return fail(no_db(FAILED_DB_SITE));
        QTRY(queue::handle_failed_sync(*store, record));
        return fail(std::move(sent.error().error));
    }

    if (const std::optional<std::vector<std::string>>& ids = sent->sync_ids; ids) {
        auto guard = db->lock();
        std::optional<storage::Storage>& store = *guard;
        if (!store) return fail(no_db(IGNORE_DB_SITE));
        if (auto ignored = ignore_ids(*store, *ids); !ignored) {
            QLOG_ERROR(TARGET,
                       "FileSyncOutgoing.upload() -- error ignoring sync items (but continuing "
                       "regardless): {}",
                       ignored.error().display());
        }
    }
    {
        auto guard = db->lock();
        std::optional<storage::Storage>& store = *guard;
        if (!store) return fail(no_db(DELETE_DB_SITE));
        // Taken off the queue and remembered in one commit: the server's record of the upload,
        // heard before the ignore list has its id, never reads as another device's attachment
        // (whose download would fetch back the file just sent).
        QTRY(store->in_transaction([&]() -> Result<void> {
            QTRY(sync::incoming::remember_own(*store, own_changes(record, sent->sync_ids)));
            return store->remove(record);
        }));
    }
    return messaging::ui_event_value("sync:file:uploaded", ravo::Value{{"note_id", note_id}});
}

}  // namespace quilm_core::sync::files::outgoing

namespace ravo {
template <>
struct Reader<quilm_core::sync::files::outgoing::UploadRes> {
    static std::expected<quilm_core::sync::files::outgoing::UploadRes, std::string> read(
        const Value& v) {
        namespace model = quilm_core::models::model;
        namespace ser = quilm_core::ser;
        auto fields = model::Fields::open(v, "UploadRes", 1);
        if (!fields) return std::unexpected(std::move(fields).error());
        quilm_core::sync::files::outgoing::UploadRes out;
        const Value* ids = fields->find(0, "sync_ids");
        if (!ids || ids->is_null()) return out;
        if (!ids->is_array()) {
            return std::unexpected(ravo::invalid_type(*ids, "a sequence"));
        }
        std::vector<std::string> texts;
        for (const Value& id : *ids) {
            auto text = ser::int_converter::deserialize(id);
            if (!text) return std::unexpected(std::move(text).error());
            texts.push_back(std::move(*text));
        }
        out.sync_ids = std::move(texts);
        return out;
    }
};
}  // namespace ravo

namespace quilm_core::sync::files::outgoing {

Result<UploadRes> parse_upload_res(std::string_view text) {
    return models::model::parse<UploadRes>(text);
}

}  // namespace quilm_core::sync::files::outgoing

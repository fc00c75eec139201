#include "sync/detail/incoming.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "config/keys.h"
#include "messaging/internal_events.h"
#include "messaging/messaging.h"
#include "models/model.h"
#include "quilm/quilm.h"
#include "ser/ser.h"
#include "sync/detail/attachment.h"
#include "sync/detail/reply.h"
#include "sync/sync_model.h"
#include "util/files.h"
#include "util/logger.h"

namespace quilm_core::sync::incoming {

namespace {

constexpr std::string_view TARGET = "quilm_core::sync::incoming";
constexpr std::string_view FRAME_TARGET = "quilm_core::sync";
constexpr auto FULL_LOAD_TIMEOUT = std::chrono::seconds(120);
constexpr auto IMMEDIATE_TIMEOUT = std::chrono::seconds(10);

QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field("self.db"), site);
}

// Where a reply's body waits to be read: beside the user's files, else the system's temporary
// folder.
std::string scratch_folder() {
    auto folder = util::file_folder(std::nullopt);
    std::error_code ec;
    if (folder && std::filesystem::is_directory(*folder, ec)) return *folder;
    return std::filesystem::temp_directory_path(ec).string();
}

reply::ReadSome reader_of(util::ScratchFile& file) {
    return [&file](std::span<char> into) { return file.read(into); };
}

std::optional<int> os_code(const QError& e) {
    const dyn_error::IoError* io = e.io();
    return io ? io->os_code() : std::nullopt;
}

// The name the log gives an I/O failure's kind.
std::string_view io_kind_name(const QError& e) {
    const std::optional<int> code = os_code(e);
    if (!code) return "Other";
    switch (*code) {
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "HostUnreachable";
        case EPIPE:
            return "BrokenPipe";
        default:
            return "Other";
    }
}

// A read time-out: the server held the poll and nothing changed.
bool timed_out(const QError& e) {
    const std::optional<int> code = os_code(e);
    return code && (*code == ETIMEDOUT || *code == EAGAIN || *code == EWOULDBLOCK);
}

Result<void> store_ignored(storage::Storage& db, const std::vector<std::string>& list) {
    auto text = ravo::stringify(list);
    if (!text) return fail(QError(std::move(text).error()));
    return db.kv_set(IGNORE_KEY, *text);
}

// Takes the entries a reply used out of the stored list, one stored entry for each used one,
// so that ids added while the reply was applied stay for the next one.
Result<void> drop_used(storage::Storage& db, const std::vector<std::string>& used) {
    if (used.empty()) return db.kv_delete(IGNORE_KEY);
    auto current = QTRY(get_ignored(db));
    for (const std::string& id : used) {
        auto it = std::find(current.begin(), current.end(), id);
        if (it != current.end()) current.erase(it);
    }
    if (current.empty()) return db.kv_delete(IGNORE_KEY);
    return store_ignored(db, current);
}

// Items are told apart by kind and id: an attachment's upload, its delete and a download share
// the kind of the note's attachment, whose id is the note's.
std::string own_item_key(models::sync_record::SyncType type, std::string_view item_id) {
    using models::sync_record::SyncType;
    std::string key;
    switch (type) {
        case SyncType::File:
        case SyncType::FileIncoming:
        case SyncType::FileOutgoing:
            key = "file";
            break;
        default:
            key = models::sync_record::json_name(type);
            break;
    }
    key += ':';
    key += item_id;
    return key;
}

std::string own_kv_key(std::string_view item_key) {
    std::string key(OWN_KEY_PREFIX);
    key += item_key;
    return key;
}

std::optional<int64_t> decimal(std::string_view text) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string held_kv_key(std::string_view item_key) {
    std::string key(HELD_KEY_PREFIX);
    key += item_key;
    return key;
}

struct Held {
    int64_t lowest = 0;
    int64_t highest = 0;
};

Result<std::optional<Held>> read_held(storage::Storage& db, const std::string& key) {
    const auto stored = QTRY(db.kv_get(key));
    if (!stored) return std::optional<Held>();
    const size_t space = stored->find(' ');
    if (space == std::string::npos) return std::optional<Held>();
    const auto lowest = decimal(std::string_view(*stored).substr(0, space));
    const auto highest = decimal(std::string_view(*stored).substr(space + 1));
    if (!lowest || !highest) return std::optional<Held>();
    return std::optional<Held>(Held{*lowest, *highest});
}

// The next pass asks from `from` (or from earlier, when another rewind waits).
Result<void> set_rewind(storage::Storage& db, int64_t from) {
    const auto stored = QTRY(db.kv_get(REWIND_KEY));
    const std::optional<int64_t> known = stored ? decimal(*stored) : std::nullopt;
    if (known && *known <= from) return {};
    QLOG_INFO(TARGET,
              "records left alone are newer than what this device has: asking again "
              "from {}",
              from);
    return db.kv_set(REWIND_KEY, std::to_string(from));
}

// Notes a record left alone for the item's queued change.
Result<void> note_held(storage::Storage& db, std::string_view item_key, int64_t id) {
    const std::string key = held_kv_key(item_key);
    Held held{id, id};
    if (const auto known = QTRY(read_held(db, key))) {
        held.lowest = std::min(known->lowest, id);
        held.highest = std::max(known->highest, id);
    }
    return db.kv_set(key, std::to_string(held.lowest) + " " + std::to_string(held.highest));
}

// The items with a local change in the outgoing queue. A download waiting is no change of the
// device's own.
Result<std::unordered_set<std::string>> pending_items(storage::Storage& db) {
    std::unordered_set<std::string> out;
    for (const auto& [type_text, item_id] : QTRY(db.member_pairs("sync", "type", "item_id"))) {
        const auto type = models::sync_record::sync_type_from_json_name(type_text);
        if (!type || *type == models::sync_record::SyncType::FileIncoming) continue;
        out.insert(own_item_key(*type, item_id));
    }
    return out;
}

}  // namespace

// ---- the reply ----

}  // namespace quilm_core::sync::incoming

namespace ravo {
template <>
struct Reader<quilm_core::sync::incoming::SyncResponse> {
    static std::expected<quilm_core::sync::incoming::SyncResponse, std::string> read(
        const Value& v) {
        namespace model = quilm_core::models::model;
        using quilm_core::models::sync_record::SyncRecord;
        auto fields = model::Fields::open(v, "SyncResponse", 2);
        if (!fields) return std::unexpected(std::move(fields).error());
        quilm_core::sync::incoming::SyncResponse out;
        auto records = fields->or_default<std::vector<SyncRecord>>(0, "records", {});
        if (!records) return std::unexpected(std::move(records).error());
        out.records = std::move(*records);
        if (const Value* id = fields->find(1, "sync_id")) {
            auto n = quilm_core::ser::str_i64_converter::deserialize(*id);
            if (!n) return std::unexpected(std::move(n).error());
            out.sync_id = *n;
        }
        return out;
    }
};
}  // namespace ravo

namespace quilm_core::sync::incoming {

Result<SyncResponse> parse_sync_response(std::string_view text) {
    return models::model::parse<SyncResponse>(text);
}

// ---- the applier and the ignore list ----

Result<void> apply_received(storage::Storage& db, SyncRecord& record) {
    using models::sync_record::SyncType;
    namespace sm = sync_model;
    switch (record.type) {
        case SyncType::User:
            return sm::incoming<models::user::User>(db, record);
        case SyncType::Keychain:
            return sm::incoming<models::keychain::KeychainEntry>(db, record);
        case SyncType::Space:
            return sm::incoming<models::space::Space>(db, record);
        case SyncType::Board:
            return sm::incoming<models::board::Board>(db, record);
        case SyncType::Note:
            return sm::incoming<models::note::Note>(db, record);
        case SyncType::Invite:
            return sm::incoming<models::invite::Invite>(db, record);
        case SyncType::File:
        case SyncType::FileIncoming:
            return attachment::incoming(db, record);
        case SyncType::FileOutgoing:
            return {};
    }
    return {};
}

Result<std::vector<std::string>> get_ignored(storage::Storage& db) {
    return SyncIncoming::get_ignored_impl(db);
}

Result<std::vector<std::string>> SyncIncoming::get_ignored_impl(storage::Storage& db) {
    auto text = QTRY(db.kv_get(IGNORE_KEY));
    if (!text) return std::vector<std::string>();
    auto list = ravo::parse<std::vector<std::string>>(*text);
    if (!list) return fail(QError(std::move(list).error()));
    return std::move(*list);
}

Result<void> ignore_on_next(storage::Storage& db, const std::vector<int64_t>& ids) {
    auto list = QTRY(get_ignored(db));
    for (int64_t id : ids) list.push_back(std::to_string(id));
    return store_ignored(db, list);
}

Result<void> remember_own(storage::Storage& db, const std::vector<OwnChange>& changes) {
    std::unordered_map<std::string, int64_t> latest;
    for (const OwnChange& c : changes) {
        int64_t& id = latest[own_item_key(c.type, c.item_id)];
        id = std::max(id, c.sync_id);
    }
    std::optional<int64_t> rewind;
    for (const auto& [item, id] : latest) {
        const std::string key = own_kv_key(item);
        const auto stored = QTRY(db.kv_get(key));
        const std::optional<int64_t> known = stored ? decimal(*stored) : std::nullopt;
        if (!known || *known < id) QTRY(db.kv_set(key, std::to_string(id)));
        // Records left alone for this change that the server took after it are newer than it:
        // they are asked for again.
        const std::string held_key = held_kv_key(item);
        if (const auto held = QTRY(read_held(db, held_key))) {
            if (held->highest > id) rewind = std::min(rewind.value_or(held->lowest), held->lowest);
            QTRY(db.kv_delete(held_key));
        }
    }
    if (!rewind) return {};
    return set_rewind(db, *rewind - 1);
}

Result<void> release_held(storage::Storage& db, models::sync_record::SyncType type,
                          const std::string& item_id) {
    const std::string held_key = held_kv_key(own_item_key(type, item_id));
    const auto held = QTRY(read_held(db, held_key));
    if (!held) return {};
    QTRY(db.kv_delete(held_key));
    return set_rewind(db, held->lowest - 1);
}

void ignore_syncs_maybe(quilm::Quilm& quilm, const ravo::Value& reply, std::string_view tag) {
    auto ids = ravo::get_opt<std::vector<int64_t>>({"sync_ids"}, reply);
    if (!ids) return;
    auto guard = quilm.db->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return;
    if (auto r = ignore_on_next(*db, *ids); !r) {
        QLOG_WARN(TARGET, "{} -- error ignoring sync items: {}", tag, r.error().display());
    }
}

// ---- the worker ----

SyncIncoming::SyncIncoming(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api,
                           SharedDb db, RecordApplier apply)
    : Syncer(std::move(config), std::move(api), std::move(db)), apply_record(std::move(apply)) {}

void SyncIncoming::set_connected(bool value) {
    connected_ = value;
    if (auto sent = messaging::app_event(messaging::internal::SYNC_CONNECTED, value); !sent) {
        QLOG_ERROR(FRAME_TARGET, "Syncer::connected() -- error sending connected app event: {}",
                   sent.error().display());
    }
}

Result<void> SyncIncoming::init() {
    // A start that already has the data it needs skips the first load.
    if (config_->read()->skip_first_load) return {};
    std::optional<std::string> sync_id;
    {
        auto guard = db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(INIT_SITE));
        sync_id = QTRY(db->kv_get(SYNC_ID_KEY));
    }
    // The start that runs this step loads the profile and the notes from the user database once
    // it is done: what it stores reaches memory that way, not through the queue.
    into_memory_ = false;
    struct Restore {
        bool& flag;
        ~Restore() { flag = true; }
    } restore{into_memory_};
    if (sync_id) return sync_from_api(*sync_id, false);

    api::ApiReq req = request(full_load_total());
    req.timeout = FULL_LOAD_TIMEOUT;
    util::ScratchFile file = QTRY(fetch("/sync/full", std::move(req)));
    QTRY(check_reply(file));
    set_connected(true);
    return apply_reply(file, true);
}

Result<util::ScratchFile> SyncIncoming::fetch(std::string_view resource, api::ApiReq req) {
    util::ScratchFile file = QTRY(util::ScratchFile::create(scratch_folder()));
    QTRY(api_->call_into(api::Method::Get, resource, std::move(req),
                         [&](std::string_view piece) { return file.write(piece); }));
    return file;
}

Result<int64_t> SyncIncoming::check_reply(util::ScratchFile& file) {
    QTRY(file.rewind());
    auto read = reply::read_sync_reply(reader_of(file),
                                       [](const SyncRecord&) -> Result<void> { return {}; });
    if (!read) {
        QLOG_WARN(TARGET, "SyncIncoming.sync_from_api() -- unreadable reply ({} bytes): {}",
                  file.size(), read.error().display());
    }
    return read;
}

Result<void> SyncIncoming::apply_reply(util::ScratchFile& file, bool immediate) {
    QTRY(file.rewind());
    ReplyApplier applier = QTRY(begin_reply(immediate));
    const int64_t sync_id = QTRY(reply::read_sync_reply(
        reader_of(file), [&](SyncRecord record) { return applier.add(std::move(record)); }));
    return applier.finish(sync_id);
}

Result<void> SyncIncoming::run_sync() {
    std::optional<std::string> sync_id;
    std::optional<std::string> rewind;
    {
        auto guard = db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(PASS_SITE));
        sync_id = QTRY(db->kv_get(SYNC_ID_KEY));
        rewind = QTRY(db->kv_get(REWIND_KEY));
    }
    if (!sync_id) {
        return fail(QError::wrap(QError::missing_data("no sync_id present"), NO_SYNC_ID_SITE));
    }
    if (rewind) {
        // Asked for at once: what was left alone may be newer than this device's own change.
        const auto from = decimal(*rewind);
        const auto current = decimal(*sync_id);
        rewound_ = rewind;
        auto done = sync_from_api(from && current && *from < *current ? *rewind : *sync_id, false);
        rewound_.reset();
        return done;
    }
    return sync_from_api(*sync_id, connected_);
}

Result<void> SyncIncoming::sync_from_api(const std::string& sync_id, bool poll) {
    std::string resource = "/sync?sync_id=";
    resource += api::encode_query_value(sync_id);
    resource += poll ? "&immediate=0" : "&immediate=1";

    api::ApiReq req = request();
    if (poll) {
        auto seconds = config::get(config::SYNC_POLL_TIMEOUT);
        req.timeout = std::chrono::seconds(seconds ? *seconds : config::SYNC_POLL_TIMEOUT.fallback);
        req.total = long_poll_total(req.timeout);
    } else {
        req.timeout = IMMEDIATE_TIMEOUT;
    }
    auto reply = fetch(resource, std::move(req));

    // Paused, told to quit or superseded by a newer run while the request was out: what came
    // back is dropped, and whether the server answered with it (a logout is never followed by
    // "connected").
    if (should_quit() || !is_enabled()) return {};

    if (reply) {
        // The whole reply is read once before anything of it is stored: a reply that turns out
        // broken halfway changes nothing.
        if (auto read = check_reply(*reply); !read) return fail(std::move(read).error());
        set_connected(true);
        return apply_reply(*reply, !poll);
    }
    QError e = QError::shed(std::move(reply).error());
    if (e.kind() == QError::Kind::Api) {
        set_connected(false);
        return fail(QError::wrap(std::move(e), API_SITE));
    }
    if (e.kind() == QError::Kind::Io) {
        if (timed_out(e)) return {};
        QLOG_INFO(TARGET, "SyncIncoming.sync_from_api() -- unknown IO error kind: {}",
                  io_kind_name(e));
        set_connected(false);
        return fail(QError::wrap(std::move(e), IO_SITE));
    }
    return fail(std::move(e));
}

Result<bool> SyncIncoming::superseded(storage::Storage& db,
                                      const std::unordered_set<std::string>& pending,
                                      const SyncRecord& record) {
    using models::sync_record::SyncAction;
    using models::sync_record::SyncType;
    // An upload record changes nothing here, and another device's password change must be
    // heard whatever this one has queued.
    if (record.type == SyncType::FileOutgoing) return false;
    if (record.type == SyncType::User && record.action == SyncAction::ChangePassword) return false;
    const std::string item = own_item_key(record.type, record.item_id);
    if (pending.contains(item)) {
        if (const auto id = record.id ? decimal(*record.id) : std::nullopt) {
            QTRY(note_held(db, item, *id));
        }
        QLOG_INFO(TARGET,
                  "SyncIncoming.update_local_db_from_api_sync() -- {} {} has a local change "
                  "queued: {} left alone",
                  models::sync_record::json_name(record.type), record.item_id, record.display());
        return true;
    }
    const std::string key = own_kv_key(item);
    const auto stored = QTRY(db.kv_get(key));
    if (!stored) return false;
    const std::optional<int64_t> own = decimal(*stored);
    const std::optional<int64_t> id = record.id ? decimal(*record.id) : std::nullopt;
    if (!own || !id) return false;
    // The device's own change has come back, or a newer one of another device: the entry has
    // done its work.
    if (*id >= *own) QTRY(db.kv_delete(key));
    if (*id > *own) return false;
    QLOG_INFO(TARGET,
              "SyncIncoming.update_local_db_from_api_sync() -- {} ({}) is no newer than this "
              "device's change {}: left alone",
              record.display(), models::sync_record::json_name(record.type), *own);
    return true;
}

Result<void> SyncIncoming::run_sync_item(storage::Storage& db, SyncRecord& record) {
    if (!record.data) {
        if (record.missing.value_or(false)) {
            QLOG_INFO(
                TARGET,
                "SyncIncoming::run_sync_item() -- got missing item, probably an add/delete: {}",
                record.display());
            return {};
        }
        return fail(
            QError::wrap(QError::bad_value("bad item: " + record.display()), BAD_ITEM_SITE));
    }
    // An upload is this device's own business: nothing of it is stored from the server.
    if (record.type == models::sync_record::SyncType::FileOutgoing) return {};
    if (!apply_record) return {};
    return apply_record(db, record);
}

Result<void> SyncIncoming::update_local_db_from_api_sync(SyncResponse response, bool immediate) {
    ReplyApplier applier = QTRY(begin_reply(immediate));
    for (SyncRecord& r : response.records) QTRY(applier.add(std::move(r)));
    return applier.finish(response.sync_id);
}

Result<SyncIncoming::ReplyApplier> SyncIncoming::begin_reply(bool immediate) {
    ReplyApplier applier(*this, immediate);
    if (applier.dropped()) return applier;
    auto guard = db_->lock();
    std::optional<storage::Storage>& db = *guard;
    if (!db) return fail(no_db(IGNORE_READ_SITE));
    applier.ignored_ = QTRY(get_ignored_impl(*db));
    return applier;
}

SyncIncoming::ReplyApplier::ReplyApplier(SyncIncoming& worker, bool immediate)
    : worker_(&worker), dropped_(!immediate && (worker.should_quit() || !worker.is_enabled())) {}

Result<void> SyncIncoming::ReplyApplier::add(SyncRecord record) {
    if (dropped_) return {};
    if (record.id && std::find(ignored_.begin(), ignored_.end(), *record.id) != ignored_.end()) {
        QLOG_DEBUG(TARGET, "SyncIncoming.update_local_db_from_api_sync() -- ignoring {}",
                   *record.id);
        ++skipped_;
        return {};
    }
    chunk_.push_back(std::move(record));
    if (chunk_.size() < CHUNK_RECORDS) return {};
    return commit(std::nullopt);
}

Result<void> SyncIncoming::ReplyApplier::finish(int64_t sync_id) {
    if (dropped_) return {};
    QLOG_INFO(TARGET, "SyncIncoming.update_local_db_from_api_sync() -- ignored {} incoming syncs",
              skipped_);
    QTRY(commit(sync_id));
    if (!worker_->into_memory_ && !sent_event_)
        QTRY(messaging::app_event(messaging::internal::SYNC_INCOMING, nullptr));

    auto cleared = [&]() -> Result<void> {
        auto guard = worker_->db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(IGNORE_CLEAR_SITE));
        return drop_used(*db, ignored_);
    }();
    if (!cleared) {
        QLOG_ERROR(TARGET,
                   "SyncIncoming.update_local_db_from_api_sync() -- error clearing out ignored "
                   "syncs (but continue because it's not really a big deal): {}",
                   cleared.error().display());
    }
    return {};
}

Result<void> SyncIncoming::ReplyApplier::commit(std::optional<int64_t> sync_id) {
    std::vector<bool> left_alone(chunk_.size(), false);
    {
        auto guard = worker_->db_->lock();
        std::optional<storage::Storage>& db = *guard;
        if (!db) return fail(no_db(TRANSACTION_SITE));
        storage::Storage& store = *db;
        // Whatever fails before the commit rolls the chunk back; "sync_id" is written with the
        // reply's last chunk only, so until then it keeps its old value and the next request
        // asks for the whole reply again: storing a record twice leaves it stored once.
        // The queued changes are read inside the transaction, so that an outgoing pass that
        // ends meanwhile is seen either with its records queued or with their ids remembered.
        QTRY(store.in_transaction([&]() -> Result<void> {
            std::unordered_set<std::string> pending;
            if (!chunk_.empty()) pending = QTRY(pending_items(store));
            for (size_t i = 0; i < chunk_.size(); ++i) {
                if (QTRY(worker_->superseded(store, pending, chunk_[i]))) {
                    left_alone[i] = true;
                    continue;
                }
                QTRY(worker_->run_sync_item(store, chunk_[i]));
            }
            if (!sync_id) return {};
            // The records asked for again are in: the rewind is done, unless a newer one came.
            if (worker_->rewound_ && QTRY(store.kv_get(REWIND_KEY)) == worker_->rewound_) {
                QTRY(store.kv_delete(REWIND_KEY));
            }
            return store.kv_set(SYNC_ID_KEY, std::to_string(*sync_id));
        }));
    }

    std::vector<SyncRecord> chunk = std::exchange(chunk_, {});
    if (!sync_id) {
        QLOG_INFO(TARGET,
                  "SyncIncoming.update_local_db_from_api_sync() -- stored a chunk of the reply ({} "
                  "records)",
                  chunk.size());
    }
    if (!worker_->into_memory_) return {};
    // The queue's handle is taken under the configuration's lock and used after it. A record
    // left alone in the database is left alone in memory too.
    std::shared_ptr<quilm::IncomingQueue> queue = worker_->config_->read()->incoming_sync;
    for (size_t i = 0; i < chunk.size(); ++i) {
        if (!left_alone[i]) queue->push(std::move(chunk[i]));
    }
    sent_event_ = true;
    return messaging::app_event(messaging::internal::SYNC_INCOMING, nullptr);
}

}  // namespace quilm_core::sync::incoming

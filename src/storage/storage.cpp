#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/keys.h"
#include "crypto/crypto.h"
#include "env/env.h"
#include "model_id/model_id.h"

namespace brenz {

quilm_core::QError to_qerror(BError e) {
    using quilm_core::QError;
    if (e.kind() == BError::Kind::Boxed) return QError::boxed(std::move(e).take_inner());
    return QError::library(QError::Library::Brenz, dyn_error::box(std::move(e)));
}

}  // namespace brenz

namespace quilm_core::storage {

namespace {

constexpr std::string_view IN_MEMORY = ":memory:";

// The store's result as the core's.
template <class T>
Result<T> lift(brenz::Result<T> r) {
    if (!r) return fail(to_qerror(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// A database file that does not exist yet is made here, empty and the user's alone (0600,
// whatever the umask), before SQLite opens it: its clear fields are the user's too. SQLite gives
// the files it makes beside it (-wal, -shm, -journal) the main file's mode. An existing file
// keeps its mode; whatever cannot be made here (a missing folder, a name SQLite reads as a URI
// or as a memory database) is left to SQLite's open, whose error says why.
void make_private_file(const std::string& location) {
    if (location.empty() || location == IN_MEMORY || location.starts_with("file:") ||
        location.find('\0') != std::string::npos) {
        return;
    }
    const int fd = ::open(location.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          env::PRIVATE_FILE_MODE);
    if (fd < 0) return;
    // The umask can only take rights away: the mode is already no wider than 0600.
    (void)::fchmod(fd, env::PRIVATE_FILE_MODE);
    ::close(fd);
}

}  // namespace

QError from_sqlite(brenz::sqlite::Error e) {
    return QError::boxed(dyn_error::make<brenz::sqlite::Error>(std::move(e)));
}

Result<std::string> db_location(std::string_view name) {
    auto folder = config::get(config::DATA_FOLDER);
    if (!folder) return fail(QError(std::move(folder).error()));
    if (*folder == IN_MEMORY) return std::string(IN_MEMORY);
    std::string out = std::move(*folder);
    out += '/';
    out += name;
    out += ".sqlite";
    return out;
}

Result<Storage> Storage::open(const std::string& location, ravo::Value schema, Journal journal) {
    make_private_file(location);
    auto conn = brenz::sqlite::Connection::open(location);
    if (!conn) return fail(from_sqlite(std::move(conn).error()));
    brenz::Brenz store(std::move(schema));
    // On failure the connection goes with this frame, which closes it.
    if (auto r = store.init(*conn); !r) return fail(to_qerror(std::move(r).error()));
    // After the tables, so that a file that is not a database is reported as such by the
    // first statement that reads it. Statement journals (INSERT OR REPLACE keeps one) stay in
    // memory rather than in temporary files.
    if (auto r = conn->execute("PRAGMA temp_store = MEMORY"); !r) {
        return fail(from_sqlite(std::move(r).error()));
    }
    if (journal == Journal::WriteAhead) {
        if (auto r = conn->execute("PRAGMA journal_mode = WAL"); !r) {
            return fail(from_sqlite(std::move(r).error()));
        }
    }
    return Storage(std::move(*conn), std::move(store));
}

Result<void> Storage::save_document(std::string_view table, const ravo::Value& doc) {
    return lift(store_.store(conn_, table, doc));
}

Result<std::optional<ravo::Value>> Storage::get_document(std::string_view table,
                                                         std::string_view id) {
    return lift(store_.get(conn_, table, id));
}

Result<void> Storage::save_new_documents(std::string_view table, std::span<const ravo::Value> docs,
                                         std::span<const std::string> texts) {
    return lift(store_.store_new(conn_, table, docs, texts));
}

Result<void> Storage::save_new_documents(std::string_view table,
                                         std::span<const brenz::NewDocument> docs) {
    return lift(store_.store_new(conn_, table, docs));
}

Result<void> Storage::remove_document(std::string_view table, std::string_view id) {
    return lift(store_.remove(conn_, table, id));
}

Result<void> Storage::remove_documents(std::string_view table, std::span<const std::string> ids) {
    return lift(store_.remove_many(conn_, table, ids));
}

Result<std::vector<ravo::Value>> Storage::all_documents(std::string_view table,
                                                        std::optional<int32_t> limit) {
    return lift(store_.all_limit(conn_, table, limit));
}

Result<std::vector<ravo::Value>> Storage::documents_after(std::string_view table,
                                                          std::string_view after, int32_t limit) {
    return lift(store_.page_after(conn_, table, after, limit));
}

Result<std::vector<ravo::Value>> Storage::find_exact_documents(std::string_view table,
                                                               std::string_view index_name,
                                                               std::string_view value) {
    return lift(store_.find_exact(conn_, table, index_name, value));
}

Result<std::vector<ravo::Value>> Storage::find_documents(std::string_view table,
                                                         std::string_view index_name,
                                                         std::span<const std::string> values) {
    return lift(store_.find(conn_, table, index_name, values));
}

Result<std::vector<ravo::Value>> Storage::documents_by_id(std::string_view table,
                                                          std::span<const std::string> ids) {
    return lift(store_.by_id(conn_, table, ids));
}

Result<std::vector<std::pair<std::string, std::string>>> Storage::member_pairs(
    std::string_view table, std::string_view first, std::string_view second) {
    return lift(store_.member_pairs(conn_, table, first, second));
}

Result<std::optional<std::string>> Storage::kv_get(std::string_view key) {
    return lift(store_.kv_get(conn_, key));
}

Result<void> Storage::kv_set(std::string_view key, std::string_view value) {
    return lift(store_.kv_set(conn_, key, value));
}

Result<void> Storage::kv_delete(std::string_view key) {
    return lift(store_.kv_delete(conn_, key));
}

Result<void> Storage::close() {
    auto fresh = brenz::sqlite::Connection::open_memory();
    if (!fresh) return fail(from_sqlite(std::move(fresh).error()));
    brenz::sqlite::Connection old = std::exchange(conn_, std::move(*fresh));
    if (auto r = old.close(); !r) return fail(from_sqlite(std::move(r).error()));
    return {};
}

Result<void> setup_client_id(util::RwLocked<Storage>& kv) {
    auto guard = kv.write();
    auto stored = QTRY(guard->kv_get(CLIENT_ID_KEY));
    if (stored) return model_id::set_client_id(std::move(*stored));
    std::string fresh = crypto::random_hash();
    QTRY(guard->kv_set(CLIENT_ID_KEY, fresh));
    return model_id::set_client_id(std::move(fresh));
}

}  // namespace quilm_core::storage

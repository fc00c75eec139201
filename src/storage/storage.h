#pragma once
// storage::Storage: one local SQLite database and its JSON document store (brenz).
//
// The core opens two kinds: the installation's key/value database "quilm-kv" (empty schema; it
// keeps the client id under "client_id"), and one database per logged-in user and server with the
// document schema of schema::get_schema (keychain entries, spaces, boards, notes, invites, the
// user record and the sync queue). A database file is <data_folder>/<name>.sqlite; with the data
// folder ":memory:" every database is a private in-memory one that lives as long as its
// connection.
//
// Models are stored in the table of their type (TABLE<M>) in their stored form
// (protected_::data_for_storage: the clear fields, the private ones only inside "body"; all
// fields of a sync record). Reads name the table, as the callers always did, and return the
// documents of that table only, read as the model type; a document that does not read as that
// type fails the whole call (json_error).
//
// Threading: the connection is opened without SQLite's own mutex (flags 0x8046) and its statement
// cache is not thread-safe, so a Storage must never be used by two threads at once, readers
// included. Every operation is therefore non-const: an owner that keeps a Storage behind a
// reader-writer lock takes the write side for every use (the read side only hands out a const
// Storage, on which nothing can be done). A Storage may be created on one thread and used on
// another.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenz/brenz.h"
#include "brenz/sqlite.h"
#include "error/error.h"
#include "models/fwd.h"
#include "models/model.h"
#include "models/protected.h"
#include "ravo/ravo.h"
#include "util/guarded.h"

namespace brenz {

// The document store's error as the core reports it: its boxed kind as the boxed error itself
// (QError::Boxed), every other kind as QError::Brenz ("brenz_error") with the error's own
// texts. QTRY finds it beside the error type.
quilm_core::QError to_qerror(BError e);

}  // namespace brenz

namespace quilm_core::storage {

// The key/value database's name and the key of the client id in it.
inline constexpr std::string_view KV_NAME = "quilm-kv";
inline constexpr std::string_view CLIENT_ID_KEY = "client_id";

// The table each model type is stored in. Types without one cannot be saved or deleted.
template <class M>
inline constexpr std::string_view TABLE{};
template <>
inline constexpr std::string_view TABLE<models::user::User> = "users";
template <>
inline constexpr std::string_view TABLE<models::invite::Invite> = "invites";
template <>
inline constexpr std::string_view TABLE<models::note::Note> = "notes";
template <>
inline constexpr std::string_view TABLE<models::keychain::KeychainEntry> = "keychain";
template <>
inline constexpr std::string_view TABLE<models::sync_record::SyncRecord> = "sync";
template <>
inline constexpr std::string_view TABLE<models::space::Space> = "spaces";
template <>
inline constexpr std::string_view TABLE<models::board::Board> = "boards";

// A model that has a table, a stored form and an id.
template <class M>
concept Stored = !TABLE<M>.empty() && models::protected_::Splittable<M> && models::model::Model<M>;

// A type whose documents can be read back.
template <class M>
concept Readable = requires(const ravo::Value& v) {
    { ravo::Reader<M>::read(v) } -> std::same_as<std::expected<M, std::string>>;
};

// An SQLite failure (opening, closing) as a boxed error.
QError from_sqlite(brenz::sqlite::Error e);

// Where the database `name` lives: `data_folder`, "/", name, ".sqlite"; ":memory:" when the
// data folder is ":memory:". A missing `data_folder` is the configuration's error (json_error).
Result<std::string> db_location(std::string_view name);

// How a database keeps its commits safe. A write-ahead log writes each changed page once per
// commit where a rollback journal copies every page before changing it, so it suits a database
// that takes many writes (the user's); it keeps two side files beside the database while open
// ("-wal", "-shm"), which the last close removes. Commits reach the disk before they return
// either way.
enum class Journal { Rollback, WriteAhead };

class Storage {
public:
    // Opens (creating when missing, mode 0600, its side files alike) the database at `location`
    // ("file" or ":memory:") and makes sure the store's tables exist. The folder is not created:
    // a missing one fails the open (generic, SQLite's message). A failure to create the tables
    // closes the connection and is returned as the store's error.
    static Result<Storage> open(const std::string& location, ravo::Value schema,
                                Journal journal = Journal::Rollback);

    Storage(Storage&&) noexcept = default;
    Storage& operator=(Storage&&) noexcept = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // ---- models ----

    // Stores the model's stored form under its id in its table (replacing an earlier version).
    template <Stored M>
    Result<void> save(const M& m) {
        auto doc = QTRY(models::protected_::data_for_storage(m));
        return save_document(TABLE<M>, doc);
    }

    // The model stored under `id` in `table`, or nothing.
    template <Readable M>
    Result<std::optional<M>> get(std::string_view table, std::string_view id) {
        auto doc = QTRY(get_document(table, id));
        if (!doc) return std::optional<M>();
        auto m = QTRY(models::model::from_value<M>(*doc));
        return std::optional<M>(std::move(m));
    }

    // Deletes the model (by its id) from its table; a model without id fails with its
    // MissingField ("Note.id", ...) and nothing is deleted. A missing document is no error.
    template <Stored M>
    Result<void> remove(const M& m) {
        auto id = QTRY(m.id_or_else());
        return remove_document(TABLE<M>, id);
    }

    // Every model of `table`, in ascending id order.
    template <Readable M>
    Result<std::vector<M>> all(std::string_view table) {
        return all_limit<M>(table, std::nullopt);
    }
    // At most `limit` models of `table` (a negative limit: all), in ascending id order.
    template <Readable M>
    Result<std::vector<M>> all_limit(std::string_view table, std::optional<int32_t> limit) {
        return read_all<M>(QTRY(all_documents(table, limit)));
    }
    // At most `limit` models of `table` whose id sorts after `after`, in ascending id order
    // (see brenz::Brenz::page_after): read a large table a page at a time.
    template <Readable M>
    Result<std::vector<M>> page_after(std::string_view table, std::string_view after,
                                      int32_t limit) {
        return read_all<M>(QTRY(documents_after(table, after, limit)));
    }
    // The models of `table` whose index `index_name` begins with `values` (taken literally).
    template <Readable M>
    Result<std::vector<M>> find(std::string_view table, std::string_view index_name,
                                std::span<const std::string> values) {
        return read_all<M>(QTRY(find_documents(table, index_name, values)));
    }
    // The models of `table` whose index `index_name` has the value `value` exactly.
    template <Readable M>
    Result<std::vector<M>> find_exact(std::string_view table, std::string_view index_name,
                                      std::string_view value) {
        return read_all<M>(QTRY(find_exact_documents(table, index_name, value)));
    }
    // The models of `table` with one of the ids, each once, in ascending id order; any number
    // of ids.
    template <Readable M>
    Result<std::vector<M>> by_id(std::string_view table, std::span<const std::string> ids) {
        return read_all<M>(QTRY(documents_by_id(table, ids)));
    }

    // ---- documents (what the model operations rest on) ----

    Result<void> save_document(std::string_view table, const ravo::Value& doc);
    Result<std::optional<ravo::Value>> get_document(std::string_view table, std::string_view id);
    // Stores documents of `table` whose ids are new to the database (brenz::Brenz::store_new):
    // all or none, in a few statements. An id already stored (in any table) or given twice fails
    // the call with the SQL error of the broken constraint and stores none of them; inside a
    // transaction of the caller that transaction is then to be rolled back, as a failed step
    // always is. `texts`, when given, are the documents' JSON texts, made by the caller.
    Result<void> save_new_documents(std::string_view table, std::span<const ravo::Value> docs,
                                    std::span<const std::string> texts = {});
    // The same for documents made ready by store().prepare_new (on any thread).
    Result<void> save_new_documents(std::string_view table,
                                    std::span<const brenz::NewDocument> docs);
    Result<void> remove_document(std::string_view table, std::string_view id);
    // Removes the documents with these ids from `table`, all or none, in a few statements.
    Result<void> remove_documents(std::string_view table, std::span<const std::string> ids);
    Result<std::vector<ravo::Value>> all_documents(std::string_view table,
                                                   std::optional<int32_t> limit);
    Result<std::vector<ravo::Value>> documents_after(std::string_view table, std::string_view after,
                                                     int32_t limit);
    Result<std::vector<ravo::Value>> find_documents(std::string_view table,
                                                    std::string_view index_name,
                                                    std::span<const std::string> values);
    Result<std::vector<ravo::Value>> find_exact_documents(std::string_view table,
                                                          std::string_view index_name,
                                                          std::string_view value);
    Result<std::vector<ravo::Value>> documents_by_id(std::string_view table,
                                                     std::span<const std::string> ids);
    // Two top-level members of every document of `table` as texts, in id order (see
    // brenz::Brenz::member_pairs).
    Result<std::vector<std::pair<std::string, std::string>>> member_pairs(std::string_view table,
                                                                          std::string_view first,
                                                                          std::string_view second);

    // ---- key/value area ----

    Result<std::optional<std::string>> kv_get(std::string_view key);
    Result<void> kv_set(std::string_view key, std::string_view value);
    // A missing key is no error.
    Result<void> kv_delete(std::string_view key);

    // ---- lifetime ----

    // Puts a fresh private in-memory database (without the store's tables) in place of this one
    // and closes the old connection. When the fresh one cannot be opened nothing changes; when
    // closing fails the storage keeps the in-memory replacement and the old handle is released
    // anyway. Afterwards every operation fails with an SQL error (no such table); the owner then
    // drops or replaces the storage.
    Result<void> close();

    // Runs `body` (returning Result<void>) in one transaction: committed when it succeeds,
    // rolled back when it fails or the commit does, so its writes stay together or not at all.
    template <class F>
    Result<void> in_transaction(F&& body) {
        auto tx = brenz::sqlite::Transaction::begin(conn_);
        if (!tx) return fail(from_sqlite(std::move(tx).error()));
        QTRY(body());
        if (auto done = tx->commit(); !done) return fail(from_sqlite(std::move(done).error()));
        return {};
    }

    // The connection, for a caller that wraps several operations in one transaction
    // (brenz::sqlite::Transaction), and the store.
    brenz::sqlite::Connection& conn() { return conn_; }
    const brenz::Brenz& store() const { return store_; }

private:
    Storage(brenz::sqlite::Connection conn, brenz::Brenz store)
        : conn_(std::move(conn)), store_(std::move(store)) {}

    template <class M>
    static Result<std::vector<M>> read_all(const std::vector<ravo::Value>& docs) {
        std::vector<M> out;
        out.reserve(docs.size());
        for (const ravo::Value& doc : docs) out.push_back(QTRY(models::model::from_value<M>(doc)));
        return out;
    }

    brenz::sqlite::Connection conn_;
    brenz::Brenz store_;
};

// Sets this installation's client id (model_id::set_client_id) from "client_id" of the
// key/value database; when there is none, makes one (32 random bytes as 64 lower-case hex
// digits) and stores it first. A failure to read or to store it is returned, and then no client
// id is set. Holds the write lock of `kv` throughout (the connection serves one thread at a time).
Result<void> setup_client_id(util::RwLocked<Storage>& kv);

}  // namespace quilm_core::storage

// Sync with the local sync server, each next to the bare work it rests on, in one run.
//
// Bare side: what a hand-written program needs for the same result with the same durability, no
// more: the same user database (a write-ahead log), the same server, the same batches, each POST
// on a connection of its own as the API client sends one, the openings batched on the same pool
// as the models' list opener batches them, and the search index's words in memory.
//
//   OutgoingPass   10,000 and 100,000 queued note changes (about 1.4 KiB of public fields each)
//                  sent and cleared by one pass of the outgoing worker: the queue read page by
//                  page, POST "/sync" in batches of 500 (the default bounds), each answer read,
//                  the batch's accepted records deleted and their echoes put on the ignore list,
//                  the host told, the next batch. Bare: what any sender of this queue must do, at
//                  its leanest, with the same database, the same server and the same batches:
//                  one SELECT per batch of the stored rows' text (the very bytes the core sends),
//                  joined into the array text and posted with libcurl, the reply parsed and the
//                  accepted rows (their index rows too) deleted in one transaction. It skips what
//                  the core adds (records read into objects and written back as JSON, the ignore
//                  list and own changes, the events), so the ratio is the price of that. Each
//                  send gets a fresh server (it keeps all it stores), so neither side pays for
//                  the other's records.
//                  Memory: peak_MiB and peak_MiB_bare, the rise of the process's peak resident
//                  size over one send; held_MiB and held_MiB_bare, what is still held after it
//                  (the heap trimmed), nearly all of it the server's copy of every record. The
//                  server runs in this process and answers each new connection on a thread of
//                  its own, whose allocations go to an allocator arena of their own: the freed
//                  memory of those arenas is what lifts the peak to about 265 MiB for 10,000
//                  records on both sides alike (about 75 MiB with MALLOC_ARENA_MAX=1), and a
//                  whole run to about 1.8 GB with 100,000. It is the test server's, not the
//                  core's.
//   IncomingApply  a reply of 10,000 changed notes (about 500 bytes of text each, encrypted for the
//                  user's space) applied as the incoming worker applies one: stored with the new
//                  sync id in one transaction and queued, then brought into memory record by
//                  record (key found, body opened, the note read back and indexed for search),
//                  until the host has had the last "sync:update". Bare: the 10,000 notes opened on
//                  the state object's pool in a few parts per thread (each note's key unwrapped
//                  with the space's, its body decoded and decrypted, its JSON read for the words
//                  the index keeps), then the rows inserted in one transaction on a file database
//                  kept as the user's is, and their words into an in-memory full-text table.
//                  The core opens the records one after the other on the applying thread.
// The user database is a file in a temporary folder, as on a device. Counters: ms (the core's
// side), ms_bare, vs_bare (core / bare), and the memory counters above. For stable figures:
// --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "brenz/sqlite.h"
#include "codec/codec.h"
#include "config/config.h"
#include "corpus.h"
#include "crypto/crypto.h"
#include "drovane/drovane.h"
#include "keys/keys.h"
#include "memory.h"
#include "models/model.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "quilm/sync_config.h"
#include "ravo/ravo.h"
#include "schema/schema.h"
#include "search/search.h"
#include "ser/crypto_error.h"
#include "storage/storage.h"
#include "support/sync_server.h"
#include "sync/detail/incoming.h"
#include "sync/detail/outgoing.h"
#include "sync/sync.h"
#include "sync/sync_model.h"
#include "timing.h"
#include "util/work.h"
#include "world.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

namespace storage = quilm_core::storage;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using Json = nlohmann::json;

constexpr size_t RECORDS = 10000;
constexpr const char* EVENTS = "inproc://bench-sync-events";

// The process's configuration and client id, made once.
struct World {
    World() { quilm_bench::configure(Json{{"messaging", {{"events", EVENTS}}}}); }
};

World& world() {
    static World* w = new World();
    return *w;
}

// ---- outgoing ----

size_t write_to_string(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A queued note change that carries its data, as a single save queues one, for the item `i`.
SyncRecord queued_note(size_t i) {
    SyncRecord r;
    check(r.generate_id().has_value(), "record id");
    r.action = SyncAction::Add;
    r.type = SyncType::Note;
    r.user_id = "1";
    r.item_id = std::string(64, 'a') + std::to_string(1000000 + i);
    const auto body = quilm_core::crypto::random_bytes(1024);
    r.data = Json{{"id", r.item_id},
                  {"body", quilm_core::codec::base64_encode(body)},
                  {"space_id", std::string(80, 's')},
                  {"board_id", nullptr},
                  {"user_id", 1},
                  {"has_file", false},
                  {"keys", {{{"s", std::string(80, 's')}, {"k", std::string(80, 'k')}}}}};
    return r;
}

// A user database on file in a folder of its own (removed at the end) whose queue holds `count`
// note changes, a logged-in API client, and the server of the current send.
struct Outbox {
    size_t count;
    std::string dir = quilm_bench::temp_folder("outgoing");
    quilm_core::sync::SharedDb db = quilm_bench::open_shared_db(dir + "/user.sqlite");
    quilm_core::quilm::SharedSyncConfig config = quilm_bench::shared_sync_config();
    std::shared_ptr<quilm_core::api::Api> api = std::make_shared<quilm_core::api::Api>();
    std::unique_ptr<quilm_test::SyncServer> server;

    explicit Outbox(size_t n) : count(n) { api->set_auth("bench", "pw"); }
    ~Outbox() {
        server.reset();
        db.reset();
        quilm_bench::remove_folder(dir);
    }

    // The queue holds `count` fresh records (in one transaction), and a fresh server with the
    // account answers; not timed.
    void prepare() {
        server.reset();
        server = std::make_unique<quilm_test::SyncServer>();
        check(server->start(), "server start");
        server->add_user("bench", "pw");
        quilm_bench::configure(Json{{"api", {{"endpoint", server->origin()}}}});
        auto guard = db->lock();
        storage::Storage& s = **guard;
        auto tx = brenz::sqlite::Transaction::begin(s.conn());
        check(tx.has_value(), "begin");
        for (size_t i = 0; i < count; ++i) check(s.save(queued_note(i)).has_value(), "queue");
        check(tx->commit().has_value(), "commit");
    }
    size_t queued() {
        auto guard = db->lock();
        auto first = (*guard)->all_documents("sync", 1);
        check(first.has_value(), "read queue");
        return first->size();
    }
    // The POST "/sync" requests of this send: how many, and their bodies' bytes.
    std::pair<size_t, size_t> posted() const {
        std::pair<size_t, size_t> out{0, 0};
        for (const auto& r : server->requests()) {
            if (r.method != "POST" || r.path != "/sync") continue;
            ++out.first;
            out.second += r.body.size();
        }
        return out;
    }

    void core_send() {
        quilm_core::sync::outgoing::SyncOutgoing worker(config, api, db);
        check(worker.run_sync().has_value(), "pass");
    }

    // The bare work, batch by batch: the rows' text read with one statement and joined into the
    // array, one POST, the reply parsed, the accepted rows deleted in one transaction.
    void bare_send() {
        CURL* curl = curl_easy_init();
        const std::string url = server->origin() + "/sync";
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERPWD, "bench:pw");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string);
        std::string after;
        while (true) {
            const std::string body = bare_batch(after);
            if (body == "[]") break;
            std::string reply;
            // Each POST on a connection of its own, as the API client sends one.
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
            check(curl_easy_perform(curl) == CURLE_OK, "bare POST");
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            check(status == 200, "bare POST status");
            bare_delete(Json::parse(reply));
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }

    // The array text of the next batch of the default size, the rows after `after` (moved on).
    std::string bare_batch(std::string& after) {
        auto guard = db->lock();
        sqlite3* h = (*guard)->conn().handle();
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(h,
                                 "SELECT id, data FROM brenz_objects WHERE table_name = 'sync' "
                                 "AND id > ? ORDER BY id LIMIT ?",
                                 -1, &st, nullptr) == SQLITE_OK,
              "prepare");
        sqlite3_bind_text(st, 1, after.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, quilm_core::sync::outgoing::BATCH_RECORDS);
        std::string body = "[";
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (body.size() > 1) body += ',';
            after = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            body.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 1)));
        }
        sqlite3_finalize(st);
        return body + ']';
    }

    void bare_delete(const Json& reply) {
        auto guard = db->lock();
        sqlite3* h = (*guard)->conn().handle();
        sqlite3_stmt* row = nullptr;
        sqlite3_stmt* index = nullptr;
        check(sqlite3_prepare_v2(h, "DELETE FROM brenz_objects WHERE id = ?", -1, &row, nullptr) ==
                  SQLITE_OK,
              "prepare");
        check(sqlite3_prepare_v2(h,
                                 "DELETE FROM brenz_index WHERE table_name = 'sync' AND "
                                 "object_id = ?",
                                 -1, &index, nullptr) == SQLITE_OK,
              "prepare");
        check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "bare begin");
        for (const Json& accepted : reply.at("success")) {
            const std::string& id = accepted.at("id").get_ref<const std::string&>();
            for (sqlite3_stmt* st : {row, index}) {
                sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_STATIC);
                check(sqlite3_step(st) == SQLITE_DONE, "bare delete");
                sqlite3_reset(st);
            }
        }
        check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "bare commit");
        sqlite3_finalize(row);
        sqlite3_finalize(index);
    }
};

void BM_OutgoingPass(benchmark::State& state) {
    world();
    Outbox box(static_cast<size_t>(state.range(0)));
    double core = 0, bare = 0, peak = 0, peak_bare = 0, held = 0, held_bare = 0;
    for (auto _ : state) {
        box.prepare();
        ::malloc_trim(0);
        const quilm_bench::PeakMemory core_memory;
        const double t = timed([&] { box.core_send(); });
        peak = std::max(peak, core_memory.growth_mib());
        held = std::max(held, core_memory.held_mib());
        check(box.queued() == 0, "queue cleared");
        quilm_bench::drain_events(EVENTS);
        const auto sent = box.posted();
        check(sent.first == (box.count + 499) / 500, "batches of 500");
        box.prepare();
        ::malloc_trim(0);
        const quilm_bench::PeakMemory bare_memory;
        bare += timed([&] { box.bare_send(); });
        peak_bare = std::max(peak_bare, bare_memory.growth_mib());
        held_bare = std::max(held_bare, bare_memory.held_mib());
        check(box.queued() == 0, "bare queue cleared");
        check(box.posted() == sent, "the same batches and bytes");
        core += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = core / n * 1000;
    state.counters["ms_bare"] = bare / n * 1000;
    state.counters["vs_bare"] = core / bare;
    state.counters["peak_MiB"] = peak;
    state.counters["peak_MiB_bare"] = peak_bare;
    state.counters["held_MiB"] = held;
    state.counters["held_MiB_bare"] = held_bare;
}
BENCHMARK(BM_OutgoingPass)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- incoming ----

constexpr const char* HOST_EVENTS = "inproc://bench-incoming-events";

// A logged-in state object with a space and 10,000 notes stored in it, whose public forms are
// the reply a server would send.
struct Device {
    std::string dir;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm;
    std::string space_id;
    quilm_core::sync::incoming::SyncResponse reply;
    quilm_core::crypto::key::Key space_key;
    // What the bare side opens: each note's key wrapped with the space's, and its body.
    std::vector<std::pair<std::string, std::string>> sealed;

    Device() {
        world();  // the configuration and the client id
        dir = quilm_bench::temp_folder("incoming");
        quilm_bench::remove_at_exit(dir);
        quilm_bench::configure(
            Json{{"data_folder", dir},
                 {"messaging", {{"reqres", "inproc://bench-incoming"}, {"events", HOST_EVENTS}}}});
        auto made = quilm_core::quilm::Quilm::make();
        check(made.has_value(), "state object");
        quilm = std::move(*made);
        std::array<uint8_t, 32> user_key{};
        user_key.fill(7);
        quilm_bench::log_in(*quilm, "7", quilm_core::crypto::key::Key(user_key),
                            dir + "/user.sqlite");
        namespace sm = quilm_core::sync::sync_model;
        quilm_core::models::space::Space space;
        space.user_id = "7";
        space.title = "bench";
        check(sm::save_model(SyncAction::Add, *quilm, space, true).has_value(), "space");
        space_id = *space.id;
        check(space.key.has_value(), "the space's key");
        space_key = *space.key;

        quilm_bench::Vocabulary vocabulary;
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < RECORDS; ++i) {
            quilm_core::models::note::Note n;
            n.space_id = space_id;
            n.user_id = "7";
            vocabulary.fill(n, rng, i);
            check(sm::save_model(SyncAction::Add, *quilm, n, true).has_value(), "note");
        }
        auto guard = quilm->db->lock();
        auto docs = (*guard)->all_documents("notes", std::nullopt);
        check(docs.has_value(), "notes");
        int64_t sync_id = 1000;
        for (auto& doc : *docs) {
            SyncRecord r;
            r.id = std::to_string(++sync_id);
            r.action = SyncAction::Edit;
            r.type = SyncType::Note;
            r.user_id = "7";
            r.item_id = doc["id"].get<std::string>();
            sealed.emplace_back(doc.at("keys").at(0).at("k").get<std::string>(),
                                doc.at("body").get<std::string>());
            r.data = std::move(doc);
            reply.records.push_back(std::move(r));
        }
        reply.sync_id = sync_id;
        // Sync counts as running, so that every change is told to the host.
        quilm->sync_state.write()->emplace(quilm->sync_config,
                                           std::vector<quilm_core::quilm::SyncThread>{});
    }

    // Memory and the database as before the reply: no notes, an empty index.
    void forget() {
        {
            auto guard = quilm->db->lock();
            check((*guard)
                      ->conn()
                      .execute("DELETE FROM brenz_objects WHERE table_name = 'notes'; "
                               "DELETE FROM brenz_index WHERE table_name = 'notes'")
                      .has_value(),
                  "forget");
        }
        auto index = quilm_core::search::Search::create();
        check(index.has_value(), "index");
        *quilm->search.lock() = std::move(*index);
    }
    // Takes the host's events; how many were "sync:update".
    size_t updates() {
        size_t n = 0;
        while (true) {
            auto got = drovane::recv_nb(HOST_EVENTS);
            if (!got || !*got) break;
            n += (*got)->to_string().find("sync:update") != std::string::npos;
        }
        while (true) {
            auto got = drovane::recv_nb("inproc://bench-incoming-core-in");
            if (!got || !*got) break;
        }
        return n;
    }

    void apply() {
        quilm_core::sync::incoming::SyncIncoming worker(quilm->sync_config, quilm->api, quilm->db);
        worker.set_run_version(quilm->sync_config->read()->run_version);
        check(worker.update_local_db_from_api_sync(reply, true).has_value(), "store reply");
        check(quilm_core::sync::process_incoming_sync(quilm).has_value(), "apply");
    }

    // The bare work: the bodies opened on the pool, a few parts per pool thread as the models'
    // list opener cuts a list, then the rows written to the file database in one transaction and
    // the words each index entry keeps to the in-memory full-text table in another.
    void bare(sqlite3* db, sqlite3* words) {
        const size_t n = sealed.size();
        const size_t parts = std::min(n, std::max<size_t>(quilm->work.size(), 1) * 4);
        std::vector<std::function<quilm_core::Result<std::vector<std::string>>()>> jobs;
        jobs.reserve(parts);
        for (size_t p = 0; p < parts; ++p) {
            jobs.emplace_back([this, first = n * p / parts, last = n * (p + 1) / parts] {
                return open_part(first, last);
            });
        }
        auto opened = quilm_core::util::wait_all(quilm->work.submit_batch(std::move(jobs)));
        check(opened.has_value(), "open bodies");
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "bare begin");
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO objects (id, data) VALUES (?, ?)", -1, &row,
                           nullptr);
        for (const auto& record : reply.records) {
            const std::string data = record.data->dump();
            sqlite3_bind_text(row, 1, record.item_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 2, data.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(row) == SQLITE_DONE, "bare row");
            sqlite3_reset(row);
        }
        sqlite3_finalize(row);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "bare commit");
        check(sqlite3_exec(words, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "bare begin");
        sqlite3_stmt* fts = nullptr;
        sqlite3_prepare_v2(words, "INSERT INTO texts (id, content) VALUES (?, ?)", -1, &fts,
                           nullptr);
        size_t i = 0;
        for (const auto& part : *opened) {
            for (const std::string& content : part) {
                sqlite3_bind_text(fts, 1, reply.records[i++].item_id.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(fts, 2, content.data(), static_cast<int>(content.size()),
                                  SQLITE_STATIC);
                check(sqlite3_step(fts) == SQLITE_DONE, "bare text");
                sqlite3_reset(fts);
            }
        }
        sqlite3_finalize(fts);
        check(sqlite3_exec(words, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "bare commit");
    }

    // The notes [first, last) opened: each key unwrapped with the space's, the body decoded and
    // decrypted, its JSON read and the words the index keeps (title and text) joined.
    quilm_core::Result<std::vector<std::string>> open_part(size_t first, size_t last) const {
        std::vector<std::string> out;
        out.reserve(last - first);
        for (size_t i = first; i < last; ++i) {
            auto key = quilm_core::models::protected_::decrypt_key(space_key, sealed[i].first);
            if (!key) return quilm_core::fail(std::move(key).error());
            auto bytes = quilm_core::codec::base64_decode(sealed[i].second);
            if (!bytes) return quilm_core::fail(quilm_core::QError::msg("base64"));
            auto plain = quilm_core::crypto::decrypt(*key, *bytes);
            if (!plain) return quilm_core::fail(to_qerror(std::move(plain).error()));
            auto fields = ravo::parse_value(
                std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            if (!fields) return quilm_core::fail(std::move(fields).error());
            std::string content = fields->value("title", "");
            content += ' ';
            content += fields->value("text", "");
            for (const Json& tag : fields->value("tags", Json::array())) {
                content += ' ';
                content += tag.get<std::string>();
            }
            out.push_back(std::move(content));
        }
        return out;
    }
};

// A database of the bare side: on file as the core keeps the user's (statement journals in
// memory, a write-ahead log), or in memory as the search index.
sqlite3* open_bare(const std::string& where) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(where.c_str(), &db, 0x8046, nullptr) == SQLITE_OK, "bare open");
    if (where != ":memory:") {
        check(sqlite3_exec(db, "PRAGMA temp_store = MEMORY; PRAGMA journal_mode = WAL", nullptr,
                           nullptr, nullptr) == SQLITE_OK,
              "bare pragmas");
    }
    return db;
}

void BM_IncomingApply(benchmark::State& state) {
    static Device* device = new Device();
    sqlite3* bare_db = open_bare(device->dir + "/bare.sqlite");
    sqlite3* bare_mem = open_bare(":memory:");
    double core = 0, bare = 0, peak = 0, peak_bare = 0;
    for (auto _ : state) {
        device->forget();
        device->updates();
        const quilm_bench::PeakMemory core_memory;
        const double t = timed([&] { device->apply(); });
        peak = std::max(peak, core_memory.growth_mib());
        check(device->updates() == RECORDS, "every change told");
        check(sqlite3_exec(bare_db,
                           "DROP TABLE IF EXISTS objects; CREATE TABLE objects (id TEXT PRIMARY "
                           "KEY, data TEXT)",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_exec(bare_mem,
                               "DROP TABLE IF EXISTS texts; CREATE VIRTUAL TABLE texts USING "
                               "fts4(id, content)",
                               nullptr, nullptr, nullptr) == SQLITE_OK,
              "bare tables");
        const quilm_bench::PeakMemory bare_memory;
        bare += timed([&] { device->bare(bare_db, bare_mem); });
        peak_bare = std::max(peak_bare, bare_memory.growth_mib());
        core += t;
        state.SetIterationTime(t);
    }
    sqlite3_close(bare_db);
    sqlite3_close(bare_mem);
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = core / n * 1000;
    state.counters["ms_bare"] = bare / n * 1000;
    state.counters["vs_bare"] = core / bare;
    state.counters["peak_MiB"] = peak;
    state.counters["peak_MiB_bare"] = peak_bare;
}
BENCHMARK(BM_IncomingApply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

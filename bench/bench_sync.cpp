// Sync with the local sync server, each next to the bare work it rests on, in one run.
//
//   OutgoingPass   10,000 queued note changes (about 1.4 KiB of public fields each) sent and
//                  cleared by one pass of the outgoing worker: read the queue, one POST "/sync",
//                  the server's answer read, every accepted record deleted and its echo put on
//                  the ignore list, the host told. Bare: read the same rows with one SELECT,
//                  join them into the JSON array text, and one POST of those bytes with libcurl
//                  to the same server (which stores them and answers the same way).
//   IncomingApply  a reply of 10,000 changed notes (about 500 bytes of text each, encrypted for the
//                  user's space) applied as the incoming worker applies one: stored with the new
//                  sync id in one transaction and queued, then brought into memory record by
//                  record (key found, body opened, the note read back and indexed for search),
//                  until the host has had the last "sync:update". Bare: open the 10,000 bodies on
//                  the worker pool, then insert the rows and their full-text entries in one
//                  transaction.
// The user database is a file in a temporary folder, as on a device. Counters: ms (the core's
// side), ms_bare, vs_bare (core / bare). For stable figures: --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "models/model.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "quilm/sync_config.h"
#include "schema/schema.h"
#include "search/search.h"
#include "storage/storage.h"
#include "support/sync_server.h"
#include "sync/incoming.h"
#include "sync/outgoing.h"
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

constexpr size_t kRecords = 10000;
constexpr const char* kEvents = "inproc://bench-sync-events";

size_t write_to_string(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The server, a logged-in API client and a user database on file, made once.
struct World {
    quilm_test::SyncServer server;
    std::string dir;
    std::shared_ptr<quilm_core::api::Api> api;
    quilm_core::sync::SharedDb db;
    quilm_core::quilm::SharedSyncConfig config;
    std::vector<SyncRecord> records;

    World() {
        check(server.start(), "server start");
        dir = quilm_bench::temp_folder("sync");
        quilm_bench::configure(Json{{"api", {{"endpoint", server.origin()}}},
                                    {"data_folder", dir},
                                    {"messaging", {{"events", kEvents}}}});
        server.add_user("bench", "pw");
        api = std::make_shared<quilm_core::api::Api>();
        api->set_auth("bench", "pw");
        db = quilm_bench::open_shared_db(dir + "/user.sqlite");
        config = quilm_bench::shared_sync_config();
        for (size_t i = 0; i < kRecords; ++i) {
            SyncRecord r;
            check(r.generate_id().has_value(), "record id");
            r.action = SyncAction::Add;
            r.type = SyncType::Note;
            r.user_id = "1";
            r.item_id = std::string(64, 'a') + std::to_string(100000 + i);
            const auto body = quilm_core::crypto::random_bytes(1024);
            r.data = Json{{"id", r.item_id},
                          {"body", quilm_core::codec::base64_encode(body)},
                          {"space_id", std::string(80, 's')},
                          {"board_id", nullptr},
                          {"user_id", 1},
                          {"has_file", false},
                          {"keys", {{{"s", std::string(80, 's')}, {"k", std::string(80, 'k')}}}}};
            records.push_back(std::move(r));
        }
    }
    ~World() {
        server.stop();
        quilm_bench::remove_folder(dir);
    }

    // The queue holds the 10,000 records again (in one transaction; not timed).
    void fill() {
        auto guard = db->lock();
        storage::Storage& s = **guard;
        auto tx = brenz::sqlite::Transaction::begin(s.conn());
        check(tx.has_value(), "begin");
        check(s.conn()
                  .execute("DELETE FROM brenz_objects WHERE table_name = 'sync'; "
                           "DELETE FROM brenz_index WHERE table_name = 'sync'")
                  .has_value(),
              "clear");
        for (const auto& r : records) check(s.save(r).has_value(), "queue");
        check(tx->commit().has_value(), "commit");
    }
    size_t queued() {
        auto guard = db->lock();
        auto docs = (*guard)->all_documents("sync", std::nullopt);
        check(docs.has_value(), "read queue");
        return docs->size();
    }
    void drain_events() { quilm_bench::drain_events(kEvents); }

    // The bare work: the rows read with one statement, joined into the array, one POST.
    void bare_send() {
        std::string body = "[";
        {
            auto guard = db->lock();
            sqlite3* h = (*guard)->conn().handle();
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(h,
                                     "SELECT data FROM brenz_objects WHERE table_name = 'sync' "
                                     "ORDER BY id",
                                     -1, &st, nullptr) == SQLITE_OK,
                  "prepare");
            bool first = true;
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!first) body += ',';
                first = false;
                body.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(st, 0)));
            }
            sqlite3_finalize(st);
        }
        body += ']';
        CURL* curl = curl_easy_init();
        std::string reply;
        const std::string url = server.origin() + "/sync";
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERPWD, "bench:pw");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        check(curl_easy_perform(curl) == CURLE_OK, "bare POST");
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        check(status == 200, "bare POST status");
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

void BM_OutgoingPass(benchmark::State& state) {
    World& w = world();
    double core = 0, bare = 0;
    for (auto _ : state) {
        w.fill();
        const double t = timed([&] {
            quilm_core::sync::outgoing::SyncOutgoing worker(w.config, w.api, w.db);
            check(worker.run_sync().has_value(), "pass");
        });
        check(w.queued() == 0, "queue cleared");
        w.drain_events();
        w.fill();
        bare += timed([&] { w.bare_send(); });
        core += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = core / n * 1000;
    state.counters["ms_bare"] = bare / n * 1000;
    state.counters["vs_bare"] = core / bare;
}
BENCHMARK(BM_OutgoingPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- incoming ----

constexpr const char* kHostEvents = "inproc://bench-incoming-events";

// A logged-in state object with a space and 10,000 notes stored in it, whose public forms are
// the reply a server would send.
struct Device {
    std::string dir;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm;
    std::string space_id;
    quilm_core::sync::incoming::SyncResponse reply;
    // What the bare side opens: each body under its note key.
    std::vector<std::pair<quilm_core::crypto::key::Key, std::string>> bodies;

    Device() {
        world();  // the configuration and the client id
        dir = quilm_bench::temp_folder("incoming");
        quilm_bench::configure(
            Json{{"data_folder", dir},
                 {"messaging", {{"reqres", "inproc://bench-incoming"}, {"events", kHostEvents}}}});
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

        quilm_bench::Vocabulary vocabulary;
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < kRecords; ++i) {
            quilm_core::models::note::Note n;
            n.space_id = space_id;
            n.user_id = "7";
            vocabulary.fill(n, rng, i);
            check(sm::save_model(SyncAction::Add, *quilm, n, true).has_value(), "note");
            bodies.emplace_back(*n.key, *n.body);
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
            auto got = drovane::recv_nb(kHostEvents);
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

    // The bare work: the bodies opened on the pool, then rows and full-text entries written.
    void bare(sqlite3* db) {
        std::vector<quilm_core::util::Handle<std::vector<uint8_t>>> jobs;
        jobs.reserve(bodies.size());
        for (const auto& [key, body] : bodies) {
            jobs.push_back(
                quilm->work.submit([&key, &body]() -> quilm_core::Result<std::vector<uint8_t>> {
                    auto bytes = quilm_core::codec::base64_decode(body);
                    if (!bytes) return quilm_core::fail(quilm_core::QError::msg("base64"));
                    auto plain = quilm_core::crypto::decrypt(key, *bytes);
                    if (!plain)
                        return quilm_core::fail(quilm_core::QError(std::move(plain).error()));
                    return std::move(*plain);
                }));
        }
        std::vector<std::vector<uint8_t>> plain;
        plain.reserve(jobs.size());
        for (auto& j : jobs) {
            auto r = std::move(j).wait();
            check(r.has_value(), "open body");
            plain.push_back(std::move(*r));
        }
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* row = nullptr;
        sqlite3_stmt* fts = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO objects (id, data) VALUES (?, ?)", -1, &row,
                           nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO texts (id, content) VALUES (?, ?)", -1, &fts, nullptr);
        for (size_t i = 0; i < reply.records.size(); ++i) {
            const std::string data = reply.records[i].data->dump();
            sqlite3_bind_text(row, 1, reply.records[i].item_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 2, data.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(row) == SQLITE_DONE, "bare row");
            sqlite3_reset(row);
            sqlite3_bind_text(fts, 1, reply.records[i].item_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(fts, 2, plain[i].data(), static_cast<int>(plain[i].size()),
                              SQLITE_TRANSIENT);
            check(sqlite3_step(fts) == SQLITE_DONE, "bare text");
            sqlite3_reset(fts);
        }
        sqlite3_finalize(row);
        sqlite3_finalize(fts);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "bare commit");
    }
};

void BM_IncomingApply(benchmark::State& state) {
    static Device* device = new Device();
    sqlite3* bare_db = nullptr;
    check(sqlite3_open_v2((device->dir + "/bare.sqlite").c_str(), &bare_db, 0x8046, nullptr) ==
              SQLITE_OK,
          "bare open");
    sqlite3* bare_mem = nullptr;
    check(sqlite3_open_v2(":memory:", &bare_mem, 0x8046, nullptr) == SQLITE_OK, "bare memory");
    double core = 0, bare = 0;
    for (auto _ : state) {
        device->forget();
        device->updates();
        const double t = timed([&] { device->apply(); });
        check(device->updates() == kRecords, "every change told");
        sqlite3_exec(bare_db,
                     "DROP TABLE IF EXISTS objects; CREATE TABLE objects (id TEXT PRIMARY KEY, "
                     "data TEXT); DROP TABLE IF EXISTS texts; "
                     "CREATE VIRTUAL TABLE texts USING fts4(id, content)",
                     nullptr, nullptr, nullptr);
        bare += timed([&] { device->bare(bare_db); });
        core += t;
        state.SetIterationTime(t);
    }
    sqlite3_close(bare_db);
    sqlite3_close(bare_mem);
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = core / n * 1000;
    state.counters["ms_bare"] = bare / n * 1000;
    state.counters["vs_bare"] = core / bare;
}
BENCHMARK(BM_IncomingApply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

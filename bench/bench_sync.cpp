// Sync with the local sync server, each next to the bare work it rests on, in one run.
//
//   OutgoingPass   10,000 queued note changes (about 1.4 KiB of public fields each) sent and
//                  cleared by one pass of the outgoing worker: read the queue, one POST "/sync",
//                  the server's answer read, every accepted record deleted and its echo put on
//                  the ignore list, the host told. Bare: read the same rows with one SELECT,
//                  join them into the JSON array text, and one POST of those bytes with libcurl
//                  to the same server (which stores them and answers the same way).
// The user database is a file in a temporary folder, as on a device. Counters: ms (the pass),
// ms_bare, vs_bare (pass / bare). For stable figures: --benchmark_repetitions=3.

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
#include "crypto/crypto.h"
#include "drovane/drovane.h"
#include "models/model.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "quilm/sync_config.h"
#include "schema/schema.h"
#include "storage/storage.h"
#include "support/sync_server.h"
#include "sync/outgoing.h"

namespace {

namespace storage = quilm_core::storage;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr size_t kRecords = 10000;
constexpr const char* kEvents = "inproc://bench-sync-events";

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_sync: %s failed\n", what);
        std::abort();
    }
}

template <class F>
double timed(F&& f) {
    const auto t0 = Clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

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
        char tmpl[] = "/tmp/quilm-bench-sync-XXXXXX";
        check(mkdtemp(tmpl) != nullptr, "mkdtemp");
        dir = tmpl;
        check(quilm_core::models::model::set_client_id(std::string(64, 'c')).has_value(),
              "client id");
        check(quilm_core::config::load_config(":null:").has_value(), "config");
        check(quilm_core::config::merge(Json{{"api", {{"endpoint", server.origin()}}},
                                             {"data_folder", dir},
                                             {"messaging", {{"events", kEvents}}},
                                             {"logging", {{"level", "off"}}}})
                  .has_value(),
              "config merge");
        server.add_user("bench", "pw");
        api = std::make_shared<quilm_core::api::Api>();
        api->set_auth("bench", "pw");
        auto opened =
            storage::Storage::open(dir + "/user.sqlite", quilm_core::schema::get_schema());
        check(opened.has_value(), "open user database");
        db = std::make_shared<quilm_core::util::Locked<std::optional<storage::Storage>>>(
            quilm_core::quilm::lock_rank::DB, std::optional<storage::Storage>(std::move(*opened)));
        config = std::make_shared<quilm_core::util::RwLocked<quilm_core::quilm::SyncConfig>>(
            quilm_core::quilm::lock_rank::SYNC_CONFIG);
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
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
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
    void drain_events() {
        while (true) {
            auto got = drovane::recv_nb(kEvents);
            if (!got || !*got) break;
        }
    }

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

}  // namespace

BENCHMARK_MAIN();

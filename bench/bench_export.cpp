// The profile's export and import, each next to the bare work it rests on, in one run.
//
//   Export  10,000 stored notes (about 500 bytes of text each) in one space made into the export
//           document: listed, their keys found, opened on the worker pool. Bare: open the same
//           bodies under their note keys on the pool.
//   Import  that document imported into another account with an empty user database: each note
//           added through the sync path (permission check, new key wrapped for the space,
//           encrypted, stored and queued, the profile told, a tally event). Bare: encrypt the
//           same notes' private fields on the pool and insert the rows in one transaction.
// The user databases are files in a temporary folder, as on a device. Counters: ms (the core's
// side), ms_bare, vs_bare (core / bare). For stable figures: --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "codec/codec.h"
#include "config/config.h"
#include "corpus.h"
#include "crypto/crypto.h"
#include "drovane/drovane.h"
#include "models/model.h"
#include "models/note.h"
#include "models/space.h"
#include "profile/export.h"
#include "quilm/quilm.h"
#include "schema/schema.h"
#include "storage/storage.h"
#include "sync/sync_model.h"
#include "timing.h"
#include "util/work.h"
#include "world.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

namespace storage = quilm_core::storage;
using quilm_core::crypto::key::Key;
using quilm_core::models::sync_record::SyncAction;
using Json = nlohmann::json;

constexpr size_t kNotes = 10000;
constexpr const char* kEvents = "inproc://bench-export-events";

Key key_of(uint8_t fill) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key(bytes);
}

// A logged-in state object with a space and 10,000 notes stored in it.
struct Device {
    std::string dir;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm;
    // What the bare export opens: each body under its note key.
    std::vector<std::pair<Key, std::string>> bodies;
    int accounts = 0;
    // The owner's profile, which a start of sync would load again.
    quilm_core::profile::Profile owner_profile;

    Device() {
        dir = quilm_bench::temp_folder("export");
        quilm_bench::configure(
            Json{{"api", {{"endpoint", "https://quilm.example"}}},
                 {"data_folder", dir},
                 {"integration_tests", {{"data_folder", dir + "/files"}}},
                 {"messaging", {{"reqres", "inproc://bench-export"}, {"events", kEvents}}}});
        auto made = quilm_core::quilm::Quilm::make();
        check(made.has_value(), "state object");
        quilm = std::move(*made);
        become("7");
        namespace sm = quilm_core::sync::sync_model;
        quilm_core::models::space::Space space;
        space.user_id = "7";
        space.title = "bench";
        check(sm::save_model(SyncAction::Add, *quilm, space, true).has_value(), "space");
        quilm_bench::Vocabulary vocabulary;
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < kNotes; ++i) {
            quilm_core::models::note::Note n;
            n.space_id = *space.id;
            n.user_id = "7";
            vocabulary.fill(n, rng, i);
            check(sm::save_model(SyncAction::Add, *quilm, n, true).has_value(), "note");
            bodies.emplace_back(*n.key, *n.body);
        }
        owner_profile = *quilm->profile.read();
    }
    ~Device() {
        quilm.reset();
        quilm_bench::remove_folder(dir);
    }

    // Logs in `user_id` with an empty profile and a user database of its own.
    void become(const std::string& user_id) {
        quilm_bench::log_in(*quilm, user_id,
                            key_of(static_cast<uint8_t>(user_id.size() + user_id.back())),
                            dir + "/user-" + user_id + ".sqlite");
    }
    void become_owner() {
        become("7");
        *quilm->profile.write() = owner_profile;
    }
    void drain_events() { quilm_bench::drain_events(kEvents); }

    void bare_export() {
        std::vector<quilm_core::util::Handle<std::vector<uint8_t>>> jobs;
        jobs.reserve(bodies.size());
        for (const auto& [key, body] : bodies) {
            jobs.push_back(
                quilm->work.submit([&key, &body]() -> quilm_core::Result<std::vector<uint8_t>> {
                    auto bytes = quilm_core::codec::base64_decode(body);
                    if (!bytes) return quilm_core::fail(quilm_core::QError::msg("base64"));
                    auto plain = quilm_core::crypto::decrypt(key, *bytes);
                    if (!plain) {
                        return quilm_core::fail(quilm_core::QError(std::move(plain).error()));
                    }
                    return std::move(*plain);
                }));
        }
        for (auto& j : jobs) check(std::move(j).wait().has_value(), "open body");
    }

    void bare_import(const quilm_core::profile::Export& doc, sqlite3* db) {
        std::vector<quilm_core::util::Handle<std::string>> jobs;
        jobs.reserve(doc.notes.size());
        for (const auto& n : doc.notes) {
            jobs.push_back(quilm->work.submit([&n]() -> quilm_core::Result<std::string> {
                const Json priv = {{"title", *n.title}, {"text", *n.text}, {"tags", *n.tags}};
                const std::string text = priv.dump();
                const Key key(quilm_core::crypto::random_bytes(32));
                auto sealed = quilm_core::crypto::encrypt(
                    key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
                if (!sealed) return quilm_core::fail(quilm_core::QError(std::move(sealed).error()));
                return quilm_core::codec::base64_encode(*sealed);
            }));
        }
        std::vector<std::string> sealed;
        sealed.reserve(jobs.size());
        for (auto& j : jobs) {
            auto r = std::move(j).wait();
            check(r.has_value(), "seal body");
            sealed.push_back(std::move(*r));
        }
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO objects (id, data) VALUES (?, ?)", -1, &row,
                           nullptr);
        for (size_t i = 0; i < doc.notes.size(); ++i) {
            const auto& n = doc.notes[i];
            const std::string data =
                Json{{"id", *n.id}, {"space_id", n.space_id}, {"body", sealed[i]}}.dump();
            sqlite3_bind_text(row, 1, n.id->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 2, data.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(row) == SQLITE_DONE, "bare row");
            sqlite3_reset(row);
        }
        sqlite3_finalize(row);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "bare commit");
    }
};

Device& device() {
    static Device* d = new Device();
    return *d;
}

void report(benchmark::State& state, double core, double bare) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = core / n * 1000;
    state.counters["ms_bare"] = bare / n * 1000;
    state.counters["vs_bare"] = core / bare;
}

void BM_Export(benchmark::State& state) {
    Device& d = device();
    d.become_owner();
    double core = 0, bare = 0;
    for (auto _ : state) {
        quilm_core::Result<quilm_core::profile::Export> doc;
        const double t = timed([&] { doc = quilm_core::accounts::export_profile(d.quilm); });
        check(doc.has_value() && doc->notes.size() == kNotes, "export");
        bare += timed([&] { d.bare_export(); });
        core += t;
        state.SetIterationTime(t);
    }
    report(state, core, bare);
}
BENCHMARK(BM_Export)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Import(benchmark::State& state) {
    Device& d = device();
    d.become_owner();
    auto doc = quilm_core::accounts::export_profile(d.quilm);
    check(doc.has_value(), "export");
    sqlite3* bare_db = nullptr;
    check(sqlite3_open_v2((d.dir + "/bare.sqlite").c_str(), &bare_db, 0x8046, nullptr) == SQLITE_OK,
          "bare open");
    double core = 0, bare = 0;
    for (auto _ : state) {
        d.become(std::to_string(100 + ++d.accounts));
        quilm_core::Result<quilm_core::profile::ImportResult> result;
        const double t = timed([&] {
            result = quilm_core::accounts::import_profile(
                d.quilm, quilm_core::profile::ImportMode::Restore, *doc);
        });
        check(result.has_value() && result->actions.size() == kNotes + 1, "import");
        d.drain_events();
        sqlite3_exec(bare_db,
                     "DROP TABLE IF EXISTS objects; CREATE TABLE objects (id TEXT PRIMARY KEY, "
                     "data TEXT)",
                     nullptr, nullptr, nullptr);
        bare += timed([&] { d.bare_import(*doc, bare_db); });
        core += t;
        state.SetIterationTime(t);
    }
    sqlite3_close(bare_db);
    report(state, core, bare);
}
BENCHMARK(BM_Import)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

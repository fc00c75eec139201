// The profile's export and import, each next to the bare work a hand-written program needs for
// the same result with the same durability, in one run.
//
//   Export  10,000 stored notes (about 500 bytes of text each) in one space made into the export
//           document: listed, their keys found, opened on the worker pool. Bare: the same stored
//           documents read from a plain table of their own (one row per note, in id order), and
//           on the pool, cut into parts as the library cuts its lists, each read, its key
//           unwrapped with the space key and its body opened and read.
//   Import  that document imported into another account with an empty user database: each note
//           added through the sync path (permission check, new key wrapped for the space,
//           encrypted, stored and queued, the profile told, a tally event). Bare: per chunk of
//           the library's size, on the pool in the library's parts, each note's id rewritten for
//           the account, a new key made and wrapped with the space key and the private fields
//           sealed under it; then the chunk stored in one transaction: the note's document with
//           the rows that find it by space, board and attachment, and its queue entry (which
//           names the note; sync reads it from there), found by type; then a tally event per
//           note. The database is a file in WAL mode at SQLite's default synchronous setting,
//           as the user database; one commit per chunk, as the library's.
// Both bare sides leave out what a hand-written program would not need: no savepoints, no
// second copy of a document, no JSON value made more than once. The export document is copied
// for each import before its clock starts. The user databases are files in a temporary folder,
// as on a device. Counters: ms (the core's side), ms_bare, vs_bare (core / bare). For stable
// figures: --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "config/config.h"
#include "corpus.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "drovane/drovane.h"
#include "messaging/messaging.h"
#include "model_id/model_id.h"
#include "models/model.h"
#include "models/note.h"
#include "models/space.h"
#include "profile/export.h"
#include "quilm/quilm.h"
#include "schema/schema.h"
#include "storage/storage.h"
#include "sync/sync_model.h"
#include "timing.h"
#include "transfer/transfer.h"
#include "util/work.h"
#include "world.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

using quilm_core::crypto::key::Key;
using quilm_core::models::note::Note;
using quilm_core::models::sync_record::SyncAction;
using Json = nlohmann::json;

constexpr size_t NOTES = 10000;
constexpr const char* EVENTS = "inproc://bench-export-events";
// The import's chunk: as many notes as the library stores with one commit.
constexpr size_t CHUNK = 256;

Key key_of(uint8_t fill) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key(bytes);
}

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string sealed(const Key& key, std::span<const uint8_t> plain) {
    auto payload = quilm_core::crypto::encrypt(key, plain);
    check(payload.has_value(), "bare seal");
    return quilm_core::codec::base64_encode(*payload);
}

std::vector<uint8_t> opened(const Key& key, const std::string& text) {
    auto bytes = quilm_core::codec::base64_decode(text);
    check(bytes.has_value(), "bare base64");
    auto plain = quilm_core::crypto::decrypt(key, *bytes);
    check(plain.has_value(), "bare open");
    return std::move(*plain);
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
}

// A database of the bare side: a new file in WAL mode with a table of notes, found by id, space,
// board and attachment, and a queue of entries that name their note, found by type.
sqlite3* bare_database(const std::string& path) {
    std::error_code ec;
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(path + side, ec);
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, 0x8046, nullptr) == SQLITE_OK, "bare open");
    exec(db,
         "PRAGMA temp_store = MEMORY; PRAGMA journal_mode = WAL;"
         "CREATE TABLE notes (id TEXT PRIMARY KEY, space_id TEXT, board_id TEXT, has_file INTEGER,"
         " data TEXT);"
         "CREATE INDEX notes_space ON notes (space_id); CREATE INDEX notes_board ON notes "
         "(board_id);"
         "CREATE INDEX notes_file ON notes (has_file);"
         "CREATE TABLE queue (id TEXT PRIMARY KEY, type TEXT, frozen INTEGER, action TEXT,"
         " item_id TEXT, user_id TEXT);"
         "CREATE INDEX queue_type ON queue (type, frozen);");
    return db;
}

// Runs `each(i)` for every i below `n` on the pool, cut into parts as the library cuts its lists
// (about four per pool thread, all submitted before the first wait).
template <class Each>
void on_parts(quilm_core::util::WorkPool& pool, size_t n, const Each& each) {
    const size_t parts = std::min(n, std::max<size_t>(pool.size(), 1) * 4);
    std::vector<quilm_core::util::Handle<bool>> jobs;
    jobs.reserve(parts);
    for (size_t p = 0; p < parts; ++p) {
        jobs.push_back(pool.submit([&each, first = n * p / parts,
                                    last = n * (p + 1) / parts]() -> quilm_core::Result<bool> {
            for (size_t i = first; i < last; ++i) each(i);
            return true;
        }));
    }
    for (auto& j : jobs) check(std::move(j).wait().has_value(), "bare job");
}

// One note of the bare import, ready to store.
struct BareNote {
    std::string id;
    std::string data;
};

// A logged-in state object with a space and 10,000 notes stored in it.
struct Device {
    std::string dir;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm;
    int accounts = 0;
    // The owner's profile, which a start of sync would load again.
    quilm_core::profile::Profile owner_profile;
    std::string space_id;
    Key space_key;
    // What the bare export reads: the stored documents in a table of its own.
    sqlite3* export_db = nullptr;

    Device() {
        dir = quilm_bench::temp_folder("export");
        // The device lives until the program ends, and its folder with it.
        quilm_bench::remove_at_exit(dir);
        quilm_bench::configure(
            Json{{"api", {{"endpoint", "https://quilm.example"}}},
                 {"data_folder", dir},
                 {"integration_tests", {{"data_folder", dir + "/files"}}},
                 {"messaging", {{"reqres", "inproc://bench-export"}, {"events", EVENTS}}}});
        auto made = quilm_core::quilm::Quilm::make();
        check(made.has_value(), "state object");
        quilm = std::move(*made);
        become("7");
        namespace sm = quilm_core::sync::sync_model;
        quilm_core::models::space::Space space;
        space.user_id = "7";
        space.title = "bench";
        check(sm::save_model(SyncAction::Add, *quilm, space, true).has_value(), "space");
        space_id = *space.id;
        space_key = *space.key;
        quilm_bench::Vocabulary vocabulary;
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < NOTES; ++i) {
            Note n;
            n.space_id = space_id;
            n.user_id = space.user_id;
            vocabulary.fill(n, rng, i);
            check(sm::save_model(SyncAction::Add, *quilm, n, true).has_value(), "note");
        }
        owner_profile = *quilm->profile.read();
        copy_stored_notes();
    }
    ~Device() {
        sqlite3_close(export_db);
        quilm.reset();
        quilm_bench::remove_folder(dir);
    }

    // The core's stored note documents, as they are, into the bare export's table.
    void copy_stored_notes() {
        std::vector<ravo::Value> docs;
        {
            auto guard = quilm->db->lock();
            auto all = (*guard)->all_documents("notes", std::nullopt);
            check(all.has_value() && all->size() == NOTES, "stored notes");
            docs = std::move(*all);
        }
        export_db = bare_database(dir + "/bare-export.sqlite");
        exec(export_db, "BEGIN");
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(export_db, "INSERT INTO notes VALUES (?, ?, NULL, 0, ?)", -1, &row,
                           nullptr);
        for (const auto& doc : docs) {
            const std::string id = doc["id"].get<std::string>();
            const std::string data = doc.dump();
            sqlite3_bind_text(row, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 2, space_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 3, data.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(row) == SQLITE_DONE, "bare export row");
            sqlite3_reset(row);
        }
        sqlite3_finalize(row);
        exec(export_db, "COMMIT");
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
    void drain_events() { quilm_bench::drain_events(EVENTS); }

    // Every stored note read, and each opened: its key unwrapped, its body opened and read.
    size_t bare_export() {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(export_db, "SELECT data FROM notes", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
        std::vector<Json> notes(rows.size());
        on_parts(quilm->work, rows.size(), [&](size_t i) {
            Json doc = Json::parse(rows[i]);
            const Key key(opened(space_key, doc["keys"][0]["k"].get<std::string>()));
            const auto plain = opened(key, doc["body"].get<std::string>());
            doc.update(Json::parse(
                std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
            notes[i] = std::move(doc);
        });
        return notes.size();
    }

    // The document's notes added under this account's ids to a new database `db`.
    void bare_import(const quilm_core::profile::Export& doc, sqlite3* db,
                     const std::string& user_id) {
        std::string seed = "https://quilm.example/";
        seed += user_id;
        const std::string cid = quilm_core::codec::hex_encode(quilm_core::crypto::sha256(seed));
        const Key new_space_key = Key::random();
        const std::string new_space =
            *quilm_core::model_id::cid_w_client_id(*doc.spaces.front().id, cid);
        sqlite3_stmt* note_row = nullptr;
        sqlite3_stmt* queue_row = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO notes VALUES (?, ?, ?, ?, ?)", -1, &note_row, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO queue VALUES (?, 'note', 0, 'add', ?, ?)", -1,
                           &queue_row, nullptr);
        std::vector<BareNote> ready(CHUNK);
        for (size_t first = 0; first < doc.notes.size(); first += CHUNK) {
            const size_t n = std::min(CHUNK, doc.notes.size() - first);
            on_parts(quilm->work, n, [&](size_t i) {
                ready[i] = seal_note(doc.notes[first + i], cid, new_space, new_space_key, user_id);
            });
            exec(db, "BEGIN");
            for (size_t i = 0; i < n; ++i) {
                const Note& note = doc.notes[first + i];
                sqlite3_bind_text(note_row, 1, ready[i].id.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(note_row, 2, new_space.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_null(note_row, 3);
                sqlite3_bind_int(note_row, 4, note.has_file ? 1 : 0);
                sqlite3_bind_text(note_row, 5, ready[i].data.c_str(), -1, SQLITE_STATIC);
                check(sqlite3_step(note_row) == SQLITE_DONE, "bare note row");
                sqlite3_reset(note_row);
                const std::string queue_id =
                    *quilm_core::model_id::cid_w_timestamp(quilm_core::model_id::now_ms());
                sqlite3_bind_text(queue_row, 1, queue_id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(queue_row, 2, ready[i].id.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(queue_row, 3, user_id.c_str(), -1, SQLITE_STATIC);
                check(sqlite3_step(queue_row) == SQLITE_DONE, "bare queue row");
                sqlite3_reset(queue_row);
            }
            exec(db, "COMMIT");
            for (size_t i = 0; i < n; ++i) {
                check(quilm_core::messaging::ui_event("profile:import:tally", first + i + 1)
                          .has_value(),
                      "bare tally");
            }
        }
        sqlite3_finalize(note_row);
        sqlite3_finalize(queue_row);
    }

    // A note under its new id, its new key wrapped for the space, its private fields sealed.
    static BareNote seal_note(const Note& note, const std::string& cid, const std::string& space_id,
                              const Key& space_key, const std::string& user_id) {
        BareNote out;
        out.id = *quilm_core::model_id::cid_w_client_id(*note.id, cid);
        const Key key = Key::random();
        Json priv = Json::object();
        if (note.type) priv["type"] = *note.type;
        if (note.title) priv["title"] = *note.title;
        if (note.tags) priv["tags"] = *note.tags;
        if (note.url) priv["url"] = *note.url;
        if (note.username) priv["username"] = *note.username;
        if (note.password) priv["password"] = *note.password;
        if (note.text) priv["text"] = *note.text;
        if (note.embed) priv["embed"] = *note.embed;
        if (note.color) priv["color"] = *note.color;
        const Json data = {
            {"id", out.id},
            {"keys",
             Json::array(
                 {{{"id", space_id}, {"ty", "space"}, {"k", sealed(space_key, key.bytes())}}})},
            {"body", sealed(key, bytes_of(priv.dump()))},
            {"space_id", space_id},
            {"board_id", nullptr},
            {"user_id", std::stoll(user_id)},
            {"has_file", note.has_file},
            {"mod", note.mod.value_or(0)}};
        out.data = data.dump();
        return out;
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
        const double t = timed([&] { doc = quilm_core::transfer::export_profile(d.quilm); });
        check(doc.has_value() && doc->notes.size() == NOTES, "export");
        size_t opened_notes = 0;
        bare += timed([&] { opened_notes = d.bare_export(); });
        check(opened_notes == NOTES, "bare export");
        core += t;
        state.SetIterationTime(t);
    }
    report(state, core, bare);
}
BENCHMARK(BM_Export)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Import(benchmark::State& state) {
    Device& d = device();
    d.become_owner();
    auto doc = quilm_core::transfer::export_profile(d.quilm);
    check(doc.has_value(), "export");
    double core = 0, bare = 0;
    for (auto _ : state) {
        const std::string user_id = std::to_string(100 + ++d.accounts);
        d.become(user_id);
        quilm_core::profile::Export copy = *doc;
        quilm_core::Result<quilm_core::profile::ImportResult> result;
        const double t = timed([&] {
            result = quilm_core::transfer::import_profile(
                d.quilm, quilm_core::profile::ImportMode::Restore, std::move(copy));
        });
        check(result.has_value() && result->actions.size() == NOTES + 1, "import");
        d.drain_events();
        sqlite3* bare_db = bare_database(d.dir + "/bare-import.sqlite");
        bare += timed([&] { d.bare_import(*doc, bare_db, user_id); });
        sqlite3_close(bare_db);
        d.drain_events();
        core += t;
        state.SetIterationTime(t);
    }
    report(state, core, bare);
}
BENCHMARK(BM_Import)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// Note adds of a logged-in user through the C interface, against the bare work each add rests
// on, in one run, with the local sync server in this process.
//
// Bare side: what a hand-written program needs to keep the same note as durably and findably,
// no more: the note's private JSON encrypted under a fresh nonce, its row and its queue row
// written in one transaction on a file database opened as the core opens the user's (the same
// open flags, a write-ahead log, temporary tables in memory, SQLite's default synchronous
// setting, so every commit reaches the disk alike), and its words put into an in-memory
// full-text table, as the search index does.
//
//   NoteAdds/threads:T   10,000 notes added with "profile:sync:model" (action "add", type
//                        "note", into the user's default space) by T host threads at once, each
//                        sending its own requests and waiting for each reply before the next.
//                        The user joined the local server in setup; sync was started (so the
//                        search index exists and every add emits "sync:update") and then paused,
//                        so that no worker competes with the adds. Events are drained by a thread
//                        of their own throughout.
//                        The bare side adds the same 10,000 notes with the same T threads: the
//                        private JSON of the note (title, text, tags, type, color; about 1 KiB)
//                        encrypted with crypto_aead_chacha20poly1305_ietf_encrypt under a fresh
//                        nonce, then, on one connection shared under a mutex as the core shares
//                        its user database, one transaction of two inserts (the note row with
//                        the ciphertext into "notes", its queue row with the ciphertext again
//                        into "sync") on a file database in the core's temp folder, and one
//                        insert of title and text into an in-memory FTS4 table under a mutex of
//                        its own, like the search index.
//
// Counters: us and us_bare, the wall time of the 10,000 adds divided by 10,000 (with 8 threads
// the inverse of the throughput, not the latency of one add), and vs_bare = us / us_bare, the
// figure that matters (target: at most 3 for 1 and 8 threads). Each repetition runs both sides
// once, the order flipping from one repetition to the next so that a machine's drift between
// them evens out; run with --benchmark_repetitions=3 (or more) and read the medians. Both
// databases keep what earlier measurements stored, so they grow alike over a run.

#include <benchmark/benchmark.h>
#include <quilm_core.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "models/note.h"
#include "support/sync_server.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

using nlohmann::json;

constexpr size_t NOTES = 10000;
constexpr size_t WARM_UP = 200;
constexpr const char* USERNAME = "bench-notes";
constexpr const char* PASSPHRASE = "a long passphrase for the bench";

// Runs body(thread index) on `threads` threads and waits for them all.
template <class Body>
void on_threads(size_t threads, Body body) {
    std::vector<std::thread> running;
    running.reserve(threads);
    for (size_t t = 0; t < threads; ++t) running.emplace_back([&body, t] { body(t); });
    for (auto& th : running) th.join();
}

quilm_test::SyncServer& server() {
    static quilm_test::SyncServer* s = [] {
        auto* srv = new quilm_test::SyncServer();
        check(srv->start(), "sync server start");
        return srv;
    }();
    return *s;
}

// ---- the notes ---------------------------------------------------------------------------------

struct GeneratedNote {
    std::string title;
    std::string text;
    std::vector<std::string> tags;
    std::string type;
    int64_t color = 0;
};

// About 1 KiB of private fields each: the generator's title and tags, and the text of two of its
// notes joined (about 940 bytes).
std::vector<GeneratedNote> generate_notes(size_t count) {
    const quilm_bench::Vocabulary vocabulary;
    std::mt19937_64 rng(7);
    std::vector<GeneratedNote> out;
    out.reserve(count);
    for (size_t n = 0; n < count; ++n) {
        quilm_core::models::note::Note a;
        quilm_core::models::note::Note b;
        vocabulary.fill(a, rng, n);
        vocabulary.fill(b, rng, n);
        GeneratedNote g;
        g.title = *a.title;
        g.text = *a.text + " " + *b.text;
        g.tags = a.tags.value_or(std::vector<std::string>{});
        g.type = a.type.value_or("text");
        g.color = a.color.value_or(0);
        out.push_back(std::move(g));
    }
    return out;
}

json private_fields(const GeneratedNote& n) {
    return {{"title", n.title},
            {"text", n.text},
            {"tags", n.tags},
            {"type", n.type},
            {"color", n.color}};
}

// ---- the core through the C interface ----------------------------------------------------------

std::atomic<uint64_t> next_mid{0};

std::string fresh_mid() {
    std::string mid = "n";
    mid += std::to_string(next_mid.fetch_add(1));
    return mid;
}

// Sends one request and waits for its reply on the request's own channel.
std::string round_trip(const std::string& mid, const std::string& request) {
    check(quilmc_send(reinterpret_cast<const uint8_t*>(request.data()), request.size()) == 0,
          "quilmc_send");
    size_t len = 0;
    const uint8_t* reply = quilmc_recv(0, mid.c_str(), &len);
    check(reply != nullptr, "quilmc_recv");
    std::string text(reinterpret_cast<const char*>(reply), len);
    quilmc_free(reply, len);
    return text;
}

// A setup command; its "d", the command failing the run when refused.
json call(const std::string& cmd, json args = json::array()) {
    const std::string mid = fresh_mid();
    json message = json::array({mid, cmd});
    for (auto& a : args) message.push_back(std::move(a));
    const json reply = json::parse(round_trip(mid, message.dump()));
    if (reply.value("e", -1) != 0) {
        std::fprintf(stderr, "bench_notes: %s refused: %s\n", cmd.c_str(), reply.dump().c_str());
        std::abort();
    }
    return reply["d"];
}

// Takes the events off their channel while the adds run, so that it does not grow; it polls
// every millisecond when the channel is empty, which keeps it off the cores the adds use.
class EventDrain {
public:
    void start() {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                size_t len = 0;
                const uint8_t* ev = quilmc_recv_event(1, &len);
                if (ev != nullptr) {
                    quilmc_free(ev, len);
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the bare work -----------------------------------------------------------------------------

class Bare {
public:
    explicit Bare(const std::string& file) {
        crypto_aead_chacha20poly1305_ietf_keygen(key_);
        // The core's open flags: read-write, create, URI names, no mutex of SQLite's own.
        check(sqlite3_open_v2(file.c_str(), &db_, 0x8046, nullptr) == SQLITE_OK, "open the file");
        // As the core keeps the user's database: statement journals in memory, a write-ahead
        // log, the default synchronous setting.
        exec(db_, "PRAGMA temp_store = MEMORY");
        exec(db_, "PRAGMA journal_mode = WAL");
        exec(db_, "CREATE TABLE notes (id TEXT PRIMARY KEY, space_id TEXT, body BLOB)");
        exec(db_, "CREATE TABLE sync (id TEXT PRIMARY KEY, item_id TEXT, data BLOB)");
        begin_ = prepare(db_, "BEGIN TRANSACTION");
        commit_ = prepare(db_, "COMMIT TRANSACTION");
        insert_note_ = prepare(db_, "INSERT INTO notes (id, space_id, body) VALUES (?, ?, ?)");
        insert_sync_ = prepare(db_, "INSERT INTO sync (id, item_id, data) VALUES (?, ?, ?)");
        check(sqlite3_open_v2(":memory:", &fts_, 0x8046, nullptr) == SQLITE_OK, "open memory");
        exec(fts_, "CREATE VIRTUAL TABLE notes_fts USING fts4 (title TEXT, text TEXT)");
        insert_fts_ = prepare(fts_, "INSERT INTO notes_fts (title, text) VALUES (?, ?)");
    }
    ~Bare() {
        for (sqlite3_stmt* s : {begin_, commit_, insert_note_, insert_sync_, insert_fts_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
        sqlite3_close(fts_);
    }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    // One note: `plain` is its private JSON, `note` its fields.
    bool add(const std::string& plain, const GeneratedNote& note, std::vector<uint8_t>& sealed) {
        std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
        randombytes_buf(nonce.data(), nonce.size());
        sealed.resize(plain.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
        unsigned long long sealed_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(
            sealed.data(), &sealed_len, reinterpret_cast<const uint8_t*>(plain.data()),
            plain.size(), nullptr, 0, nullptr, nonce.data(), key_);
        const int body_len = static_cast<int>(sealed_len);
        const std::string id = "bare-" + std::to_string(next_id_.fetch_add(1));
        const std::string queue_id = "q-" + id;
        bool ok = true;
        {
            std::lock_guard lock(db_mutex_);
            ok &= step(begin_);
            sqlite3_bind_text(insert_note_, 1, id.data(), static_cast<int>(id.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert_note_, 2, "space", 5, SQLITE_STATIC);
            sqlite3_bind_blob(insert_note_, 3, sealed.data(), body_len, SQLITE_STATIC);
            ok &= step(insert_note_);
            sqlite3_bind_text(insert_sync_, 1, queue_id.data(), static_cast<int>(queue_id.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert_sync_, 2, id.data(), static_cast<int>(id.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(insert_sync_, 3, sealed.data(), body_len, SQLITE_STATIC);
            ok &= step(insert_sync_);
            ok &= step(commit_);
        }
        {
            std::lock_guard lock(fts_mutex_);
            sqlite3_bind_text(insert_fts_, 1, note.title.data(),
                              static_cast<int>(note.title.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert_fts_, 2, note.text.data(), static_cast<int>(note.text.size()),
                              SQLITE_STATIC);
            ok &= step(insert_fts_);
        }
        return ok;
    }

private:
    static void exec(sqlite3* db, const char* sql) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
        return s;
    }
    static bool step(sqlite3_stmt* s) {
        const bool done = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return done;
    }

    uint8_t key_[crypto_aead_chacha20poly1305_IETF_KEYBYTES]{};
    std::atomic<uint64_t> next_id_{0};
    std::mutex db_mutex_;
    std::mutex fts_mutex_;
    sqlite3* db_ = nullptr;
    sqlite3* fts_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* insert_note_ = nullptr;
    sqlite3_stmt* insert_sync_ = nullptr;
    sqlite3_stmt* insert_fts_ = nullptr;
};

// ---- the world of the run ----------------------------------------------------------------------

struct World {
    std::string dir;
    std::vector<GeneratedNote> notes = generate_notes(NOTES);
    // Per note: the data of its "profile:sync:model" request, and its private JSON for the bare
    // side.
    std::vector<std::string> request_data;
    std::vector<std::string> plain;
    EventDrain events;
    std::unique_ptr<Bare> bare;

    World() {
        check(sodium_init() >= 0, "sodium_init");
        dir = (std::filesystem::temp_directory_path() / "quilm-bench-notes-XXXXXX").string();
        check(mkdtemp(dir.data()) != nullptr, "mkdtemp");
        const json config = {
            {"config_file", ":null:"},
            {"data_folder", dir},
            {"api", {{"endpoint", server().origin()}, {"client_version_string", "bench-1.0"}}},
            {"sync", {{"poll_timeout", 1}}},
            {"messaging",
             {{"reqres", "inproc://bench-notes"},
              {"events", "inproc://bench-notes-events"},
              {"reqres_append_mid", true}}},
            {"logging", {{"level", "off"}}}};
        check(quilmc_start(config.dump().c_str(), 1) == 0, "quilmc_start");
        size_t len = 0;
        const uint8_t* ready = quilmc_recv_event(0, &len);  // "messaging:ready"
        quilmc_free(ready, len);
        events.start();

        const json user = call("user:join", {USERNAME, PASSPHRASE});
        const std::string space_id = user.at("settings").at("default_space").get<std::string>();
        const std::string user_id = user.at("id").get<std::string>();
        call("sync:start");
        call("sync:pause");

        request_data.reserve(notes.size());
        plain.reserve(notes.size());
        for (const GeneratedNote& n : notes) {
            json data = private_fields(n);
            plain.push_back(data.dump());
            data["space_id"] = space_id;
            data["user_id"] = user_id;
            std::string arg = R"("add","note",)";
            arg += data.dump();
            arg += ']';
            request_data.push_back(std::move(arg));
        }
        bare = std::make_unique<Bare>(dir + "/bare.sqlite");
        // Neither side pays for its first statements and pages in a measurement.
        check(core_adds(1, WARM_UP), "the core's first adds");
        check(bare_adds(1, WARM_UP), "the first bare adds");
    }
    ~World() {
        // A failure while tearing down only leaves a temporary folder behind.
        try {
            call("sync:shutdown");
            call("app:shutdown");
            events.stop();
            bare.reset();
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_notes: tear-down: %s\n", e.what());
        }
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The first `count` notes added through the core by `threads` threads, note i by thread
    // i % threads; whether every reply was a success.
    bool core_adds(size_t threads, size_t count) {
        std::atomic<bool> ok{true};
        on_threads(threads, [&](size_t t) {
            for (size_t i = t; i < count; i += threads) {
                const std::string mid = fresh_mid();
                std::string request = "[\"";
                request += mid;
                request += R"(","profile:sync:model",)";
                request += request_data[i];
                const std::string reply = round_trip(mid, request);
                // The first refusal is shown: it names the failing step of the setup.
                if (reply.find(R"("e":0)") == std::string::npos && ok.exchange(false))
                    std::fprintf(stderr, "bench_notes: an add was refused: %s\n", reply.c_str());
            }
        });
        return ok.load();
    }

    bool bare_adds(size_t threads, size_t count) {
        std::atomic<bool> ok{true};
        on_threads(threads, [&](size_t t) {
            std::vector<uint8_t> sealed;
            for (size_t i = t; i < count; i += threads) {
                if (!bare->add(plain[i], notes[i], sealed)) ok.store(false);
            }
        });
        return ok.load();
    }
};

std::unique_ptr<World>& world() {
    static std::unique_ptr<World> w;
    return w;
}

void BM_NoteAdds(benchmark::State& state) {
    if (!world()) world() = std::make_unique<World>();
    World& w = *world();
    const auto threads = static_cast<size_t>(state.range(0));
    static size_t round = 0;
    bool ok = true;
    double t_core = 0;
    double t_bare = 0;
    for (auto _ : state) {
        const auto core = [&] { return timed([&] { ok &= w.core_adds(threads, NOTES); }); };
        const auto bare = [&] { return timed([&] { ok &= w.bare_adds(threads, NOTES); }); };
        double c = 0;
        if (round++ % 2 == 0) {
            c = core();
            t_bare += bare();
        } else {
            t_bare += bare();
            c = core();
        }
        t_core += c;
        state.SetIterationTime(c);
    }
    if (!ok) state.SkipWithError("an add failed");
    const double n = static_cast<double>(NOTES) * static_cast<double>(state.iterations());
    state.counters["us"] = 1e6 * t_core / n;
    state.counters["us_bare"] = 1e6 * t_bare / n;
    state.counters["vs_bare"] = t_core / t_bare;
}
BENCHMARK(BM_NoteAdds)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The core stops before the server it talks to.
    world().reset();
    server().stop();
    return 0;
}

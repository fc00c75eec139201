// The logged-in core against the bare work it rests on, in one run, with the local sync server
// in this process.
//
// Bare side: what a hand-written program needs for the same logged-in user and the same index,
// no more: the same derivation, the same requests on the same connections, the replies read and
// the user's record opened; the same rows read from the same database, the same keys unwrapped,
// the same notes opened on the same pool and the same index rows written.
//
//   Login            accounts::login of an account joined once in setup, against the bare
//                    sum: one scrypt derivation with the login's parameters, then the login's two
//                    requests made by libcurl alone with the client's headers (POST "/auth" on a
//                    fresh connection, as the client sends every POST, then GET "/users/<id>"
//                    over the connection it left open, as the client sends a GET), the id read
//                    from the first answer and the user's record from the second, its body
//                    opened with the derived key and its JSON read. Counters: login_ms,
//                    login_ms_bare, login_vs_bare (target: at most 1.10).
//   SyncStart100k    sync::sync_start of a logged-in user whose database holds 100,000 notes
//                    of about 500 bytes of text in the "Personal" space (stored in setup),
//                    until it returns (after "profile:indexed"), against the bare work of the
//                    same notes, one step after the other over the whole list: their stored
//                    documents read in id order on the user database's own connection through
//                    the SQLite C interface (one statement) and read as notes (the models'
//                    JSON reader); each note's key unwrapped from its reference with the
//                    space's key (protected_::decrypt_key, no key search); the notes opened on
//                    the state object's pool (map_open); then the rows of the search
//                    index inserted into an in-memory database of the same tables (the note
//                    row, its tag rows, its FTS4 row of id and the joined text, title, tags,
//                    url and file name) through one prepared statement each, in one
//                    transaction, the indexes built at the end, as the index does for a fresh
//                    list. Sync is shut down (and the index dropped) after every start. One
//                    start and one bare pass run first, unmeasured.
//                    Counters: start_vs_bare (target: at most 2), s and s_bare (seconds
//                    each); the memory of a start, measured around every measured start:
//                    peak_MiB, the growth of the process's peak resident size over the start
//                    (quilm_bench::PeakMemory, after malloc_trim has handed the heap's free
//                    memory back; the largest of the starts), peak_MiB_bare, the same around
//                    every bare pass, held_MiB, the
//                    growth of the resident size from before the start to its end, trimmed
//                    alike (what the start keeps: the index), index_MiB, the index's own database
//                    (page_count * page_size of its connection once the start is done), and
//                    sqlite_MiB, what SQLite holds after the start beyond what it held before
//                    (sqlite3_memory_used: the index's pages and its caches). A start's growth
//                    beyond index_MiB is what it holds besides the index (the pages in hand, the
//                    index's in-memory facts).
//
// A shared machine drifts between two measurements run one after the other, so each iteration
// runs the core and the bare work alternately (order A B B A); the ratios are the figures that
// matter. For stable figures: --benchmark_repetitions=5 (the medians of the ratios).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "brenz/sqlite.h"
#include "codec/codec.h"
#include "config/config.h"
#include "corpus.h"
#include "crypto/crypto.h"
#include "crypto/low/kdf.h"
#include "drovane/drovane.h"
#include "memory.h"
#include "models/model.h"
#include "models/note.h"
#include "models/open_list.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"
#include "support/sync_server.h"
#include "sync/sync.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

namespace accounts = quilm_core::accounts;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::QuilmRef;
using quilm_core::crypto::key::Key;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::keychain::KeyType;
using quilm_core::models::note::Note;

constexpr const char* PASSPHRASE = "a long passphrase for the bench";
constexpr const char* CLIENT_VERSION = "bench-1.0";
constexpr size_t NOTES = 100000;

template <class R>
void check_result(const R& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "bench_accounts: %s failed: %s\n", what, r.error().display().c_str());
        std::abort();
    }
}

// ---- the core against the local server ---------------------------------------------------------

// One state object of its own (its own data folder and messaging channels) against the shared
// server.
class Core {
public:
    Core(quilm_test::SyncServer& server, const std::string& name)
        : base_("inproc://bench-accounts-" + name) {
        dir_ = (std::filesystem::temp_directory_path() / "quilm-bench-XXXXXX").string();
        check(mkdtemp(dir_.data()) != nullptr, "mkdtemp");
        check(quilm_core::config::load_config(":null:").has_value(), "load_config");
        const ravo::Value v = {
            {"data_folder", dir_},
            {"api", {{"endpoint", server.origin()}, {"client_version_string", CLIENT_VERSION}}},
            {"sync", {{"poll_timeout", 1}}},
            {"messaging",
             {{"reqres", base_}, {"events", base_ + "-events"}, {"reqres_append_mid", false}}}};
        check(quilm_core::config::merge(v).has_value(), "config merge");
        auto made = quilm_core::quilm::Quilm::make();
        check_result(made, "Quilm::make");
        quilm_ = std::move(*made);
    }
    ~Core() {
        (void)quilm_core::sync::sync_shutdown(*quilm_, true);
        (void)accounts::logout(*quilm_);
        quilm_.reset();
        drain();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const QuilmRef& quilm() const { return quilm_; }

    // Empties the channels the core writes to, so that they do not grow over a run.
    void drain() const {
        for (const std::string& ch : {base_ + "-events", base_ + "-core-out", base_ + "-core-in"}) {
            for (;;) {
                auto got = drovane::recv_nb(ch);
                if (!got || !*got) break;
            }
        }
    }

private:
    std::string base_;
    std::string dir_;
    QuilmRef quilm_;
};

quilm_test::SyncServer& server() {
    static quilm_test::SyncServer* s = [] {
        auto* srv = new quilm_test::SyncServer();
        check(srv->start(), "sync server start");
        return srv;
    }();
    return *s;
}

// ---- Login -------------------------------------------------------------------------------------

size_t to_string(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const auto n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
        for (int s = 18; s >= 0; s -= 6) out += digits[(n >> s) & 63];
    }
    if (i < in.size()) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size())
            n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The login's work without the core: the derivation and the two requests, each with the
// headers the API client sends, over one easy handle that keeps its connection as the client's
// pool does.
class BareLogin {
public:
    BareLogin(const std::string& username, const std::string& auth, const std::string& id)
        : salt_(quilm_core::crypto::low::gen_key_salt(std::string("v0/") + username)),
          auth_url_(server().origin() + "/auth"),
          user_url_(server().origin() + "/users/" + id) {
        std::string authorization = "Authorization: Basic ";
        authorization += base64(username + ":" + auth);
        headers_ = curl_slist_append(headers_, authorization.c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        std::string client = "X-Quilm-Client: ";
        client += CLIENT_VERSION;
        client += "/0.1.1";
        headers_ = curl_slist_append(headers_, client.c_str());
        headers_ = curl_slist_append(headers_, "Accept:");
        handle_ = curl_easy_init();
        check(handle_ != nullptr, "curl_easy_init");
    }
    ~BareLogin() {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    BareLogin(const BareLogin&) = delete;
    BareLogin& operator=(const BareLogin&) = delete;

    // The derivation, the id read from the answer to "/auth", and the user's record read and
    // its body opened with the derived key, as a login needs them.
    bool run() {
        auto key = quilm_core::crypto::low::gen_key(PASSPHRASE, salt_,
                                                    quilm_core::crypto::low::GEN_KEY_OPSLIMIT,
                                                    quilm_core::crypto::low::GEN_KEY_MEMLIMIT);
        if (!key || request(auth_url_, true) != 200) return false;
        const auto id = ravo::parse_value(body_);
        if (!id || id->is_null()) return false;
        if (request(user_url_, false) != 200) return false;
        const auto record = ravo::parse_value(body_);
        if (!record || !record->contains("body")) return false;
        auto sealed = quilm_core::codec::base64_decode(record->at("body").get<std::string>());
        if (!sealed) return false;
        auto plain = quilm_core::crypto::decrypt(*key, *sealed);
        if (!plain) return false;
        const auto fields = ravo::parse_value(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        return fields.has_value() && fields->is_object();
    }

private:
    long request(const std::string& url, bool post) {
        body_.clear();
        curl_easy_reset(handle_);
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_PROXY, "");
        curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
        if (post) {
            // The client's body for a request without data, on a connection of its own.
            curl_easy_setopt(handle_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(handle_, CURLOPT_POST, 1L);
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, "null");
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(4));
        } else {
            curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        }
        long status = 0;
        if (curl_easy_perform(handle_) != CURLE_OK) return 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    std::array<uint8_t, quilm_core::crypto::low::GEN_KEY_SALT_BYTES> salt_;
    std::string auth_url_;
    std::string user_url_;
    curl_slist* headers_ = nullptr;
    CURL* handle_ = nullptr;
    std::string body_;
};

struct LoginWorld {
    Core core{server(), "login"};
    std::string id;
    std::unique_ptr<BareLogin> bare;

    LoginWorld() {
        check_result(accounts::do_join(core.quilm(), "alice", PASSPHRASE, std::nullopt),
                     "do_join alice");
        check_result(accounts::logout(*core.quilm()), "logout");
        core.drain();
        const auto uid = server().user_id("alice");
        check(uid.has_value(), "alice's id");
        id = *uid;
        const auto auth = server().user_auth(id);
        check(auth.has_value(), "alice's auth");
        bare = std::make_unique<BareLogin>("alice", *auth, id);
    }
};

std::unique_ptr<LoginWorld>& login_world() {
    static std::unique_ptr<LoginWorld> w;
    return w;
}

void BM_Login(benchmark::State& state) {
    if (!login_world()) login_world() = std::make_unique<LoginWorld>();
    LoginWorld& w = *login_world();
    const QuilmRef& quilm = w.core.quilm();
    bool ok = true;
    auto core_login = [&] { ok &= accounts::login(quilm, "alice", PASSPHRASE, 0).has_value(); };
    auto bare_login = [&] { ok &= w.bare->run(); };
    // One of each first, so that neither side pays for the first connection or the first pages
    // of the derivation's memory.
    core_login();
    bare_login();
    double t_core = 0, t_bare = 0;
    for (auto _ : state) {
        double c = timed(core_login);
        t_bare += timed(bare_login);
        t_bare += timed(bare_login);
        c += timed(core_login);
        t_core += c;
        state.SetIterationTime(c / 2);
    }
    check(quilm->user.read()->id == w.id, "the logged-in user");
    {
        auto account = quilm->account_lock.lock();
        (void)accounts::logout(*quilm);
    }
    w.core.drain();
    if (!ok) state.SkipWithError("a login failed");
    const double n = 2.0 * static_cast<double>(state.iterations());
    state.counters["login_vs_bare"] = t_core / t_bare;
    state.counters["login_ms"] = 1000.0 * t_core / n;
    state.counters["login_ms_bare"] = 1000.0 * t_bare / n;
}
BENCHMARK(BM_Login)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ---- SyncStart100k -----------------------------------------------------------------------------

// The notes, each with a key of its own wrapped with the space's, encrypted and stored in one
// transaction.
void store_notes(quilm_core::quilm::Quilm& quilm, const std::string& user_id,
                 const std::string& space_id, const Key& space_key) {
    const quilm_bench::Vocabulary vocabulary;
    std::mt19937_64 rng(42);
    const std::vector<KeyRef<Key>> parents{{space_id, KeyType::Space, space_key}};

    auto slot = quilm.db->lock();
    check(slot->has_value(), "the user database");
    quilm_core::storage::Storage& db = **slot;
    auto tx = brenz::sqlite::Transaction::begin(db.conn());
    check_result(tx, "begin");
    for (size_t n = 0; n < NOTES; ++n) {
        Note note;
        check_result(note.generate_id(), "generate_id");
        check_result(note.generate_key(), "generate_key");
        note.space_id = space_id;
        note.user_id = user_id;
        vocabulary.fill(note, rng, n);
        if (!note.type) note.type = "text";
        check_result(protected_::generate_subkeys(note, parents), "generate_subkeys");
        check_result(protected_::seal(note), "serialize");
        check_result(db.save(note), "save");
    }
    check_result(tx->commit(), "commit");
}

// The bare read: the stored notes in id order, through one statement on the user database's
// connection, each document read as a note.
std::vector<Note> bare_read(quilm_core::quilm::Quilm& quilm) {
    std::vector<Note> out;
    out.reserve(NOTES);
    auto slot = quilm.db->lock();
    check(slot->has_value(), "the user database");
    sqlite3* db = (*slot)->conn().handle();
    sqlite3_stmt* read = nullptr;
    check(sqlite3_prepare_v2(db,
                             "SELECT data FROM brenz_objects WHERE table_name = 'notes' "
                             "ORDER BY id ASC",
                             -1, &read, nullptr) == SQLITE_OK,
          "prepare the read");
    while (sqlite3_step(read) == SQLITE_ROW) {
        const std::string_view data(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                                    static_cast<size_t>(sqlite3_column_bytes(read, 0)));
        auto doc = ravo::parse_value(data);
        check(doc.has_value(), "a stored document");
        auto note = quilm_core::models::model::from_value<Note>(*doc);
        check(note.has_value(), "a stored note");
        out.push_back(std::move(*note));
    }
    sqlite3_finalize(read);
    return out;
}

// The bare key search: every note's key unwrapped from its first reference, the space's.
void bare_keys(std::vector<Note>& notes, const Key& space_key) {
    for (Note& n : notes) {
        auto key = protected_::decrypt_key(space_key, n.keys->front().k);
        check(key.has_value(), "a note's key");
        n.set_key(std::move(*key));
    }
}

// The bare indexing: the rows of the search index, in a database of its tables.
class BareIndex {
public:
    BareIndex() {
        check(sqlite3_open_v2(":memory:", &db_, 0x8046, nullptr) == SQLITE_OK, "sqlite open");
        exec("CREATE VIRTUAL TABLE objects USING fts4 (id VARCHAR(64) PRIMARY KEY, content TEXT)");
        exec(
            "CREATE TABLE notes (id VARCHAR(64) PRIMARY KEY, space_id VARCHAR(96), board_id "
            "VARCHAR(96), has_file BOOL, created INTEGER, mod INTEGER, type VARCHAR(32), color "
            "INTEGER, url VARCHAR(256))");
        exec("CREATE TABLE notes_tags (id ROWID, note_id VARCHAR(64), tag VARCHAR(128))");
        note_ = prepare(
            "INSERT INTO notes (id, space_id, board_id, has_file, created, mod, type, color, url) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        tag_ = prepare("INSERT INTO notes_tags (id, note_id, tag) VALUES (?, ?, ?)");
        text_ = prepare("INSERT OR REPLACE INTO objects (docid, id, content) VALUES (?, ?, ?)");
    }
    ~BareIndex() {
        for (sqlite3_stmt* s : {note_, tag_, text_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    BareIndex(const BareIndex&) = delete;
    BareIndex& operator=(const BareIndex&) = delete;

    void fill(const std::vector<Note>& notes) {
        exec("BEGIN");
        std::string content;
        for (const Note& n : notes) {
            const std::string& id = *n.id;
            bind(note_, 1, id);
            bind(note_, 2, n.space_id);
            if (n.board_id && !n.board_id->empty()) {
                bind(note_, 3, *n.board_id);
            } else {
                sqlite3_bind_null(note_, 3);
            }
            sqlite3_bind_int64(note_, 4, n.has_file ? 1 : 0);
            sqlite3_bind_int64(note_, 5, quilm_core::model_id::id_timestamp(id).value_or(99999999));
            if (n.mod) {
                sqlite3_bind_int64(note_, 6, *n.mod);
            } else {
                sqlite3_bind_null(note_, 6);
            }
            bind(note_, 7, n.type ? *n.type : std::string("text"));
            sqlite3_bind_int64(note_, 8, n.color.value_or(0));
            if (n.url) {
                bind(note_, 9, *n.url);
            } else {
                sqlite3_bind_null(note_, 9);
            }
            run(note_);
            const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
            content = n.title.value_or("");
            content += ' ';
            content += n.text.value_or("");
            content += ' ';
            for (size_t i = 0; n.tags && i < n.tags->size(); ++i) {
                const std::string& tag = (*n.tags)[i];
                sqlite3_bind_int64(tag_, 1, row);
                bind(tag_, 2, id);
                bind(tag_, 3, tag);
                run(tag_);
                if (i > 0) content += ' ';
                content += tag;
            }
            content += ' ';
            content += n.url.value_or("");
            content += ' ';
            if (n.file && n.file->name) content += *n.file->name;
            sqlite3_bind_int64(text_, 1, row);
            bind(text_, 2, id);
            bind(text_, 3, content);
            run(text_);
        }
        exec("CREATE INDEX notes_tags_by_note ON notes_tags (id, tag)");
        exec("CREATE INDEX notes_tags_by_tag ON notes_tags (tag, id)");
        exec("CREATE INDEX notes_by_space ON notes (space_id, id)");
        exec("COMMIT");
    }

private:
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK, sql);
        return s;
    }
    // The text stays the caller's until the statement has run.
    static void bind(sqlite3_stmt* s, int at, const std::string& text) {
        sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    static void run(sqlite3_stmt* s) {
        check(sqlite3_step(s) == SQLITE_DONE, "insert");
        sqlite3_reset(s);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* note_ = nullptr;
    sqlite3_stmt* tag_ = nullptr;
    sqlite3_stmt* text_ = nullptr;
};

// What one start took in memory (see the top comment).
struct StartMemory {
    double peak = 0;
    double held = 0;
    double index = 0;
    double sqlite = 0;
};

// The start's index database: page_count * page_size, in mebibytes.
double index_mib(quilm_core::quilm::Quilm& quilm) {
    auto guard = quilm.search.lock();
    check(guard->has_value(), "the index");
    sqlite3* db = (*guard)->conn().handle();
    auto pragma = [db](const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
        check(sqlite3_step(s) == SQLITE_ROW, sql);
        const auto v = static_cast<double>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        return v;
    };
    return pragma("PRAGMA page_count") * pragma("PRAGMA page_size") / (1024.0 * 1024.0);
}

struct SyncWorld {
    Core core{server(), "sync"};
    Key space_key;

    SyncWorld() {
        const QuilmRef& quilm = core.quilm();
        check_result(accounts::do_join(quilm, "bob", PASSPHRASE, std::nullopt), "do_join bob");
        const std::string user_id = *quilm->user.read()->id;
        std::string space_id;
        {
            auto profile = quilm->profile.read();
            const auto& spaces = profile->spaces;
            auto it = std::find_if(spaces.begin(), spaces.end(),
                                   [](const auto& s) { return s.title == "Personal"; });
            check(it != spaces.end() && it->id && it->key, "the Personal space");
            space_id = *it->id;
            space_key = *it->key;
        }
        store_notes(*quilm, user_id, space_id, space_key);
        core.drain();
    }
};

std::unique_ptr<SyncWorld>& sync_world() {
    static std::unique_ptr<SyncWorld> w;
    return w;
}

void BM_SyncStart100k(benchmark::State& state) {
    if (!sync_world()) sync_world() = std::make_unique<SyncWorld>();
    SyncWorld& w = *sync_world();
    const QuilmRef& quilm = w.core.quilm();
    bool ok = true;
    size_t indexed = 0;
    StartMemory most;
    auto start = [&] { ok &= quilm_core::sync::sync_start(quilm).has_value(); };
    // The memory of a start, around it and outside its time.
    auto measured_start = [&] {
        // The heap's free memory goes back first: what the start takes is then new memory,
        // not the room an earlier start or bare pass left behind.
        malloc_trim(0);
        const quilm_bench::PeakMemory memory;
        const auto sqlite_before = static_cast<double>(sqlite3_memory_used());
        const double t = timed(start);
        most.peak = std::max(most.peak, memory.growth_mib());
        most.held = std::max(most.held, memory.held_mib());
        most.index = std::max(most.index, index_mib(*quilm));
        most.sqlite =
            std::max(most.sqlite, (static_cast<double>(sqlite3_memory_used()) - sqlite_before) /
                                      (1024.0 * 1024.0));
        return t;
    };
    // What the measured start leaves behind is undone outside the measurement: the threads, the
    // index (so that every start builds its index without an old one beside it) and the events.
    auto reset = [&] {
        ok &= quilm_core::sync::sync_shutdown(*quilm, true).has_value();
        *quilm->search.lock() = std::nullopt;
        w.core.drain();
    };
    double peak_bare = 0;
    auto bare = [&] {
        BareIndex index;
        malloc_trim(0);
        const quilm_bench::PeakMemory memory;
        const double t = timed([&] {
            std::vector<Note> notes = bare_read(*quilm);
            bare_keys(notes, w.space_key);
            auto opened = protected_::map_open(quilm->work, std::move(notes));
            if (!opened || opened->size() != NOTES) {
                ok = false;
                return;
            }
            index.fill(*opened);
            indexed = opened->size();
        });
        peak_bare = std::max(peak_bare, memory.growth_mib());
        return t;
    };
    start();
    reset();
    // And once the bare work, so that neither side pays for the heap's first growth.
    (void)bare();
    peak_bare = 0;
    double t_start = 0, t_bare = 0;
    for (auto _ : state) {
        double s = measured_start();
        reset();
        t_bare += bare();
        t_bare += bare();
        s += measured_start();
        reset();
        t_start += s;
        state.SetIterationTime(s / 2);
    }
    if (!ok || indexed != NOTES) state.SkipWithError("a start or the bare work failed");
    const double n = 2.0 * static_cast<double>(state.iterations());
    state.counters["start_vs_bare"] = t_start / t_bare;
    state.counters["s"] = t_start / n;
    state.counters["s_bare"] = t_bare / n;
    state.counters["peak_MiB"] = most.peak;
    state.counters["peak_MiB_bare"] = peak_bare;
    state.counters["held_MiB"] = most.held;
    state.counters["index_MiB"] = most.index;
    state.counters["sqlite_MiB"] = most.sqlite;
}
BENCHMARK(BM_SyncStart100k)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The state objects go before the server they talk to.
    login_world().reset();
    sync_world().reset();
    server().stop();
    return 0;
}

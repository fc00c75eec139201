// The logged-in core against the bare work it rests on, in one run, with the local sync server
// in this process.
//
//   Login            accounts::login of an account joined once in setup, against the bare
//                    sum: one scrypt derivation with the login's parameters, then the login's two
//                    requests made by libcurl alone with the client's headers (POST "/auth" on a
//                    fresh connection, as the client sends every POST, then GET "/users/<id>"
//                    over the connection it left open, as the client sends a GET).
//                    Counter login_vs_bare (target: at most 1.10).
//   SyncStart100k    sync::sync_start of a logged-in user whose database holds 100,000 notes
//                    of about 500 bytes of text in the "Personal" space (stored in setup),
//                    until it returns (after "profile:indexed"), against the bare work: the same
//                    stored notes, keys already set, opened on the state object's pool
//                    (map_deserialize), then their title and text inserted into an in-memory
//                    FTS4 table through the SQLite C interface (one prepared statement, one
//                    transaction). Sync is shut down (and the index dropped) after every start.
//                    One start and one bare pass run first, unmeasured.
//                    Counters: start_vs_bare (target: at most 2), s_start and s_bare (seconds
//                    each), setup_MiB (ru_maxrss once the notes are stored and read back, the
//                    bare side's copy included), peak_MiB (ru_maxrss at the end), growth_MiB
//                    (peak_MiB - setup_MiB) and start_growth_MiB (the growth over the first
//                    start of the process alone, before any bare pass).
//
// A shared machine drifts between two measurements run one after the other, so each iteration
// runs the core and the bare work alternately (order A B B A); the ratios are the figures that
// matter. For stable figures: --benchmark_repetitions=5 (the medians of the ratios).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "brenz/sqlite.h"
#include "config/config.h"
#include "corpus.h"
#include "crypto/low/kdf.h"
#include "drovane/drovane.h"
#include "keys/keys.h"
#include "models/note.h"
#include "models/open_list.h"
#include "models/protected.h"
#include "quilm/quilm.h"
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

constexpr const char* kPassphrase = "a long passphrase for the bench";
constexpr const char* kClientVersion = "bench-1.0";
constexpr size_t kNotes = 100000;

template <class R>
void check_result(const R& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "bench_accounts: %s failed: %s\n", what, r.error().display().c_str());
        std::abort();
    }
}

double max_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kibibytes on Linux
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
            {"api", {{"endpoint", server.origin()}, {"client_version_string", kClientVersion}}},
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
        client += kClientVersion;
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

    bool run() {
        auto key = quilm_core::crypto::low::gen_key(kPassphrase, salt_,
                                                    quilm_core::crypto::low::GEN_KEY_OPSLIMIT,
                                                    quilm_core::crypto::low::GEN_KEY_MEMLIMIT);
        benchmark::DoNotOptimize(key);
        const bool authed = request(auth_url_, true) == 200 && !body_.empty();
        const bool got = request(user_url_, false) == 200 && !body_.empty();
        return key.has_value() && authed && got;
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
        check_result(accounts::do_join(core.quilm(), "alice", kPassphrase, std::nullopt),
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
    auto core_login = [&] { ok &= accounts::login(quilm, "alice", kPassphrase, 0).has_value(); };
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
    (void)accounts::logout(*quilm);
    w.core.drain();
    if (!ok) state.SkipWithError("a login failed");
    const double n = 2.0 * static_cast<double>(state.iterations());
    state.counters["login_vs_bare"] = t_core / t_bare;
    state.counters["ms_login"] = 1000.0 * t_core / n;
    state.counters["ms_bare"] = 1000.0 * t_bare / n;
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
    for (size_t n = 0; n < kNotes; ++n) {
        Note note;
        check_result(note.generate_id(), "generate_id");
        check_result(note.generate_key(), "generate_key");
        note.space_id = space_id;
        note.user_id = user_id;
        vocabulary.fill(note, rng, n);
        if (!note.type) note.type = "text";
        check_result(protected_::generate_subkeys(note, parents), "generate_subkeys");
        check_result(protected_::serialize(note), "serialize");
        check_result(db.save(note), "save");
    }
    check_result(tx->commit(), "commit");
}

// The bare indexing: an in-memory FTS4 table of title and text, filled through one statement.
class BareIndex {
public:
    BareIndex() {
        check(sqlite3_open_v2(":memory:", &db_, 0x8046, nullptr) == SQLITE_OK, "sqlite open");
        exec("CREATE VIRTUAL TABLE notes USING fts4 (title TEXT, text TEXT)");
        check(sqlite3_prepare_v2(db_, "INSERT INTO notes (title, text) VALUES (?, ?)", -1, &insert_,
                                 nullptr) == SQLITE_OK,
              "prepare");
    }
    ~BareIndex() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    BareIndex(const BareIndex&) = delete;
    BareIndex& operator=(const BareIndex&) = delete;

    void fill(const std::vector<Note>& notes) {
        exec("BEGIN");
        for (const Note& n : notes) {
            const std::string& title = *n.title;
            const std::string& text = *n.text;
            sqlite3_bind_text(insert_, 1, title.data(), static_cast<int>(title.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert_, 2, text.data(), static_cast<int>(text.size()),
                              SQLITE_STATIC);
            check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
            sqlite3_reset(insert_);
        }
        exec("COMMIT");
    }

private:
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

struct SyncWorld {
    Core core{server(), "sync"};
    // The notes as the database gives them back, each with its key found.
    std::vector<Note> stored;

    SyncWorld() {
        const QuilmRef& quilm = core.quilm();
        check_result(accounts::do_join(quilm, "bob", kPassphrase, std::nullopt), "do_join bob");
        const std::string user_id = *quilm->user.read()->id;
        std::string space_id;
        Key space_key;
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
        {
            auto slot = quilm->db->lock();
            auto all = (*slot)->all<Note>("notes");
            check_result(all, "reading the notes");
            stored = std::move(*all);
        }
        check(stored.size() == kNotes, "the stored notes");
        check(quilm_core::keys::find_models_keys(*quilm, stored) == 0, "the notes' keys");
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
    auto start = [&] { ok &= quilm_core::sync::sync_start(quilm).has_value(); };
    // What the measured start leaves behind is undone outside the measurement: the threads, the
    // index (so that every start builds its index without an old one beside it) and the events.
    auto reset = [&] {
        ok &= quilm_core::sync::sync_shutdown(*quilm, true).has_value();
        *quilm->search.lock() = std::nullopt;
        w.core.drain();
    };
    auto bare = [&](std::vector<Note> notes) {
        double t = 0;
        BareIndex index;
        t += timed([&] {
            auto opened = protected_::map_deserialize(quilm->work, std::move(notes));
            if (!opened || opened->size() != kNotes) {
                ok = false;
                return;
            }
            index.fill(*opened);
            indexed = opened->size();
        });
        return t;
    };
    // Memory: the peak after setup, and its growth over the first start of the process (ru_maxrss
    // only grows, so later starts show only what goes beyond the earlier peaks).
    static const double rss_setup = max_rss_mib();
    static double start_growth = -1;
    if (start_growth < 0) {
        start();
        start_growth = max_rss_mib() - rss_setup;
    } else {
        start();
    }
    reset();
    // And once the bare work, so that neither side pays for the heap's first growth.
    (void)bare(w.stored);
    double t_start = 0, t_bare = 0;
    for (auto _ : state) {
        std::vector<Note> copy1 = w.stored;
        std::vector<Note> copy2 = w.stored;
        double s = timed(start);
        reset();
        t_bare += bare(std::move(copy1));
        t_bare += bare(std::move(copy2));
        s += timed(start);
        reset();
        t_start += s;
        state.SetIterationTime(s / 2);
    }
    if (!ok || indexed != kNotes) state.SkipWithError("a start or the bare work failed");
    const double n = 2.0 * static_cast<double>(state.iterations());
    state.counters["start_vs_bare"] = t_start / t_bare;
    state.counters["s_start"] = t_start / n;
    state.counters["s_bare"] = t_bare / n;
    state.counters["setup_MiB"] = rss_setup;
    state.counters["peak_MiB"] = max_rss_mib();
    state.counters["growth_MiB"] = max_rss_mib() - rss_setup;
    state.counters["start_growth_MiB"] = start_growth;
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

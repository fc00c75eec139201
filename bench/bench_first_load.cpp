// A new device's first start of sync against the local sync server, for accounts of 10,000,
// 100,000 and 1,000,000 notes.
//
// No bare side: the figure that matters is how the cost per note holds up from 10,000 to
// 1,000,000 notes and how much memory passes through, each measured against the core itself
// (the start over 100,000 stored notes has its bare side in bench_accounts, SyncStart100k).
//
//   FirstLoad/<notes>  sync::sync_start of a fresh device logged in to an account of <notes>
//                      notes: the first load (GET "/sync/full" streamed into a scratch file, read
//                      back and stored in chunks), then the profile loaded (keychain, space) and
//                      every note opened and indexed for search, until the start returns.
//
// The account is made outside the timing: a user joined on the server; a first device (a state
// object of its own, its own data folder) saves a space and ten notes of about 1 KiB of text,
// each with a word of its own, and sends them with one outgoing pass; the server then adds
// copies of those ten under new ids (POST "/test/generate-notes") up to <notes>, which it
// streams without holding them. The first device also sends the account's own record (a key
// pair in its private part), so that the timed device, a second state object with a fresh data
// folder, logs in through the server as a host's login does (POST "/auth", GET "/users/<id>")
// with the same user key, and opens the keychain the first one sent. Afterwards (untimed) every
// note must be stored and a search for one note's own word must find exactly its copies.
//
// The server runs as a process of its own (tools/quilm-sync-server), so that what it holds and
// the answers it writes do not count as this process's memory. Counters:
//   ms                       the start's wall time
//   us_per_note              ms per note, in microseconds (aim: at 1,000,000 within 1.5x the
//                            figure at 10,000)
//   growth_mib               how far the process's peak resident memory rose during the start
//                            above what it held just before (the peak is reset first through
//                            /proc/self/clear_refs)
//   held_mib                 what the process holds after the start above what it held before
//                            (resident memory, the allocator's free memory given back first on
//                            both sides): the search index's own size (its in-memory SQLite
//                            tables and the lists it keeps beside them) and the profile (one
//                            space and its keychain entry here)
//   index_mib                the index's SQLite part alone: the rise of sqlite3_memory_used()
//                            over the start (every SQLite allocation of the process, the user
//                            database's page cache of about 2 MiB among them)
//   growth_beyond_index_mib  growth_mib - held_mib: what passes through the start beyond what
//                            it keeps (aim: at most 256 at every size)
// One start per size. The 1,000,000-note size runs only when a filter names it
// (--benchmark_filter=/1000000/): it takes minutes and about 5 GB of disk in the temporary
// folder. Set-up failures skip the size with their reason, after its folders and server are
// cleaned up.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "api/api.h"
#include "config/config.h"
#include "corpus.h"
#include "crypto/key.h"
#include "crypto/low/asym.h"
#include "drovane/drovane.h"
#include "memory.h"
#include "models/note.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"
#include "search/query.h"
#include "search/search.h"
#include "storage/storage.h"
#include "sync/detail/outgoing.h"
#include "sync/sync.h"
#include "sync/sync_model.h"
#include "timing.h"
#include "world.h"

namespace {

using quilm_bench::PeakMemory;
using quilm_bench::timed;
using quilm_core::models::sync_record::SyncAction;
using Json = ravo::Value;
namespace sm = quilm_core::sync::sync_model;

constexpr const char* USER = "bench";
constexpr const char* PASSWORD = "pw";
constexpr size_t TEMPLATES = 10;
constexpr size_t TEXT_BYTES = 1024;
constexpr double MI_B = 1024.0 * 1024.0;

// A failed step of one size's set-up or check: the size is skipped with this text, and the
// objects that hold its folders and its server clean up on the way out.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void ensure(bool ok, const std::string& what) {
    if (!ok) throw Failed(what + " failed");
}

template <class R>
void ensure_result(const R& r, const std::string& what) {
    if (!r) throw Failed(what + " failed: " + r.error().display());
}

// ---- the server process ----

// tools/quilm-sync-server on a free port, its request log read (and dropped) on a thread of its
// own so that it never fills the pipe. Ended with SIGTERM and waited for when this goes; it also
// goes with this process if a check aborts it.
class ServerProcess {
public:
    ServerProcess() {
        int out[2];
        ensure(::pipe2(out, O_CLOEXEC) == 0, "server pipe");
        std::string program = QUILM_SYNC_SERVER;
        std::string port = "0";
        char* argv[] = {program.data(), port.data(), nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(program.c_str(), argv);
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        if (pid_ < 0) {
            ::close(fd_);
            throw Failed("server fork failed");
        }
        try {
            origin_ = read_origin();
        } catch (...) {
            stop();
            throw;
        }
        drain_ = std::thread([fd = fd_] {
            std::array<char, 1 << 16> buffer{};
            while (true) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n > 0 || (n < 0 && errno == EINTR)) continue;
                return;
            }
        });
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& origin() const { return origin_; }

private:
    // The first line, byte by byte, so that nothing after it is taken from the drain.
    std::string read_origin() const {
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            ensure(n == 1, "reading the server's first line");
            if (c == '\n') break;
            line += c;
        }
        constexpr std::string_view LISTENING = "listening on ";
        ensure(line.starts_with(LISTENING), "server listening");
        return line.substr(LISTENING.size());
    }

    void stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The pipe reaches its end once the server is gone.
        if (drain_.joinable()) drain_.join();
        ::close(fd_);
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string origin_;
    std::thread drain_;
};

// ---- requests of the set-up ----

size_t append_to_string(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A POST of a JSON body (with the user's Basic credentials when `as_user`); its answer's body.
Json post_json(const std::string& url, const Json& body, bool as_user, const char* what) {
    CURL* easy = curl_easy_init();
    ensure(easy != nullptr, "curl handle");
    const std::unique_ptr<CURL, void (*)(CURL*)> owned(easy, curl_easy_cleanup);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::unique_ptr<curl_slist, void (*)(curl_slist*)> owned_headers(headers,
                                                                           curl_slist_free_all);
    const std::string text = body.dump();
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (as_user) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, USER);
        curl_easy_setopt(easy, CURLOPT_PASSWORD, PASSWORD);
    }
    ensure(curl_easy_perform(easy) == CURLE_OK, what);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ensure(status == 200, std::string(what) + " (status " + std::to_string(status) + ")");
    auto parsed = ravo::parse_value(reply);
    ensure(parsed.has_value(), std::string(what) + " answer");
    return std::move(*parsed);
}

// ---- devices ----

quilm_core::crypto::key::Key user_key() {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(41);
    return quilm_core::crypto::key::Key(bytes);
}

// A state object with a data folder and messaging channels of its own. The configuration is
// the process's, so only one device is made at a time; the last made is the one it describes.
class Device {
public:
    Device(const std::string& origin, const std::string& name)
        : dir_(quilm_bench::temp_folder(name)), base_("inproc://bench-" + name) {
        quilm_bench::configure(
            Json{{"api", {{"endpoint", origin}}},
                 {"data_folder", dir_},
                 {"messaging", {{"reqres", base_}, {"events", base_ + "-events"}}}});
        auto made = quilm_core::quilm::Quilm::make();
        if (!made) quilm_bench::remove_folder(dir_);
        ensure_result(made, "state object");
        quilm_ = std::move(*made);
    }
    ~Device() {
        (void)quilm_core::sync::sync_shutdown(*quilm_, true);
        quilm_.reset();
        drain();
        quilm_bench::remove_folder(dir_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const quilm_core::QuilmRef& quilm() const { return quilm_; }

    // The device that made the account: `user_id` logged in with the user key and an empty
    // user database, without asking the server.
    void log_in_as(const std::string& user_id) const {
        quilm_bench::log_in(*quilm_, user_id, user_key(), dir_ + "/user.sqlite");
        quilm_->set_user_id();
        quilm_->api->set_auth(USER, PASSWORD);
    }
    // A new device: logged in through the server as a host's login is (the account's record
    // fetched and opened with the user key), then its user database opened.
    void log_in_by_server() const {
        ensure_result(quilm_core::accounts::do_login(*quilm_, USER, user_key(), PASSWORD), "login");
        ensure_result(quilm_core::accounts::post_login(quilm_), "after login");
    }

    // Empties the channels the core writes to, so that nothing is left in them for later.
    void drain() const {
        for (const std::string& ch : {base_ + "-events", base_ + "-core-out", base_ + "-core-in"}) {
            quilm_bench::drain_events(ch.c_str());
        }
    }

    // How many notes the user database holds.
    size_t stored_notes() const {
        auto guard = quilm_->db->lock();
        ensure(guard->has_value(), "user database");
        sqlite3* h = (*guard)->conn().handle();
        sqlite3_stmt* st = nullptr;
        ensure(
            sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM brenz_objects WHERE table_name = 'notes'",
                               -1, &st, nullptr) == SQLITE_OK,
            "count notes");
        const bool row = sqlite3_step(st) == SQLITE_ROW;
        const int64_t n = row ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        ensure(row, "count notes");
        return static_cast<size_t>(n);
    }

    // How many notes of the space a search for `word` finds.
    size_t found(const std::string& space_id, const std::string& word) const {
        quilm_core::search::Query q;
        q.text = word;
        q.space_id = space_id;
        q.per_page = 1;
        auto guard = quilm_->search.lock();
        ensure(guard->has_value(), "search index");
        auto got = (*guard)->find(q);
        ensure_result(got, "search");
        return static_cast<size_t>(got->total);
    }

private:
    std::string dir_;
    std::string base_;
    quilm_core::QuilmRef quilm_;
};

// The word of its own that the k-th note of the first device carries: letters only, and no
// word of the corpus (those are made of its two-letter syllables, which "ma" is not).
std::string own_word(size_t k) {
    std::string w = "markword";
    w += static_cast<char>('a' + k);
    return w;
}

// What the first device stores on the server: a space (and its keychain entry) and ten notes
// of about 1 KiB of text, all sent by one outgoing pass. The space's id.
std::string seed_account(const Device& one) {
    const quilm_core::QuilmRef& quilm = one.quilm();
    const std::string user_id = quilm->user_id.read()->value_or("");
    // The account's own record, with a key pair in its private part, as a join leaves it: a
    // login opens it.
    {
        auto user = quilm->user.read()->clone();
        ensure_result(user, "copying the user");
        auto pair = quilm_core::crypto::low::asym::keygen();
        user->pubkey = std::move(pair.public_key);
        user->privkey = std::move(pair.secret_key);
        ensure_result(sm::save_model(SyncAction::Edit, *quilm, *user, false), "saving the user");
    }
    quilm_core::models::space::Space space;
    space.user_id = user_id;
    space.title = "bench";
    ensure_result(sm::save_model(SyncAction::Add, *quilm, space, false), "saving the space");

    const quilm_bench::Vocabulary vocabulary;
    std::mt19937_64 rng(11);
    for (size_t k = 0; k < TEMPLATES; ++k) {
        quilm_core::models::note::Note n;
        n.space_id = *space.id;
        n.user_id = user_id;
        vocabulary.fill(n, rng, k);
        std::string text = own_word(k) + " " + *n.text;
        while (text.size() < TEXT_BYTES) {
            text += ' ';
            text += vocabulary.words[vocabulary.word_rank.draw(rng)];
        }
        n.text = std::move(text);
        ensure_result(sm::save_model(SyncAction::Add, *quilm, n, false), "saving a note");
    }

    quilm_core::sync::outgoing::SyncOutgoing worker(quilm->sync_config, quilm->api, quilm->db);
    ensure_result(worker.run_sync(), "the outgoing pass");
    auto guard = quilm->db->lock();
    auto queued = (*guard)->all_documents("sync", std::nullopt);
    ensure_result(queued, "reading the queue");
    ensure(queued->empty(), "the queue sent");
    return *space.id;
}

struct Account {
    std::string user_id;
    std::string space_id;
};

// The whole account of `notes` notes on the server.
Account make_account(const ServerProcess& server, size_t notes) {
    const Json joined = post_json(server.origin() + "/users",
                                  Json{{"username", USER}, {"auth", PASSWORD}}, false, "join");
    ensure(joined.contains("id") && joined["id"].is_string(), "the user's id");
    Account account{joined["id"].get<std::string>(), {}};
    {
        const Device one(server.origin(), "first-load-one");
        one.log_in_as(account.user_id);
        account.space_id = seed_account(one);
    }
    const Json made = post_json(server.origin() + "/test/generate-notes",
                                Json{{"count", notes - TEMPLATES}}, true, "generating notes");
    ensure(made.value("generated", size_t{0}) == notes - TEMPLATES, "the generated notes");
    return account;
}

struct Figures {
    double seconds = 0;
    double growth_mib = 0;
    double held_mib = 0;
    double index_mib = 0;
};

// One size: the account made, the start timed on the second device, then checked.
Figures first_load(size_t notes) {
    const ServerProcess server;
    const Account account = make_account(server, notes);
    const Device two(server.origin(), "first-load-two");
    two.log_in_by_server();
    two.drain();
    Figures f;
    {
        // What set-up freed goes back to the system first, so that it is not counted as kept.
        ::malloc_trim(0);
        const PeakMemory peak;
        const int64_t sqlite_before = sqlite3_memory_used();
        quilm_core::Result<void> started;
        f.seconds = timed([&] { started = quilm_core::sync::sync_start(two.quilm()); });
        f.growth_mib = peak.growth_mib();
        f.index_mib = static_cast<double>(sqlite3_memory_used() - sqlite_before) / MI_B;
        f.held_mib = peak.held_mib();
        ensure_result(started, "sync start");
    }
    ensure(sqlite3_memory_used() > 0, "SQLite's memory figures");
    ensure(two.stored_notes() == notes, "every note stored");
    for (size_t k = 0; k < TEMPLATES; ++k) {
        ensure(two.found(account.space_id, own_word(k)) == notes / TEMPLATES,
               "a search for one note's own word");
    }
    two.drain();
    return f;
}

void BM_FirstLoad(benchmark::State& state) {
    const auto notes = static_cast<size_t>(state.range(0));
    Figures f;
    for (auto _ : state) {
        try {
            f = first_load(notes);
        } catch (const Failed& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(f.seconds);
    }
    state.counters["ms"] = f.seconds * 1000;
    state.counters["us_per_note"] = f.seconds * 1e6 / static_cast<double>(notes);
    state.counters["growth_mib"] = f.growth_mib;
    state.counters["held_mib"] = f.held_mib;
    state.counters["index_mib"] = f.index_mib;
    state.counters["growth_beyond_index_mib"] = f.growth_mib - f.held_mib;
}
BENCHMARK(BM_FirstLoad)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Without a filter the largest size stays out: it takes minutes and gigabytes of disk.
    std::vector<char*> args(argv, argv + argc);
    std::string skip_largest = "--benchmark_filter=-/1000000/";
    if (std::none_of(args.begin(), args.end(), [](const char* a) {
            return std::string_view(a).starts_with("--benchmark_filter");
        })) {
        args.push_back(skip_largest.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Attachment transfers with the local sync server, each next to the bare work it rests on, in
// one run.
//
//   Attachment100MiB  a 100 MiB attachment (random bytes, on disk in the attachment folder)
//                     uploaded by the outgoing attachment worker's upload of one queued
//                     "file:outgoing" record: the file streamed from disk in a chunked
//                     PUT "/notes/{id}/attachment", the server's sync ids put on the ignore list,
//                     the record taken out of the queue, the host told. Then downloaded by the
//                     incoming attachment worker's download of one "file:incoming" record: the
//                     address asked for with GET "/notes/{id}/attachment", that address streamed
//                     into a temporary file beside the attachment, flushed to the disk and renamed
//                     over it. Bare: libcurl alone, a chunked PUT of the same file to the same URL
//                     with the same Basic credentials, the body read from disk by a read
//                     callback and the server's answer parsed; and the download address asked
//                     for, then a GET of it written into a file by a write callback, flushed to
//                     the disk (the core's download flushes before its rename, so the bare side
//                     does the same work). That is what a hand-written program needs to move
//                     the same bytes as safely; it skips the queue's row and the ignore list.
//
// The server runs as a process of its own (tools/quilm-sync-server): it keeps every body it
// receives in memory, which must not count as this process's memory. The user database is a file
// in a temporary folder, as on a device. Counters: up_MiB_per_s and down_MiB_per_s (the core's
// side), up_MiB_per_s_bare and down_MiB_per_s_bare, up_vs_bare and down_vs_bare (core / bare
// throughput; the aim is at least 0.8), up_peak_MiB and down_peak_MiB (how far this process's
// peak resident memory rose above what it held before the core's transfer; the aim is at most
// 32). For stable figures: --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "config/config.h"
#include "config/keys.h"
#include "drovane/drovane.h"
#include "env/fd.h"
#include "memory.h"
#include "models/model.h"
#include "models/sync_record.h"
#include "notes/files.h"
#include "quilm/quilm.h"
#include "quilm/sync_config.h"
#include "ravo/ravo.h"
#include "schema/schema.h"
#include "storage/storage.h"
#include "sync/detail/file_workers.h"
#include "sync/detail/queue.h"
#include "sync/detail/syncer.h"
#include "timing.h"
#include "world.h"

namespace {

using quilm_bench::check;
using quilm_bench::PeakMemory;
using quilm_bench::timed;

namespace storage = quilm_core::storage;
namespace files = quilm_core::sync::files;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using Json = ravo::Value;

constexpr size_t FILE_BYTES = size_t{100} << 20;
constexpr double FILE_MI_B = static_cast<double>(FILE_BYTES) / (1024.0 * 1024.0);
constexpr const char* EVENTS = "inproc://bench-files-events";
constexpr const char* NOTE = "bench-attachment";
constexpr const char* USER = "bench";
constexpr const char* PASSWORD = "pw";

// ---- the server process ----

// tools/quilm-sync-server on a free port, its output read on a thread of its own so that its
// request log never fills the pipe.
class ServerProcess {
public:
    ServerProcess() {
        int out[2];
        check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
        std::string program = QUILM_SYNC_SERVER;
        std::string port = "0";
        char* argv[] = {program.data(), port.data(), nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        check(pid_ >= 0, "server fork");
        if (pid_ == 0) {
            // The server goes with this process even when a failed check aborts it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(program.c_str(), argv);
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];

        // The first line, byte by byte, so that nothing after it is taken from the drain.
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            check(n == 1, "server's first line");
            if (c == '\n') break;
            line += c;
        }
        constexpr std::string_view LISTENING = "listening on ";
        check(line.starts_with(LISTENING), "server listening");
        origin_ = line.substr(LISTENING.size());
        drain_ = std::thread([fd = fd_] {
            char buffer[1 << 16];
            while (true) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                return;
            }
        });
    }
    ~ServerProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The pipe reaches its end once the server is gone.
        drain_.join();
        ::close(fd_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& origin() const { return origin_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string origin_;
    std::thread drain_;
};

// ---- files ----

using quilm_core::env::Fd;

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void write_random_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(fd.get() >= 0, "create the attachment");
    std::mt19937_64 rng(2024);
    std::vector<uint64_t> piece((size_t{1} << 20) / sizeof(uint64_t));
    for (size_t done = 0; done < FILE_BYTES; done += piece.size() * sizeof(uint64_t)) {
        for (uint64_t& w : piece) w = rng();
        check(write_all(fd.get(), reinterpret_cast<const char*>(piece.data()),
                        piece.size() * sizeof(uint64_t)),
              "write the attachment");
    }
}

bool same_content(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(size_t{1} << 20);
    std::vector<char> bb(ba.size());
    while (true) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0) return fa.eof() && fb.eof();
    }
}

// ---- libcurl ----

size_t append_to_string(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

size_t read_from_fd(char* buffer, size_t size, size_t n, void* fd) {
    while (true) {
        const ssize_t got = ::read(*static_cast<int*>(fd), buffer, size * n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

size_t write_to_fd(char* data, size_t size, size_t n, void* fd) {
    return write_all(*static_cast<int*>(fd), data, size * n) ? size * n : 0;
}

// An easy handle and its header list, freed together.
struct Curl {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;

    Curl(const std::string& url, bool with_credentials) {
        check(easy != nullptr, "curl handle");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        if (with_credentials) {
            curl_easy_setopt(easy, CURLOPT_USERNAME, USER);
            curl_easy_setopt(easy, CURLOPT_PASSWORD, PASSWORD);
        }
    }
    ~Curl() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    void header(const char* line) {
        headers = curl_slist_append(headers, line);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    // Performs the request; its status.
    long perform(const char* what) {
        check(curl_easy_perform(easy) == CURLE_OK, what);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

// A small JSON call of the set-up; its answer's body.
Json call_json(const std::string& url, const char* method, const std::string& body,
               bool with_credentials, const char* what) {
    Curl c(url, with_credentials);
    std::string reply;
    c.header("Content-Type: application/json");
    curl_easy_setopt(c.easy, CURLOPT_CUSTOMREQUEST, method);
    if (!body.empty()) {
        curl_easy_setopt(c.easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &reply);
    check(c.perform(what) == 200, what);
    auto parsed = ravo::parse_value(reply);
    check(parsed.has_value(), what);
    return std::move(*parsed);
}

// ---- the world ----

// A worker frame for calling the attachment workers' functions on the benchmark's thread.
class BenchWorker final : public quilm_core::sync::Syncer {
public:
    BenchWorker(quilm_core::quilm::SharedSyncConfig config, quilm_core::sync::SharedDb db)
        : Syncer(std::move(config), nullptr, std::move(db)) {
        run_version_ = config_->read()->run_version;
    }
    std::string_view name() const override { return "files:bench"; }
    const quilm_core::config::DefaultedKey<bool>& enable_key() const override {
        return quilm_core::config::SYNC_ENABLE_FILES_OUTGOING;
    }
    quilm_core::Result<void> init() override { return {}; }
    quilm_core::Result<void> run_sync() override { return {}; }
};

// The server process with an account, a logged-in API client, a user database on file, the
// attachment on disk and the worker frame, made once.
struct World {
    ServerProcess server;
    std::string dir;
    std::string user_id;
    std::string source;      // the attachment's bytes as made; never replaced
    std::string attachment;  // the file the workers upload from and download to
    std::string bare_download;
    std::shared_ptr<quilm_core::api::Api> api;
    quilm_core::sync::SharedDb db;
    quilm_core::quilm::SharedSyncConfig config;
    std::unique_ptr<BenchWorker> worker;

    World() {
        dir = quilm_bench::temp_folder("files");
        quilm_bench::configure(Json{{"api", {{"endpoint", server.origin()}}},
                                    {"data_folder", dir},
                                    {"messaging", {{"events", EVENTS}}}});

        // The account, joined as a new user.
        const Json joined =
            call_json(server.origin() + "/users", "POST",
                      Json{{"username", USER}, {"auth", PASSWORD}}.dump(), false, "join");
        check(joined.contains("id") && joined["id"].is_string(), "user id");
        user_id = joined["id"].get<std::string>();
        api = std::make_shared<quilm_core::api::Api>();
        api->set_auth(USER, PASSWORD);

        db = quilm_bench::open_shared_db(dir + "/user.sqlite");
        config = quilm_bench::shared_sync_config();
        {
            auto c = config->write();
            c->user_id = user_id;
            c->enabled = true;
        }
        worker = std::make_unique<BenchWorker>(config, db);

        source = dir + "/source.bin";
        bare_download = dir + "/bare-download.bin";
        write_random_file(source);
        auto path = quilm_core::notes::files::file_path(user_id, NOTE);
        check(path.has_value(), "attachment path");
        attachment = *path;
        std::filesystem::create_directories(std::filesystem::path(attachment).parent_path());
        // A second name for the same bytes: the download renames a new file over it, and the
        // source stays as it was to compare with.
        check(::link(source.c_str(), attachment.c_str()) == 0, "link the attachment");
    }
    ~World() { quilm_bench::remove_folder(dir); }

    SyncRecord record(SyncType type) const {
        SyncRecord r;
        check(r.generate_id().has_value(), "record id");
        r.type = type;
        r.item_id = NOTE;
        r.user_id = user_id;
        return r;
    }
    SyncRecord queue_upload() {
        SyncRecord r = record(SyncType::FileOutgoing);
        auto guard = db->lock();
        check((*guard)->save(r).has_value(), "queue the upload");
        return r;
    }
    size_t queued() {
        auto guard = db->lock();
        auto all = quilm_core::sync::queue::find(**guard, std::nullopt);
        check(all.has_value(), "read queue");
        return all->size();
    }
    // The host's events; how many there were.
    size_t drain_events() { return quilm_bench::drain_events(EVENTS); }
    std::string note_url() const { return server.origin() + "/notes/" + NOTE + "/attachment"; }
    // Where the server serves the attachment from (once it has one).
    std::string download_address() const {
        const Json url = call_json(note_url(), "GET", "", true, "download address");
        check(url.is_string(), "download address");
        return url.get<std::string>();
    }

    // The bare upload: the file streamed from disk by a read callback.
    void bare_put() {
        Fd fd(::open(attachment.c_str(), O_RDONLY | O_CLOEXEC));
        check(fd.get() >= 0, "bare open");
        int raw = fd.get();
        Curl c(note_url(), true);
        std::string reply;
        c.header("Content-Type: application/octet-stream");
        // No wait for "100 Continue" before the body, as the core sends it.
        c.header("Expect:");
        curl_easy_setopt(c.easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c.easy, CURLOPT_READFUNCTION, read_from_fd);
        curl_easy_setopt(c.easy, CURLOPT_READDATA, &raw);
        curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, append_to_string);
        curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &reply);
        check(c.perform("bare PUT") == 200, "bare PUT status");
        // The server's answer names the sync ids the upload made, which any uploader reads.
        check(ravo::parse_value(reply).has_value(), "bare PUT reply");
    }
    // The bare download: the address streamed into a file by a write callback, then flushed.
    void bare_get(const std::string& address) {
        Fd fd(::open(bare_download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        check(fd.get() >= 0, "bare create");
        int raw = fd.get();
        Curl c(address, true);
        curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, write_to_fd);
        curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &raw);
        check(c.perform("bare GET") == 200, "bare GET status");
        check(::fsync(raw) == 0, "bare fsync");
    }
};

// Made by the first benchmark that needs it; ended by main, which stops the server.
std::unique_ptr<World> the_world;

World& world() {
    if (!the_world) the_world = std::make_unique<World>();
    return *the_world;
}

void BM_Attachment100MiB(benchmark::State& state) {
    World& w = world();
    double up = 0, down = 0, up_bare = 0, down_bare = 0;
    double up_peak = 0, down_peak = 0;
    for (auto _ : state) {
        // The core: upload, then download.
        const SyncRecord upload = w.queue_upload();
        w.drain_events();
        double t_up = 0;
        {
            const PeakMemory peak;
            t_up = timed([&] {
                check(files::outgoing::upload_file(*w.worker, *w.api, w.db, upload).has_value(),
                      "upload");
            });
            up_peak = std::max(up_peak, peak.growth_mib());
        }
        check(w.queued() == 0, "upload left the queue");
        check(w.drain_events() == 1, "host told of the upload");

        const SyncRecord download = w.record(SyncType::FileIncoming);
        double t_down = 0;
        {
            const PeakMemory peak;
            t_down = timed([&] {
                check(files::incoming::download_file(*w.worker, *w.api, w.user_id, download)
                          .has_value(),
                      "download");
            });
            down_peak = std::max(down_peak, peak.growth_mib());
        }
        check(same_content(w.attachment, w.source), "downloaded file as uploaded");

        // The bare work: the same upload and download with libcurl alone, the download's
        // address asked for first as the core asks for it.
        up_bare += timed([&] { w.bare_put(); });
        down_bare += timed([&] { w.bare_get(w.download_address()); });
        check(same_content(w.bare_download, w.source), "bare download as uploaded");
        ::unlink(w.bare_download.c_str());

        up += t_up;
        down += t_down;
        state.SetIterationTime(t_up + t_down);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["up_MiB_per_s"] = FILE_MI_B * n / up;
    state.counters["up_MiB_per_s_bare"] = FILE_MI_B * n / up_bare;
    state.counters["up_vs_bare"] = up_bare / up;
    state.counters["down_MiB_per_s"] = FILE_MI_B * n / down;
    state.counters["down_MiB_per_s_bare"] = FILE_MI_B * n / down_bare;
    state.counters["down_vs_bare"] = down_bare / down;
    state.counters["up_peak_MiB"] = up_peak;
    state.counters["down_peak_MiB"] = down_peak;
}
BENCHMARK(BM_Attachment100MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_world.reset();
    return 0;
}

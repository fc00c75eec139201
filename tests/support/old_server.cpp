/*
 * Plays an HTTP server with two origins on loopback, each an httplib server that sends its GET and
 * POST requests to one handler. A handler records the request, matches the path by hand, and lets
 * a scheduled fault replace the answer. The main origin hands out file addresses, and either
 * origin can stream the bytes through serve_file, where a scheduled cut may shorten them. The lock
 * guards the records, faults and cuts; the ports are set before the threads start and only read
 * afterwards.
 */
#include "support/old_server.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quilm_test {

namespace {

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the closing zero byte, which must not reach the header: 3 bytes give
    // 4 characters plus the zero, so 5 shrinks to 4.
    out.resize(out.size() - 1);
    return out;
}

void json_answer(httplib::Response& res, const nlohmann::json& value) {
    res.status = 200;
    res.set_content(value.dump(), "application/json");
}

}  // namespace

struct OldServer::Site {
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

OldServer::OldServer(Options options)
    : options_(std::move(options)),
      main_(std::make_unique<Site>()),
      storage_(std::make_unique<Site>()) {}

// The handlers hold `this`, so both threads must be joined before any member goes away.
OldServer::~OldServer() {
    stop();
}

bool OldServer::start() {
    // Both ports are bound before either thread runs, so that the handlers, which name the
    // storage origin, only ever read ports that were set before their thread began.
    auto bind = [](Site& site, auto handler) {
        site.server.Get(".*", handler);
        site.server.Post(".*", handler);
        site.port = site.server.bind_to_any_port("127.0.0.1");
        return site.port > 0;
    };
    auto listen = [](Site& site) {
        site.thread = std::thread([&site] { site.server.listen_after_bind(); });
        // httplib's stop() acts only on a running server, so waiting here lets a caller stop at
        // once after a successful start. Past five seconds this counts as a failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!site.server.is_running()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    const bool ok =
        bind(*main_,
             [this](const httplib::Request& q, httplib::Response& s) { handle_main(q, s); }) &&
        bind(*storage_,
             [this](const httplib::Request& q, httplib::Response& s) { handle_storage(q, s); }) &&
        listen(*main_) && listen(*storage_);
    if (!ok) stop();
    return ok;
}

void OldServer::stop() {
    for (Site* site : {main_.get(), storage_.get()}) {
        site->server.stop();
        if (site->thread.joinable()) site->thread.join();
    }
}

std::string OldServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(main_->port);
}

std::string OldServer::endpoint() const {
    return origin() + options_.path;
}

std::string OldServer::storage_origin() const {
    return "http://127.0.0.1:" + std::to_string(storage_->port);
}

void OldServer::fail(Route route, int times, int status) {
    std::lock_guard g(lock_);
    // Replaces whatever was left of an earlier setting for the route, so 0 times clears it.
    faults_[route] = {times, status};
}

void OldServer::cut(Route route, int times, size_t sent) {
    std::lock_guard g(lock_);
    cuts_[route] = {times, sent};
}

std::vector<Recorded> OldServer::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

std::vector<Recorded> OldServer::storage_requests() const {
    std::lock_guard g(lock_);
    return storage_requests_;
}

bool OldServer::authorized(const httplib::Request& req) const {
    // The whole header must match exactly. A missing header reads as an empty string, which cannot
    // equal a text beginning with "Basic ".
    return req.get_header_value("Authorization") ==
           "Basic " + base64("user:" + options_.accepted_auth);
}

bool OldServer::take_fault(Route route, httplib::Response& res) {
    std::lock_guard g(lock_);
    auto f = faults_.find(route);
    // Counted down per request: after fail(route, 2) two requests get the status, and the third
    // finds 0 and is answered normally. File bytes share one count between both origins.
    if (f == faults_.end() || f->second.first == 0) return false;
    --f->second.first;
    res.status = f->second.second;
    res.set_content("fault", "text/plain");
    return true;
}

std::optional<size_t> OldServer::take_cut(Route route) {
    std::lock_guard g(lock_);
    auto c = cuts_.find(route);
    // No cut is nullopt, whereas a cut of 0 is a real one that announces the length and sends
    // nothing.
    if (c == cuts_.end() || c->second.first == 0) return std::nullopt;
    --c->second.first;
    return c->second.second;
}

void OldServer::serve_file(const std::string& id, httplib::Response& res) {
    // The bytes come from `read` (at an offset, into a buffer) piece by piece; with a cut, the
    // whole length is announced and the provider gives up after `sent` bytes, which closes the
    // connection.
    using Reader = std::function<size_t(size_t offset, char* into, size_t n)>;
    auto provide = [&res](size_t size, Reader read, std::optional<size_t> sent) {
        res.status = 200;
        const size_t limit = sent.value_or(size);
        // httplib calls this after serve_file has returned, so the inner lambda owns its reader
        // and limit and does not touch `res`.
        res.set_content_provider(
            size, "application/octet-stream",
            [read = std::move(read), limit](size_t offset, size_t length, httplib::DataSink& sink) {
                // With 100 bytes and a cut at 10, the first call sends at most 10; once the offset
                // reaches 10 the answer is false, which makes httplib drop the connection. Without
                // a cut the limit is the size, and httplib stops asking once that much is sent.
                if (offset >= limit) return false;
                std::vector<char> buf(std::min({length, limit - offset, size_t{64} << 10}));
                const size_t n = read(offset, buf.data(), buf.size());
                return n > 0 && sink.write(buf.data(), n);
            });
    };
    if (const auto file = options_.files.find(id); file != options_.files.end()) {
        const std::string* bytes = &file->second;
        provide(
            bytes->size(),
            [bytes](size_t offset, char* into, size_t n) {
                std::copy_n(bytes->data() + offset, n, into);
                return n;
            },
            take_cut(Route::FileBytes));
        return;
    }
    if (const auto path = options_.file_paths.find(id); path != options_.file_paths.end()) {
        // std::function needs a copyable callable and a stream can only be moved, hence the shared
        // pointer, which also keeps the file open until the response is done.
        auto in = std::make_shared<std::ifstream>(path->second, std::ios::binary);
        in->seekg(0, std::ios::end);
        const auto size = static_cast<size_t>(in->tellg());
        provide(
            size,
            [in](size_t offset, char* into, size_t n) {
                in->seekg(static_cast<std::streamoff>(offset));
                in->read(into, static_cast<std::streamsize>(n));
                return static_cast<size_t>(in->gcount());
            },
            take_cut(Route::FileBytes));
        return;
    }
    res.status = 404;
    res.set_content("no such file", "text/plain");
}

void OldServer::handle_main(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard g(lock_);
        requests_.push_back(Recorded::of(req));
    }
    const std::string& prefix = options_.path;
    if (!req.path.starts_with(prefix)) {
        res.status = 404;
        return;
    }
    const std::string path = req.path.substr(prefix.size());
    if (req.method == "POST" && path == "/auth") {
        // Here a due fault goes before the credential check, so even a bad login gets the fault's
        // status.
        if (take_fault(Route::Auth, res)) return;
        if (!authorized(req)) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            return;
        }
        json_answer(res, options_.user_id);
        return;
    }
    // From here on credentials come first: a bad login gets 401 even on an unknown path, and uses
    // up no fault.
    if (!authorized(req)) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorized"})", "application/json");
        return;
    }
    if (req.method == "GET" && path == "/sync/full") {
        if (take_fault(Route::SyncFull, res)) return;
        if (options_.sync_full_text) {
            // Sent as it stands, without dump(), so a test can deliver a malformed body.
            res.status = 200;
            res.set_content(*options_.sync_full_text, "application/json");
            return;
        }
        json_answer(res, options_.sync_full);
        return;
    }
    constexpr std::string_view NOTES = "/notes/";
    constexpr std::string_view FILE = "/file";
    // The size check demands a non-empty id. In "/notes/file" the two parts overlap at a slash, 11
    // characters against 7 + 5, and the length computed for substr below would wrap.
    if (req.method == "GET" && path.starts_with(NOTES) && path.ends_with(FILE) &&
        path.size() > NOTES.size() + FILE.size()) {
        if (take_fault(Route::FileAddress, res)) return;
        const std::string id = path.substr(NOTES.size(), path.size() - NOTES.size() - FILE.size());
        // A given address wins over both defaults; one starting with "/" is joined to the origin
        // alone, without the options' path.
        if (auto given = options_.addresses.find(id); given != options_.addresses.end()) {
            json_answer(res,
                        given->second.starts_with('/') ? origin() + given->second : given->second);
        } else if (options_.address_on_endpoint) {
            json_answer(res, endpoint() + "/blobs/" + id);
        } else {
            json_answer(res, storage_origin() + "/files/" + id + "?sig=signed-secret");
        }
        return;
    }
    constexpr std::string_view BLOBS = "/blobs/";
    if (req.method == "GET" && path.starts_with(BLOBS)) {
        if (take_fault(Route::FileBytes, res)) return;
        serve_file(path.substr(BLOBS.size()), res);
        return;
    }
    res.status = 404;
}

// Checks no credentials, but the recorded headers let a test see whether the client sent them
// here.
void OldServer::handle_storage(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard g(lock_);
        storage_requests_.push_back(Recorded::of(req));
    }
    constexpr std::string_view FILES = "/files/";
    if (req.method == "GET" && req.path.starts_with(FILES)) {
        if (take_fault(Route::FileBytes, res)) return;
        serve_file(req.path.substr(FILES.size()), res);
        return;
    }
    res.status = 404;
}

}  // namespace quilm_test

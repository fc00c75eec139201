#include "support/old_server.h"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <utility>

namespace quilm_test {

namespace {

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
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
    faults_[route] = {times, status};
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
    return req.get_header_value("Authorization") ==
           "Basic " + base64("user:" + options_.accepted_auth);
}

bool OldServer::take_fault(Route route, httplib::Response& res) {
    std::lock_guard g(lock_);
    auto f = faults_.find(route);
    if (f == faults_.end() || f->second.first == 0) return false;
    --f->second.first;
    res.status = f->second.second;
    res.set_content("fault", "text/plain");
    return true;
}

void OldServer::serve_file(const std::string& id, httplib::Response& res) const {
    const auto file = options_.files.find(id);
    if (file == options_.files.end()) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
    }
    res.status = 200;
    res.set_content(file->second, "application/octet-stream");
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
        if (take_fault(Route::Auth, res)) return;
        if (!authorized(req)) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            return;
        }
        json_answer(res, options_.user_id);
        return;
    }
    if (!authorized(req)) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorized"})", "application/json");
        return;
    }
    if (req.method == "GET" && path == "/sync/full") {
        if (take_fault(Route::SyncFull, res)) return;
        json_answer(res, options_.sync_full);
        return;
    }
    constexpr std::string_view kNotes = "/notes/";
    constexpr std::string_view kFile = "/file";
    if (req.method == "GET" && path.starts_with(kNotes) && path.ends_with(kFile) &&
        path.size() > kNotes.size() + kFile.size()) {
        if (take_fault(Route::FileAddress, res)) return;
        const std::string id =
            path.substr(kNotes.size(), path.size() - kNotes.size() - kFile.size());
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
    constexpr std::string_view kBlobs = "/blobs/";
    if (req.method == "GET" && path.starts_with(kBlobs)) {
        if (take_fault(Route::FileBytes, res)) return;
        serve_file(path.substr(kBlobs.size()), res);
        return;
    }
    res.status = 404;
}

void OldServer::handle_storage(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard g(lock_);
        storage_requests_.push_back(Recorded::of(req));
    }
    constexpr std::string_view kFiles = "/files/";
    if (req.method == "GET" && req.path.starts_with(kFiles)) {
        if (take_fault(Route::FileBytes, res)) return;
        serve_file(req.path.substr(kFiles.size()), res);
        return;
    }
    res.status = 404;
}

}  // namespace quilm_test

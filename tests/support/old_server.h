#pragma once
// A real older server for the migration tests: HTTP on 127.0.0.1 on a free port, plus a second
// origin (another port) that plays the storage host of attachment files.
//
// Routes of the main origin, all under `Options::path` (the endpoint's path, "/v6" by default):
// POST /auth answers the user id as a JSON string when the Basic credentials are "user:" and the
// accepted auth text, 401 otherwise; GET /sync/full answers `Options::sync_full`; GET
// /notes/{id}/file answers, as a JSON string, the address of the note's file: on the storage
// origin ("/files/{id}?sig=..." unless `address_on_endpoint`), or on the main origin under the
// path ("/blobs/{id}"); a note id in `Options::addresses` gets that address instead. Every route
// of the main origin but /auth wants the accepted credentials (401 otherwise); the storage origin
// wants none and serves `Options::files` at /files/{id}; so does the main origin at /blobs/{id}.
// An unknown file is 404.
//
// Files may also lie on disk (`Options::file_paths`): they are served in pieces as they are
// read, never held whole, so that files of any size can be served.
//
// Faults: a route can answer a chosen status for its next N requests (`fail`), or (the file
// routes) announce the whole file and break off after some bytes of it (`cut`). Requests of both
// origins are recorded as they arrived, headers included.
//
// Thread-safety: every method may be called from any thread while the server runs.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sync_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quilm_test {

class OldServer {
public:
    enum class Route { Auth, SyncFull, FileAddress, FileBytes };

    struct Options {
        std::string path = "/v6";
        std::string user_id;
        std::string accepted_auth;
        nlohmann::json sync_full = nlohmann::json::object();
        // The "/sync/full" body as it is sent, in place of `sync_full` (which may not be JSON).
        std::optional<std::string> sync_full_text;
        std::map<std::string, std::string> files;  // note id -> bytes as stored
        // note id -> the path of a file holding its bytes as stored, for a file of any size.
        std::map<std::string, std::string> file_paths;
        bool address_on_endpoint = false;
        // note id -> address handed out; one beginning with "/" is on the main origin.
        std::map<std::string, std::string> addresses;
    };

    explicit OldServer(Options options);
    ~OldServer();
    OldServer(const OldServer&) = delete;
    OldServer& operator=(const OldServer&) = delete;

    // Binds both origins and serves each on a thread of its own; false when that fails.
    bool start();
    void stop();

    // "http://127.0.0.1:<port>" followed by the path: the value of `api.v6.endpoint`.
    std::string endpoint() const;
    std::string origin() const;
    std::string storage_origin() const;

    // The route answers `status` (body "fault") to its next `times` requests.
    void fail(Route route, int times, int status = 503);
    // The file route announces the whole file to its next `times` requests and closes the
    // connection after `sent` bytes of it.
    void cut(Route route, int times, size_t sent);

    std::vector<Recorded> requests() const;
    std::vector<Recorded> storage_requests() const;

private:
    struct Site;
    void handle_main(const httplib::Request& req, httplib::Response& res);
    void handle_storage(const httplib::Request& req, httplib::Response& res);
    bool authorized(const httplib::Request& req) const;
    bool take_fault(Route route, httplib::Response& res);
    // The bytes to send of the route's answer before breaking off, when a cut is due.
    std::optional<size_t> take_cut(Route route);
    void serve_file(const std::string& id, httplib::Response& res);

    Options options_;
    std::unique_ptr<Site> main_;
    std::unique_ptr<Site> storage_;
    mutable std::mutex lock_;
    std::map<Route, std::pair<int, int>> faults_;   // route -> (times left, status)
    std::map<Route, std::pair<int, size_t>> cuts_;  // route -> (times left, bytes sent)
    std::vector<Recorded> requests_;
    std::vector<Recorded> storage_requests_;
};

}  // namespace quilm_test

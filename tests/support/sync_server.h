#pragma once
// A real sync server for tests, benchmarks and the demo: HTTP (or HTTPS with given certificate
// files) on 127.0.0.1, a free port unless one is asked for. It keeps users, sync records and
// attachments in memory and serves the routes the core calls. Every request is recorded as it
// arrived (method, raw target, headers, decoded body, chunked or not), and faults can be put on
// any route: a status with a chosen body, an answer that never comes, a redirect, a slow trickle.
//
// Accounts: POST /users joins (a taken user name is refused with 409) and keeps the auth and the
// data sent; POST /auth answers the id of the user whose Basic credentials match the stored
// auth, 401 otherwise; every other route but joining and file downloads wants those credentials.
// POST /sync stores the records it gets (a "user" record of the caller also updates the
// account's data) and the sync routes give them back, each with the server's sync id as "id".
//
// Every wait inside is bounded: a held answer ends at stop() (or after a minute), a long poll
// after `poll_hold`, and start() gives up after five seconds.
//
// Thread-safety: all methods may be called from any thread while the server runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quilm_test {

// One request as the server received it.
struct Recorded {
    std::string method;
    std::string target;  // the raw path and query, as sent
    std::string path;    // the path, percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // after chunked decoding
    bool chunked = false;

    bool has_header(std::string_view name) const;
    // The first value under `name` (any letter case), or "".
    std::string header(std::string_view name) const;
    // All header names, lower-cased and sorted.
    std::vector<std::string> header_names() const;
};

// A fault put on a route instead of its normal answer.
struct Fault {
    enum class Kind { Status, NoAnswer, Redirect, Trickle };
    Kind kind = Kind::Status;
    int status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::string location;
    std::chrono::milliseconds interval{0};  // Trickle: pause before each byte
    int times = -1;                         // requests it takes; -1: every one

    // A status with a body (204 and an empty body included).
    static Fault answer(int status, std::string body,
                        std::string content_type = "application/json");
    static Fault no_answer();
    static Fault redirect(int status, std::string location);
    // The body, one byte at a time with `interval` before each.
    static Fault trickle(std::string body, std::chrono::milliseconds interval, int status = 200);
    Fault&& once() && {
        times = 1;
        return std::move(*this);
    }
};

class SyncServer {
public:
    struct Options {
        bool tls = false;
        std::string cert_file;  // PEM, used when tls
        std::string key_file;
        int port = 0;  // 0: a free port
        std::chrono::milliseconds poll_hold{20000};
        int keep_alive_seconds = 5;
        // Every request is written here as it arrives: "METHOD raw-target" on one line, each
        // header as "Name: value", then an empty line. The Authorization header goes out as it
        // was sent (tests check what the client sent; this server only ever holds test
        // accounts). `log` is used as given and never closed; otherwise `log_path`, when set,
        // is opened for appending at start() and closed at stop().
        std::FILE* log = nullptr;
        std::string log_path;
    };

    SyncServer();
    explicit SyncServer(Options options);
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // Binds and serves on a thread of its own; false when binding fails or the server does not
    // run within five seconds.
    bool start();
    // Releases held answers and stops; waits for the serving thread.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https when tls); with `host`, that host name instead.
    std::string origin(std::string_view host = "127.0.0.1") const;

    // The request log goes to `log` (null: nowhere) in place of the one of the options: first
    // the requests recorded so far, then each one as it arrives. The caller keeps it open until
    // stop().
    void set_log(std::FILE* log);

    std::vector<Recorded> requests() const;
    void clear_requests();
    // Waits (at most `timeout`) until `count` requests have arrived.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

    // `method` "*" matches every method and `path` "*" every path; the path is the decoded one.
    void inject(std::string method, std::string path, Fault fault);
    void clear_faults();

    // ---- data ----
    // Adds an account directly; its id.
    std::string add_user(const std::string& username, const std::string& auth,
                         nlohmann::json data = nlohmann::json::object());
    // The user names of the accounts, sorted.
    std::vector<std::string> usernames() const;
    // The id of the account called `username`, if any.
    std::optional<std::string> user_id(const std::string& username) const;
    // The auth the account `id` joined with (or was last given), if there is such an account.
    std::optional<std::string> user_auth(const std::string& id) const;
    // The data the server keeps for the account `id` (what GET /users/{id} answers).
    std::optional<nlohmann::json> user_data(const std::string& id) const;
    std::optional<std::string> attachment(const std::string& note_id) const;
    // Holds `bytes` as the note's attachment, as an upload would (no sync record is made); the
    // file address GET /files/{id} then serves them.
    void set_attachment(const std::string& note_id, std::string bytes);
    // GET /notes/{id}/attachment hands out "<origin>/files/<id>" on that origin (another server,
    // which holds the bytes) instead of this server's own, whether or not it holds the note;
    // empty goes back to this server.
    void set_file_origin(std::string origin);
    // Sync records stored for a user, oldest first.
    std::vector<nlohmann::json> records(const std::string& user_id) const;

private:
    struct User {
        std::string id;
        std::string username;
        std::string auth;
        nlohmann::json data;
    };
    struct SyncItem {
        int64_t sync_id;
        std::string user_id;
        nlohmann::json record;
    };
    struct FaultEntry {
        std::string method;
        std::string path;
        Fault fault;
    };

    std::string add_user_locked(const std::string& username, const std::string& auth,
                                nlohmann::json data);
    void write_log(const Recorded& r);
    void handle(const httplib::Request& req, httplib::Response& res);
    bool apply_fault(const httplib::Request& req, httplib::Response& res);
    void route(const httplib::Request& req, httplib::Response& res);
    // The id of the user the request authenticates, or none.
    std::optional<std::string> authenticated(const httplib::Request& req) const;
    void hold_until_stopped(std::chrono::milliseconds cap);
    int64_t add_record(const std::string& user_id, nlohmann::json record);
    nlohmann::json sync_reply(const std::string& user_id, int64_t after) const;

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool started_ = false;
    std::FILE* log_ = nullptr;
    bool own_log_ = false;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;  // new records, new requests, stop
    bool stopping_ = false;
    std::vector<Recorded> requests_;
    std::vector<FaultEntry> faults_;
    std::map<std::string, User> users_;
    int64_t next_user_ = 1;
    std::vector<SyncItem> items_;
    int64_t next_sync_ = 1;
    std::map<std::string, std::string> attachments_;
    std::string file_origin_;
};

}  // namespace quilm_test

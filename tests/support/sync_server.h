#pragma once
// A real sync server for tests, benchmarks and the demo: HTTP (or HTTPS with given certificate
// files) on 127.0.0.1, a free port unless one is asked for. It keeps users, sync records and
// attachments in memory and serves the routes the core calls, so that several devices of one
// user (or of several users) can sync through it. Every request is recorded as it arrived
// (method, raw target, headers, decoded body, chunked or not), and faults can be put on any
// route: a status with a chosen body, a body that is not UTF-8, an answer that never comes, a
// connection reset before any answer, a body cut short of its Content-Length, a redirect, a slow
// trickle; each for every request or for the first N. Two faults let the route handle the request
// first: a lost answer (stored, then the connection closed with nothing sent, as when a network
// drops the answer) and a late one (stored, then answered after a pause, so that long polls of
// the sending device and of others get what it stored before its sender hears the answer).
//
// Accounts: POST /users joins (a taken user name is refused with 409) and keeps the auth and the
// data sent; POST /auth answers the id of the user whose Basic credentials match the stored
// auth, 401 otherwise; every other route but joining and file downloads wants those credentials.
// GET /users/{id} answers the account's data. PUT /users/{id} (a password change; only as that
// user, 401 otherwise; 400 when the body lacks "auth", "keychain" or "user") takes the body's
// "auth" as the account's auth and its "user" as the account's data (its "username" as the
// login name, the id staying the server's), so that only the new credentials log in; each entry
// of "keychain" replaces the data of the user's stored "keychain" records whose item_id is the
// entry's "id", so that a fresh /sync/full gets the re-encrypted keychain; then one record
// {"type": "user", "action": "change-password", "item_id": id, "data": the body's "user"} and,
// after it, one "keychain" record (action "edit") per entry are added under the user's next sync
// ids, so that the user's other devices learn of the change and store the keychain they will
// open with the new passphrase; the answer is {"sync_ids": [the ids of the records added]}. The
// old credentials still read GET /sync (only that), so that a device that was not waiting on a
// long poll at that moment still hears of the change; they log in no more.
// DELETE /users/{id} (only as that user) removes the account, whose requests then get 401, and
// answers true.
//
// Sync: each user has a sequence of sync ids of their own, 1, 2, 3, ... POST /sync gives every
// accepted record the next one, stores it (a "user" record of the caller also updates the
// account's data) and answers {"success": [each record as sent, with "sync_ids": [its id]],
// "failures": [], "blocked": []}; a scripted reply (script_sync, script_sync_reply) can take its
// place. GET /sync?sync_id=N answers the user's records with a sync id above N, each with that
// id as "id" (text), and "sync_id": the user's latest id (N when that is lower). With
// immediate=0 and nothing newer, it holds until a record of that user arrives (from any device)
// or `poll_hold` passes; immediate=1 (or no immediate) answers at once. GET /sync/full answers
// everything of the user. A device thus sees the others' changes and its own as echo, under the
// ids it was given in "success". POST /feedback answers true and keeps the "body" text.
// Both GET routes stream their answer in chunks (Transfer-Encoding: chunked) of about 64 KiB,
// made one at a time, so that an account of a million records is never held as one text; the
// text is the one a single JSON dump of that object would give. An answer holds the records up
// to the user's latest id when it began: what is stored while it goes out comes in the next one.
//
// Generated notes: for accounts of 100,000 notes and more, generate_notes gives a user a block
// of note records made from the user's own stored "note" records (the templates) without
// storing each: record i of the user's generated ones copies template i % (number of
// templates), with "item_id" and the data's "id" both generated_note_id(i) and action "add".
// Everything else of the template (the data's "body", "keys" and "space_id" too) stays as
// stored, so that a device opens every copy with the keys it got with the template. A block
// takes the user's next sync ids, one per record, and records stored later come after it.
// Generated records are the user's alone: members of a shared space a template names do not
// get them, and the space's tables (what a new member's sync gets) do not know them.
// POST /test/generate-notes with the body {"count": N} does it for the authenticated user and
// answers {"generated": N, "sync_id": the user's latest id}; 400 for a body without a
// non-negative integer "count", 409 when the user has no note record to copy. It is there for
// a server in another process (tools/quilm-sync-server under a benchmark).
//
// Shared spaces: a "space" record of action "add" for a space the server does not know makes
// it known, owned by the user who sent it. From then on the server keeps per space its owner,
// its members (the owner among them, role "owner") and its open invites, and every record of
// the space (the "space" record itself; "board" and "note" records whose data names it as
// "space_id", or that were stored under it before; "file" records of its notes) is stored under
// the next sync id of every member, so each member's /sync and /sync/full get it; the sender's
// id is the one in "success". A write into a known space needs the sender's role to allow it,
// as the client's own check does ("owner": everything; "admin": all but deleting the space and
// handing it over; "moderator": boards and notes; "member": notes; "guest": nothing; a
// non-member nothing); a refused record is listed under "failures" with "error": {"code": 403,
// "msg": "permission denied"} and stored nowhere. Records of spaces the server does not know
// stay the sender's alone, as above. A deleted space is forgotten.
//
// The routes of a space, each on "/spaces/{space id}/..." (each id one path segment,
// percent-decoded); a space the server does not know gets 404, a caller who is no member (and,
// for accepting or declining, not the invitee) 403, a refused permission 403, an unknown member
// or invite 404, a malformed body 400:
//   PUT    owner/{user id}         the space's owner only; the user must be a member: it gets the
//                                  role "owner" and the old owner "admin". Answers the space.
//   PUT    members/{user id}       "edit-space-member": the body is a member; its "role" (any
//                                  but "owner", and not on the owner's entry, else 400) replaces
//                                  the member's. Answers the member as stored.
//   DELETE members/{user id}       the member itself (leaving) or "delete-space-member"; the
//                                  owner cannot be removed (400). Answers {"sync_ids"}.
//   POST   invites                 "add-space-invite": the body is the invite's clear JSON with a
//                                  string "id" and "to_user" ("space_id", when there, the
//                                  path's): kept exactly as received (invite_body), refused with
//                                  409 for an id already open or an address already a member's.
//                                  The invitee, the account whose user name or "email" equals
//                                  "to_user" (any letter case), gets it by sync as a record
//                                  {"type": "invite", "action": "add", "item_id": invite id,
//                                  "data": the invite}. Answers {"sync_ids"}.
//   POST   invites/accepted/{id}   the invitee only: joins it as a member with the invite's role
//                                  and removes the invite. The invitee's sync then gets, in this
//                                  order, the space ("add"), the invite's "delete" and the
//                                  space's current boards, notes and files. Answers the space and
//                                  "sync_ids" (the first two, which the accepting device has).
//   PUT    invites/{id}            "edit-space-invite": the body (its "id", when there, the
//                                  path's) replaces the invite; the invitee gets an "edit"
//                                  record (a new invitee an "add", a former one a "delete").
//                                  Answers the invite as stored and "sync_ids".
//   DELETE invites/{id}            the invitee (declining) or "delete-space-invite"
//                                  (withdrawing): removes it; the invitee gets its "delete".
//                                  Answers {"sync_ids"}.
// "The space" is the latest "space" record's data with "user_id" (a JSON integer when it is
// one), "members" and "invites" as the server holds them. Each change of owner, members or
// invites also sends every member that space as a "space" "edit" record (only when a "space"
// record was ever stored), and "sync_ids" lists the caller's own sync ids of what the call
// stored, which its device skips. A member is {"id", "user_id", "space_id", "username", "role",
// "permissions", "created", "updated"}, its id a decimal text the server assigns. A removed
// member gets nothing further of the space.
//
// Every wait inside is bounded: a held answer ends at stop() (or after a minute), a late one
// after its pause (or at stop()), a long poll after `poll_hold`, and start() gives up after five
// seconds.
//
// Thread-safety: all methods may be called from any thread while the server runs. A sync judge
// (script_sync) runs on a server thread without the server's lock held, so it may call them too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
    // The request as the server library hands it over.
    static Recorded of(const httplib::Request& req);
};

// A fault put on a route: in place of its normal answer, or (lose_answer, late_answer) on the
// way out of it.
struct Fault {
    enum class Kind { Status, NoAnswer, Redirect, Trickle, Reset, Truncated, LoseAnswer, Late };
    Kind kind = Kind::Status;
    int status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::string location;
    std::chrono::milliseconds interval{0};  // Trickle: pause before each byte; Late: the pause
    size_t sent = 0;                        // Truncated: bytes of the body that go out
    int times = -1;                         // requests it takes; -1: every one

    // A status with a body (204 and an empty body included).
    static Fault answer(int status, std::string body,
                        std::string content_type = "application/json");
    // A JSON text whose bytes are not UTF-8 (a lone continuation byte, an overlong form, 0xFF).
    static Fault non_utf8(int status = 200);
    // Holds the request without answering until stop() (at most a minute); the route never
    // sees it.
    static Fault no_answer();
    // The route handles the request (a POST /sync stores its records), then the connection is
    // closed (FIN, no reset) with nothing sent: the client never reads the answer.
    static Fault lose_answer();
    // The route handles the request, then its answer waits `pause` (or until stop()) before it
    // goes out as the route made it.
    static Fault late_answer(std::chrono::milliseconds pause);
    // Closes the connection at once, nothing sent: the client sees a reset (RST).
    static Fault reset();
    static Fault redirect(int status, std::string location);
    // The body, one byte at a time with `interval` before each.
    static Fault trickle(std::string body, std::chrono::milliseconds interval, int status = 200);
    // The status and a Content-Length of the whole body, then its first `sent` bytes, then the
    // connection closed.
    static Fault truncated(std::string body, size_t sent, int status = 200);
    Fault&& once() && {
        times = 1;
        return std::move(*this);
    }
    // Only the next `n` requests, then the route answers again.
    Fault&& take(int n) && {
        times = n;
        return std::move(*this);
    }
};

// What a scripted POST /sync does with one record of the batch.
struct SyncVerdict {
    enum class Kind { Accept, Refuse, Block };
    Kind kind = Kind::Accept;
    nlohmann::json error;  // Refuse: put on the record as "error"; null: no "error"

    // Stored under the next sync id and listed under "success", as without a script.
    static SyncVerdict accept() { return {}; }
    // Not stored; listed under "failures" with "error": {"code": code, "msg": msg} (code a JSON
    // number or text).
    static SyncVerdict refuse(nlohmann::json code, std::string msg) {
        return {Kind::Refuse, {{"code", std::move(code)}, {"msg", std::move(msg)}}};
    }
    // Not stored; listed under "failures" without "error".
    static SyncVerdict refuse_without_error() { return {Kind::Refuse, nullptr}; }
    // Not stored; listed under "blocked".
    static SyncVerdict block() { return {Kind::Block, nullptr}; }
};

// Decides each record of a scripted batch; it gets the record as the client sent it.
using SyncJudge = std::function<SyncVerdict(const nlohmann::json& record)>;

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
    // Faults are tried in the order they were put; the first that matches and has requests
    // left answers.
    void inject(std::string method, std::string path, Fault fault);
    void clear_faults();

    // How long a long poll is held from now on.
    void set_poll_hold(std::chrono::milliseconds hold);
    // How long PUT /users/{id} waits between making the change (its records already out to
    // long polls) and answering: the changing device may hear its own change first.
    void set_password_reply_delay(std::chrono::milliseconds delay);
    // The next POST /spaces/{id}/invites/accepted/{invite} that the server grants runs
    // `meanwhile` on its server thread once the change is made (the new member's records stored,
    // long polls told) and before the answer goes out, without the server's lock held: what the
    // accepting device may hear before its answer. That one call only.
    void before_accept_answer(std::function<void()> meanwhile);

    // ---- scripted sync replies ----
    // Scripts are used in the order they were given, each for `batches` POST /sync (-1: every
    // one, so the scripts after it never come); a batch the server refuses as malformed (400)
    // uses none. Without a script left the reply is computed as usual.
    //
    // The next batches are answered with `reply` as it stands (any JSON, also one the client
    // cannot read) and nothing of them is stored.
    void script_sync_reply(nlohmann::json reply, int batches = 1);
    // The next batches have each record decided by `judge`: accepted ones are stored and listed
    // under "success" with their sync ids, refused ones under "failures", blocked ones under
    // "blocked", each list in the batch's order.
    void script_sync(SyncJudge judge, int batches = 1);
    void clear_sync_scripts();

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
    // Sync records stored for a user, oldest first, each with its sync id as "id". Generated
    // records are not among them (see generated_template and generated_templates).
    std::vector<nlohmann::json> records(const std::string& user_id) const;
    // The latest sync id given to the user's records, generated ones included; 0 before the
    // first.
    int64_t last_sync_id(const std::string& user_id) const;

    // ---- generated notes (see above) ----
    // Gives the user `count` further generated records under the next `count` sync ids; the
    // templates are the user's stored "note" records whose data is an object, in the order they
    // were stored, copied once per call. Calls add up: the user's generated records are
    // numbered on from the previous call's. Nothing per record is kept. False, and nothing
    // done, when the user has no such record. Wakes long polls of the user.
    bool generate_notes(const std::string& user_id, size_t count);
    // The "item_id" of generated record `i`: 80 lowercase hexadecimal characters, a fixed
    // creation time and client id, then `i` as 16 digits, so that the ids sort as the
    // records are numbered.
    static std::string generated_note_id(size_t i);
    // The number of generated records of the user.
    size_t generated_count(const std::string& user_id) const;
    // The index in generated_templates of the template record `i` copies; none when the user
    // has fewer generated records.
    std::optional<size_t> generated_template(const std::string& user_id, size_t i) const;
    // The templates of the user's latest call of generate_notes, as records() gives them. A
    // later call finds the same records first (stored records only ever follow), so the list
    // serves the records of every earlier call too.
    std::vector<nlohmann::json> generated_templates(const std::string& user_id) const;
    // The "body" texts of the feedback received, in order of arrival.
    std::vector<std::string> feedback() const;
    // The space as the server answers it (see above), if the server knows it.
    std::optional<nlohmann::json> space(const std::string& space_id) const;
    // The body of an open invite exactly as it was posted (or last put), if it is open.
    std::optional<std::string> invite_body(const std::string& space_id,
                                           const std::string& invite_id) const;

private:
    struct User {
        std::string id;
        std::string username;
        std::string auth;
        nlohmann::json data;
        // (user name, auth) of before each password change: they read GET /sync only.
        std::vector<std::pair<std::string, std::string>> retired;
    };
    struct SyncItem {
        int64_t sync_id;
        std::string user_id;
        nlohmann::json record;
    };
    // The templates of a block and their texts cut where a copy's own values go (defined
    // with the streaming).
    struct NoteTemplates;
    // One call of generate_notes: the user's generated records `base` .. base + count - 1
    // under the sync ids first .. first + count - 1.
    struct GeneratedBlock {
        int64_t first = 0;
        size_t count = 0;
        size_t base = 0;
        std::shared_ptr<const NoteTemplates> templates;
    };
    // One answer of GET /sync or /sync/full as it goes out, piece by piece.
    class SyncStream;
    struct OpenInvite {
        std::string id;
        std::string body;  // as received
        nlohmann::json invite;
        std::string to_user;
    };
    struct SharedSpace {
        std::string id;
        std::string owner;
        std::vector<nlohmann::json> members;
        std::vector<OpenInvite> invites;
        nlohmann::json stored;  // the latest "space" record's data; null before the first
        // The current record of each board, note and file of the space, in order of first
        // write: what a new member's sync gets. Keyed by that order; `item_order` finds an
        // item's key by item_key, so that a write costs no scan (an import sends thousands).
        std::map<uint64_t, nlohmann::json> items;
        std::unordered_map<std::string, uint64_t> item_order;
    };
    struct FaultEntry {
        std::string method;
        std::string path;
        Fault fault;
    };
    struct SyncScript {
        std::optional<nlohmann::json> reply;  // set: answered as it stands
        SyncJudge judge;
        int batches = 1;
    };

    std::string add_user_locked(const std::string& username, const std::string& auth,
                                nlohmann::json data);
    void write_log(const Recorded& r);
    void handle(const httplib::Request& req, httplib::Response& res);
    bool apply_fault(const httplib::Request& req, httplib::Response& res);
    void route(const httplib::Request& req, httplib::Response& res);
    // The id of the user the request authenticates, or none.
    std::optional<std::string> authenticated(const httplib::Request& req) const;
    // The user whose credentials before a password change the request carries.
    std::optional<std::string> retired_credentials(const httplib::Request& req) const;
    void hold_until_stopped(std::chrono::milliseconds cap);
    int64_t add_record(const std::string& user_id, nlohmann::json record);
    // The caller holds lock_ and notifies changed_ after.
    int64_t add_record_locked(const std::string& user_id, nlohmann::json record);
    bool generate_notes_locked(const std::string& user_id, size_t count);
    // What an answer with the user's records after `after` holds: the latest id now and the
    // blocks of the range. The caller holds lock_; the stream takes it for each piece it makes.
    std::shared_ptr<SyncStream> sync_stream_locked(const std::string& user_id, int64_t after);
    // Sets `res` to stream `stream`'s pieces.
    static void answer_sync(httplib::Response& res, std::shared_ptr<SyncStream> stream);
    void generate_route(const std::string& user_id, const httplib::Request& req,
                        httplib::Response& res);
    // Takes one batch from the first script, if any.
    std::optional<SyncScript> next_sync_script();
    void post_sync(const std::string& user_id, const httplib::Request& req, httplib::Response& res);
    void put_user(const std::string& user_id, const httplib::Request& req, httplib::Response& res);

    // ---- shared spaces; the *_locked ones want lock_ held ----
    // The spaces a record belongs to (none: the sender's alone): the one it names and, for a
    // move, the one it was in.
    std::vector<std::string> record_spaces_locked(const nlohmann::json& record) const;
    // Whether `user_id` may store `record` into the spaces it belongs to.
    bool may_write_locked(const std::string& user_id, const nlohmann::json& record,
                          const std::vector<std::string>& spaces) const;
    // Stores an accepted record under every recipient's next sync id (the sender's first) and
    // keeps the spaces' tables current; the sender's id.
    int64_t store_record_locked(const std::string& user_id, const nlohmann::json& record,
                                const std::vector<std::string>& spaces);
    nlohmann::json member_json_locked(const SharedSpace& s, const std::string& user_id,
                                      const std::string& role);
    nlohmann::json space_json_locked(const SharedSpace& s) const;
    // Sends every member the space as a "space" "edit" record ("add" for `joined`); the
    // caller's sync id, if it got one.
    std::optional<int64_t> publish_space_locked(const SharedSpace& s, const std::string& caller,
                                                const std::string& joined = {});
    // The account `to_user` addresses: user name or "email", any letter case.
    std::optional<std::string> addressee_locked(const std::string& to_user) const;
    // One call of a space route (segments: the path's, decoded, "spaces" first): its status
    // and answer.
    std::pair<int, nlohmann::json> space_call_locked(const std::string& user_id,
                                                     const std::vector<std::string>& segments,
                                                     const httplib::Request& req);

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
    std::chrono::milliseconds password_reply_delay_{0};
    std::function<void()> before_accept_answer_;
    std::vector<Recorded> requests_;
    std::vector<FaultEntry> faults_;
    std::map<std::string, User> users_;
    int64_t next_user_ = 1;
    std::vector<SyncItem> items_;
    // The shared space that holds each board and note (by item_key), and the next write order.
    std::unordered_map<std::string, std::string> item_space_;
    uint64_t next_item_order_ = 0;
    std::map<std::string, int64_t> last_sync_;                      // per user id
    std::map<std::string, std::vector<GeneratedBlock>> generated_;  // per user id, oldest first
    std::deque<SyncScript> sync_scripts_;
    std::vector<std::string> feedback_;
    std::map<std::string, std::string> attachments_;
    std::string file_origin_;
    std::map<std::string, SharedSpace> spaces_;
    int64_t next_member_ = 1;
};

}  // namespace quilm_test

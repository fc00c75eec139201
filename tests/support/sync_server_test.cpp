// The local sync server itself: what the host tests read back from it (the request log, the
// stored accounts and records) must be what a client sent, and its account and sync routes must
// answer as the core expects, faults included.

#include "support/sync_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/tls_files.h"

namespace {

using nlohmann::json;
using quilm_test::Fault;
using quilm_test::SyncServer;

// The value of an HTTP Basic Authorization header: name and secret joined by ":" and written in
// the standard, padded base64 alphabet. For "alice" and "s3cret" the plain text has 12 bytes, so
// 16 characters follow "Basic ". The raw socket requests and the httplib calls both take their
// credentials from here, which lets a test search a log for the exact text it sent.
std::string basic(const std::string& name, const std::string& auth) {
    const std::string plain = name + ":" + auth;
    // The macro counts the terminating NUL that sodium_bin2base64 writes as well: 17 for the 12
    // bytes of "alice:s3cret". A string without room for it would be too short for the encoder.
    std::string out(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoder's NUL sits inside the string as an ordinary character. Left there, it would
    // become part of the header value.
    out.resize(out.size() - 1);
    return "Basic " + out;
}

// The whole file as one string. A file that cannot be opened gives an empty string just like an
// empty one, so callers notice a missing file through their checks of the content.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

struct Reply {
    // Stays -1 when no HTTP answer came at all (connection refused, reset or timed out). No real
    // status has that value, so a comparison with an expected status fails instead of passing by
    // accident.
    int status = -1;
    std::string body;
};

// What came back on one connection: every byte until the server closed it, and whether it
// closed with a reset.
struct Wire {
    std::string bytes;
    // Means something only together with `closed`: it tells an ECONNRESET from an orderly end, and
    // both of them set `closed`.
    bool reset = false;
    bool closed = false;  // false: still open when the five seconds were up
    // Up to and including the blank line, so that the last header still ends in "\r\n" and can be
    // looked up as a whole line like the others. For "HTTP/1.1 200 OK\r\n\r\n" the find gives 15
    // and the head is 19 bytes long. Needs a head that has arrived completely; body() checks for
    // the blank line before it gets here.
    std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
    bool chunked() const {
        // The "\r\n" on both sides makes this match a complete header line, in exactly this
        // spelling, and not a part of some longer value.
        return head().find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
    }
    // The body, its chunked framing (when the head announces it) taken off.
    std::string body() const {
        const size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        std::string raw = bytes.substr(end + 4);
        if (!chunked()) return raw;
        std::string out;
        // The offsets from chunks() count from the first byte after the blank line, the same start
        // that `raw` has here. The two cuts must stay alike, or the wrong bytes are joined.
        for (const auto& [at, size] : chunks()) out.append(raw, at, size);
        return out;
    }
    // Where each chunk's data starts in the raw body, and its size; the closing empty chunk not
    // among them. A framing error ends the list.
    std::vector<std::pair<size_t, size_t>> chunks() const {
        // Walks the framing: a hexadecimal size, "\r\n", that many bytes, "\r\n". For
        // "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the data starts at 3 with size 5,
        // and the next chunk begins at 1 + 2 + 5 + 2 = 10, where the size 0 ends the walk. Sizes
        // are kept apart from the data because a test checks how big the pieces were.
        const std::string raw = bytes.substr(bytes.find("\r\n\r\n") + 4);
        std::vector<std::pair<size_t, size_t>> out;
        size_t at = 0;
        while (at < raw.size()) {
            const size_t line_end = raw.find("\r\n", at);
            if (line_end == std::string::npos) break;
            // strtoul stops at the first character that is no hexadecimal digit, here the "\r"
            // after the size. A line without a number gives 0 and so ends the list like the
            // closing chunk does.
            const size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
            // The second test asks for the chunk's data and the "\r\n" behind it. A chunk cut
            // short by a broken connection is therefore left out and not reported with bytes that
            // are not there.
            if (size == 0 || line_end + 2 + size + 2 > raw.size()) break;
            out.emplace_back(line_end + 2, size);
            at = line_end + 2 + size + 2;
        }
        return out;
    }
};

// A new connection to the server with `request` sent as it stands; -1 when that fails. A
// receive buffer of `receive_buffer` bytes (0: the system's) makes a big answer wait on the
// reader.
int send_request(int port, const std::string& request, int receive_buffer = 0) {
    // The descriptor belongs to the caller once it is returned and has to be closed there; on the
    // failing paths it is closed here before -1 goes back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Has to happen before connect: TCP settles the window it can offer while connecting, and a
    // buffer shrunk later would not reliably hold the sender back.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One send is enough for the short requests made here, and a partial one counts as a failure.
    // MSG_NOSIGNAL turns a connection the server has already closed into an error code; without it
    // SIGPIPE would end the whole test program.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` into `out` until the server closes the connection or, with `until`, until
// the bytes hold that text; five seconds at most.
void read_wire(int fd, Wire& out, std::string_view until = {}) {
    // Appends to `out`, so it may be called twice on one connection: first with `until` to stop
    // after the head, then without it to take the rest. Every call has five seconds of its own.
    // Running out of time leaves `closed` false, which the callers check to tell a hanging
    // connection from a finished one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested before waiting, so text that an earlier read already brought in ends the call
        // without another byte being needed. More than the text may have been read by then, since
        // recv takes whatever is there.
        if (!until.empty() && out.bytes.find(until) != std::string::npos) return;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline above is looked at again even if nothing
        // arrives. A timeout and a poll error both just lead to the next round.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Reached for 0 (the server closed in order) and for an error alike. errno is read right
        // after recv, before another call could change it.
        out.closed = true;
        out.reset = n < 0 && errno == ECONNRESET;
        return;
    }
}

// Sends `request` as it stands on a new connection and reads until the server closes it.
Wire exchange(int port, const std::string& request) {
    // If the connection cannot be made, the Wire comes back empty with `closed` still false. A
    // test that expects silence from the server must therefore check `closed` too, or a server
    // that is not running would look the same.
    Wire out;
    const int fd = send_request(port, request);
    if (fd < 0) return out;
    read_wire(fd, out);
    close(fd);
    return out;
}

// One running server for each test, started with default options, and a client call to go with it.
// A test that needs other options calls start() again and then works with a new server.
class SyncServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(SyncServer::Options options) {
        // Replaces the running server if there is one. The accounts, records, faults and scripts
        // belong to the old object, so users must be added again afterwards, and the port has to
        // be asked for again, as call() does on every request.
        server_ = std::make_unique<SyncServer>(std::move(options));
        ASSERT_TRUE(server_->start());
    }

    // One request as the core makes it: JSON body, Basic credentials when given.
    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& authorization = "", const httplib::Headers& extra = {}) const {
        // A client, and so a connection, for each call. That is what lets several threads use
        // call() at the same time, and it keeps a connection broken by a fault from touching the
        // next call.
        httplib::Client cli("127.0.0.1", server_->port());
        // The target goes out as it is written. With httplib's own encoding a target such as
        // "/users/email/a%40b.c" might not reach the server in the form the test spelled out.
        cli.set_url_encode(false);
        // Longer than the holds that tests wait out (300 ms and 3 s) and shorter than the 20 s
        // one. A poll held for 20 s can thus succeed here only if something wakes it.
        cli.set_read_timeout(5, 0);
        httplib::Headers headers = extra;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        // Anything but GET, PUT and POST is sent as a DELETE. GET and DELETE ignore `body`, so
        // callers may pass "null" or nothing for them.
        httplib::Result r = method == "GET"    ? cli.Get(target, headers)
                            : method == "PUT"  ? cli.Put(target, headers, body, "application/json")
                            : method == "POST" ? cli.Post(target, headers, body, "application/json")
                                               : cli.Delete(target, headers);
        // No response of any kind: the default Reply with status -1.
        if (!r) return {};
        return {r->status, r->body};
    }

    std::unique_ptr<SyncServer> server_;
};

// Covers both ways to get a log: a path in the options, and a stream handed over while the server
// runs. The second one must not lose what was received before it.
TEST_F(SyncServerTest, LogsEachRequestAsSentAuthorizationIncluded) {
    const quilm_test::TempDir dir{"quilm-srvlog"};
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path path = dir.at("requests.log");
    SyncServer::Options options;
    options.log_path = path.string();
    start(options);

    const std::string auth = basic("alice", "s3cret");
    call("GET", "/users/email/a%40b.c?x=1", "", auth, {{"X-Test", "one"}});
    call("POST", "/auth", "null");
    // The server is stopped before the file is read, so that nothing is still being written when
    // the content is judged.
    server_->stop();
    const std::string log = read_file(path);
    // Raw target, not decoded; every header line as sent; an empty line after each request.
    EXPECT_TRUE(log.starts_with("GET /users/email/a%40b.c?x=1\n")) << log;
    EXPECT_NE(log.find("\nAuthorization: " + auth + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nX-Test: one\n"), std::string::npos) << log;
    // Two line ends in a row close one request and open the next. Finding them directly before
    // "POST /auth" proves the order and the separator in one step.
    const size_t second = log.find("\n\nPOST /auth\n");
    ASSERT_NE(second, std::string::npos) << log;
    // The second call passed no credentials. An Authorization line behind this point could only
    // have been carried over from the first request.
    EXPECT_EQ(log.find("Authorization", second), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\n\n"));
    // No client here sends a REMOTE_ADDR line, so one in the log would be something added on the
    // server's side and not part of the request.
    EXPECT_EQ(log.find("REMOTE_ADDR"), std::string::npos);

    // A log given later first gets the requests that came before it.
    start({});
    // Sent while the server has no log at all; it has to turn up as the first entry of the log
    // given below.
    call("GET", "/sync/full", "", auth);
    const std::filesystem::path later = dir.at("later.log");
    std::FILE* f = std::fopen(later.c_str(), "w");
    ASSERT_NE(f, nullptr);
    server_->set_log(f);
    call("GET", "/users/1", "", auth);
    // Stop comes before fclose: the server writes to this stream as long as it handles requests,
    // and the test is the one that closes it.
    server_->stop();
    std::fclose(f);
    const std::string text = read_file(later);
    EXPECT_TRUE(text.starts_with("GET /sync/full\n")) << text;
    EXPECT_NE(text.find("\n\nGET /users/1\n"), std::string::npos) << text;
}

// Joins an account, then runs a table of refusals and lookups against the same server. The table's
// rows rely on alice being the one account there.
TEST_F(SyncServerTest, AccountsJoinLogInAndRefuseWrongCredentials) {
    const json join = {{"auth", "000601000cabc"},
                       {"data", {{"pubkey", "PK"}, {"body", "B"}, {"username", "alice"}}},
                       {"username", "alice"}};
    const Reply joined = call("POST", "/users", join.dump());
    ASSERT_EQ(joined.status, 200) << joined.body;
    const json reply = json::parse(joined.body);
    ASSERT_TRUE(reply["id"].is_string());
    const std::string id = reply["id"];
    // The server adds its own id to the data the client sent and leaves the other fields alone.
    EXPECT_EQ(reply["data"],
              json({{"body", "B"}, {"id", id}, {"pubkey", "PK"}, {"username", "alice"}}));
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"alice"});
    EXPECT_EQ(server_->user_id("alice"), id);
    EXPECT_EQ(server_->user_auth(id), "000601000cabc");
    EXPECT_EQ(server_->user_data(id), reply["data"]);
    // An id the server does not know gives no value, which is distinct from an account with empty
    // credentials.
    EXPECT_EQ(server_->user_auth("nobody"), std::nullopt);

    const std::string good = basic("alice", "000601000cabc");
    // One request and what must come back. `what` appears in the failure message, because the rows
    // share a single loop and the line number alone would not name the row.
    struct Case {
        const char* what;
        std::string method, target, body, authorization;
        int status;
        std::string reply;  // empty: not checked
    };
    // The two refused joins for bob must leave nothing behind, otherwise the "unknown name" row
    // would find an account. A login answers with the id as a JSON string, hence json(id).dump(),
    // which includes the quotes. A lookup by e-mail that finds nobody is a 200 with "null", while
    // an unknown id is a 404.
    const Case cases[] = {
        {"the name taken", "POST", "/users", join.dump(), "", 409, ""},
        {"data not an object", "POST", "/users",
         json({{"auth", "x"}, {"data", 1}, {"username", "bob"}}).dump(), "", 400, ""},
        {"no auth", "POST", "/users", json({{"username", "bob"}}).dump(), "", 400, ""},
        {"login", "POST", "/auth", "null", good, 200, json(id).dump()},
        {"wrong auth", "POST", "/auth", "null", basic("alice", "000601000cabd"), 401, ""},
        {"unknown name", "POST", "/auth", "null", basic("bob", "000601000cabc"), 401, ""},
        {"no credentials", "POST", "/auth", "null", "", 401, ""},
        {"not base64", "POST", "/auth", "null", "Basic !!", 401, ""},
        {"the user", "GET", "/users/" + id, "", good, 200, reply["data"].dump()},
        {"the user, unauthenticated", "GET", "/users/" + id, "", "", 401, ""},
        {"no such user", "GET", "/users/77", "", good, 404, ""},
        {"by e-mail, none", "GET", "/users/email/x%40y.z", "", good, 200, "null"},
        {"by e-mail, the name", "GET", "/users/email/alice", "", good, 200, reply["data"].dump()},
        {"resend", "POST", "/users/confirmation/resend", "null", good, 200, "true"},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.method, c.target, c.body, c.authorization);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.what;
        }
    }
    // Still exactly one name: neither the duplicate nor the malformed joins created an account.
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"alice"});
}

// Joins of one name at once: exactly one account, whatever the interleaving.
TEST_F(SyncServerTest, OneAccountPerNameUnderConcurrentJoins) {
    // 40 names, each fought over by 8 threads. One join may win and the other seven have to hear
    // 409; repeating it gives the threads many chances to meet between the look-up of the name and
    // its insertion.
    constexpr int ROUNDS = 40;
    constexpr int THREADS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string name = "user" + std::to_string(round);
        const std::string body = json({{"auth", "a"}, {"username", name}}).dump();
        std::atomic<int> ok{0};
        std::atomic<int> taken{0};
        std::vector<std::thread> joins;
        for (int t = 0; t < THREADS; ++t) {
            // The threads write to the counters of this round by reference, so they have to be
            // joined before the round ends. The counters are atomic since several answers can come
            // in at once.
            joins.emplace_back([&] {
                const int status = call("POST", "/users", body).status;
                if (status == 200) ++ok;
                if (status == 409) ++taken;
            });
        }
        for (auto& j : joins) j.join();
        // A loaded machine may time a request out; what matters is that no name is given twice
        // and every answer that came says so.
        EXPECT_LE(ok.load(), 1) << name;
        // At least 7 of the 8 requests must have been answered with 200 or 409. One may be missing
        // because of a timeout, and any other status lowers the sum too.
        EXPECT_GE(ok.load() + taken.load(), THREADS - 1) << name;
        const auto names = server_->usernames();
        // Asked of the server and not derived from the answers: even if the winner's answer was
        // the one that timed out, its account has to exist exactly once.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    EXPECT_EQ(server_->usernames().size(), static_cast<size_t>(ROUNDS));
}

// Follows one batch through the server: the reply to the sender, the stored form, the full and the
// incremental download, and finally batches that must be refused.
TEST_F(SyncServerTest, SyncStoresWhatItGetsAndGivesItBackUnderItsSyncIds) {
    const std::string id = server_->add_user("alice", "s3cret");
    const std::string auth = basic("alice", "s3cret");
    const json keychain = {{"id", "local-1"}, {"action", "add"},    {"item_id", "k1"},
                           {"user_id", id},   {"type", "keychain"}, {"data", {{"k", 1}}},
                           {"errcount", 0}};
    // An edit of the account's own user record. Its data carries a foreign id and name on purpose,
    // to show that a synced record cannot change either of them.
    const json user = {
        {"id", "local-2"}, {"action", "edit"},
        {"item_id", id},   {"user_id", id},
        {"type", "user"},  {"data", {{"body", "NEW"}, {"id", "9"}, {"username", "mallory"}}}};
    const Reply posted = call("POST", "/sync", json::array({keychain, user}).dump(), auth);
    ASSERT_EQ(posted.status, 200) << posted.body;
    const json out = json::parse(posted.body);
    // The client's own records come back (their local ids too), each with its sync ids.
    ASSERT_EQ(out["success"].size(), 2u);
    // The sender gets its local id back, so it can match the verdict to its own record. In the
    // stored form below the same record has the sync id "1" as its id instead.
    EXPECT_EQ(out["success"][0]["id"], "local-1");
    EXPECT_EQ(out["success"][0]["sync_ids"], json::array({1}));
    EXPECT_EQ(out["success"][1]["sync_ids"], json::array({2}));
    EXPECT_EQ(out["failures"], json::array());
    EXPECT_EQ(out["blocked"], json::array());

    // The user's own record is now the account's data; id and name stay the server's.
    EXPECT_EQ(server_->user_data(id), json({{"body", "NEW"}, {"id", id}, {"username", "alice"}}));
    const auto stored = server_->records(id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["id"], "1");
    EXPECT_EQ(stored[0]["data"], keychain["data"]);
    // `sync_ids` is part of the answer to the sender and is not stored, so other devices do not
    // get it in a download.
    EXPECT_FALSE(stored[0].contains("sync_ids"));
    EXPECT_EQ(stored[1]["id"], "2");

    const Reply full = call("GET", "/sync/full", "", auth);
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(json::parse(full.body), json({{"records", stored}, {"sync_id", 2}}));
    const Reply after = call("GET", "/sync?sync_id=1&immediate=1", "", auth);
    // The sync_id in the query is the last one the client has: with 1 the answer starts at record
    // 2. The sync_id in the answer is what the client sends next time.
    EXPECT_EQ(json::parse(after.body), json({{"records", {stored[1]}}, {"sync_id", 2}}));
    EXPECT_EQ(call("GET", "/sync?sync_id=x&immediate=1", "", auth).status, 400);
    EXPECT_EQ(call("GET", "/sync/full").status, 401);

    // Another account sees none of it; a malformed batch stores nothing.
    server_->add_user("bob", "pw");
    const Reply other = call("GET", "/sync/full", "", basic("bob", "pw"));
    EXPECT_EQ(json::parse(other.body)["records"], json::array());
    // The first record of this batch is valid and the second is a number. A 400 together with the
    // unchanged count of 2 below shows that the batch is checked as a whole before anything is
    // stored.
    EXPECT_EQ(call("POST", "/sync", json::array({keychain, 5}).dump(), auth).status, 400);
    EXPECT_EQ(call("POST", "/sync", json({{"a", 1}}).dump(), auth).status, 400);
    EXPECT_EQ(server_->records(id).size(), 2u);
}

// Two halves with opposite holds: a short one that has to run out with nothing to report, and a
// long one that has to be cut short by a new record.
TEST_F(SyncServerTest, LongPollHoldsUntilARecordArrivesOrTheHoldEnds) {
    SyncServer::Options options;
    options.poll_hold = std::chrono::milliseconds(300);
    start(options);
    server_->add_user("alice", "s3cret");
    const std::string auth = basic("alice", "s3cret");

    auto t0 = std::chrono::steady_clock::now();
    const Reply idle = call("GET", "/sync?sync_id=0&immediate=0", "", auth);
    // The hold is 300 ms, the check asks for 250. The margin keeps rounding in the timers from
    // failing the test, while an answer given at once would still be caught.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(json::parse(idle.body)["records"], json::array());

    // Far above the five seconds in which call() gives up. If the record did not wake the poll,
    // `woken` would have no body to parse and no record to count.
    options.poll_hold = std::chrono::seconds(20);
    start(options);
    server_->add_user("alice", "s3cret");
    Reply woken;
    std::thread poll([&] { woken = call("GET", "/sync?sync_id=0&immediate=0", "", auth); });
    // The server was started afresh, so the first request it counts is the poll. Posting before
    // the poll has arrived would test a poll that finds the record already there, not one that is
    // woken.
    ASSERT_TRUE(server_->wait_for_requests(1, std::chrono::seconds(5)));
    t0 = std::chrono::steady_clock::now();
    const json rec = {{"action", "add"}, {"item_id", "s"}, {"user_id", "1"}, {"type", "space"}};
    call("POST", "/sync", json::array({rec}).dump(), auth);
    // `woken` is written by the polling thread and may be read only after this join.
    poll.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(json::parse(woken.body)["records"].size(), 1u);
}

// A fault put on a route answers in its place, also where the route would refuse the
// credentials; `once` leaves the next request to the route.
TEST_F(SyncServerTest, FaultsTakeEveryAccountAndSyncRoute) {
    const std::string id = server_->add_user("alice", "s3cret");
    const std::string auth = basic("alice", "s3cret");
    struct Case {
        std::string method, target, path, body;
        int normal;  // the status without the fault
    };
    // The join of bob also shows that the fault keeps the route from running: had the faulted
    // request created the account, the same body sent again would get 409 and not 200. The last
    // row is a 409 in normal service because alice has no note to copy.
    const Case cases[] = {
        {"POST", "/auth", "/auth", "null", 200},
        {"GET", "/users/" + id, "/users/" + id, "", 200},
        {"POST", "/users", "/users", json({{"auth", "a"}, {"username", "bob"}}).dump(), 200},
        {"GET", "/users/email/a%40b.c", "/users/email/a@b.c", "", 200},
        {"POST", "/users/confirmation/resend", "/users/confirmation/resend", "null", 200},
        {"GET", "/sync/full", "/sync/full", "", 200},
        {"GET", "/sync?sync_id=0&immediate=1", "/sync", "", 200},
        {"POST", "/sync", "/sync", "[]", 200},
        {"POST", "/test/generate-notes", "/test/generate-notes", R"({"count":1})", 409},
    };
    for (const Case& c : cases) {
        // Used up by the next matching request. The second call of the round therefore reaches the
        // route, and no fault is left over for the rows that follow.
        server_->inject(c.method, c.path, Fault::answer(200, R"("../x")").once());
        // Without credentials: the fault answers before any check.
        const Reply faulted = call(c.method, c.target, c.body);
        EXPECT_EQ(faulted.status, 200) << c.target;
        EXPECT_EQ(faulted.body, R"("../x")") << c.target;
        const Reply normal = call(c.method, c.target, c.body, auth);
        EXPECT_EQ(normal.status, c.normal) << c.target << ": " << normal.body;
        EXPECT_NE(normal.body, R"("../x")") << c.target;
    }
    // "*" stands for every method and every path here. Without once() or take() the fault stays,
    // so one registration answers all nine requests of the loop below.
    server_->inject("*", "*", Fault::answer(503, ""));
    for (const Case& c : cases) EXPECT_EQ(call(c.method, c.target, c.body, auth).status, 503);
}

// Each user counts sync ids of their own; the reply's "id" of a record is the sync id its sender
// got in "success", so a device recognises its own change coming back.
TEST_F(SyncServerTest, SyncIdsAreEachUsersOwnAndComeBackAsTheEcho) {
    const std::string alice = server_->add_user("alice", "a");
    const std::string bob = server_->add_user("bob", "b");
    const std::string as_alice = basic("alice", "a");
    const std::string as_bob = basic("bob", "b");
    auto note = [](const std::string& item) {
        return json({{"id", "local-" + item},
                     {"action", "add"},
                     {"item_id", item},
                     {"type", "note"},
                     {"data", {{"id", item}}}});
    };
    // Sends a batch and gives back the sync ids of the accepted records in their order, one list
    // for each record: [[1],[2]] for two notes stored first.
    auto post = [&](const std::string& auth, const json& batch) {
        const Reply r = call("POST", "/sync", batch.dump(), auth);
        EXPECT_EQ(r.status, 200) << r.body;
        const json reply = json::parse(r.body);
        json ids = json::array();
        for (const json& rec : reply["success"]) ids.push_back(rec["sync_ids"]);
        return ids;
    };
    EXPECT_EQ(post(as_alice, json::array({note("a1"), note("a2")})), json::parse("[[1],[2]]"));
    EXPECT_EQ(post(as_bob, json::array({note("b1")})), json::parse("[[1]]"));
    EXPECT_EQ(post(as_alice, json::array({note("a3")})), json::parse("[[3]]"));
    EXPECT_EQ(server_->last_sync_id(alice), 3);
    EXPECT_EQ(server_->last_sync_id(bob), 1);
    // An unknown user is not an error here, it has the id 0 like a user without records.
    EXPECT_EQ(server_->last_sync_id("99"), 0);

    // Reduces an answer to the two things the table compares: [id, item_id] of each record, and
    // the sync_id of the whole.
    auto ids_and_items = [&](const std::string& auth, const std::string& target) {
        const json r = json::parse(call("GET", target, "", auth).body);
        json out = json::array();
        for (const json& rec : r["records"]) out.push_back({rec["id"], rec["item_id"]});
        return json({out, r["sync_id"]});
    };
    struct Case {
        const char* what;
        std::string auth, target;
        json expected;  // [[id, item_id]...], sync_id
    };
    // A client that is ahead of the server (10 against 3) gets its own number back. The answer
    // does not pull it down to 3, just as an up-to-date client keeps its 3.
    const Case cases[] = {
        {"alice, all", as_alice, "/sync?sync_id=0&immediate=1",
         json::parse(R"([[["1","a1"],["2","a2"],["3","a3"]],3])")},
        {"alice, the newest", as_alice, "/sync?sync_id=2&immediate=1",
         json::parse(R"([[["3","a3"]],3])")},
        {"alice, up to date", as_alice, "/sync?sync_id=3&immediate=1", json::parse("[[],3]")},
        {"alice, ahead of the server", as_alice, "/sync?sync_id=10&immediate=1",
         json::parse("[[],10]")},
        {"bob, full", as_bob, "/sync/full", json::parse(R"([[["1","b1"]],1])")},
    };
    for (const Case& c : cases) EXPECT_EQ(ids_and_items(c.auth, c.target), c.expected) << c.what;

    // A password change through PUT /users is a record of the user with the account's data:
    // without data another device would take it for a bad item.
    const Reply put =
        call("PUT", "/users/" + alice,
             json({{"auth", "a2"}, {"keychain", json::array()}, {"user", {{"body", "B2"}}}}).dump(),
             as_alice);
    ASSERT_EQ(put.status, 200) << put.body;
    // Alice had three records, so the change is her fourth. The keychain in the request is empty
    // and adds no record of its own.
    EXPECT_EQ(json::parse(put.body), json({{"sync_ids", {4}}}));
    const json last = server_->records(alice).back();
    EXPECT_EQ(last["id"], "4");
    EXPECT_EQ(last["type"], "user");
    EXPECT_EQ(last["action"], "change-password");
    EXPECT_EQ(last["item_id"], alice);
    // The request gave only a body. The name it left out is kept from the account, and the id is
    // filled in by the server.
    EXPECT_EQ(last["data"], json({{"body", "B2"}, {"id", alice}, {"username", "alice"}}));
}

// A password change replaces the credentials, the account's data and the stored keychain (so a
// fresh download gets the new one); only the account itself may change or delete it.
TEST_F(SyncServerTest, PasswordChangeAndDeletionOfAnAccount) {
    const std::string id = server_->add_user("alice", "old");
    const std::string bob = server_->add_user("bob", "b");
    const std::string as_old = basic("alice", "old");
    // A keychain entry in the form it has both as a record's data and in the list of a password
    // change. The body is what tells the versions apart: "1" and "2" for the synced ones, "K1" and
    // "K3" for those of the change.
    auto entry = [&](const std::string& entry_id, const std::string& body) {
        return json({{"body", body},
                     {"id", entry_id},
                     {"item_id", "s1"},
                     {"type", "space"},
                     {"user_id", id}});
    };
    // k1 twice (added, then edited) and k2 are stored; k3 is new to the server.
    const json batch = json::array(
        {{{"action", "add"}, {"item_id", "k1"}, {"type", "keychain"}, {"data", entry("k1", "1")}},
         {{"action", "edit"}, {"item_id", "k1"}, {"type", "keychain"}, {"data", entry("k1", "2")}},
         {{"action", "add"}, {"item_id", "k2"}, {"type", "keychain"}, {"data", entry("k2", "3")}},
         {{"action", "add"}, {"item_id", "n1"}, {"type", "note"}, {"data", {{"id", "n1"}}}}});
    ASSERT_EQ(call("POST", "/sync", batch.dump(), as_old).status, 200);

    // The two fields are treated differently: the id "9" is dropped in favour of the account's
    // own, while the new name "alicia" is taken over. Later calls have to log in under that name.
    const json user = {{"body", "NEWBODY"}, {"id", "9"}, {"username", "alicia"}};
    const json keychain = json::array({entry("k1", "K1"), entry("k3", "K3")});
    struct Refused {
        const char* what;
        std::string target, body, authorization;
        int status;
    };
    const json full = {{"auth", "new"}, {"keychain", keychain}, {"user", user}};
    // The complete request with one key taken out, as text. It works on a copy, so `full` stays
    // usable for the other rows.
    auto without = [&](const char* key) {
        json b = full;
        b.erase(key);
        return b.dump();
    };
    const Refused refused[] = {
        {"no auth", "/users/" + id, without("auth"), as_old, 400},
        {"no keychain", "/users/" + id, without("keychain"), as_old, 400},
        {"no user", "/users/" + id, without("user"), as_old, 400},
        {"not an object", "/users/" + id, "[1]", as_old, 400},
        {"unauthenticated", "/users/" + id, full.dump(), "", 401},
        {"another account's", "/users/" + bob, full.dump(), as_old, 401},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(call("PUT", r.target, r.body, r.authorization).status, r.status) << r.what;
    }
    // Checked once after all refusals: the secret is the old one and the counter still stands at 4
    // from the batch, so none of them did half of the work.
    EXPECT_EQ(server_->user_auth(id), "old");
    EXPECT_EQ(server_->last_sync_id(id), 4);

    const Reply put = call("PUT", "/users/" + id, full.dump(), as_old);
    ASSERT_EQ(put.status, 200) << put.body;
    // The user's record, then one per keychain entry.
    EXPECT_EQ(json::parse(put.body), json({{"sync_ids", {5, 6, 7}}}));
    // From here on the account answers to the new secret, and the records 5 to 7 announce the
    // change to the other devices.
    EXPECT_EQ(server_->user_auth(id), "new");
    EXPECT_EQ(server_->user_data(id),
              json({{"body", "NEWBODY"}, {"id", id}, {"username", "alicia"}}));
    EXPECT_EQ(call("POST", "/auth", "null", as_old).status, 401);
    // The old credentials read the incremental sync only, so that other devices hear of it.
    EXPECT_EQ(call("GET", "/sync?sync_id=4", "", as_old).status, 200);
    EXPECT_EQ(call("GET", "/sync/full", "", as_old).status, 401);
    EXPECT_EQ(call("POST", "/sync", "[]", as_old).status, 401);
    const std::string as_new = basic("alicia", "new");
    EXPECT_EQ(call("POST", "/auth", "null", as_new).body, json(id).dump());

    // Compares the whole history after the change. Records 1 and 2 keep their ids and actions, but
    // both hold the new "K1"; k2 was not in the new list and keeps "3". k3 was unknown to the
    // server and still arrives as an edit, number 7.
    const json records = json::parse(call("GET", "/sync/full", "", as_new).body)["records"];
    json seen = json::array();
    for (const json& r : records) {
        seen.push_back(
            {r["id"], r["type"], r["action"], r["item_id"], r["data"].value("body", "")});
    }
    EXPECT_EQ(seen, json::parse(R"([["1","keychain","add","k1","K1"],
                                    ["2","keychain","edit","k1","K1"],
                                    ["3","keychain","add","k2","3"],
                                    ["4","note","add","n1",""],
                                    ["5","user","change-password",")" +
                                id + R"(","NEWBODY"],
                                    ["6","keychain","edit","k1","K1"],
                                    ["7","keychain","edit","k3","K3"]])"));

    // Valid credentials of one account give no right over another, and the refusal is a 401 as for
    // the password change above.
    EXPECT_EQ(call("DELETE", "/users/" + bob, "", as_new).status, 401);
    const Reply deleted = call("DELETE", "/users/" + id, "", as_new);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "true");
    EXPECT_EQ(server_->user_auth(id), std::nullopt);
    // The credentials that worked a moment ago now belong to nobody, so the answer is the one for
    // a wrong login.
    EXPECT_EQ(call("GET", "/sync/full", "", as_new).status, 401);
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"bob"});
}

// Two devices of one user: the one's held poll answers with the other's change as soon as it is
// posted; a poll of another user is not woken by it and ends with its hold.
TEST_F(SyncServerTest, HeldPollOfOneDeviceAnswersWithAnothersChange) {
    server_->add_user("alice", "a");
    server_->add_user("bob", "b");
    const std::string as_alice = basic("alice", "a");
    const std::string as_bob = basic("bob", "b");
    constexpr auto HOLD = std::chrono::milliseconds(3000);
    // Changed on the running server, so the accounts added above stay. It has to come before the
    // polls are sent, as they are to be held for this long.
    server_->set_poll_hold(HOLD);

    using Clock = std::chrono::steady_clock;
    Reply device_b;
    Reply bobs;
    Clock::time_point b_done;
    Clock::time_point bob_done;
    // Taken before the threads start. The wait measured for bob includes the time to get his
    // request out, which can only make it longer and not fail the lower bound.
    const auto t0 = Clock::now();
    std::thread b([&] {
        device_b = call("GET", "/sync?sync_id=0&immediate=0", "", as_alice);
        b_done = Clock::now();
    });
    std::thread other([&] {
        bobs = call("GET", "/sync?sync_id=0&immediate=0", "", as_bob);
        bob_done = Clock::now();
    });
    // Both polls must have reached the server before the record is posted. Otherwise alice's might
    // find the record waiting, and nothing would be said about waking.
    ASSERT_TRUE(server_->wait_for_requests(2, std::chrono::seconds(5)));
    const json rec = {{"action", "add"}, {"item_id", "n1"}, {"type", "note"}, {"data", {}}};
    const Reply posted = call("POST", "/sync", json::array({rec}).dump(), as_alice);
    const auto posted_at = Clock::now();
    b.join();
    other.join();
    ASSERT_EQ(posted.status, 200);
    // Half the hold, 1.5 s, leaves a slow machine room and is still well away from the 3 s at
    // which the poll would end unaided.
    EXPECT_LT(b_done - posted_at, HOLD / 2);
    const json got = json::parse(device_b.body);
    ASSERT_EQ(got["records"].size(), 1u);
    EXPECT_EQ(got["records"][0]["item_id"], "n1");
    EXPECT_EQ(got["records"][0]["id"], "1");
    EXPECT_EQ(got["sync_id"], 1);
    // Bob's poll ran its full time, within 100 ms. Had alice's record woken it, it would have
    // returned early with nothing to show.
    EXPECT_GE(bob_done - t0, HOLD - std::chrono::milliseconds(100));
    EXPECT_EQ(json::parse(bobs.body), json({{"records", json::array()}, {"sync_id", 0}}));

    // With something newer there already, and with immediate, a poll answers at once.
    const struct {
        // The first target asks from 0 with immediate=0 and has the record from above to return.
        // The second is up to date and asks for an immediate answer, so it returns without
        // records.
        std::string target;
        size_t records;
    } at_once[] = {{"/sync?sync_id=0&immediate=0", 1}, {"/sync?sync_id=1&immediate=1", 0}};
    for (const auto& c : at_once) {
        const auto start = Clock::now();
        const Reply r = call("GET", c.target, "", as_alice);
        EXPECT_LT(Clock::now() - start, HOLD / 2) << c.target;
        EXPECT_EQ(json::parse(r.body)["records"].size(), c.records) << c.target;
    }
}

// Scripts are used up in the order they were given: a fixed reply for one batch, then a judging
// function for two, then the server's own handling again. The table walks through exactly this
// sequence, so its rows cannot be reordered.
TEST_F(SyncServerTest, ScriptedSyncRepliesTakeThePlaceOfTheComputedOne) {
    const std::string id = server_->add_user("alice", "a");
    const std::string auth = basic("alice", "a");
    auto rec = [](const std::string& type, const std::string& item) {
        return json({{"id", "l-" + item}, {"action", "edit"}, {"item_id", item}, {"type", type}});
    };
    // Has nothing to do with the batch it will answer, and a key that sync replies do not normally
    // have. Both must come back unchanged.
    const json verbatim = {
        {"success", json::array()}, {"failures", {rec("note", "x")}}, {"extra", 1}};
    server_->script_sync_reply(verbatim);
    // Called for each record of a batch. The four outcomes end up in different places: a refusal
    // in "failures" with its error, one without an error there as the bare record, a block in
    // "blocked", an acceptance in "success". The 2 is the number of batches the function judges.
    server_->script_sync(
        [](const json& r) {
            if (r["type"] == "note") return quilm_test::SyncVerdict::refuse(500, "no notes");
            if (r["type"] == "board") return quilm_test::SyncVerdict::block();
            if (r["type"] == "space") return quilm_test::SyncVerdict::refuse_without_error();
            return quilm_test::SyncVerdict::accept();
        },
        2);
    const json mixed = {rec("note", "n1"), rec("board", "b1"), rec("keychain", "k1"),
                        rec("space", "s1"), rec("note", "n2")};
    json refused_n1 = rec("note", "n1");
    refused_n1["error"] = {{"code", 500}, {"msg", "no notes"}};
    json refused_n2 = rec("note", "n2");
    refused_n2["error"] = refused_n1["error"];
    // The keychain entry is third in the batch but the only one accepted. It gets sync id 1
    // because refused and blocked records do not use up a number.
    json accepted_k1 = rec("keychain", "k1");
    accepted_k1["sync_ids"] = {1};
    json accepted_n1 = rec("note", "n1");
    accepted_n1["sync_ids"] = {2};
    // One batch and its outcome. `stored` is the total the account holds after the step, not what
    // the step added.
    struct Step {
        const char* what;
        json batch;
        int status;
        json reply;  // null: not checked
        size_t stored;
    };
    // The fixed reply stores nothing even though the batch has five records. The malformed batch
    // gets its 400 before a script is consulted; that it used none up shows in the two judged rows
    // after it, which still find both uses. The last row is served by the normal route, and its
    // note gets sync id 2.
    const Step steps[] = {
        {"the reply as it stands", mixed, 200, verbatim, 0},
        {"a malformed batch uses no script", json::array({1}), 400, nullptr, 0},
        {"judged",
         mixed,
         200,
         {{"success", {accepted_k1}},
          {"failures", {refused_n1, rec("space", "s1"), refused_n2}},
          {"blocked", {rec("board", "b1")}}},
         1},
        {"judged, the second batch",
         json::array({rec("board", "b2")}),
         200,
         {{"success", json::array()},
          {"failures", json::array()},
          {"blocked", {rec("board", "b2")}}},
         1},
        {"no script left",
         json::array({rec("note", "n1")}),
         200,
         {{"success", {accepted_n1}}, {"failures", json::array()}, {"blocked", json::array()}},
         2},
    };
    for (const Step& s : steps) {
        const Reply r = call("POST", "/sync", s.batch.dump(), auth);
        EXPECT_EQ(r.status, s.status) << s.what;
        if (!s.reply.is_null()) {
            EXPECT_EQ(json::parse(r.body), s.reply) << s.what;
        }
        EXPECT_EQ(server_->records(id).size(), s.stored) << s.what;
    }

    // A script for every batch holds until cleared.
    server_->script_sync_reply(json::object(), -1);
    // Three batches in a row get the same empty object, so the count of -1 does not run down.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/sync", mixed.dump(), auth).body, "{}");
    server_->clear_sync_scripts();
    // With the scripts gone, the same five records are all accepted, among them those the judging
    // function turned away earlier.
    EXPECT_EQ(json::parse(call("POST", "/sync", mixed.dump(), auth).body)["success"].size(), 5u);
}

// The route answers true whatever the body holds, but keeps only a text under "body". Of the five
// bodies two are kept: "it works" and the empty text, which counts as a text. An object without
// "body", null and a number are answered and not kept.
TEST_F(SyncServerTest, FeedbackAnswersTrueAndKeepsTheText) {
    server_->add_user("alice", "a");
    const std::string auth = basic("alice", "a");
    const std::string bodies[] = {R"({"body":"it works"})", R"({"body":""})", "{}", "null",
                                  R"({"body":5})"};
    for (const std::string& b : bodies) {
        const Reply r = call("POST", "/feedback", b, auth);
        EXPECT_EQ(r.status, 200) << b;
        EXPECT_EQ(r.body, "true") << b;
    }
    EXPECT_EQ(call("POST", "/feedback", R"({"body":"x"})").status, 401);
    EXPECT_EQ(server_->feedback(), (std::vector<std::string>{"it works", ""}));
}

// What each fault puts on the wire, read byte by byte from a plain socket; the server serves
// normally after each.
TEST_F(SyncServerTest, FaultsOnTheWire) {
    server_->add_user("alice", "a");
    // "Connection: close" makes the server end the connection after a normal answer. Without it
    // the reads below could wait for their five seconds, as they stop only when the connection
    // closes.
    const std::string request =
        "GET /sync/full HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + basic("alice", "a") +
        "\r\nConnection: close\r\n\r\n";
    // 26 bytes long. The truncated cases announce this length in Content-Length while sending 5
    // bytes or none, which is what makes them truncated for the reader.
    const std::string normal = R"({"records":[],"sync_id":0})";
    // Quoted like a JSON string, with a stray continuation byte, an overlong form and 0xff inside.
    // The quotes are valid, so a parser has to fail because of the encoding and not because of the
    // grammar.
    const std::string not_utf8 = "\"\x80 \xc0\xaf \xff\"";
    struct Case {
        const char* what;
        Fault fault;
        std::string status_line;  // empty: nothing at all comes back
        std::vector<std::string> header_lines;
        std::vector<std::string> absent_headers;
        std::string body;
        bool reset;
    };
    const Case cases[] = {
        {"reset", Fault::reset(), "", {}, {}, "", true},
        {"truncated",
         Fault::truncated(normal, 5),
         "HTTP/1.1 200 OK",
         {"Content-Length: 26", "Content-Type: application/json"},
         {},
         normal.substr(0, 5),
         false},
        {"truncated before any byte",
         Fault::truncated(normal, 0, 500),
         "HTTP/1.1 500",
         {"Content-Length: 26"},
         {},
         "",
         false},
        {"not UTF-8",
         Fault::non_utf8(),
         "HTTP/1.1 200 OK",
         {"Content-Type: application/json"},
         {},
         not_utf8,
         false},
        {"text",
         Fault::answer(502, "bad gateway", "text/plain"),
         "HTTP/1.1 502",
         {"Content-Type: text/plain"},
         {},
         "bad gateway",
         false},
        {"empty", Fault::answer(204, "", ""), "HTTP/1.1 204", {}, {"Content-Type"}, "", false},
        {"redirect, same origin",
         Fault::redirect(307, server_->origin() + "/sync/full?x=1"),
         "HTTP/1.1 307",
         {"Location: " + server_->origin() + "/sync/full?x=1"},
         {},
         "",
         false},
        {"redirect, another origin",
         Fault::redirect(302, "http://127.0.0.2:9/sync/full"),
         "HTTP/1.1 302",
         {"Location: http://127.0.0.2:9/sync/full"},
         {},
         "",
         false},
    };
    for (const Case& c : cases) {
        // The table is const, so the fault is copied before it is limited to one request.
        server_->inject("GET", "/sync/full", Fault(c.fault).once());
        const Wire w = exchange(server_->port(), request);
        // A truncated answer must still end with the connection being closed. The reset flag then
        // separates an orderly end from a broken one.
        EXPECT_TRUE(w.closed) << c.what;
        EXPECT_EQ(w.reset, c.reset) << c.what;
        if (c.status_line.empty()) {
            EXPECT_EQ(w.bytes, "") << c.what;
        } else {
            EXPECT_TRUE(w.bytes.starts_with(c.status_line)) << c.what << ": " << w.bytes;
            // Matched with the line ends around it, so name and value must both be exactly right.
            // The absent headers below are looked up by name and colon, which finds them with
            // whatever value.
            for (const std::string& h : c.header_lines)
                EXPECT_NE(w.head().find("\r\n" + h + "\r\n"), std::string::npos)
                    << c.what << ": " << h << " in " << w.head();
            for (const std::string& h : c.absent_headers)
                EXPECT_EQ(w.head().find("\r\n" + h + ":"), std::string::npos)
                    << c.what << ": " << h;
            EXPECT_EQ(w.body(), c.body) << c.what;
        }
        // The fault was for one request. The same request again must get the normal body, which
        // also shows that the server survived what it just did to a connection.
        const Wire after = exchange(server_->port(), request);
        EXPECT_EQ(after.body(), normal) << "after " << c.what;
    }
    // The body that is not UTF-8 is no JSON a strict reader takes.
    EXPECT_FALSE(json::accept(not_utf8));
    EXPECT_TRUE(json::accept(normal));

    // A fault for N requests answers N times, then the route does.
    server_->inject("GET", "/sync/full", Fault::answer(503, "").take(2));
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        const Wire w = exchange(server_->port(), request);
        lines.push_back(w.bytes.substr(0, w.bytes.find("\r\n")));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 503 Service Unavailable",
                                               "HTTP/1.1 503 Service Unavailable",
                                               "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
}

// A POST /sync of one note record, as a client sends it on a connection of its own.
std::string sync_post(const std::string& authorization, const std::string& item) {
    const json rec = {{"id", "l-" + item},
                      {"action", "add"},
                      {"item_id", item},
                      {"type", "note"},
                      {"data", {{"id", item}, {"body", "B"}}}};
    // The body is built first because its length goes into the Content-Length header ahead of it.
    const std::string body = json::array({rec}).dump();
    return "POST /sync HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A lost answer: the route did its work (the batch is stored, a poll gets it), and the
// connection ends with nothing sent and no reset, on a fresh connection as on a kept one; then
// the route answers again.
TEST_F(SyncServerTest, LostAnswerStoresTheBatchAndSendsNothing) {
    const std::string id = server_->add_user("alice", "a");
    const std::string auth = basic("alice", "a");
    // One for each of the two posts that follow. The GET on the kept connection in between does
    // not count, as the fault is for POST /sync.
    server_->inject("POST", "/sync", Fault::lose_answer().take(2));

    const Wire lost = exchange(server_->port(), sync_post(auth, "n1"));
    EXPECT_TRUE(lost.closed);
    EXPECT_FALSE(lost.reset);
    EXPECT_EQ(lost.bytes, "");
    httplib::Client kept("127.0.0.1", server_->port());
    kept.set_keep_alive(true);
    kept.set_read_timeout(5, 0);
    const httplib::Headers headers = {{"Authorization", auth}};
    // Opens the connection and leaves it open, so that the post below travels on a connection that
    // has already served a request.
    ASSERT_TRUE(kept.Get("/sync/full", headers));
    const json second = json::array({{{"id", "l-n2"},
                                      {"action", "add"},
                                      {"item_id", "n2"},
                                      {"type", "note"},
                                      {"data", {{"id", "n2"}}}}});
    EXPECT_FALSE(kept.Post("/sync", headers, second.dump(), "application/json"));

    const auto stored = server_->records(id);
    // Exactly two. Had the client quietly sent the failed post a second time, n2 would be stored
    // twice and the count would be three.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["item_id"], "n1");
    EXPECT_EQ(stored[1]["item_id"], "n2");
    const Reply poll = call("GET", "/sync?sync_id=0&immediate=1", "", auth);
    EXPECT_EQ(json::parse(poll.body)["sync_id"], 2);

    // An empty batch: it shows that the route answers again without using up a sync id, so n3
    // below gets 3.
    const auto again = kept.Post("/sync", headers, "[]", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    const Wire answered = exchange(server_->port(), sync_post(auth, "n3"));
    EXPECT_FALSE(answered.reset);
    // Parsed without exceptions: text that is no JSON becomes a discarded value, and the check
    // after it prints the raw bytes instead of ending in a parse error.
    const json reply = json::parse(answered.body(), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << answered.bytes;
    EXPECT_EQ(reply["success"][0]["sync_ids"], json::array({3}));
}

// A late answer: what the route stored reaches a long poll of another client while the sender
// still waits; then the sender gets the route's own answer.
TEST_F(SyncServerTest, LateAnswerComesAfterAPollHasTheStoredBatch) {
    const std::string id = server_->add_user("alice", "a");
    const std::string auth = basic("alice", "a");
    // Two seconds is the window in which the poll must come back. It lies below the five-second
    // read timeout of call(), so the sender still gets its answer.
    server_->inject("POST", "/sync", Fault::late_answer(std::chrono::seconds(2)).once());
    const json batch = json::array(
        {{{"id", "l-n1"}, {"action", "add"}, {"item_id", "n1"}, {"type", "note"}, {"data", {}}}});

    std::atomic<bool> answered{false};
    Reply posted;
    std::thread sender([&] {
        posted = call("POST", "/sync", batch.dump(), auth);
        answered = true;
    });
    // Held until the record is there, then answered with it.
    const Reply poll = call("GET", "/sync?sync_id=0&immediate=0", "", auth);
    // Read before the join. Afterwards the flag would be true in any case and say nothing about
    // the order.
    const bool sender_waited = !answered.load();
    sender.join();
    EXPECT_TRUE(sender_waited);
    const json got = json::parse(poll.body);
    ASSERT_EQ(got["records"].size(), 1u);
    EXPECT_EQ(got["records"][0]["item_id"], "n1");
    EXPECT_EQ(got["records"][0]["id"], "1");
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(json::parse(posted.body)["success"][0]["sync_ids"], json::array({1}));

    // Then the route answers as before.
    const Reply next = call("POST", "/sync", batch.dump(), auth);
    // The same record sent again is stored as a new one with sync id 2. The server does not
    // compare local ids or items to drop repeats.
    EXPECT_EQ(json::parse(next.body)["success"][0]["sync_ids"], json::array({2}));
    EXPECT_EQ(server_->records(id).size(), 2u);
}

// The reset takes the connection of the request that hit the fault, also over TLS and also
// when the client keeps connections open: other connections and later requests are served.
TEST_F(SyncServerTest, ResetTakesOnlyItsOwnConnection) {
    const quilm_test::TempDir dir{"quilm-srvtls"};
    ASSERT_FALSE(dir.path().empty());
    const auto files = quilm_test::make_tls_files(dir.path());
    // The certificates are made at run time with the openssl tool. Without them there is nothing
    // to test, so the test is skipped and not failed.
    if (!files) GTEST_SKIP() << "openssl could not make the test certificates";
    SyncServer::Options options;
    options.tls = true;
    options.cert_file = files->server_cert;
    options.key_file = files->server_key;
    start(options);
    server_->add_user("alice", "a");
    httplib::SSLClient cli("127.0.0.1", server_->port());
    // The certificate of the server is signed for this test alone, so the client has to be given
    // its authority; the system's list would not contain it.
    cli.set_ca_cert_path(files->ca_cert.c_str());
    cli.set_keep_alive(true);
    cli.set_read_timeout(5, 0);
    const httplib::Headers auth = {{"Authorization", basic("alice", "a")}};
    httplib::SSLClient held("127.0.0.1", server_->port());
    held.set_ca_cert_path(files->ca_cert.c_str());
    held.set_keep_alive(true);
    held.set_read_timeout(5, 0);

    // Both clients make a request before the fault is set, so both have an open connection when
    // one of them is reset.
    ASSERT_TRUE(cli.Get("/sync/full", auth));
    ASSERT_TRUE(held.Get("/sync/full", auth));
    server_->inject("GET", "/sync/full", Fault::reset().once());
    const auto broken = cli.Get("/sync/full", auth);
    EXPECT_FALSE(broken);
    // The same client object, not a new one: it has to recover from the reset by opening another
    // connection.
    auto again = cli.Get("/sync/full", auth);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    auto other = held.Get("/sync/full", auth);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
}

}  // namespace

// ---- shared spaces ----

// Four accounts and a space of alice's, made the way a client makes one: by syncing it.
class SpacesTest : public SyncServerTest {
protected:
    void SetUp() override {
        // The base class starts the server that the accounts and the space below are stored in, so
        // it goes first.
        SyncServerTest::SetUp();
        // The e-mail address is stored with the account because invites are addressed by name or
        // by e-mail. The passwords follow the pattern as() uses, "alice-pw" for alice.
        for (const char* name : {"alice", "bob", "carol", "dave"}) {
            ids_[name] = server_->add_user(name, std::string(name) + "-pw",
                                           {{"email", std::string(name) + "@example.org"}});
        }
        ASSERT_EQ(post("alice", {space_record("add", "sp1", "B1")})["success"].size(), 1u);
    }

    // Throws for a name that SetUp did not add, so a misspelt name fails the test at once instead
    // of creating an entry with an empty id.
    std::string id(const std::string& name) { return ids_.at(name); }
    std::string as(const std::string& name) { return basic(name, name + "-pw"); }

    static json space_record(const std::string& action, const std::string& space,
                             const std::string& body) {
        // What a client sends for a space: user_id 0 and no members. The server fills these in
        // itself, which roles() shows when alice appears as the owner without having been named.
        return {{"type", "space"},
                {"action", action},
                {"item_id", space},
                {"data",
                 {{"id", space},
                  {"body", body},
                  {"keys", json::array()},
                  {"user_id", 0},
                  {"members", json::array()},
                  {"invites", json::array()}}}};
    }
    static json item_record(const std::string& type, const std::string& action,
                            const std::string& item, const std::string& space) {
        json data = {{"id", item}, {"body", "E"}};
        // Left out when `space` is empty. Such a record makes the server find the space through
        // the item it already knows, as with the delete of n2 below.
        if (!space.empty()) data["space_id"] = space;
        return {{"type", type}, {"action", action}, {"item_id", item}, {"data", data}};
    }
    static json invite(const std::string& inv, const std::string& to_user,
                       const std::string& role = "member") {
        // Always names sp1; a test for another space has to overwrite "space_id", since an invite
        // whose space differs from the one in the path is refused.
        return {{"id", inv},
                {"space_id", "sp1"},
                {"body", "SEALED"},
                {"from_user_id", 1},
                {"from_username", "alice"},
                {"to_user", to_user},
                {"role", role},
                {"is_passphrase_protected", true},
                {"is_pubkey_protected", false},
                {"title", "join us"}};
    }

    json post(const std::string& name, const std::vector<json>& records) {
        const Reply r = call("POST", "/sync", json(records).dump(), as(name));
        EXPECT_EQ(r.status, 200) << r.body;
        // A body that is no JSON gives a discarded value, so the status check above is what
        // reports a failed call.
        return json::parse(r.body, nullptr, false);
    }
    // A call of a space route: status and parsed answer.
    std::pair<int, json> space_call(const std::string& name, const std::string& method,
                                    const std::string& target, const std::string& body = "null") {
        const Reply r = call(method, target, body, as(name));
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // [type, action, item_id] of every record the user's full sync gives, oldest first.
    json seen(const std::string& name) {
        const json full = json::parse(call("GET", "/sync/full", "", as(name)).body);
        json out = json::array();
        // Ids are left out: each user counts their own, and the comparison is about which changes
        // arrive and in what order.
        for (const json& r : full["records"]) out.push_back({r["type"], r["action"], r["item_id"]});
        return out;
    }
    // bob a member of sp1 with `role`, through an accepted invite.
    void join(const std::string& name, const std::string& role) {
        // Invites are addressed by e-mail here and get the id "inv-" plus the name, "inv-bob" for
        // bob. The same user can join again later, as the invite is gone once it is accepted.
        const std::string inv = "inv-" + name;
        ASSERT_EQ(space_call("alice", "POST", "/spaces/sp1/invites",
                             invite(inv, name + "@example.org", role).dump())
                      .first,
                  200);
        ASSERT_EQ(space_call(name, "POST", "/spaces/sp1/invites/accepted/" + inv).first, 200);
    }
    json roles() {
        json out = json::object();
        // Throws when the space does not exist. The result is an object keyed by name, so a
        // comparison does not depend on the order of the members.
        const json space = server_->space("sp1").value();
        for (const json& m : space["members"]) out[m["username"].get<std::string>()] = m["role"];
        return out;
    }

    std::map<std::string, std::string> ids_;
};

// A space's records reach all its members, whoever wrote them; each write needs the writer's
// role; records outside known spaces stay the writer's own.
TEST_F(SpacesTest, SpaceRecordsReachEveryMemberAndWritesNeedTheirRole) {
    // Stored before anyone joins. Bob gets these two as part of what the space already holds, not
    // as changes made while he was a member.
    post("alice",
         {item_record("board", "add", "b1", "sp1"), item_record("note", "add", "n1", "sp1")});
    join("bob", "member");
    join("carol", "guest");
    // A new member's sync gets the space, the invite's end and then what the space holds; then
    // the space again as carol is invited and joins.
    EXPECT_EQ(seen("bob"), json::parse(R"([["invite","add","inv-bob"],["space","add","sp1"],
        ["invite","delete","inv-bob"],["board","add","b1"],["note","add","n1"],
        ["space","edit","sp1"],["space","edit","sp1"]])"));

    // One write and who must hear of it. `receivers` leaves the writer out, whose own copy follows
    // from `accepted`.
    struct Write {
        const char* what;
        const char* who;
        json record;
        bool accepted;
        std::vector<const char*> receivers;  // besides the writer
    };
    // The rows build on each other: n2 is added and then deleted without naming its space, the
    // file hangs on n1, and n1 is moved away after that. A board needs more than the member role,
    // a note more than the guest role. The last row is accepted because an unknown space has no
    // members to ask, so the note is simply dave's own.
    const Write writes[] = {
        {"the owner's note",
         "alice",
         item_record("note", "edit", "n1", "sp1"),
         true,
         {"bob", "carol"}},
        {"a member's note",
         "bob",
         item_record("note", "add", "n2", "sp1"),
         true,
         {"alice", "carol"}},
        {"a member's delete, found by the item",
         "bob",
         item_record("note", "delete", "n2", ""),
         true,
         {"alice", "carol"}},
        {"a member's attachment of a note there",
         "bob",
         item_record("file", "edit", "n1", ""),
         true,
         {"alice", "carol"}},
        {"a member's board", "bob", item_record("board", "add", "b2", "sp1"), false, {}},
        {"a member editing the space", "bob", space_record("edit", "sp1", "B2"), false, {}},
        {"a guest's note", "carol", item_record("note", "add", "n3", "sp1"), false, {}},
        {"a member moving a note out",
         "bob",
         item_record("note", "move-space", "n1", "own"),
         true,
         {"alice", "carol"}},
        {"a non-member's note", "dave", item_record("note", "add", "n4", "sp1"), false, {}},
        {"a non-member taking over the space", "dave", space_record("add", "sp1", "X"), false, {}},
        {"a note in a space nobody shares",
         "dave",
         item_record("note", "add", "n5", "mine"),
         true,
         {}},
    };
    for (const Write& w : writes) {
        // The counters before the write. Since every user counts their own records, the difference
        // afterwards is exactly what this one write delivered to each.
        std::map<std::string, int64_t> before;
        for (const char* name : {"alice", "bob", "carol", "dave"})
            before[name] = server_->last_sync_id(id(name));
        const json reply = post(w.who, {w.record});
        // One record in, one verdict out. A record that ended up in "blocked" or in no list would
        // fail here.
        ASSERT_EQ(reply["success"].size() + reply["failures"].size(), 1u) << w.what;
        EXPECT_EQ(reply["success"].size() == 1, w.accepted) << w.what << ": " << reply.dump();
        if (!w.accepted) {
            EXPECT_EQ(reply["failures"][0]["error"],
                      json({{"code", 403}, {"msg", "permission denied"}}))
                << w.what;
        }
        for (const char* name : {"alice", "bob", "carol", "dave"}) {
            const bool writer = std::string(name) == w.who;
            // Compared as strings: the entries are char pointers, and comparing those would test
            // addresses and not names.
            const bool receives = std::find_if(w.receivers.begin(), w.receivers.end(), [&](auto r) {
                                      return std::string(r) == name;
                                  }) != w.receivers.end();
            const int64_t added = server_->last_sync_id(id(name)) - before[name];
            // One record for an accepted writer and for each receiver, none for anybody else. For
            // bob's note that means alice, bob and carol go up by 1 and dave stays. A refused
            // write must not move any counter, the writer's included.
            EXPECT_EQ(added, (writer && w.accepted) || receives ? 1 : 0) << w.what << ", " << name;
            if (receives) {
                const json last = server_->records(id(name)).back();
                EXPECT_EQ(last["item_id"], w.record["item_id"]) << w.what << ", " << name;
                EXPECT_EQ(last["data"], w.record["data"]) << w.what << ", " << name;
            }
        }
    }

    // Moved out, the note is no longer the space's: a later member does not get it.
    join("dave", "member");
    EXPECT_EQ(seen("dave"), json::parse(R"([["note","add","n5"],["invite","add","inv-dave"],
        ["space","add","sp1"],["invite","delete","inv-dave"],["board","add","b1"],
        ["file","edit","n1"]])"));

    // A removed member hears no more of the space; a deleted space is forgotten.
    ASSERT_EQ(space_call("alice", "DELETE", "/spaces/sp1/members/" + id("bob")).first, 200);
    // Taken after the removal, which itself may send bob something. From here on his counter has
    // to stand still.
    const int64_t bob_before = server_->last_sync_id(id("bob"));
    post("alice", {item_record("note", "add", "n6", "sp1")});
    EXPECT_EQ(server_->last_sync_id(id("bob")), bob_before);
    EXPECT_EQ(post("alice", {space_record("delete", "sp1", "B1")})["success"].size(), 1u);
    // Deleting the space removes it from the server, while carol, still a member at that point,
    // gets the delete as her last record.
    EXPECT_EQ(server_->space("sp1"), std::nullopt);
    EXPECT_EQ(seen("carol").back(), json::parse(R"(["space","delete","sp1"])"));
}

// Tries the calls that must be refused, hands the space from alice to bob, and checks what has
// changed for each side.
TEST_F(SpacesTest, OwnerChangeHandsTheSpaceToAMember) {
    join("bob", "member");
    join("carol", "admin");
    struct Call {
        const char* what;
        const char* who;
        std::string target;
        int status;
    };
    // A missing right is a 403, a target that is not there a 404. That covers a new owner who is
    // no member as well as an unknown space.
    const Call refused[] = {
        {"a non-member", "dave", "/spaces/sp1/owner/" + id("bob"), 403},
        {"an admin", "carol", "/spaces/sp1/owner/" + id("bob"), 403},
        {"to a non-member", "alice", "/spaces/sp1/owner/" + id("dave"), 404},
        {"an unknown space", "alice", "/spaces/nope/owner/" + id("bob"), 404},
    };
    for (const Call& c : refused)
        EXPECT_EQ(space_call(c.who, "PUT", c.target).first, c.status) << c.what;
    EXPECT_EQ(roles(), json({{"alice", "owner"}, {"bob", "member"}, {"carol", "admin"}}));

    const int64_t carol_before = server_->last_sync_id(id("carol"));
    const auto [status, reply] = space_call("alice", "PUT", "/spaces/sp1/owner/" + id("bob"));
    ASSERT_EQ(status, 200) << reply.dump();
    // The owner is a number in a space's data, while the tests and the accounts hold ids as text,
    // hence the conversion.
    EXPECT_EQ(reply["user_id"], std::stoll(id("bob")));
    EXPECT_EQ(reply["id"], "sp1");
    EXPECT_EQ(reply["body"], "B1");
    // The sync id of the caller's own record of this change. It lets the device that asked
    // recognise the change when its next sync brings it back.
    EXPECT_EQ(reply["sync_ids"], json::array({server_->last_sync_id(id("alice"))}));
    // The old owner is not removed but becomes an admin; carol, who was one already, keeps her
    // role.
    EXPECT_EQ(roles(), json({{"alice", "admin"}, {"bob", "owner"}, {"carol", "admin"}}));
    for (const json& m : reply["members"]) {
        // The permissions follow the role: 14 for the owner, 12 for an admin. Alice and carol are
        // both admins now, so bob is the one exception.
        const size_t want = m["username"] == "bob" ? 14u : 12u;
        EXPECT_EQ(m["permissions"].size(), want) << m["username"];
    }
    // Every member hears of it.
    EXPECT_EQ(server_->last_sync_id(id("carol")), carol_before + 1);
    EXPECT_EQ(server_->records(id("carol")).back()["data"]["user_id"], std::stoll(id("bob")));
    // The old owner may no longer hand it on; the new one may delete it.
    EXPECT_EQ(space_call("alice", "PUT", "/spaces/sp1/owner/" + id("alice")).first, 403);
    EXPECT_EQ(post("bob", {space_record("delete", "sp1", "B1")})["success"].size(), 1u);
}

// One list of calls on one space, in which later rows depend on earlier ones: dave can be removed
// at the end because the member's attempt failed, and bob is refused the second time because he
// has left by then.
TEST_F(SpacesTest, MembersAreEditedAndRemovedByTheirRoles) {
    join("bob", "member");
    join("carol", "admin");
    join("dave", "guest");
    const std::string role_admin = json({{"role", "admin"}}).dump();
    struct Call {
        const char* what;
        const char* who;
        const char* method;
        std::string target, body;
        int status;
    };
    // The owner's entry can neither be edited nor removed, not even by an admin, and the role of
    // owner cannot be given this way; these are 400s. The owner changes through the owner route
    // alone. Leaving needs no role: bob, a plain member, may remove himself but not dave.
    const Call calls[] = {
        {"a member edits", "bob", "PUT", "/spaces/sp1/members/" + id("dave"), role_admin, 403},
        {"an admin gives the owner's role", "carol", "PUT", "/spaces/sp1/members/" + id("dave"),
         json({{"role", "owner"}}).dump(), 400},
        {"an unknown role", "carol", "PUT", "/spaces/sp1/members/" + id("dave"),
         json({{"role", "king"}}).dump(), 400},
        {"the owner's entry", "carol", "PUT", "/spaces/sp1/members/" + id("alice"), role_admin,
         400},
        {"not a member", "carol", "PUT", "/spaces/sp1/members/77", role_admin, 404},
        {"an admin edits", "carol", "PUT", "/spaces/sp1/members/" + id("dave"),
         json({{"role", "moderator"}, {"username", "ignored"}}).dump(), 200},
        {"a member removes another", "bob", "DELETE", "/spaces/sp1/members/" + id("dave"), "null",
         403},
        {"the owner removed", "carol", "DELETE", "/spaces/sp1/members/" + id("alice"), "null", 400},
        {"a member leaves", "bob", "DELETE", "/spaces/sp1/members/" + id("bob"), "null", 200},
        {"having left", "bob", "DELETE", "/spaces/sp1/members/" + id("bob"), "null", 403},
        {"an admin removes", "carol", "DELETE", "/spaces/sp1/members/" + id("dave"), "null", 200},
    };
    for (const Call& c : calls) {
        const auto [status, reply] = space_call(c.who, c.method, c.target, c.body);
        EXPECT_EQ(status, c.status) << c.what << ": " << reply.dump();
        // The one row whose answer is looked at in detail. It is found by its text, so changing
        // that text in the table without changing it here would skip these checks silently.
        if (std::string(c.what) == "an admin edits") {
            EXPECT_EQ(reply["role"], "moderator");
            // The request tried to set the name too. Only the role was taken from it.
            EXPECT_EQ(reply["username"], "dave");
            // In a member's entry the user id is text, unlike the number in the space's own
            // "user_id".
            EXPECT_EQ(reply["user_id"], id("dave"));
            EXPECT_EQ(reply["space_id"], "sp1");
            EXPECT_EQ(reply["permissions"], json::parse(R"(["add-board","edit-board",
                "delete-board","add-note","edit-note","delete-note"])"));
            EXPECT_TRUE(reply["id"].is_string());
            EXPECT_EQ(reply["sync_ids"], json::array({server_->last_sync_id(id("carol"))}));
        }
    }
    EXPECT_EQ(roles(), json({{"alice", "owner"}, {"carol", "admin"}}));
}

// Takes an invite through each of its ends: refused, edited, moved to another person, declined,
// withdrawn and accepted. Each step checks what the invitee and the space are told.
TEST_F(SpacesTest, InviteLifecycle) {
    join("carol", "guest");
    // Posted: kept exactly as it came, delivered to the account it addresses (by e-mail, any
    // letter case), listed in the space, and refused again for the same id or a member.
    const std::string body =
        "{\"id\": \"inv-1\", " + invite("inv-1", "Bob@Example.org").dump().substr(1);
    // The text was put together by hand, with a blank after the first colon and "id" in it twice.
    // A server that parsed the invite and wrote it out again would lose both, so comparing the
    // stored text shows whether it was kept as it came.
    const auto posted = space_call("alice", "POST", "/spaces/sp1/invites", body);
    ASSERT_EQ(posted.first, 200) << posted.second.dump();
    EXPECT_EQ(posted.second["sync_ids"], json::array({server_->last_sync_id(id("alice"))}));
    EXPECT_EQ(server_->invite_body("sp1", "inv-1"), body);
    EXPECT_EQ(server_->requests().back().body, body);
    const json delivered = server_->records(id("bob")).back();
    EXPECT_EQ(delivered["type"], "invite");
    EXPECT_EQ(delivered["action"], "add");
    EXPECT_EQ(delivered["item_id"], "inv-1");
    EXPECT_EQ(delivered["data"], json::parse(body));
    EXPECT_EQ(server_->space("sp1").value()["invites"], json::array({json::parse(body)}));
    // The members hear of the new invite through the space.
    EXPECT_EQ(server_->records(id("carol")).back()["data"]["invites"][0]["id"], "inv-1");

    struct Call {
        const char* what;
        const char* who;
        const char* method;
        std::string target, body;
        int status;
    };
    // The same invite addressed to dave by name. It serves the refused edits in the table first
    // and the successful one after it.
    json moved = invite("inv-1", "dave");
    moved["title"] = "edited";
    // None of these calls may succeed. The right is checked before the invite is looked up: dave
    // gets 403 for the unknown inv-9, while alice, who may withdraw, gets 404 for it. "CAROL" is
    // refused as a member's address, so names ignore letter case as well.
    const Call calls[] = {
        {"the same id", "alice", "POST", "/spaces/sp1/invites", invite("inv-1", "x@y").dump(), 409},
        {"a member's address", "alice", "POST", "/spaces/sp1/invites",
         invite("inv-2", "CAROL").dump(), 409},
        {"a guest invites", "carol", "POST", "/spaces/sp1/invites", invite("inv-3", "x@y").dump(),
         403},
        {"a non-member invites", "dave", "POST", "/spaces/sp1/invites",
         invite("inv-3", "x@y").dump(), 403},
        {"no id", "alice", "POST", "/spaces/sp1/invites",
         json({{"to_user", "x@y"}, {"role", "guest"}}).dump(), 400},
        {"another space's", "alice", "POST", "/spaces/sp1/invites",
         json({{"id", "i"}, {"space_id", "sp2"}, {"to_user", "x@y"}, {"role", "guest"}}).dump(),
         400},
        {"the owner's role", "alice", "POST", "/spaces/sp1/invites",
         invite("inv-3", "x@y", "owner").dump(), 400},
        {"not JSON", "alice", "POST", "/spaces/sp1/invites", "{", 400},
        {"another accepts", "dave", "POST", "/spaces/sp1/invites/accepted/inv-1", "null", 403},
        {"an unknown invite accepted", "bob", "POST", "/spaces/sp1/invites/accepted/inv-9", "null",
         404},
        {"a guest edits", "carol", "PUT", "/spaces/sp1/invites/inv-1", moved.dump(), 403},
        {"an edit of another id", "alice", "PUT", "/spaces/sp1/invites/inv-1",
         invite("inv-2", "bob").dump(), 400},
        {"an edit of an unknown invite", "alice", "PUT", "/spaces/sp1/invites/inv-9", moved.dump(),
         404},
        {"a guest withdraws", "carol", "DELETE", "/spaces/sp1/invites/inv-1", "null", 403},
        {"a stranger withdraws", "dave", "DELETE", "/spaces/sp1/invites/inv-9", "null", 403},
        {"an unknown invite withdrawn", "alice", "DELETE", "/spaces/sp1/invites/inv-9", "null",
         404},
    };
    for (const Call& c : calls) {
        const auto [status, reply] = space_call(c.who, c.method, c.target, c.body);
        EXPECT_EQ(status, c.status) << c.what << ": " << reply.dump();
    }
    // The refused edits and withdrawals left the text as it was first posted.
    EXPECT_EQ(server_->invite_body("sp1", "inv-1"), body);

    // An edit to another address moves it: the old invitee drops it, the new one gets it.
    const auto edited = space_call("alice", "PUT", "/spaces/sp1/invites/inv-1", moved.dump());
    ASSERT_EQ(edited.first, 200) << edited.second.dump();
    EXPECT_EQ(edited.second["title"], "edited");
    EXPECT_EQ(server_->invite_body("sp1", "inv-1"), moved.dump());
    // To bob the move looks like a withdrawn invite, to dave like a new one. Neither record tells
    // of the other person.
    EXPECT_EQ(server_->records(id("bob")).back()["action"], "delete");
    EXPECT_EQ(server_->records(id("dave")).back()["action"], "add");
    // An edit for the same address reaches the invitee as an edit.
    moved["role"] = "admin";
    ASSERT_EQ(space_call("alice", "PUT", "/spaces/sp1/invites/inv-1", moved.dump()).first, 200);
    // The address is unchanged this time, so dave gets an edit in place of a delete and a new add.
    EXPECT_EQ(server_->records(id("dave")).back()["action"], "edit");
    EXPECT_EQ(server_->records(id("dave")).back()["data"]["role"], "admin");

    // Declined by the invitee, who needs no role: gone, and the decliner's own record skipped.
    const auto declined = space_call("dave", "DELETE", "/spaces/sp1/invites/inv-1");
    ASSERT_EQ(declined.first, 200) << declined.second.dump();
    // The number is the decliner's own, the one of the delete in his records, so his device can
    // skip that change when it comes back.
    EXPECT_EQ(declined.second["sync_ids"], json::array({server_->last_sync_id(id("dave"))}));
    EXPECT_EQ(server_->records(id("dave")).back()["action"], "delete");
    EXPECT_EQ(server_->invite_body("sp1", "inv-1"), std::nullopt);
    // A declined invite cannot be accepted afterwards, it is unknown from then on.
    EXPECT_EQ(space_call("dave", "POST", "/spaces/sp1/invites/accepted/inv-1").first, 404);

    // Withdrawn by the owner: the invitee drops it too.
    ASSERT_EQ(
        space_call("alice", "POST", "/spaces/sp1/invites", invite("inv-4", "bob").dump()).first,
        200);
    ASSERT_EQ(space_call("alice", "DELETE", "/spaces/sp1/invites/inv-4").first, 200);
    EXPECT_EQ(server_->records(id("bob")).back()["action"], "delete");
    EXPECT_EQ(server_->space("sp1").value()["invites"], json::array());

    // Accepted: a member with the invite's role; the answer is the space.
    ASSERT_EQ(
        space_call("alice", "POST", "/spaces/sp1/invites", invite("inv-5", "bob", "admin").dump())
            .first,
        200);
    const auto accepted = space_call("bob", "POST", "/spaces/sp1/invites/accepted/inv-5");
    ASSERT_EQ(accepted.first, 200) << accepted.second.dump();
    // Accepting answers with the whole space, so the new member's device has it without another
    // sync.
    const json& space = accepted.second;
    EXPECT_EQ(space["id"], "sp1");
    EXPECT_EQ(space["body"], "B1");
    EXPECT_EQ(space["keys"], json::array());
    EXPECT_EQ(space["user_id"], std::stoll(id("alice")));
    EXPECT_EQ(space["invites"], json::array());
    EXPECT_EQ(roles(), json({{"alice", "owner"}, {"bob", "admin"}, {"carol", "guest"}}));
    const auto bob_records = server_->records(id("bob"));
    ASSERT_GE(bob_records.size(), 2u);
    // Accepting gives bob two records, first the space and then the end of the invite, and the
    // answer names both in this order. They are the last two because the space holds no items
    // here; items would be delivered after them.
    EXPECT_EQ(space["sync_ids"],
              json::array({std::stoll(bob_records[bob_records.size() - 2]["id"].get<std::string>()),
                           std::stoll(bob_records.back()["id"].get<std::string>())}));
    EXPECT_EQ(bob_records[bob_records.size() - 2]["data"], server_->space("sp1").value());
}

// Ids are single path segments, percent-decoded: a "/" or a blank inside one is part of it.
// Notes generated from a note of a shared space stay the generator's: the other members get
// none of them and the space's items do not grow.
TEST_F(SpacesTest, GeneratedNotesStayTheGeneratorsOwn) {
    // Bob joins before the note is stored, so he gets it as a normal change. His counter is taken
    // after that, which leaves the generated notes as the one thing that could move it.
    join("bob", "member");
    post("alice", {item_record("note", "add", "n1", "sp1")});
    const int64_t bobs = server_->last_sync_id(id("bob"));
    const json bob_sees = seen("bob");
    // n1 is alice's only note and thus the template of all five copies. It lies in sp1, so the
    // copies carry that space too, and still must not be shared.
    ASSERT_TRUE(server_->generate_notes(id("alice"), 5));
    EXPECT_EQ(server_->last_sync_id(id("bob")), bobs);
    EXPECT_EQ(seen("bob"), bob_sees);
    const json alice_sees = seen("alice");
    ASSERT_GE(alice_sees.size(), 5u);
    // The numbers start at 0, so the fifth note is number 4.
    EXPECT_EQ(alice_sees.back(), json::array({"note", "add", SyncServer::generated_note_id(4)}));
    // A member who joins now gets the space's own note only.
    join("carol", "member");
    // The notes alone are collected, as carol's download also has the invite and the space in it.
    json carol_notes = json::array();
    for (const json& r : seen("carol"))
        if (r[0] == "note") carol_notes.push_back(r[2]);
    EXPECT_EQ(carol_notes, json::array({"n1"}));
}

TEST_F(SpacesTest, PercentEncodedIdsAreDecoded) {
    // A slash, a blank and, in the invite's id, a character of two bytes: each of them has to be
    // escaped in a path and restored on the server. The records hold the plain form, the targets
    // the escaped one.
    const std::string space = "team/a b";
    ASSERT_EQ(post("alice", {space_record("add", space, "B")})["success"].size(), 1u);
    json inv = invite("inv/1 \xc3\xa9", "bob");
    inv["space_id"] = space;
    const std::string base = "/spaces/team%2Fa%20b";
    ASSERT_EQ(space_call("alice", "POST", base + "/invites", inv.dump()).first, 200);
    EXPECT_TRUE(server_->invite_body(space, "inv/1 \xc3\xa9"));
    const auto accepted = space_call("bob", "POST", base + "/invites/accepted/inv%2F1%20%C3%A9");
    ASSERT_EQ(accepted.first, 200) << accepted.second.dump();
    EXPECT_EQ(accepted.second["id"], space);
    EXPECT_EQ(space_call("alice", "PUT", base + "/owner/" + id("bob")).first, 200);
    // The raw "/" is a segment boundary, so this is no route of the space.
    EXPECT_EQ(space_call("alice", "PUT", "/spaces/team/a%20b/owner/" + id("bob")).first, 404);
    // Malformed escapes stay as they are.
    EXPECT_EQ(space_call("alice", "PUT", "/spaces/team%2Fa%20b/members/%zz").first, 404);
    // The path is a known one, but there is no GET for it, and the answer is a 404 too.
    EXPECT_EQ(space_call("alice", "GET", base + "/owner/" + id("bob")).first, 404);
}

// ---- generated notes ----

namespace {

// An account as a device leaves it (a keychain entry, three notes, a board, a note deleted
// without data), ready to have notes generated from its three notes.
class GeneratedNotesTest : public SyncServerTest {
protected:
    // The base class starts the server first, and id_ has to be set before note() is used, since
    // that puts it into the records.
    void SetUp() override {
        SyncServerTest::SetUp();
        id_ = server_->add_user("alice", "a");
        // Six records, of which the ones with sync ids 2, 3 and 6 are notes that can be copied.
        // The keychain entry, the board and the deleted note must not be used as templates. The
        // three bodies differ in length and in the characters a JSON writer has to treat
        // specially.
        const json batch = json::array({
            {{"id", "l-k1"},
             {"type", "keychain"},
             {"action", "add"},
             {"item_id", "k1"},
             {"data", {{"id", "k1"}, {"body", "KC"}}}},
            note("n1", "sp-1", std::string(40, 'x')),
            note("n2", "", "plain"),
            {{"id", "l-b1"},
             {"type", "board"},
             {"action", "add"},
             {"item_id", "b1"},
             {"data", {{"id", "b1"}}}},
            {{"id", "l-n0"}, {"type", "note"}, {"action", "delete"}, {"item_id", "n0"}},
            // Characters a dump escapes, and one it writes as they are.
            note("n3", "sp-2", "quote \" backslash \\ control \x01 \xc3\xa9"),
        });
        ASSERT_EQ(post(batch), json::parse("[[1],[2],[3],[4],[5],[6]]"));
    }

    // A note record as a device posts it.
    json note(const std::string& item, const std::string& space, const std::string& body) const {
        json data = {{"id", item},
                     {"body", body},
                     {"keys", json::array({{{"key", "K-" + item}, {"user_id", id_}}})},
                     {"created", 1700000000000}};
        // A note outside a space has no such key at all, so the templates differ in their fields
        // and not just in their values.
        if (!space.empty()) data["space_id"] = space;
        return {{"id", "l-" + item}, {"type", "note"}, {"action", "add"},
                {"item_id", item},   {"user_id", id_}, {"data", data}};
    }

    // The sync ids the batch got.
    json post(const json& batch) const {
        const Reply r = call("POST", "/sync", batch.dump(), auth_);
        EXPECT_EQ(r.status, 200) << r.body;
        const json reply = json::parse(r.body, nullptr, false);
        // No object means no ids: the empty list then fails the comparison in the caller, where
        // the batch is visible.
        if (!reply.is_object()) return json::array();
        json ids = json::array();
        for (const json& rec : reply["success"]) ids.push_back(rec["sync_ids"]);
        return ids;
    }

    // Generated record `i` under `sync_id`, copied from `tmpl`.
    static json copy(const json& tmpl, size_t i, int64_t sync_id) {
        // Everything except action and the ids comes from the template, including the space and
        // the keys. The note's id appears twice, on the record and inside its data, and both have
        // to change together.
        json out = tmpl;
        out["action"] = "add";
        out["item_id"] = SyncServer::generated_note_id(i);
        out["data"]["id"] = SyncServer::generated_note_id(i);
        out["id"] = std::to_string(sync_id);
        return out;
    }

    // The answer of `target`, parsed; its text must be the one a dump of it gives.
    json answer(const std::string& target) const {
        const Reply r = call("GET", target, "", auth_);
        EXPECT_EQ(r.status, 200) << target;
        const json parsed = json::parse(r.body, nullptr, false);
        // The server puts big answers together from pieces, and a parser would overlook
        // differences in spacing, escaping or key order. Comparing with the dump of the parsed
        // answer demands the text that one single dump would give.
        EXPECT_EQ(r.body, parsed.dump()) << target;
        return parsed;
    }

    std::string id_;
    std::string auth_ = basic("alice", "a");
};

// The index of the first record where `got` and `want` differ (the shorter one's size when one
// is a start of the other), or none.
std::optional<size_t> first_difference(const json& got, const std::vector<json>& want) {
    // Gives a position instead of comparing the arrays as a whole. With about ten thousand records
    // a failing comparison would otherwise print both sides in full.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i]) return i;
    if (got.size() != want.size()) return std::min(got.size(), want.size());
    return std::nullopt;
}

TEST_F(GeneratedNotesTest, NoteIdsAreCoreIdsThatSortByTheirNumber) {
    // In rising order, with pairs around the points where the number gains a hexadecimal digit (15
    // and 16, 255 and 256) and values beyond 32 bits and in the top bit.
    const size_t numbers[] = {
        0, 1, 15, 16, 255, 256, 65535, 65536, size_t{1} << 32, (size_t{1} << 63) + 1};
    std::string before;
    for (const size_t i : numbers) {
        const std::string id = SyncServer::generated_note_id(i);
        // 64 characters that are the same for all generated notes, then the number in 16
        // hexadecimal digits. 16 is thus written as fourteen zeros followed by "10".
        ASSERT_EQ(id.size(), 80u) << i;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id.substr(0, 64), SyncServer::generated_note_id(0).substr(0, 64)) << i;
        EXPECT_EQ(std::stoull(id.substr(64), nullptr, 16), i);
        // The padding with zeros makes the order of the texts the order of the numbers; without it
        // "10" would sort before "f". The first round compares with the empty string, which is
        // smaller than every id.
        EXPECT_LT(before, id) << i;
        before = id;
    }
    // The creation time: 2024-01-01, in milliseconds.
    EXPECT_EQ(std::stoull(before.substr(0, 12), nullptr, 16), 1704067200000u);
}

// Two blocks with a stored note between them: every answer gives each record once, in sync-id
// order, the copies with their own ids and everything else of their template, as one dump of
// the whole answer would write it.
TEST_F(GeneratedNotesTest, AnswersHoldStoredAndGeneratedRecordsInSyncIdOrder) {
    // The first block is long enough to fill several pieces of an answer and takes the sync ids 7
    // to 10006. The note stored after it gets 10007, and the second block 10008 to 10014.
    constexpr size_t FIRST = 10000;
    constexpr size_t SECOND = 7;
    const std::vector<json> stored = server_->records(id_);
    ASSERT_EQ(stored.size(), 6u);
    // The three notes of SetUp in the order of their sync ids; stored[0], [3] and [4] are the
    // keychain entry, the board and the deleted note.
    std::vector<json> templates = {stored[1], stored[2], stored[5]};
    ASSERT_TRUE(server_->generate_notes(id_, FIRST));
    EXPECT_EQ(server_->last_sync_id(id_), 6 + static_cast<int64_t>(FIRST));
    EXPECT_EQ(post(json::array({note("n4", "", "late")})), json::array({{10007}}));
    ASSERT_TRUE(server_->generate_notes(id_, SECOND));
    const int64_t last = 10007 + static_cast<int64_t>(SECOND);
    EXPECT_EQ(server_->last_sync_id(id_), last);
    // records() keeps to what devices stored.
    const std::vector<json> now_stored = server_->records(id_);
    ASSERT_EQ(now_stored.size(), 7u);
    EXPECT_EQ(server_->generated_count(id_), FIRST + SECOND);

    // The expected answer, record by record: a record's sync id is its place plus one.
    std::vector<json> want(stored.begin(), stored.end());
    // Copy number i uses template i % 3. The first copy finds six records in `want` and gets sync
    // id 7.
    for (size_t i = 0; i < FIRST; ++i)
        want.push_back(copy(templates[i % 3], i, static_cast<int64_t>(want.size()) + 1));
    want.push_back(now_stored[6]);
    templates.push_back(now_stored[6]);
    // The numbering goes on from the first block, while the new note has joined the templates:
    // copy 10000 uses template 10000 % 4 = 0. The first block keeps its division by 3, even though
    // a fourth template exists by now.
    for (size_t i = FIRST; i < FIRST + SECOND; ++i)
        want.push_back(copy(templates[i % 4], i, static_cast<int64_t>(want.size()) + 1));
    ASSERT_EQ(want.size(), static_cast<size_t>(last));

    EXPECT_EQ(server_->generated_templates(id_), templates);
    const std::pair<size_t, std::optional<size_t>> picks[] = {
        {0, 0}, {4, 1}, {FIRST - 1, (FIRST - 1) % 3}, {FIRST + 2, 2}, {FIRST + SECOND, {}}};
    // The last pick is one past the final copy and has no template.
    for (const auto& [i, which] : picks) EXPECT_EQ(server_->generated_template(id_, i), which) << i;

    const json full = answer("/sync/full");
    EXPECT_EQ(full["sync_id"], last);
    const auto wrong = first_difference(full["records"], want);
    EXPECT_EQ(wrong, std::nullopt) << "record " << wrong.value_or(0);

    // Tails from before, at, inside and after the blocks, and from beyond the latest id.
    const int64_t after_cases[] = {0,
                                   5,
                                   6,
                                   3000,
                                   10005,
                                   10006,
                                   10007,
                                   last - 1,
                                   last,
                                   20000,
                                   std::numeric_limits<int64_t>::max()};
    // Record n sits at index n - 1 in `want`, so the tail after sync id n starts at index n. 6 is
    // the last record before the first block, 10006 the last inside it, 10007 the stored note
    // between the blocks. The largest 64-bit value would overflow in any "after + 1".
    for (const int64_t after : after_cases) {
        const json tail = answer("/sync?sync_id=" + std::to_string(after) + "&immediate=1");
        // A client beyond the latest id gets its own number back, as with stored records.
        EXPECT_EQ(tail["sync_id"], std::max(after, last)) << after;
        const std::vector<json> rest(want.begin() + std::min<int64_t>(after, last), want.end());
        const auto differs = first_difference(tail["records"], rest);
        EXPECT_EQ(differs, std::nullopt) << "after " << after << ", record " << differs.value_or(0);
    }

    // Nothing to copy: nothing generated.
    const std::string bob = server_->add_user("bob", "b");
    // Bob has no notes, so the call reports false and must leave his counter and his answers as
    // they were.
    EXPECT_FALSE(server_->generate_notes(bob, 5));
    EXPECT_EQ(server_->last_sync_id(bob), 0);
    EXPECT_EQ(server_->generated_count(bob), 0u);
    EXPECT_EQ(server_->generated_template(bob, 0), std::nullopt);
    EXPECT_EQ(json::parse(call("GET", "/sync/full", "", basic("bob", "b")).body),
              json({{"records", json::array()}, {"sync_id", 0}}));
}

// The route does it for the caller, and a held poll hears of it at once.
TEST_F(GeneratedNotesTest, RouteGeneratesForTheCaller) {
    // Bob is here for the row with no note to copy: his request is well formed and authenticated,
    // and fails with 409 because of his empty account.
    server_->add_user("bob", "b");
    struct Case {
        const char* what;
        std::string body, authorization;
        int status;
    };
    // The count has to be a whole number that is not negative, given as a number. 1099511627777 is
    // 2 to the power of 40, plus one.
    const Case refused[] = {
        {"not JSON", "{", auth_, 400},
        {"not an object", "[3]", auth_, 400},
        {"no count", "{}", auth_, 400},
        {"negative", R"({"count":-1})", auth_, 400},
        {"a fraction", R"({"count":1.5})", auth_, 400},
        {"a text", R"({"count":"3"})", auth_, 400},
        {"too many", R"({"count":1099511627777})", auth_, 400},
        {"unauthenticated", R"({"count":3})", "", 401},
        {"no note to copy", R"({"count":3})", basic("bob", "b"), 409},
    };
    for (const Case& c : refused)
        EXPECT_EQ(call("POST", "/test/generate-notes", c.body, c.authorization).status, c.status)
            << c.what;
    // Still the six records of SetUp: none of the refused requests generated anything.
    EXPECT_EQ(server_->last_sync_id(id_), 6);

    const Reply made = call("POST", "/test/generate-notes", R"({"count":3})", auth_);
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(json::parse(made.body), json({{"generated", 3}, {"sync_id", 9}}));

    Reply woken;
    // The server counts requests since it started, and the refused ones are among them. The wait
    // below therefore asks for one more than there were, which is the poll.
    const size_t seen = server_->requests().size();
    std::thread poll([&] { woken = call("GET", "/sync?sync_id=9&immediate=0", "", auth_); });
    ASSERT_TRUE(server_->wait_for_requests(seen + 1, std::chrono::seconds(5)));
    EXPECT_EQ(json::parse(call("POST", "/test/generate-notes", R"({"count":2})", auth_).body),
              json({{"generated", 2}, {"sync_id", 11}}));
    poll.join();
    ASSERT_EQ(woken.status, 200);
    const json got = json::parse(woken.body);
    ASSERT_EQ(got["records"].size(), 2u);
    // The earlier call made the numbers 0 to 2, so the first of these two is number 3. Their sync
    // ids are 10 and 11.
    EXPECT_EQ(got["records"][0]["item_id"], SyncServer::generated_note_id(3));
    EXPECT_EQ(got["records"][1]["id"], "11");
    EXPECT_EQ(got["sync_id"], 11);
}

// A big answer goes out in pieces of about 64 KiB as they are made. It holds what was there
// when it began, and while the reader lags the server takes other requests.
TEST_F(GeneratedNotesTest, BigAnswerStreamsInPiecesWithoutHoldingTheServer) {
    constexpr size_t PIECE = size_t{64} * 1024;
    constexpr size_t COUNT = 10000;
    // A note with a body of 6000 bytes becomes the fourth template. Every fourth copy is that big,
    // which brings the whole answer to many megabytes and the largest record to about 6 KiB.
    EXPECT_EQ(post(json::array({note("big", "", std::string(6000, 'b'))})), json::array({{7}}));
    ASSERT_TRUE(server_->generate_notes(id_, COUNT));
    const int64_t last = 7 + static_cast<int64_t>(COUNT);

    const std::string request =
        "GET /sync/full HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth_ +
        "\r\nConnection: close\r\n\r\n";
    // The small receive buffer, together with not reading, stops the server in the middle of
    // sending. With the system's default much more of the answer could leave the server before it
    // had to wait.
    const int fd = send_request(server_->port(), request, 4096);
    ASSERT_GE(fd, 0);
    Wire w;
    // Stops after the head. The server has then begun the answer, and this side reads nothing more
    // until the other request is done.
    read_wire(fd, w, "\r\n\r\n");
    // The answer (about 17 MB, more than the socket buffers hold) has begun and waits on this
    // reader: the server stores meanwhile.
    EXPECT_EQ(post(json::array({note("n9", "", "meanwhile")})), json::array({{last + 1}}));
    // Continues with the same Wire, so the pieces join up with what the first read already took.
    // This call has a new limit of five seconds for the rest.
    read_wire(fd, w);
    close(fd);
    ASSERT_TRUE(w.closed);
    ASSERT_TRUE(w.chunked()) << w.head();
    EXPECT_EQ(w.head().find("Content-Length"), std::string::npos);

    const auto chunks = w.chunks();
    ASSERT_GT(chunks.size(), 100u);
    for (size_t k = 0; k < chunks.size(); ++k) {
        // A piece ends with the record that takes it past the size (at most about 6 KiB here).
        EXPECT_LE(chunks[k].second, PIECE + 8192) << k;
        // Pieces are sent when they have reached the size, so each has at least 65536 bytes. The
        // last one holds what was left and may be smaller.
        if (k + 1 < chunks.size()) {
            EXPECT_GE(chunks[k].second, PIECE) << k;
        }
    }
    const json full = json::parse(w.body(), nullptr, false);
    ASSERT_TRUE(full.is_object());
    // 10007, though n9 was stored while the answer was on its way. If the number counted n9 but
    // the records lacked it, the client would ask from 10008 next and miss the note for good.
    EXPECT_EQ(full["sync_id"], last);
    ASSERT_EQ(full["records"].size(), static_cast<size_t>(last));
    EXPECT_EQ(full["records"].back()["id"], std::to_string(last));
    EXPECT_EQ(full["records"].back()["item_id"], SyncServer::generated_note_id(COUNT - 1));
    // The follow-up sync closes the gap: asked from the number of the big answer, it brings
    // exactly the note stored in the meantime.
    const json rest = answer("/sync?sync_id=" + std::to_string(last) + "&immediate=1");
    ASSERT_EQ(rest["records"].size(), 1u);
    EXPECT_EQ(rest["records"][0]["item_id"], "n9");
}

}  // namespace

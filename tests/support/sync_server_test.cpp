// The local sync server itself: what the host tests read back from it (the request log, the
// stored accounts and records) must be what a client sent, and its account and sync routes must
// answer as the core expects, faults included.

#include "support/sync_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using quilm_test::Fault;
using quilm_test::SyncServer;

std::string basic(const std::string& name, const std::string& auth) {
    const std::string plain = name + ":" + auth;
    std::string out(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return "Basic " + out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

struct Reply {
    int status = -1;
    std::string body;
};

class SyncServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(SyncServer::Options options) {
        server_ = std::make_unique<SyncServer>(std::move(options));
        ASSERT_TRUE(server_->start());
    }

    // One request as the core makes it: JSON body, Basic credentials when given.
    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& authorization = "", const httplib::Headers& extra = {}) const {
        httplib::Client cli("127.0.0.1", server_->port());
        cli.set_url_encode(false);
        cli.set_read_timeout(5, 0);
        httplib::Headers headers = extra;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        httplib::Result r = method == "GET"    ? cli.Get(target, headers)
                            : method == "PUT"  ? cli.Put(target, headers, body, "application/json")
                            : method == "POST" ? cli.Post(target, headers, body, "application/json")
                                               : cli.Delete(target, headers);
        if (!r) return {};
        return {r->status, r->body};
    }

    std::unique_ptr<SyncServer> server_;
};

TEST_F(SyncServerTest, LogsEachRequestAsSentAuthorizationIncluded) {
    std::string dir = (std::filesystem::temp_directory_path() / "quilm-srvlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const auto path = std::filesystem::path(dir) / "requests.log";
    SyncServer::Options options;
    options.log_path = path.string();
    start(options);

    const std::string auth = basic("alice", "s3cret");
    call("GET", "/users/email/a%40b.c?x=1", "", auth, {{"X-Test", "one"}});
    call("POST", "/auth", "null");
    server_->stop();
    const std::string log = read_file(path);
    // Raw target, not decoded; every header line as sent; an empty line after each request.
    EXPECT_TRUE(log.starts_with("GET /users/email/a%40b.c?x=1\n")) << log;
    EXPECT_NE(log.find("\nAuthorization: " + auth + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nX-Test: one\n"), std::string::npos) << log;
    const size_t second = log.find("\n\nPOST /auth\n");
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.find("Authorization", second), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\n\n"));
    EXPECT_EQ(log.find("REMOTE_ADDR"), std::string::npos);

    // A log given later first gets the requests that came before it.
    start({});
    call("GET", "/sync/full", "", auth);
    const auto later = std::filesystem::path(dir) / "later.log";
    std::FILE* f = std::fopen(later.c_str(), "w");
    ASSERT_NE(f, nullptr);
    server_->set_log(f);
    call("GET", "/users/1", "", auth);
    server_->stop();
    std::fclose(f);
    const std::string text = read_file(later);
    EXPECT_TRUE(text.starts_with("GET /sync/full\n")) << text;
    EXPECT_NE(text.find("\n\nGET /users/1\n"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

TEST_F(SyncServerTest, AccountsJoinLogInAndRefuseWrongCredentials) {
    const json join = {{"auth", "000601000cabc"},
                       {"data", {{"pubkey", "PK"}, {"body", "B"}, {"username", "alice"}}},
                       {"username", "alice"}};
    const Reply joined = call("POST", "/users", join.dump());
    ASSERT_EQ(joined.status, 200) << joined.body;
    const json reply = json::parse(joined.body);
    ASSERT_TRUE(reply["id"].is_string());
    const std::string id = reply["id"];
    EXPECT_EQ(reply["data"],
              json({{"body", "B"}, {"id", id}, {"pubkey", "PK"}, {"username", "alice"}}));
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"alice"});
    EXPECT_EQ(server_->user_id("alice"), id);
    EXPECT_EQ(server_->user_auth(id), "000601000cabc");
    EXPECT_EQ(server_->user_data(id), reply["data"]);
    EXPECT_EQ(server_->user_auth("nobody"), std::nullopt);

    const std::string good = basic("alice", "000601000cabc");
    struct Case {
        const char* what;
        std::string method, target, body, authorization;
        int status;
        std::string reply;  // empty: not checked
    };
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
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"alice"});
}

// Joins of one name at once: exactly one account, whatever the interleaving.
TEST_F(SyncServerTest, OneAccountPerNameUnderConcurrentJoins) {
    constexpr int kRounds = 40;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "user" + std::to_string(round);
        const std::string body = json({{"auth", "a"}, {"username", name}}).dump();
        std::atomic<int> ok{0};
        std::atomic<int> taken{0};
        std::vector<std::thread> joins;
        for (int t = 0; t < kThreads; ++t) {
            joins.emplace_back([&] {
                const int status = call("POST", "/users", body).status;
                if (status == 200) ++ok;
                if (status == 409) ++taken;
            });
        }
        for (auto& j : joins) j.join();
        EXPECT_EQ(ok.load(), 1) << name;
        EXPECT_EQ(taken.load(), kThreads - 1) << name;
    }
    EXPECT_EQ(server_->usernames().size(), static_cast<size_t>(kRounds));
}

TEST_F(SyncServerTest, SyncStoresWhatItGetsAndGivesItBackUnderItsSyncIds) {
    const std::string id = server_->add_user("alice", "s3cret");
    const std::string auth = basic("alice", "s3cret");
    const json keychain = {{"id", "local-1"}, {"action", "add"},    {"item_id", "k1"},
                           {"user_id", id},   {"type", "keychain"}, {"data", {{"k", 1}}},
                           {"errcount", 0}};
    const json user = {
        {"id", "local-2"}, {"action", "edit"},
        {"item_id", id},   {"user_id", id},
        {"type", "user"},  {"data", {{"body", "NEW"}, {"id", "9"}, {"username", "mallory"}}}};
    const Reply posted = call("POST", "/sync", json::array({keychain, user}).dump(), auth);
    ASSERT_EQ(posted.status, 200) << posted.body;
    const json out = json::parse(posted.body);
    // The client's own records come back (their local ids too), each with its sync ids.
    ASSERT_EQ(out["success"].size(), 2u);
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
    EXPECT_FALSE(stored[0].contains("sync_ids"));
    EXPECT_EQ(stored[1]["id"], "2");

    const Reply full = call("GET", "/sync/full", "", auth);
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(json::parse(full.body), json({{"records", stored}, {"sync_id", 2}}));
    const Reply after = call("GET", "/sync?sync_id=1&immediate=1", "", auth);
    EXPECT_EQ(json::parse(after.body), json({{"records", {stored[1]}}, {"sync_id", 2}}));
    EXPECT_EQ(call("GET", "/sync?sync_id=x&immediate=1", "", auth).status, 400);
    EXPECT_EQ(call("GET", "/sync/full").status, 401);

    // Another account sees none of it; a malformed batch stores nothing.
    server_->add_user("bob", "pw");
    const Reply other = call("GET", "/sync/full", "", basic("bob", "pw"));
    EXPECT_EQ(json::parse(other.body)["records"], json::array());
    EXPECT_EQ(call("POST", "/sync", json::array({keychain, 5}).dump(), auth).status, 400);
    EXPECT_EQ(call("POST", "/sync", json({{"a", 1}}).dump(), auth).status, 400);
    EXPECT_EQ(server_->records(id).size(), 2u);
}

TEST_F(SyncServerTest, LongPollHoldsUntilARecordArrivesOrTheHoldEnds) {
    SyncServer::Options options;
    options.poll_hold = std::chrono::milliseconds(300);
    start(options);
    server_->add_user("alice", "s3cret");
    const std::string auth = basic("alice", "s3cret");

    auto t0 = std::chrono::steady_clock::now();
    const Reply idle = call("GET", "/sync?sync_id=0&immediate=0", "", auth);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(json::parse(idle.body)["records"], json::array());

    options.poll_hold = std::chrono::seconds(20);
    start(options);
    server_->add_user("alice", "s3cret");
    Reply woken;
    std::thread poll([&] { woken = call("GET", "/sync?sync_id=0&immediate=0", "", auth); });
    ASSERT_TRUE(server_->wait_for_requests(1, std::chrono::seconds(5)));
    t0 = std::chrono::steady_clock::now();
    const json rec = {{"action", "add"}, {"item_id", "s"}, {"user_id", "1"}, {"type", "space"}};
    call("POST", "/sync", json::array({rec}).dump(), auth);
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
    const Case cases[] = {
        {"POST", "/auth", "/auth", "null", 200},
        {"GET", "/users/" + id, "/users/" + id, "", 200},
        {"POST", "/users", "/users", json({{"auth", "a"}, {"username", "bob"}}).dump(), 200},
        {"GET", "/users/email/a%40b.c", "/users/email/a@b.c", "", 200},
        {"POST", "/users/confirmation/resend", "/users/confirmation/resend", "null", 200},
        {"GET", "/sync/full", "/sync/full", "", 200},
        {"GET", "/sync?sync_id=0&immediate=1", "/sync", "", 200},
        {"POST", "/sync", "/sync", "[]", 200},
    };
    for (const Case& c : cases) {
        server_->inject(c.method, c.path, Fault::answer(200, R"("../x")").once());
        // Without credentials: the fault answers before any check.
        const Reply faulted = call(c.method, c.target, c.body);
        EXPECT_EQ(faulted.status, 200) << c.target;
        EXPECT_EQ(faulted.body, R"("../x")") << c.target;
        const Reply normal = call(c.method, c.target, c.body, auth);
        EXPECT_EQ(normal.status, c.normal) << c.target << ": " << normal.body;
        EXPECT_NE(normal.body, R"("../x")") << c.target;
    }
    server_->inject("*", "*", Fault::answer(503, ""));
    for (const Case& c : cases) EXPECT_EQ(call(c.method, c.target, c.body, auth).status, 503);
}

}  // namespace

// The client against real servers on 127.0.0.1: origins, the body size cap, requests never sent
// twice over kept connections, and credentials only to their origin with their header lines
// wiped.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/wipes.h"
#include "support/raw_server.h"
#include "support/sync_server.h"

namespace http_test {
namespace {

namespace http = quilm_core::http;
using namespace std::chrono_literals;
using http::Method;
using quilm_test::Fault;
using quilm_test::RawServer;
using quilm_test::SyncServer;

// Moves its by-value arguments into a request whose other fields keep their defaults; callers set
// the size limit, headers and credential origin afterwards. A body of nullopt means no body was
// given, which differs from an empty string.
http::Request request(Method method, std::string url,
                      std::optional<std::string> body = std::nullopt) {
    http::Request r;
    r.method = method;
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

TEST(HttpOrigin, SchemeHostAndPort) {
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    };
    const std::vector<Case> cases = {
        {"HTTP://Example.COM/x", "http://example.com:80"},
        {"https://example.com", "https://example.com:443"},
        {"https://user:pw@h.example:8443/p?q=1#f", "https://h.example:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"ftp://example.com/", std::nullopt},
        {"/relative/path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::origin_of(c.url), c.origin) << c.url;
}

// ---- the body size cap ----

class HttpBodyCap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()); }
    // The client goes before the server stops, so that its kept connections are closed by then.
    void TearDown() override {
        client_.reset();
        server_.stop();
    }
    SyncServer server_;
    // Held by pointer so that TearDown can destroy it early; a plain member would live until the
    // fixture itself is destroyed, after the server has stopped.
    std::unique_ptr<http::Client> client_ = std::make_unique<http::Client>();
};

// The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 fail. It bounds only what is
// held in memory, so 3 MiB pass a limit of 1000 when a sink takes them, yet a 404 of 5000 bytes
// fails even with a sink set, because its body is not given to the sink. One client runs all the
// cases, so each one also depends on the refusals before it having left the client usable.
TEST_F(HttpBodyCap, BodiesInMemoryStopAtTheLimit) {
    struct Case {
        const char* name;
        int status;
        size_t size;   // of the answer's body
        size_t limit;  // Request::max_body_size
        bool sink;
        bool ok;
    };
    constexpr size_t MiB = size_t{1} << 20;
    const std::vector<Case> cases = {
        {"under the limit", 200, 999, 1000, false, true},
        {"at the limit", 200, 1000, 1000, false, true},
        {"one byte over", 200, 1001, 1000, false, false},
        {"an error answer over", 404, 5000, 1000, false, false},
        {"far over, in many pieces", 200, 3 * MiB, MiB, false, false},
        {"streamed to a sink", 200, 3 * MiB, 1000, true, true},
        {"an error answer with a sink is kept in memory", 404, 5000, 1000, true, false},
    };
    for (const auto& c : cases) {
        const std::string body(c.size, 'b');
        // All the cases use "/big", so the answer of the case before is removed first.
        server_.clear_faults();
        server_.inject("GET", "/big", Fault::answer(c.status, body, "text/plain"));
        http::Request r;
        r.url = server_.origin() + "/big";
        r.max_body_size = c.limit;
        std::string sunk;
        // The sink refers to the local string, which outlives the call because perform returns
        // only when the transfer is over. It always returns true, so the sink itself never ends a
        // transfer.
        if (c.sink)
            r.body_sink = [&](std::string_view piece) {
                sunk.append(piece);
                return true;
            };
        auto out = client_->perform(std::move(r));
        if (c.ok) {
            ASSERT_TRUE(out) << c.name << ": " << out.error().message;
            EXPECT_EQ(out->status, c.status) << c.name;
            // A call can succeed with a status and still have a body that broke off later, so this
            // is checked apart from the outcome itself.
            EXPECT_FALSE(out->body_error) << c.name;
            EXPECT_EQ(c.sink ? sunk : out->body, body) << c.name;
            continue;
        }
        // Passing the limit fails the whole call, although the server did send a status; the
        // caller gets no outcome with a cut body.
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().kind, http::Failure::Kind::Other) << c.name;
        EXPECT_EQ(out.error().message,
                  "the answer's body is larger than " + std::to_string(c.limit) + " bytes")
            << c.name;
    }
    // The handle that gave up goes on serving.
    server_.clear_faults();
    server_.inject("GET", "/small", Fault::answer(200, "fine", "text/plain"));
    auto out = client_->perform(request(Method::Get, server_.origin() + "/small"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->body, "fine");
}

// Uploads go through open, write and finish instead of perform, so the limit needs its own check
// on that path. The answer is always 2000 bytes: a limit of 2000 takes it and 1999 refuses it, and
// the failure shows up at finish, after the write has succeeded.
TEST(HttpBodyCapUpload, TheAnswerOfAnUploadToo) {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" +
                  std::string(2000, 'a'));
    ASSERT_TRUE(raw.start());
    http::Client client;
    for (size_t limit : {size_t{2000}, size_t{1999}}) {
        auto r = request(Method::Put, "http://127.0.0.1:" + std::to_string(raw.port()) + "/up");
        r.max_body_size = limit;
        auto up = client.open(r);
        ASSERT_TRUE(up) << up.error().message;
        ASSERT_TRUE(up->write("piece"));
        auto out = up->finish();
        if (limit == 2000) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->body.size(), 2000u);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().kind, http::Failure::Kind::Other);
        }
    }
}

// ---- never twice ----

const std::string KEPT_OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string address(const RawServer& raw, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(raw.port()) + path;
}

// Every request the server has read by now.
std::vector<RawServer::Capture> drain(RawServer& raw) {
    // The loop ends at the first 200 ms without a request, which also gives a repeated request
    // time to turn up before the callers count.
    std::vector<RawServer::Capture> out;
    while (auto c = raw.next(200ms)) out.push_back(std::move(*c));
    return out;
}

TEST(HttpRepeat, ARequestThatChangesSomethingIsSentOnce) {
    // The first request is answered and its connection kept; the server reads the next one and
    // closes without an answer, as a server does that drops a kept connection just then.
    struct Case {
        Method method;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        {Method::Post, R"({"items":[]})"},
        {Method::Patch, R"({"a":1})"},
        {Method::Put, "bytes"},
        {Method::Delete, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string method = http::method_text(c.method);
        RawServer raw(std::vector<RawServer::Reply>{{KEPT_OK, true}, {""}});
        ASSERT_TRUE(raw.start());
        http::Client client;
        // This GET leaves an idle connection in the client. Without it the next request would have
        // no kept connection to ride, and the case where an HTTP library may resend by itself
        // would not arise.
        auto first = client.perform(request(Method::Get, address(raw, "/first")));
        ASSERT_TRUE(first) << method << ": " << first.error().message;
        EXPECT_EQ(first->body, "ok");

        auto out = client.perform(request(c.method, address(raw, "/sync"), c.body));
        EXPECT_FALSE(out) << method;
        size_t seen = 0;
        // Method, path and the space after it must all match, as in "POST /sync ", so the GET of
        // "/first" is not counted.
        for (const auto& cap : drain(raw))
            if (cap.head.starts_with(method + " /sync ")) ++seen;
        EXPECT_EQ(seen, 1u) << method;
    }
}

TEST(HttpRepeat, OnlySafeRequestsRideKeptConnections) {
    // The server keeps every connection open after its answer, so a new connection is the client's
    // own choice.
    RawServer raw(std::vector<RawServer::Reply>{{KEPT_OK, true}});
    ASSERT_TRUE(raw.start());
    http::Client client;
    const std::vector<std::pair<Method, std::string>> calls = {
        {Method::Get, "/a"}, {Method::Get, "/b"}, {Method::Post, "/c"}, {Method::Put, "/d"}};
    for (const auto& [method, path] : calls) {
        auto out = client.perform(request(
            method, address(raw, path), method == Method::Get ? std::nullopt : std::optional("x")));
        ASSERT_TRUE(out) << path << ": " << out.error().message;
    }
    auto caps = drain(raw);
    // Guards the indexing below, and shows as well that each of the four calls arrived exactly
    // once.
    ASSERT_EQ(caps.size(), 4u);
    EXPECT_EQ(caps[0].connection, 1);
    EXPECT_EQ(caps[1].connection, 1);  // the GET kept its connection
    EXPECT_GT(caps[2].connection, 1);  // the POST and the PUT each had a new one
    EXPECT_GT(caps[3].connection, caps[2].connection);
}

// ---- credentials ----

class HttpCredentials : public ::testing::Test {
protected:
    // Both servers run on the same host and differ only in their port, which is enough to make
    // them different origins.
    void SetUp() override {
        ASSERT_TRUE(own_.start());
        ASSERT_TRUE(other_.start());
        WipeLog::install();
    }
    void TearDown() override {
        // The log is shared state outside the fixture, so it is taken out here before other tests
        // run.
        WipeLog::remove();
        own_.stop();
        other_.stop();
    }
    SyncServer own_, other_;
};

constexpr std::string_view AUTH = "Basic YWxpY2U6czNjcmV0";
// Must stay the header name, a colon, a space and AUTH, because the wipe log is searched by this
// length: 15 + 22 = 37 bytes. A lower-case name gives a line just as long, so both spellings are
// found.
constexpr std::string_view AUTH_LINE = "Authorization: Basic YWxpY2U6czNjcmV0";

// The header goes out only when credential_origin is set and equals the origin of the URL, however
// the caller spells the header's name. In the other cases the request still arrives, just without
// the header.
TEST_F(HttpCredentials, OnlyToTheirOriginAndWipedAfterUse) {
    struct Case {
        const char* name;
        const char* header;  // the name the caller used
        bool to_other;       // the request goes to the other server
        bool with_origin;    // credential_origin names the own server
        bool sent;
    };
    const std::vector<Case> cases = {
        {"own origin", "Authorization", false, true, true},
        {"own origin, lower-case name", "authorization", false, true, true},
        {"another port", "Authorization", true, true, false},
        {"another port, lower-case name", "authorization", true, true, false},
        {"no credential origin", "Authorization", false, false, false},
    };
    own_.inject("*", "*", Fault::answer(200, "true"));
    other_.inject("*", "*", Fault::answer(200, "true"));
    http::Client client;
    for (const auto& c : cases) {
        own_.clear_requests();
        other_.clear_requests();
        // Installing again starts the count afresh; otherwise the second case would find the first
        // one's wiped line too and count 2.
        WipeLog::install();
        SyncServer& target = c.to_other ? other_ : own_;
        auto r = request(Method::Get, target.origin() + "/x");
        r.headers.set(c.header, AUTH);
        if (c.with_origin) r.credential_origin = *http::origin_of(own_.origin());
        auto out = client.perform(std::move(r));
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        ASSERT_EQ(target.requests().size(), 1u) << c.name;
        const auto got = target.requests().front();
        EXPECT_EQ(got.has_header("Authorization"), c.sent) << c.name;
        if (c.sent) {
            EXPECT_EQ(got.header("Authorization"), AUTH) << c.name;
            // libcurl's copy of the line was zeroed before it was released.
            bool zero = false;
            EXPECT_EQ(WipeLog::count(Wiped::HeaderLine, AUTH_LINE.size(), &zero), 1u) << c.name;
            EXPECT_TRUE(zero) << c.name;
        }
    }

    // A redirect to another origin loses the header; an upload wipes its lines as well.
    own_.clear_faults();
    own_.inject("GET", "/start", Fault::redirect(302, other_.origin() + "/landed"));
    // This catch-all also matches "/start", but the test relies on the redirect being used there;
    // the upload below gets this answer.
    own_.inject("*", "*", Fault::answer(200, "true"));
    own_.clear_requests();
    other_.clear_requests();
    // From here the log runs on over both the redirected call and the upload.
    WipeLog::install();
    auto r = request(Method::Get, own_.origin() + "/start");
    r.headers.set("Authorization", AUTH);
    r.credential_origin = *http::origin_of(own_.origin());
    ASSERT_TRUE(client.perform(std::move(r)));
    EXPECT_EQ(own_.requests().front().header("Authorization"), AUTH);
    ASSERT_EQ(other_.requests().size(), 1u);
    EXPECT_FALSE(other_.requests().front().has_header("Authorization"));

    auto u = request(Method::Put, own_.origin() + "/notes/n/attachment");
    u.headers.set("Authorization", AUTH);
    u.credential_origin = *http::origin_of(own_.origin());
    {
        // The inner block destroys the upload before the log is read, while the client lives on.
        auto up = client.open(u);
        ASSERT_TRUE(up) << up.error().message;
        ASSERT_TRUE(up->write("bytes"));
        ASSERT_TRUE(up->finish());
    }
    bool zero = false;
    // One line from the redirected call, whose second hop carried none, and one from the upload.
    EXPECT_EQ(WipeLog::count(Wiped::HeaderLine, AUTH_LINE.size(), &zero), 2u);
    EXPECT_TRUE(zero);
}

}  // namespace
}  // namespace http_test

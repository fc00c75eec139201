// How answers and failures become results: statuses and bodies, refused connections, read
// time-outs, bodies that are not text, and what the log shows of them.

#include <cerrno>
#include <regex>

#include "api/fixture.h"
#include "support/raw_server.h"

namespace api_test {
namespace {

using namespace std::chrono_literals;
using api::Method;
using Kind = QError::Kind;

// Checks what an API call returns, and what it logs, when the test server gives an answer picked
// by the test. A test replaces the server's faults with clear_faults() and inject(), makes a call
// through api_, and looks at the result: innermost() gives the error itself, wrap_line() the
// number in the wrapper around it, which tells the stage that failed. Log tests set the level with
// configure() and capture standard output around the call.
class ApiAnswers : public ServerTest {};

TEST_F(ApiAnswers, StatusAndBodyMapping) {
    struct Case {
        const char* name;
        Fault fault;
        Kind kind;          // of the innermost error; Wrapped: success expected
        uint32_t line;      // of the location wrapper
        const char* error;  // the whole error text, when given
    };
    // The wrapper's line tells the stage: 224 for a status that is not a success, 210 for a body
    // that is not text, 240 for text that does not parse. A 204 counts as success, so its empty
    // body goes on to the parser and fails there. Bytes that are not UTF-8 fail a 200, but in a
    // 500 they only turn the message into a placeholder.
    const std::vector<Case> cases = {
        {"404 with a JSON object", Fault::answer(404, R"({"error":"nope","code":3})"), Kind::Api,
         224,
         R"({"err":{"message":{"code":3,"error":"nope"},"subtype":"Not Found","type":"api"},"file":"src/api","line":224,"wrapped":true})"},
        {"404 with text", Fault::answer(404, "no such thing", "text/plain"), Kind::Api, 224,
         R"({"err":{"message":"no such thing","subtype":"Not Found","type":"api"},"file":"src/api","line":224,"wrapped":true})"},
        {"404 with nothing", Fault::answer(404, "", ""), Kind::Api, 224,
         R"({"err":{"message":"","subtype":"Not Found","type":"api"},"file":"src/api","line":224,"wrapped":true})"},
        {"500 with bytes that are not UTF-8", Fault::answer(500, "\xff\xfe", "text/plain"),
         Kind::Api, 224,
         R"({"err":{"message":"<unknown>","subtype":"Internal Server Error","type":"api"},"file":"src/api","line":224,"wrapped":true})"},
        {"301 without a location", Fault::answer(301, "", ""), Kind::Api, 224, nullptr},
        {"204 with nothing", Fault::answer(204, "", ""), Kind::JSON, 240, nullptr},
        {"200 with nothing", Fault::answer(200, "", ""), Kind::JSON, 240, nullptr},
        {"200 not JSON", Fault::answer(200, "<html>", "text/html"), Kind::JSON, 240, nullptr},
        {"200 with bytes that are not UTF-8", Fault::answer(200, "\"\xff\""), Kind::Io, 210,
         nullptr},
        {"200 with a JSON value", Fault::answer(200, R"({"a":[1,2]})"), Kind::Wrapped, 0, nullptr},
    };
    for (const auto& c : cases) {
        server_->clear_faults();
        server_->inject("*", "*", c.fault);
        auto res = api_->call<Json>(Method::Post, "/feedback", {});
        if (c.kind == Kind::Wrapped) {
            ASSERT_TRUE(res) << c.name << ": " << res.error().display();
            EXPECT_EQ(*res, Json::parse(c.fault.body)) << c.name;
            continue;
        }
        ASSERT_FALSE(res) << c.name;
        const QError& e = res.error();
        EXPECT_EQ(innermost(e).kind(), c.kind) << c.name << ": " << e.display();
        EXPECT_EQ(wrap_line(e), c.line) << c.name;
        if (c.kind == Kind::Api) {
            EXPECT_EQ(innermost(e).status(), c.fault.status) << c.name;
        }
        if (c.error) {
            // Members of the server's JSON can change places in the error text: the first body has
            // error before code, the expected text code before error.
            EXPECT_EQ(e.display(), c.error) << c.name;
        }
        if (c.kind == Kind::JSON) {
            EXPECT_EQ(innermost(e).json_error()->kind(), ravo::JSONError::Kind::Parse) << c.name;
        }
    }
}

TEST_F(ApiAnswers, ResultTypes) {
    struct Case {
        const char* body;
        // The first two say whether the call succeeds for that type, whatever the value: the body
        // false is a good bool. ok_optional asks for success with an empty optional, so null meets
        // it, while true is no int and fails.
        bool ok_bool, ok_string, ok_optional;
    };
    const Case cases[] = {
        {"true", true, false, false},
        {"\"https://files/x\"", false, true, false},
        {"null", false, false, true},
        {"false", true, false, false},
    };
    for (const auto& c : cases) {
        server_->clear_faults();
        // One injected fault serves all three calls of a round, and stands until it is cleared.
        server_->inject("*", "*", Fault::answer(200, c.body));
        EXPECT_EQ(api_->get<bool>("/r", {}).has_value(), c.ok_bool) << c.body;
        EXPECT_EQ(api_->get<std::string>("/r", {}).has_value(), c.ok_string) << c.body;
        auto opt = api_->get<std::optional<int>>("/r", {});
        EXPECT_EQ(opt.has_value() && !opt->has_value(), c.ok_optional) << c.body;
    }
}

TEST_F(ApiAnswers, ConfigurationErrorsSendNothing) {
    // Loads an empty configuration over the fixture's, so the call fails on its settings, before
    // the stages that add a location.
    ASSERT_TRUE(config::load_config(":null:"));
    auto res = api_->post<bool>("/feedback", {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), Kind::JSON) << res.error().display();  // not wrapped
    // The settings are good again, so the next failure comes from the request's data.
    configure(server_->origin());
    api::ApiReq bad;
    bad.data = Json("\xff");  // not writable as JSON text
    res = api_->post<bool>("/feedback", std::move(bad));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), Kind::JSON);
    EXPECT_EQ(res.error().json_error()->kind(), ravo::JSONError::Kind::Stringify);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ApiAnswers, RefusedConnection) {
    configure("http://127.0.0.1:" + std::to_string(quilm_test::closed_port()), "debug");
    testing::internal::CaptureStdout();
    auto res = api_->post<bool>("/feedback", {});
    // The capture ends before the first ASSERT, since one that returned early would leave standard
    // output captured for later tests.
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(res);
    EXPECT_EQ(wrap_line(res.error()), 203u);
    const QError& io = innermost(res.error());
    ASSERT_EQ(io.kind(), Kind::Io);
    // The delimiter j is needed because the text itself holds a closing parenthesis followed by a
    // quote, which would end a plain raw string. 111 is ECONNREFUSED on Linux.
    EXPECT_EQ(
        res.error().display(),
        R"j({"err":{"message":"Connection refused (os error 111)","type":"io_error"},"file":"src/api","line":203,"wrapped":true})j");
    EXPECT_NE(log.find("[DEBUG][quilm_core::api] api::call() -- req: POST /feedback"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[DEBUG][quilm_core::api] api::call() -- call error: "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("res("), std::string::npos) << log;
}

TEST_F(ApiAnswers, ReadTimeOutIsAStallLimit) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        Fault fault;
        bool ok;
        uint32_t line;
        // The trickle sends nine bytes at 300 ms each, about 2700 ms, so a lower bound of 2500
        // proves that the call outlived the 1 s limit. For the failing cases 900 leaves a little
        // slack below that limit, and the upper bounds leave room for a slow machine.
        std::chrono::milliseconds at_least, at_most;
    };
    // The time-out is 1 s. An answer that never comes fails after it; a body that keeps coming,
    // one byte every 300 ms, takes longer than the time-out in all and still arrives; a body
    // that stops after the head fails as an unreadable body.
    const std::vector<Case> cases = {
        {"no answer", Fault::no_answer(), false, 203, 900ms, 4000ms},
        {"trickle", Fault::trickle("[1,2,3,4]", 300ms), true, 0, 2500ms, 8000ms},
        {"stalled body", Fault::trickle("[1,2]", 3000ms), false, 210, 900ms, 4000ms},
    };
    for (const auto& c : cases) {
        server_->clear_faults();
        server_->inject("*", "*", c.fault);
        api::ApiReq req;
        req.timeout = 1s;
        const auto t0 = Clock::now();
        auto res = api_->get<Json>("/sync/full", std::move(req));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LE(took, c.at_most) << c.name;
        if (c.ok) {
            ASSERT_TRUE(res) << c.name << ": " << res.error().display();
            EXPECT_EQ(*res, Json::parse(c.fault.body));
            continue;
        }
        ASSERT_FALSE(res) << c.name;
        // 203 means that no answer came; 210 means that the head arrived and reading the body
        // failed, here because the next byte is 3000 ms away against a limit of 1 s.
        EXPECT_EQ(wrap_line(res.error()), c.line) << c.name;
        const QError& io = innermost(res.error());
        ASSERT_EQ(io.kind(), Kind::Io) << res.error().display();
        // The read time-out is told apart from other I/O failures by its error number.
        const auto* inner = dynamic_cast<const dyn_error::IoError*>(io.boxed_inner());
        // The number is compared only when the boxed error is an IoError; the text check below
        // applies either way.
        if (inner) {
            EXPECT_EQ(inner->os_code(), ETIMEDOUT);
        }
        EXPECT_NE(res.error().display().find("timed out"), std::string::npos)
            << res.error().display();
    }
}

TEST_F(ApiAnswers, LogsNeverShowBodiesAboveTrace) {
    configure(server_->origin(), "debug");
    // Gives the client credentials, so that looking for them in the log means something.
    api_->set_auth("alice", "s3cret-auth");
    const std::string long_html = "<html><head><title>SECRET-PAGE</title></head></html>";
    struct Case {
        Fault fault;
        std::vector<std::string> want;  // substrings of the log
    };
    // Bodies show up as sizes: the 200 object is 20 bytes, the 404 object 22 and the page 52. The
    // page's preview stops after 24 characters, 19 of tags and then SECRE, so the search for the
    // full marker finds nothing.
    const std::vector<Case> cases = {
        {Fault::answer(200, R"({"note":"SECRET-OK"})"),
         {"[INFO][quilm_core::api] api::call() -- res(20): 200 OK POST /feedback"}},
        {Fault::answer(404, R"({"error":"SECRET-ERR"})"),
         {R"(api::call() -- call error: {"err":{"message":"<22 bytes>","subtype":"Not Found","type":"api"})"}},
        {Fault::answer(200, long_html, "text/html"),
         {"[WARN][quilm_core::api] api::call() -- JSON parse error: 52 bytes: "
          "\"<html><head><title>SECRE\"..."}},
    };
    for (const auto& c : cases) {
        server_->clear_faults();
        server_->inject("*", "*", c.fault);
        testing::internal::CaptureStdout();
        (void)api_->post<Json>("/feedback", {});
        const std::string log = testing::internal::GetCapturedStdout();
        for (const auto& w : c.want) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
        EXPECT_EQ(log.find("SECRET-OK"), std::string::npos) << log;
        EXPECT_EQ(log.find("SECRET-ERR"), std::string::npos) << log;
        EXPECT_EQ(log.find("SECRET-PAGE"), std::string::npos) << log;
        EXPECT_EQ(log.find("YWxpY2U6czNjcmV0LWF1dGg="), std::string::npos) << log;
    }
    // At trace level the body is there, the authorization still is not.
    configure(server_->origin(), "trace");
    // The HTML answer of the last round still stands and has to go first.
    server_->clear_faults();
    server_->inject("*", "*", Fault::answer(200, R"({"note":"SECRET-OK"})"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(api_->post<Json>("/feedback", {}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[TRACE][quilm_core::api]   api::call() -- body: {\"note\":\"SECRET-OK\"}"),
              std::string::npos)
        << log;
    // The status line has to come before the body it belongs to. For missing text find() gives
    // npos, the largest value, so a lost status line fails here too.
    EXPECT_LT(log.find("res(20)"), log.find("-- body:"));
    EXPECT_EQ(log.find("YWxpY2U6czNjcmV0LWF1dGg="), std::string::npos) << log;
}

}  // namespace
}  // namespace api_test

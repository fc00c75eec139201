// What a request carries on the wire: the standard headers, the Basic authorization, bodies, the
// address built from the endpoint, and ids percent-encoded into paths and queries.

#include <atomic>
#include <thread>

#include "api/fixture.h"

namespace api_test {
namespace {

using api::Method;

TEST(ApiHeaders, BasicAuthorizationValues) {
    // The RFC 7617 example, a colon inside the user name, and an empty auth text.
    struct Case {
        const char* user;
        const char* auth;
        const char* header;
    };
    const Case cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"a:b", "", "Basic YTpiOg=="},
        {"alice", "000601000c", "Basic YWxpY2U6MDAwNjAxMDAwYw=="},
    };
    for (const auto& c : cases) {
        api::Api a;
        a.set_auth(c.user, c.auth);
        api::Headers h;
        a.set_auth_headers(h);
        // The lower-case lookup has to find the header too, since names compare without regard to
        // case. It is an ASSERT because the next lines dereference the result.
        ASSERT_TRUE(h.get("authorization")) << c.user;
        ASSERT_EQ(h.get("Authorization")->size(), 1u) << c.user;
        EXPECT_EQ(h.get("Authorization")->front().view(), c.header) << c.user;
    }
}

// No request is sent here: set_standard_headers fills a Headers that already holds the caller's
// own entries, and the table says which of these are replaced, which are kept and where new ones
// are appended.
TEST(ApiHeaders, StandardHeaderRules) {
    configure("http://127.0.0.1:1");
    struct Case {
        const char* name;
        bool auth;                                               // a value held
        std::vector<std::pair<std::string, std::string>> given;  // the request's own headers
        Json version;  // api.client_version_string (null: missing)
        std::vector<std::pair<std::string, std::string>> want;  // in order
    };
    const std::string basic = "Basic YTpi";  // a:b
    // Names and positions both matter in want. A replaced header keeps the caller's place and
    // spelling, as with x-quilm-client in the last case, which stays ahead of the appended
    // Content-Type. A caller's Content-Type is left alone, whereas Authorization is overwritten
    // only while the client holds a value.
    const std::vector<Case> cases = {
        {"nothing held",
         false,
         {},
         "desktop-1.2",
         {{"Content-Type", "application/json"}, {"X-Quilm-Client", "desktop-1.2/0.1.1"}}},
        {"auth held",
         true,
         {},
         "desktop-1.2",
         {{"Authorization", basic},
          {"Content-Type", "application/json"},
          {"X-Quilm-Client", "desktop-1.2/0.1.1"}}},
        {"caller's authorization replaced",
         true,
         {{"Authorization", "Bearer x"}},
         "d",
         {{"Authorization", basic},
          {"Content-Type", "application/json"},
          {"X-Quilm-Client", "d/0.1.1"}}},
        {"caller's authorization kept without a value",
         false,
         {{"Authorization", "Bearer x"}},
         "d",
         {{"Authorization", "Bearer x"},
          {"Content-Type", "application/json"},
          {"X-Quilm-Client", "d/0.1.1"}}},
        {"own content type in any case",
         false,
         {{"content-type", "application/octet-stream"}},
         "d",
         {{"content-type", "application/octet-stream"}, {"X-Quilm-Client", "d/0.1.1"}}},
        {"no version configured", false, {}, nullptr, {{"Content-Type", "application/json"}}},
        {"version not a text", false, {}, 12, {{"Content-Type", "application/json"}}},
        {"earlier client header replaced",
         false,
         {{"x-quilm-client", "old"}},
         "d",
         {{"x-quilm-client", "d/0.1.1"}, {"Content-Type", "application/json"}}},
    };
    for (const auto& c : cases) {
        // Loading again drops what the case before merged. Without it the version "d" would still
        // be there when the case with no version runs.
        ASSERT_TRUE(config::load_config(":null:"));
        Json conf = {{"api", {{"endpoint", "http://127.0.0.1:1"}}}};
        // A null version leaves the key out altogether, so the case tests a missing setting and
        // not a null one. The number 12 is merged as it is, and both end without an X-Quilm-Client
        // header.
        if (!c.version.is_null()) conf["api"]["client_version_string"] = c.version;
        ASSERT_TRUE(config::merge(conf));
        api::Api a;
        if (c.auth) a.set_auth("a", "b");
        api::Headers h;
        for (const auto& [k, v] : c.given) h.set(k, v);
        a.set_standard_headers(h);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& [k, vs] : h.entries())
            for (const auto& v : vs) got.emplace_back(k, v.view());
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(ApiHeaders, AuthorizationFollowsSetAndClear) {
    api::Api a;
    // Builds new headers at each call, so the result shows what the client holds at that moment
    // and nothing left from an earlier call.
    auto value = [&] {
        api::Headers h;
        a.set_auth_headers(h);
        return h.get("Authorization") ? std::string(h.get("Authorization")->front().view())
                                      : std::string("<none>");
    };
    EXPECT_EQ(value(), "<none>");
    a.set_auth("a", "1");
    a.set_auth("a", "2");
    EXPECT_EQ(value(), "Basic YToy");
    a.clear_auth();
    EXPECT_EQ(value(), "<none>");
    EXPECT_FALSE(a.has_auth());
}

// build_url joins the two texts as they stand. An endpoint that ends in a slash therefore gives a
// double one, as in /api//sync/full.
TEST(ApiUrl, EndpointFollowedByResource) {
    struct Case {
        Json endpoint;     // null: missing
        const char* want;  // null: an error
    };
    const Case cases[] = {
        {"https://h.example/api", "https://h.example/api/sync/full"},
        {"https://h.example/api/", "https://h.example/api//sync/full"},
        {nullptr, nullptr},
        {42, nullptr},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(config::load_config(":null:"));
        // The null case merges nothing after the reload, so api.endpoint is missing; 42 is present
        // but not a text. Both must come back as a JSON error rather than as a half-built address.
        if (!c.endpoint.is_null()) {
            ASSERT_TRUE(config::merge(Json{{"api", {{"endpoint", c.endpoint}}}}));
        }
        auto url = api::Api::build_url("/sync/full");
        if (c.want) {
            ASSERT_TRUE(url) << c.endpoint;
            EXPECT_EQ(*url, c.want);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().kind(), QError::Kind::JSON) << url.error().display();
        }
    }
}

TEST(ApiEncoding, SegmentsAndQueryValues) {
    struct Case {
        const char* id;
        const char* segment;
        const char* query;
    };
    // In this table the two encoders differ only for & = + and ;, which are plain characters
    // inside a path segment but would split or change a query value. Both escape the percent sign,
    // so an id that already looks escaped survives decoding. A lone . or .. is escaped because an
    // address parser would take it as a path step; three dots have no such meaning and stay.
    const Case cases[] = {
        {"0123456789abcdef", "0123456789abcdef", "0123456789abcdef"},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        {"alice@example.com", "alice@example.com", "alice@example.com"},
        {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f", "a%20b%2Fc%3Fd%23e%25f"},
        {"1&immediate=1+2;x", "1&immediate=1+2;x", "1%26immediate%3D1%2B2%3Bx"},
        {"\xc3\xbc\"<>`{}|\\^", "%C3%BC%22%3C%3E%60%7B%7D%7C%5C%5E",
         "%C3%BC%22%3C%3E%60%7B%7D%7C%5C%5E"},
        {".", "%2E", "%2E"},
        {"..", "%2E%2E", "%2E%2E"},
        {"...", "...", "..."},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::encode_segment(c.id), c.segment) << c.id;
        EXPECT_EQ(api::encode_query_value(c.id), c.query) << c.id;
    }
}

class ApiWire : public ServerTest {};

TEST_F(ApiWire, RequestsAsSent) {
    server_->inject("*", "*", Fault::answer(200, "true"));
    struct Case {
        Method method;
        const char* resource;
        Json data;
        bool auth;
        const char* body;                  // null: no body at all
        std::vector<std::string> headers;  // lower-cased, sorted
    };
    // GET drops its data and sends no body, while POST and DELETE send even null data, as the four
    // bytes null. In the PUT case the keys come out sorted, a before b, because the JSON object
    // orders them, and the ü stays as raw UTF-8.
    const std::vector<Case> cases = {
        {Method::Get,
         "/sync/full",
         nullptr,
         false,
         nullptr,
         {"content-type", "host", "x-quilm-client"}},
        {Method::Get,
         "/sync/full",
         Json{{"ignored", 1}},
         true,
         nullptr,
         {"authorization", "content-type", "host", "x-quilm-client"}},
        {Method::Post,
         "/feedback",
         nullptr,
         false,
         "null",
         {"content-length", "content-type", "host", "x-quilm-client"}},
        {Method::Delete,
         "/users/7",
         nullptr,
         true,
         "null",
         {"authorization", "content-length", "content-type", "host", "x-quilm-client"}},
        {Method::Put,
         "/users/7",
         Json{{"b", 1}, {"a", {1, "\xc3\xbc"}}},
         true,
         "{\"a\":[1,\"\xc3\xbc\"],\"b\":1}",
         {"authorization", "content-length", "content-type", "host", "x-quilm-client"}},
    };
    for (const auto& c : cases) {
        server_->clear_requests();
        // One client serves all the cases, so a case without authorization has to clear what an
        // earlier one set.
        if (c.auth)
            api_->set_auth("alice", "s3cret");
        else
            api_->clear_auth();
        api::ApiReq req;
        req.data = c.data;
        auto res = api_->call<bool>(c.method, c.resource, std::move(req));
        ASSERT_TRUE(res) << res.error().display();
        EXPECT_TRUE(*res);
        const Recorded r = only_request();
        EXPECT_EQ(r.method, quilm_core::http::method_text(c.method));
        EXPECT_EQ(r.target, c.resource);
        // The whole list of names is compared, so a header added by the HTTP library, such as
        // User-Agent or Accept, would fail here.
        EXPECT_EQ(r.header_names(), c.headers) << r.method << " " << r.target;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("X-Quilm-Client"), "desktop-1.2/0.1.1");
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
        if (c.auth) {
            EXPECT_EQ(r.header("Authorization"), "Basic YWxpY2U6czNjcmV0");
        }
        EXPECT_FALSE(r.chunked);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
            // Content-Length counts bytes, not characters: the PUT body has 19 characters but 20
            // bytes, as the ü takes two. The size of the string gives the same count.
            EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string(c.body).size()));
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(ApiWire, IdsEncodedIntoPaths) {
    server_->inject("*", "*", Fault::answer(200, "null"));
    const std::vector<std::string> ids = {
        "12345", "0a1b2c", "alice@example.com", "a b/c?d#e", "\xc3\xbc", "..", "x%2Fy"};
    for (const auto& id : ids) {
        server_->clear_requests();
        const std::string seg = api::encode_segment(id);
        auto res = api_->get<std::optional<bool>>("/users/" + seg + "/x", {});
        ASSERT_TRUE(res) << id << ": " << res.error().display();
        const Recorded r = only_request();
        // target is the path as sent, and path is the same after decoding. The id x%2Fy travels as
        // x%252Fy and decodes once to x%2Fy, which shows that it is neither sent raw nor decoded
        // twice.
        EXPECT_EQ(r.target, "/users/" + seg + "/x") << id;
        EXPECT_EQ(r.path, "/users/" + id + "/x") << id;
    }
    server_->clear_requests();
    // Pasted in raw, this id would end at the ampersand and bring in an immediate=1 of its own
    // ahead of the real immediate=0.
    const std::string sync_id = "5&immediate=1";
    auto res = api_->get<std::optional<bool>>(
        "/sync?sync_id=" + api::encode_query_value(sync_id) + "&immediate=0", {});
    ASSERT_TRUE(res);
    const Recorded r = only_request();
    EXPECT_EQ(r.target, "/sync?sync_id=5%26immediate%3D1&immediate=0");
}

TEST_F(ApiWire, AddressesReadAsUrls) {
    // Characters that may not stand in an address are escaped; a fragment is not sent; "." and
    // ".." segments are resolved.
    server_->inject("*", "*", Fault::answer(200, "1"));
    struct Case {
        const char* resource;
        const char* target;
    };
    // The last case loses the single dot, and then b together with the .. after it, leaving /a/c
    // with its query untouched. The same would happen to an id of .. that was not passed through
    // encode_segment.
    const Case cases[] = {
        {"/a b\"<>`{}", "/a%20b%22%3C%3E%60%7B%7D"},
        {"/notes/\xc3\xbc", "/notes/%C3%BC"},
        {"/x#frag", "/x"},
        {"/a/./b/../c?q=1", "/a/c?q=1"},
    };
    for (const auto& c : cases) {
        server_->clear_requests();
        auto res = api_->get<int>(c.resource, {});
        ASSERT_TRUE(res) << c.resource << ": " << res.error().display();
        EXPECT_EQ(only_request().target, c.target) << c.resource;
    }
}

TEST_F(ApiWire, HeaderValuesCannotAddLines) {
    // Merged over the version set by configure, this text would end the X-Quilm-Client line and
    // start a header of its own. The call has to fail before anything is sent, which is why the
    // server must have seen no request.
    ASSERT_TRUE(config::merge(Json{{"api", {{"client_version_string", "x\r\nInjected: 1"}}}}));
    auto res = api_->get<bool>("/sync/full", {});
    ASSERT_FALSE(res);
    EXPECT_EQ(innermost(res.error()).kind(), QError::Kind::Boxed) << res.error().display();
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ApiWire, AuthorizationChangesWhileCallsRun) {
    // Calls prepared while another thread replaces and clears the value carry either no
    // authorization or one of the whole values, never a mix.
    server_->inject("*", "*", Fault::answer(200, "true"));
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // Rounds of three: alice, then bob, then no value, so the callers can meet both a replaced
        // and a missing value.
        for (int i = 0; !stop; ++i) {
            if (i % 3 == 2)
                api_->clear_auth();
            else
                api_->set_auth(i % 3 ? "bob" : "alice", "pw");
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (!api_->get<bool>("/ping", {})) ++failures;
        });
    // The callers are joined before the flipper is told to stop, so the value keeps changing until
    // the last call is done.
    for (auto& c : callers) c.join();
    stop = true;
    flipper.join();
    EXPECT_EQ(failures, 0);
    const auto reqs = server_->requests();
    EXPECT_EQ(reqs.size(), 80u);
    for (const auto& r : reqs) {
        const std::string a = r.header("Authorization");
        EXPECT_TRUE(!r.has_header("Authorization") || a == "Basic YWxpY2U6cHc=" ||
                    a == "Basic Ym9iOnB3")
            << a;
    }
}

}  // namespace
}  // namespace api_test

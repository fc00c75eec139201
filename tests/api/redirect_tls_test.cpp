// Redirects are followed, but credentials stay on the endpoint's own origin; https through a
// trust file named by SSL_CERT_FILE or by the start-up object, with the certificate and the host
// name checked.

#include <memory>

#include "api/fixture.h"
#include "http/http.h"
#include "lib/lib.h"
#include "support/temp_dir.h"
#include "support/tls_files.h"

namespace api_test {
namespace {

using api::Method;
using Kind = QError::Kind;

constexpr const char* BASIC = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

// A second server on another port stands for a foreign origin, and the client holds credentials
// from the start, so each test can watch on which hop they appear.
class ApiRedirects : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        other_ = std::make_unique<SyncServer>();
        ASSERT_TRUE(other_->start());
        api_->set_auth("alice", "s3cret");
    }
    void TearDown() override {
        // Reset here and not left to the base class, because other_ is stopped first and the
        // client may still hold connections to it. The base class then resets an empty pointer,
        // which does nothing.
        api_.reset();
        if (other_) other_->stop();
        ServerTest::TearDown();
    }
    std::unique_ptr<SyncServer> other_;
};

TEST_F(ApiRedirects, CredentialsOnlyForTheOwnOrigin) {
    struct Case {
        const char* name;
        int status;
        Method method;
        bool to_other;     // the location is on the second server
        const char* host;  // host name in the location
        const char* final_method;
        bool final_body;  // the request body reaches the last hop
        bool final_auth;
    };
    // 307 and 308 keep the method and send the body again; a POST answered with 301 or 303 goes on
    // as a GET without it. The last case reaches the same server and port through localhost, but
    // the host name differs from the endpoint's, which is enough to make it another origin and
    // drop the credentials.
    const std::vector<Case> cases = {
        {"302 to the same origin", 302, Method::Get, false, "127.0.0.1", "GET", false, true},
        {"307 POST to the same origin", 307, Method::Post, false, "127.0.0.1", "POST", true, true},
        {"302 to another port", 302, Method::Get, true, "127.0.0.1", "GET", false, false},
        {"307 POST to another port", 307, Method::Post, true, "127.0.0.1", "POST", true, false},
        {"308 PUT to another port", 308, Method::Put, true, "127.0.0.1", "PUT", true, false},
        {"303 POST becomes GET", 303, Method::Post, true, "127.0.0.1", "GET", false, false},
        {"301 POST becomes GET", 301, Method::Post, false, "127.0.0.1", "GET", false, true},
        {"same port, another host name", 302, Method::Get, false, "localhost", "GET", false, false},
    };
    for (const auto& c : cases) {
        server_->clear_requests();
        other_->clear_requests();
        // The servers keep their injected answers, so the redirect of the case before must go
        // before this one's is added for the same path.
        server_->clear_faults();
        other_->clear_faults();
        SyncServer& target = c.to_other ? *other_ : *server_;
        const std::string location = target.origin(c.host) + "/landed";
        server_->inject("*", "/start", Fault::redirect(c.status, location));
        target.inject("*", "/landed", Fault::answer(200, "true"));
        api::ApiReq req;
        // Given to each case, GET included, where it must not be sent: those cases end with an
        // empty body.
        req.data = Json{{"k", "v"}};
        auto res = api_->call<bool>(c.method, "/start", std::move(req));
        ASSERT_TRUE(res) << c.name << ": " << res.error().display();

        auto first = server_->requests();
        ASSERT_FALSE(first.empty()) << c.name;
        EXPECT_EQ(first.front().header("Authorization"), BASIC) << c.name;
        // With a target on the same origin this list holds both hops, so the landing is read from
        // the back. The list gets a name because last refers into it.
        auto last_list = target.requests();
        ASSERT_FALSE(last_list.empty()) << c.name;
        const Recorded& last = last_list.back();
        EXPECT_EQ(last.path, "/landed") << c.name;
        EXPECT_EQ(last.method, c.final_method) << c.name;
        EXPECT_EQ(last.body, c.final_body ? R"({"k":"v"})" : "") << c.name;
        EXPECT_EQ(last.has_header("Authorization"), c.final_auth) << c.name;
        if (c.final_auth) {
            EXPECT_EQ(last.header("Authorization"), BASIC) << c.name;
        }
        // The second server never sees the credentials, whatever the case.
        for (const auto& r : other_->requests())
            EXPECT_FALSE(r.has_header("Authorization")) << c.name;
    }
}

// The decision is made anew at each hop. The header is left out for /hop on the second server and
// put back for /home, the second request that the endpoint's server sees.
TEST_F(ApiRedirects, BackToTheOwnOriginCarriesThemAgain) {
    other_->inject("*", "/hop", Fault::redirect(302, server_->origin() + "/home"));
    server_->inject("*", "/start", Fault::redirect(302, other_->origin() + "/hop"));
    server_->inject("*", "/home", Fault::answer(200, "1"));
    auto res = api_->get<int>("/start", {});
    ASSERT_TRUE(res) << res.error().display();
    ASSERT_EQ(other_->requests().size(), 1u);
    EXPECT_FALSE(other_->requests().front().has_header("Authorization"));
    auto own = server_->requests();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[1].header("Authorization"), BASIC);
}

TEST_F(ApiRedirects, EndlessRedirectsEnd) {
    server_->inject("*", "/loop", Fault::redirect(302, "/loop"));
    auto res = api_->get<int>("/loop", {});
    ASSERT_FALSE(res);
    EXPECT_EQ(innermost(res.error()).kind(), Kind::Boxed);
    // wrap_line gives the source line stored in the outer wrapper, so this value moves with the
    // client's code. The refused TLS connections below are expected to carry the same number.
    EXPECT_EQ(wrap_line(res.error()), 204u);
    // The first request and ten followed redirects make 11; the redirect after that ends the call
    // with an error.
    EXPECT_EQ(server_->requests().size(), 11u);
}

// ---- TLS ----

class ApiTls : public ::testing::Test {
protected:
    // Certificates are made once for the whole suite. files_ stays empty when there is no
    // directory or make_tls_files yields nothing, and SetUp then skips each test rather than
    // failing it.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<quilm_test::TempDir>("quilm-api-tls");
        if (!dir_->path().empty()) files_ = quilm_test::make_tls_files(dir_->path());
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        if (!files_) GTEST_SKIP() << "the openssl command line could not make test certificates";
    }
    // The environment, the trust file and the logger belong to the process, so they are put back
    // for whatever test runs next.
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        quilm_core::http::set_trust_file(std::nullopt);
        logger::detail::reset_for_tests();
    }
    // Returns null when the server cannot start. The caller owns the server and checks the pointer
    // before using it.
    static std::unique_ptr<SyncServer> https(const std::string& cert, const std::string& key) {
        SyncServer::Options o;
        o.tls = true;
        o.cert_file = cert;
        o.key_file = key;
        auto s = std::make_unique<SyncServer>(o);
        if (!s->start()) return nullptr;
        return s;
    }
    static inline std::unique_ptr<quilm_test::TempDir> dir_;
    static inline std::optional<quilm_test::TlsFiles> files_;
};

TEST_F(ApiTls, CertificateAndHostNameChecked) {
    struct Case {
        const char* name;
        std::string cert, key;
        const char* host;
        bool trust_ca;  // SSL_CERT_FILE names the test CA
        bool ok;
    };
    const std::vector<Case> cases = {
        {"trusted, by address", files_->server_cert, files_->server_key, "127.0.0.1", true, true},
        {"trusted, by name", files_->server_cert, files_->server_key, "localhost", true, true},
        {"wrong host name", files_->wrong_name_cert, files_->wrong_name_key, "127.0.0.1", true,
         false},
        {"untrusted certificate", files_->untrusted_cert, files_->untrusted_key, "localhost", true,
         false},
        {"test CA not in the system's trust", files_->server_cert, files_->server_key, "localhost",
         false, false},
    };
    for (const auto& c : cases) {
        auto server = https(c.cert, c.key);
        ASSERT_TRUE(server) << c.name;
        server->inject("*", "*", Fault::answer(200, "true"));
        if (c.trust_ca)
            setenv("SSL_CERT_FILE", files_->ca_cert.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        configure(server->origin(c.host));
        // Declared after the server and so destroyed before it at the end of each round, while the
        // server is still there.
        api::Api a;
        a.set_auth("alice", "s3cret");
        auto res = a.post<bool>("/feedback", {});
        if (c.ok) {
            ASSERT_TRUE(res) << c.name << ": " << res.error().display();
            ASSERT_EQ(server->requests().size(), 1u);
            EXPECT_EQ(server->requests().front().header("Authorization"), BASIC);
        } else {
            ASSERT_FALSE(res) << c.name;
            EXPECT_EQ(innermost(res.error()).kind(), Kind::Boxed)
                << c.name << ": " << res.error().display();
            EXPECT_EQ(wrap_line(res.error()), 204u) << c.name;
            // The handshake fails before any HTTP is sent, so neither the request nor its
            // credentials reach the server.
            EXPECT_TRUE(server->requests().empty()) << c.name;
        }
    }
}

// `openssl_cert_file` in the start-up object is exported as SSL_CERT_FILE and is the trust file
// of the core's requests, whatever the environment says later.
TEST_F(ApiTls, TheStartUpTrustFileIsTheOneChecked) {
    struct Case {
        const char* name;
        const char* env;                       // SSL_CERT_FILE; null: unset
        std::optional<std::string> cert_file;  // openssl_cert_file; none: left out
        bool ok;
    };
    const std::string& ca = files_->ca_cert;
    const std::string& other = files_->untrusted_cert;
    // The second and fourth cases are mirror images: the file holding the CA decides when it is
    // the start-up one, and does not help when only SSL_CERT_FILE names it. The start-up file
    // replaces the one from the environment; the two are not combined.
    const std::vector<Case> cases = {
        {"the start-up file", nullptr, ca, true},
        {"the start-up file wins over SSL_CERT_FILE", other.c_str(), ca, true},
        {"SSL_CERT_FILE without a start-up file", ca.c_str(), std::nullopt, true},
        {"a start-up file without the CA", ca.c_str(), other, false},
        {"an empty start-up file: the system's", ca.c_str(), "", false},
    };
    auto server = https(files_->server_cert, files_->server_key);
    ASSERT_TRUE(server);
    server->inject("*", "*", Fault::answer(200, "true"));
    for (const auto& c : cases) {
        // init leaves the trust file set for the process, so it is cleared before each case.
        // Otherwise the third case could pass on the file that the second one named.
        quilm_core::http::set_trust_file(std::nullopt);
        if (c.env)
            setenv("SSL_CERT_FILE", c.env, 1);
        else
            unsetenv("SSL_CERT_FILE");
        Json start = {
            {"config_file", ":null:"},
            {"data_folder", ":memory:"},
            {"api",
             {{"endpoint", server->origin("localhost")}, {"client_version_string", "desktop-1.2"}}},
            {"logging", {{"level", "warn"}}}};
        if (c.cert_file) start["openssl_cert_file"] = *c.cert_file;
        logger::detail::reset_for_tests();
        auto init = quilm_core::lib::init(start.dump());
        ASSERT_TRUE(init) << c.name << ": " << init.error().display();
        // The file is exported for the process's other TLS users as well.
        if (c.cert_file) {
            const char* exported = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
            // A null from getenv may not be made into a std::string, so an unset variable is
            // compared as a text of its own.
            EXPECT_EQ(std::string(exported ? exported : "<unset>"), *c.cert_file) << c.name;
        }
        api::Api a;
        auto res = a.post<bool>("/feedback", {});
        EXPECT_EQ(res.has_value(), c.ok) << c.name;
    }
}

TEST_F(ApiTls, NoCredentialsFromHttpsDownToHttp) {
    auto secure = https(files_->server_cert, files_->server_key);
    ASSERT_TRUE(secure);
    SyncServer plain;
    ASSERT_TRUE(plain.start());
    // The same host and port number would still be another origin; here the port differs too.
    secure->inject("*", "/start", Fault::redirect(302, plain.origin() + "/landed"));
    plain.inject("*", "/landed", Fault::answer(200, "true"));
    // The first hop must pass its certificate check, or the call would end before the redirect
    // under test.
    setenv("SSL_CERT_FILE", files_->ca_cert.c_str(), 1);
    configure(secure->origin());
    api::Api a;
    a.set_auth("alice", "s3cret");
    auto res = a.get<bool>("/start", {});
    // The step down to http is itself followed and the call succeeds; only the header is held
    // back.
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(secure->requests().front().header("Authorization"), BASIC);
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_FALSE(plain.requests().front().has_header("Authorization"));
}

}  // namespace
}  // namespace api_test

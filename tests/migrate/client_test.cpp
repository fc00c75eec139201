// The older server's client and its helpers: the deep merge, which addresses get credentials,
// the migration folder and saving into it, one call's errors, and the attachment download with
// its retries, each against a real server on 127.0.0.1.

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "migrate/api.h"
#include "migrate/lib.h"
#include "migrate/util.h"
#include "migrate_env.h"
#include "support/old_server.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using migrate::MError;
using nlohmann::json;
using Kind = MError::Kind;

std::string basic(const std::string& auth) {
    const std::string text = "user:" + auth;
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return "Basic " + out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of its own for one test.
struct TempDir : quilm_test::TempDir {
    TempDir() : quilm_test::TempDir("quilm-migrate") {}
};

TEST(DeepMerge, MergesObjectsMemberByMemberAndReplacesEverythingElse) {
    struct Case {
        const char* target;
        const char* source;
        const char* merged;  // null: fails with `error`
        const char* error;
    };
    const Case cases[] = {
        // Members the source lacks stay; nested objects merge; arrays are replaced whole.
        {R"({"a":1,"n":{"x":1,"y":2},"l":[1,2,3]})", R"({"b":2,"n":{"y":3,"z":4},"l":[9]})",
         R"({"a":1,"b":2,"l":[9],"n":{"x":1,"y":3,"z":4}})", nullptr},
        // An object into null, or into a missing member, is that object.
        {R"({"n":null})", R"({"n":{"x":1},"m":{"y":{"z":2}}})",
         R"({"m":{"y":{"z":2}},"n":{"x":1}})", nullptr},
        // null and scalars replace, also an object.
        {R"({"n":{"x":1},"s":"t"})", R"({"n":null,"s":5})", R"({"n":null,"s":5})", nullptr},
        {R"({"s":"text"})", R"({"s":{"x":1}})", nullptr,
         "bad value: deep_merge() -- trying to merge an object into a non-object"},
        {R"({"n":{"deep":[1]}})", R"({"n":{"deep":{"x":1}}})", nullptr,
         "bad value: deep_merge() -- trying to merge an object into a non-object"},
        {R"([1])", R"({"a":1})", nullptr, "bad value: deep_merge() -- bad objects passed"},
        {R"({"a":1})", R"([1])", nullptr, "bad value: deep_merge() -- bad objects passed"},
    };
    for (const auto& c : cases) {
        json target = json::parse(c.target);
        auto got = migrate::deep_merge(target, json::parse(c.source));
        if (c.merged) {
            ASSERT_TRUE(got.has_value()) << c.target << " + " << c.source;
            EXPECT_EQ(*got, json::parse(c.merged)) << c.target << " + " << c.source;
            EXPECT_EQ(target, *got) << "the target is merged in place";
        } else {
            ASSERT_FALSE(got.has_value()) << c.target << " + " << c.source;
            EXPECT_EQ(got.error().kind(), Kind::BadValue);
            EXPECT_EQ(got.error().display(), c.error);
        }
    }
    // Members handled before a failure stay changed (keys come in ascending order).
    json target = json::parse(R"({"b":"text"})");
    EXPECT_FALSE(migrate::deep_merge(target, json::parse(R"({"a":1,"b":{"x":1}})")).has_value());
    EXPECT_EQ(target, json::parse(R"({"a":1,"b":"text"})"));
}

// The credentials of the older server go to its endpoint only: same scheme, host and port, and a
// path inside the endpoint's path that no dot segment can leave.
TEST(Credentials, OnlyAddressesUnderTheEndpointGetThem) {
    struct Case {
        const char* address;
        const char* endpoint;
        bool gets;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v6/blobs/n1", "http://127.0.0.1:8080/v6", true},
        {"http://127.0.0.1:8080/v6/blobs/n1?x=1", "http://127.0.0.1:8080/v6/", true},
        {"http://127.0.0.1:8080/v6", "http://127.0.0.1:8080/v6", true},
        {"HTTP://127.0.0.1:8080/any", "http://127.0.0.1:8080", true},
        {"https://old.example/api/f", "https://old.example:443/api", true},
        // Another port, scheme or host.
        {"http://127.0.0.1:8081/v6/blobs/n1", "http://127.0.0.1:8080/v6", false},
        {"https://127.0.0.1:8080/v6/blobs/n1", "http://127.0.0.1:8080/v6", false},
        {"http://storage.example/v6/f", "http://old.example/v6", false},
        // The endpoint's text inside another address (a query, a user part, a longer host).
        {"http://storage.example/f?from=http://old.example/v6", "http://old.example/v6", false},
        {"http://old.example/v6@storage.example/f", "http://old.example/v6", false},
        {"http://old.example.storage.example/v6/f", "http://old.example/v6", false},
        // The same origin outside the path, or leaving it by dot segments.
        {"http://old.example/v6x/f", "http://old.example/v6", false},
        {"http://old.example/admin", "http://old.example/v6", false},
        {"http://old.example/v6/../admin", "http://old.example/v6", false},
        {"http://old.example/v6/%2E%2E/admin", "http://old.example/v6", false},
        {"http://old.example/v6/./f", "http://old.example/v6", false},
        // Not http or https.
        {"ftp://old.example/v6/f", "ftp://old.example/v6", false},
        {"file:///v6/f", "file:///v6", false},
        {"not an address", "http://old.example/v6", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(migrate::under_endpoint(c.address, c.endpoint), c.gets) << c.address;
}

TEST(MigrationFolder, FollowsTheDataFolder) {
    struct Case {
        json config;
        const char* folder;  // null: fails as JSON
    };
    const Case cases[] = {
        {{{"data_folder", "/d"}}, "/d/migration"},
        {{{"data_folder", ":memory:"}, {"integration_tests", {{"data_folder", "/t"}}}},
         "/t/migration"},
        // Only the exact text means "in memory"; the test folder is then not needed.
        {{{"data_folder", ":memory:x"}}, ":memory:x/migration"},
        {{{"data_folder", ":memory:"}}, nullptr},
        {{{"data_folder", 5}}, nullptr},
        {json::object(), nullptr},
    };
    for (const auto& c : cases) {
        migrate_test::use_config(c.config);
        auto got = migrate_test::host().file_folder();
        if (c.folder) {
            ASSERT_TRUE(got.has_value()) << c.config;
            EXPECT_EQ(*got, c.folder);
        } else {
            ASSERT_FALSE(got.has_value()) << c.config;
            EXPECT_EQ(got.error().kind(), Kind::JSON) << c.config;
        }
    }
}

TEST(SaveFile, WritesPlainNamesOnlyAndReplacesWholeFiles) {
    TempDir dir;
    migrate_test::use_config({{"data_folder", dir.path()}});
    const fs::path folder = fs::path(dir.at("migration"));
    // Without the folder: Io, nothing made.
    auto missing = migrate::save_file("n1", "bytes", migrate_test::host());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::Io);
    EXPECT_FALSE(fs::exists(folder));

    fs::create_directories(folder);
    auto first = migrate::save_file("n1", std::string(100, 'a'), migrate_test::host());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (folder / "n1").string());
    ASSERT_TRUE(migrate::save_file("n1", "short", migrate_test::host()).has_value());
    EXPECT_EQ(read_file(folder / "n1"), "short");

    for (const char* name : {"", ".", "..", "../n2", "a/b", "/abs"}) {
        auto refused = migrate::save_file(name, "x", migrate_test::host());
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().kind(), Kind::BadValue) << name;
    }
    std::vector<std::string> everything;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        everything.push_back(fs::relative(e.path(), dir.path()).string());
    EXPECT_EQ(everything, (std::vector<std::string>{"migration", "migration/n1"}));
}

// One call through the client: the errors of answers that are not what the caller wants.
TEST(ApiCall, MapsEveryAnswerToItsError) {
    quilm_test::SyncServer server;
    ASSERT_TRUE(server.start());
    migrate_test::use_config({{"api", {{"v6", {{"endpoint", server.origin() + "/old"}}}}}});
    using quilm_test::Fault;
    server.inject("GET", "/old/404", Fault::answer(404, "no such thing\nat all", "text/plain"));
    server.inject("GET", "/old/bad-utf8", Fault::non_utf8(500));
    server.inject("GET", "/old/number", Fault::answer(200, "12"));
    server.inject("GET", "/old/text", Fault::answer(200, R"("the text")"));
    server.inject("GET", "/old/moved", Fault::redirect(302, server.origin() + "/old/text"));
    server.inject("GET", "/old/ok-bad-utf8", Fault::non_utf8(200));
    migrate::api::Api api(migrate_test::host());
    ASSERT_TRUE(api.set_auth("the-auth").has_value());

    struct Case {
        const char* resource;
        Kind kind;
        const char* display;  // exact, or null when only the kind is checked
    };
    const Case cases[] = {
        {"/404", Kind::Api, "api error (Not Found): no such thing\nat all"},
        {"/bad-utf8", Kind::Api, "api error (Internal Server Error): <unknown>"},
        {"/number", Kind::JSON, nullptr},
        // No redirect is followed with the credentials.
        {"/moved", Kind::Boxed, nullptr},
        {"/ok-bad-utf8", Kind::Io, nullptr},
    };
    for (const auto& c : cases) {
        auto got = api.call<std::string>(migrate::api::Method::Get, c.resource, {});
        ASSERT_FALSE(got.has_value()) << c.resource;
        EXPECT_EQ(got.error().kind(), c.kind) << c.resource << ": " << got.error().display();
        if (c.display) {
            EXPECT_EQ(got.error().display(), c.display);
        }
    }
    EXPECT_NE(migrate_test::log_text().find("api::call() -- problem grabbing error message: "),
              std::string::npos)
        << migrate_test::log_text();
    auto text = api.call<std::string>(migrate::api::Method::Get, "/text", {});
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, "the text");

    // What the server saw: the Basic credentials of "user:" and the auth, JSON, and POST's body
    // null when no data was set.
    server.clear_requests();
    EXPECT_FALSE(api.call<std::string>(migrate::api::Method::Post, "/anything", {}).has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/old/anything");
    EXPECT_EQ(requests[0].header("Authorization"), basic("the-auth"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "null");
    EXPECT_EQ(
        requests[0].header_names(),
        (std::vector<std::string>{"authorization", "content-length", "content-type", "host"}));

    // A server that is not there: Io. An endpoint that is not an address: Boxed.
    server.stop();
    auto refused = api.call<std::string>(migrate::api::Method::Get, "/x", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Io) << refused.error().display();
    migrate_test::use_config({{"api", {{"v6", {{"endpoint", "no address"}}}}}});
    auto bad = api.call<std::string>(migrate::api::Method::Get, "/x", {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Kind::Boxed) << bad.error().display();
    migrate_test::use_config(json::object());
    auto none = api.call<std::string>(migrate::api::Method::Get, "/x", {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), Kind::JSON);
}

// An answer held in memory (a login's, an address's, an error's text) may reach 1 MiB; one byte
// more fails the call with a clear error rather than growing without bound.
TEST(ApiCall, AnswersHeldInMemoryStopAtTheirCap) {
    quilm_test::SyncServer server;
    ASSERT_TRUE(server.start());
    migrate_test::use_config({{"api", {{"v6", {{"endpoint", server.origin() + "/old"}}}}}});
    const std::string at_cap = "\"" + std::string(migrate::api::SMALL_BODY_CAP - 2, 'a') + "\"";
    using quilm_test::Fault;
    server.inject("GET", "/old/at-cap", Fault::answer(200, at_cap));
    server.inject("GET", "/old/past-cap", Fault::answer(200, at_cap + " "));
    server.inject("GET", "/old/error-at-cap",
                  Fault::answer(500, std::string(migrate::api::SMALL_BODY_CAP, 'e'), "text/plain"));
    server.inject(
        "GET", "/old/error-past-cap",
        Fault::answer(500, std::string(migrate::api::SMALL_BODY_CAP + 1, 'e'), "text/plain"));
    migrate::api::Api api(migrate_test::host());
    ASSERT_TRUE(api.set_auth("the-auth").has_value());
    const std::string too_large = "error: the answer's body is larger than 1048576 bytes";
    struct Case {
        const char* resource;
        Kind kind;  // of the error; Msg stands for success
        std::string display;
    };
    const Case cases[] = {
        {"/at-cap", Kind::Msg, ""},
        {"/past-cap", Kind::Boxed, too_large},
        {"/error-at-cap", Kind::Api,
         "api error (Internal Server Error): " + std::string(migrate::api::SMALL_BODY_CAP, 'e')},
        {"/error-past-cap", Kind::Boxed, too_large},
    };
    for (const auto& c : cases) {
        auto got = api.call<std::string>(migrate::api::Method::Get, c.resource, {});
        if (c.kind == Kind::Msg) {
            ASSERT_TRUE(got.has_value()) << c.resource << ": " << got.error().display();
            EXPECT_EQ(got->size(), migrate::api::SMALL_BODY_CAP - 2);
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.resource;
        EXPECT_EQ(got.error().kind(), c.kind) << c.resource;
        EXPECT_EQ(got.error().display(), c.display) << c.resource;
    }
}

class Download : public ::testing::Test {
protected:
    void start(quilm_test::OldServer::Options options) {
        options.accepted_auth = "the-auth";
        options.user_id = "u1";
        options.files = {{"n1", "encrypted bytes"}, {"n2", "other bytes"}};
        server_ = std::make_unique<quilm_test::OldServer>(std::move(options));
        ASSERT_TRUE(server_->start());
        migrate_test::use_config({{"api", {{"v6", {{"endpoint", server_->endpoint()}}}}}});
        ASSERT_TRUE(api_.set_auth("the-auth").has_value());
    }
    // The last request the server saw; a failure, and an empty one, when it saw none.
    quilm_test::Recorded last_request() const {
        auto all = server_->requests();
        if (all.empty()) {
            ADD_FAILURE() << "the server saw no request";
            return {};
        }
        return all.back();
    }
    size_t address_requests() const {
        size_t n = 0;
        for (const auto& r : server_->requests())
            if (r.path.ends_with("/file")) ++n;
        return n;
    }
    std::unique_ptr<quilm_test::OldServer> server_;
    migrate::api::Api api_{migrate_test::host()};
};

// The address on the storage host gets no credentials and its query is never logged; an
// address under the endpoint gets the very value of the calls.
TEST_F(Download, CredentialsGoOnlyUnderTheEndpoint) {
    start({});
    auto bytes = migrate::download_file("n1", api_);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(*bytes, "encrypted bytes");
    const auto address = last_request();
    EXPECT_EQ(address.target, "/v6/notes/n1/file?disable_redirect=1");
    EXPECT_EQ(address.header("Authorization"), basic("the-auth"));
    const auto storage = server_->storage_requests();
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_FALSE(storage[0].has_header("Authorization"));
    EXPECT_EQ(storage[0].target, "/files/n1?sig=signed-secret");
    const std::string log = migrate_test::log_text();
    EXPECT_EQ(log.find("signed-secret"), std::string::npos) << log;
    EXPECT_NE(log.find("migrate::download_file() -- grabbing file " + server_->storage_origin() +
                       "/files/n1\n"),
              std::string::npos)
        << log;
}

TEST_F(Download, AnAddressUnderTheEndpointGetsTheCredentials) {
    quilm_test::OldServer::Options options;
    options.address_on_endpoint = true;
    start(options);
    auto bytes = migrate::download_file("n2", api_);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(*bytes, "other bytes");
    const auto last = last_request();
    EXPECT_EQ(last.path, "/v6/blobs/n2");
    EXPECT_EQ(last.header("Authorization"), basic("the-auth"));
}

// Addresses on the endpoint's origin but outside its path get none, and fail there (401).
TEST_F(Download, AnAddressOutsideTheEndpointPathGetsNone) {
    quilm_test::OldServer::Options options;
    options.addresses = {{"n1", "/v6/../v6/blobs/n1"}, {"n2", "/v6x/blobs/n2"}};
    start(options);
    for (const char* id : {"n1", "n2"}) {
        EXPECT_FALSE(migrate::download_file(id, api_, 5).has_value()) << id;
        const auto last = last_request();
        EXPECT_FALSE(last.has_header("Authorization")) << last.target;
    }
}

TEST_F(Download, RetriesUpToSixAttemptsInAll) {
    start({});
    using Route = quilm_test::OldServer::Route;
    // Five failures of the bytes, then success: the bytes.
    server_->fail(Route::FileBytes, 5);
    auto bytes = migrate::download_file("n1", api_);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(*bytes, "encrypted bytes");
    EXPECT_EQ(address_requests(), 6u) << "each attempt asks for the address again";
    EXPECT_EQ(server_->storage_requests().size(), 6u);

    // Six failures: the error of the sixth; a seventh attempt is never made.
    server_->fail(Route::FileBytes, 4);
    server_->fail(Route::FileAddress, 2, 502);
    const size_t before = server_->storage_requests().size();
    // Address failures and byte failures count alike: 2 + 4 = 6.
    auto failed = migrate::download_file("n1", api_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "api error (Service Unavailable): fault");
    EXPECT_EQ(server_->storage_requests().size() - before, 4u);
    EXPECT_EQ(address_requests(), 12u);
    // The attempt number counts from where the caller starts.
    server_->fail(Route::FileBytes, 1);
    EXPECT_FALSE(migrate::download_file("n1", api_, 5).has_value());
    EXPECT_EQ(address_requests(), 13u);
    // An unknown file: Api 404 after six attempts.
    auto unknown = migrate::download_file("n9", api_);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().display(), "api error (Not Found): no such file");
}

// Ids are one path segment each.
TEST_F(Download, NoteIdsArePercentEncoded) {
    start({});
    EXPECT_FALSE(migrate::download_file("a/b?c", api_, 5).has_value());
    EXPECT_EQ(last_request().target, "/v6/notes/a%2Fb%3Fc/file?disable_redirect=1");
}

}  // namespace

// migrate::MError: display texts, debug forms and the conversions from the errors below it.

#include "migrate/error.h"

#include <gtest/gtest.h>

using migrate::MError;
namespace low = migrate::crypto::low;

TEST(MigrateError, DisplayTexts) {
    struct Case {
        MError error;
        const char* display;
    };
    // Each row pairs a factory or a converting constructor with its full text. For `api` the
    // status becomes its reason phrase: 401 gives "Unauthorized", while 599 has none and gives
    // "unknown". The message follows unchanged, line breaks included, and an empty one leaves the
    // text ending in a colon and a space.
    Case cases[] = {
        {MError::boxed(dyn_error::make<dyn_error::Message>("Http", "bad url")), "error: bad url"},
        {MError::msg("m"), "error: m"},
        {MError::bad_value("deep_merge() -- bad objects passed"),
         "bad value: deep_merge() -- bad objects passed"},
        {MError::missing_field("f"), "missing field: f"},
        {MError::missing_data("d"), "missing data: d"},
        {MError::missing_command("c"), "unknown command: c"},
        {MError::not_found("key not found for n1"), "not found: key not found for n1"},
        {MError(low::CryptoError::authentication("HMAC authentication failed")),
         "crypto error: crypto: authentication error: HMAC authentication failed"},
        {MError(ravo::JSONError::parse("expected value at line 1 column 1")),
         "JSON error: json: parse error: expected value at line 1 column 1"},
        {MError(dyn_error::IoError::custom("disk full")), "io error: disk full"},
        {MError::api(401, R"({"error":"bad auth"})"),
         R"(api error (Unauthorized): {"error":"bad auth"})"},
        {MError::api(404, "line one\nline two"), "api error (Not Found): line one\nline two"},
        {MError::api(599, "x"), "api error (unknown): x"},
        {MError::api(500, ""), "api error (Internal Server Error): "},
        {MError::try_again(), "try again"},
        {MError::not_implemented(), "not implemented"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(MigrateError, ConversionsKeepTheInnerError) {
    // A boxed JSON error becomes Boxed with the same inner error, not JSON.
    MError boxed(ravo::JSONError::boxed(dyn_error::make<dyn_error::Message>("Json", "inner")));
    EXPECT_EQ(boxed.kind(), MError::Kind::Boxed);
    EXPECT_EQ(boxed.display(), "error: inner");
    // `inner()` returns a pointer, so the assertion must end the test before the dereference
    // below. The same holds for the three accessors that follow.
    ASSERT_NE(boxed.inner(), nullptr);
    EXPECT_EQ(boxed.inner()->debug(), "Json(\"inner\")");

    // A JSON error that is not boxed keeps its own kind and is reachable through `json_error()`.
    MError json(ravo::JSONError::not_found("get: [\"id\"]: missing"));
    EXPECT_EQ(json.kind(), MError::Kind::JSON);
    ASSERT_NE(json.json_error(), nullptr);
    EXPECT_EQ(json.json_error()->kind(), ravo::JSONError::Kind::NotFound);

    // The specific cipher failure must survive the conversion, not just the general kind.
    MError crypto(low::CryptoError::cipher(low::CryptoError::CipherFailure::InvalidPadding));
    EXPECT_EQ(crypto.kind(), MError::Kind::Crypto);
    ASSERT_NE(crypto.crypto_error(), nullptr);
    EXPECT_EQ(crypto.crypto_error()->cipher_failure(),
              low::CryptoError::CipherFailure::InvalidPadding);

    // The operating system's code stays readable as a number after wrapping, so a caller can still
    // tell ENOENT from other failures.
    MError io(dyn_error::IoError::from_errno(ENOENT));
    EXPECT_EQ(io.kind(), MError::Kind::Io);
    ASSERT_NE(io.io_error(), nullptr);
    EXPECT_EQ(io.io_error()->os_code(), ENOENT);

    // Propagation through MTRY converts on the way out.
    const auto f = []() -> migrate::MResult<int> {
        // The lambda returns `MResult`, but the failed value carries a `CryptoError`. `MTRY`
        // leaves the lambda early with the converted error, so the addition is never evaluated.
        low::Result<int> failed = std::unexpected(low::CryptoError::msg("x"));
        return MTRY(failed) + 1;
    };
    auto r = f();
    ASSERT_FALSE(r);
    // Both layers add a prefix: "crypto error: " comes from `MError`, and "crypto: error: x" is
    // the inner error's own text.
    EXPECT_EQ(r.error().display(), "crypto error: crypto: error: x");
}

TEST(MigrateError, DebugForms) {
    // Quotes inside the message are escaped, and the status appears as a number here, unlike in
    // the display text.
    EXPECT_EQ(MError::api(401, "a\"b").debug(), "Api(401, \"a\\\"b\")");
    EXPECT_EQ(MError::try_again().debug(), "TryAgain");
    EXPECT_EQ(MError::not_implemented().debug(), "NotImplemented");
    EXPECT_EQ(MError::not_found("k").debug(), "NotFound(\"k\")");
    // The inner error's debug form is nested inside the outer one.
    EXPECT_EQ(MError(low::CryptoError::msg("m")).debug(), "Crypto(Msg(\"m\"))");
}

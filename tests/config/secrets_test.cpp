// Masking of secret settings in what the core shows (the configuration reply, the start-up log).

#include "config/secrets.h"

#include <gtest/gtest.h>

namespace {

using quilm_core::config::redact;
using quilm_core::config::redact_text;
using ravo::Value;

TEST(Secrets, ListedPathsAreMaskedWhereverPresent) {
    const std::vector<std::vector<std::string>> paths = {
        {"login", "token_key"}, {"top_secret"}, {"absent", "deeper"}, {}};
    const Value config = {{"login", {{"token_key", "c2VjcmV0"}, {"other", 1}}},
                          {"top_secret", {{"nested", "x"}}},
                          {"api", {{"endpoint", "http://a"}}}};
    const Value masked = redact(config, paths);
    EXPECT_EQ(
        masked.dump(),
        R"({"api":{"endpoint":"http://a"},"login":{"other":1,"token_key":"<redacted>"},"top_secret":"<redacted>"})");
    // Paths that walk into something that is not an object change nothing.
    EXPECT_EQ(redact(Value("plain"), paths), Value("plain"));
}

TEST(Secrets, StartupTextIsShownMaskedOrByLengthOnly) {
    EXPECT_EQ(redact_text(R"({"data_folder": "/tmp/x"})"), R"({"data_folder":"/tmp/x"})");
    EXPECT_EQ(redact_text("password=hunter2"), "<16 bytes, not JSON>");
}

}  // namespace

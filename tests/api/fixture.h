#pragma once
// Shared set-up of the API client tests: a local sync server, the configuration pointing at it,
// the logger writing to standard output at a chosen level, and the client.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/api.h"
#include "config/config.h"
#include "support/sync_server.h"
#include "util/logger.h"

namespace api_test {

namespace api = quilm_core::api;
namespace config = quilm_core::config;
namespace logger = quilm_core::util::logger;
using quilm_core::QError;
using quilm_test::Fault;
using quilm_test::Recorded;
using quilm_test::SyncServer;
using Json = nlohmann::json;

// Points the client at `endpoint`, with the client version "desktop-1.2" and the log level.
inline void configure(const std::string& endpoint, const std::string& level = "warn") {
    ASSERT_TRUE(config::load_config(":null:"));
    Json c = {{"api", {{"endpoint", endpoint}, {"client_version_string", "desktop-1.2"}}},
              {"logging", {{"level", level}}}};
    ASSERT_TRUE(config::merge(c));
    logger::detail::reset_for_tests();
    unsetenv("QUILM_LOGLEVEL");
    ASSERT_TRUE(logger::setup_logger());
}

// The innermost error under the location wrappers.
inline const QError& innermost(const QError& e) {
    const QError* p = &e;
    while (p->kind() == QError::Kind::Wrapped && p->wrapped_inner()) p = p->wrapped_inner();
    return *p;
}

inline uint32_t wrap_line(const QError& e) {
    return e.kind() == QError::Kind::Wrapped ? e.site().line : 0;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<SyncServer>();
        ASSERT_TRUE(server_->start());
        configure(server_->origin());
        api_ = std::make_shared<api::Api>();
    }
    void TearDown() override {
        // The client goes first: closing its kept connections lets the server stop at once.
        api_.reset();
        if (server_) server_->stop();
        logger::detail::reset_for_tests();
    }
    // The one request the server has seen.
    Recorded only_request() {
        auto r = server_->requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Recorded{} : r.front();
    }

    std::unique_ptr<SyncServer> server_;
    std::shared_ptr<api::Api> api_;
};

}  // namespace api_test

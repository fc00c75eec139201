#pragma once
// In-process fixture of the road's unit tests: a configuration with messaging channels of the
// test's own, a state object, and helpers that read the channels without waiting.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "drovane/drovane.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"
#include "support/log_capture.h"
#include "util/logger.h"

namespace road_test {

inline std::optional<std::string> take(const std::string& channel) {
    auto got = drovane::recv_nb(channel);
    if (!got || !*got) return std::nullopt;
    return (*got)->to_string();
}

inline std::vector<std::string> drain(const std::string& channel) {
    std::vector<std::string> out;
    while (auto m = take(channel)) out.push_back(*m);
    return out;
}

// Loads a fresh configuration: the messaging keys of this test (base address `base`) merged
// with `extra`.
inline void configure(const std::string& base, const ravo::Value& extra = ravo::Value::object()) {
    ASSERT_TRUE(quilm_core::config::load_config(":null:"));
    ravo::Value v = {
        {"data_folder", ":memory:"},
        {"messaging",
         {{"reqres", base}, {"events", base + "-events"}, {"reqres_append_mid", false}}}};
    ASSERT_TRUE(quilm_core::config::merge(v));
    ASSERT_TRUE(quilm_core::config::merge(extra));
}

using quilm_test::LogCapture;

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = std::string("inproc://road-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        configure(base_);
        auto q = quilm_core::quilm::Quilm::make();
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
    }
    void TearDown() override {
        quilm_.reset();
        drain(in());
        drain(out());
        drain(events());
    }

    std::string in() const { return base_ + "-core-in"; }
    std::string out() const { return base_ + "-core-out"; }
    std::string events() const { return base_ + "-events"; }

    std::string base_;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm_;
};

}  // namespace road_test

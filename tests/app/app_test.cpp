// What the app subsystem does on the state object by itself.

#include "app/app.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "quilm/quilm.h"

namespace {

TEST(AppTest, FeedbackNeedsALoggedInUser) {
    if (quilm_core::config::dump().is_null()) (void)quilm_core::config::load_config(":null:");
    (void)quilm_core::config::merge(ravo::Value{{"data_folder", ":memory:"}});
    auto q = quilm_core::quilm::Quilm::make();
    ASSERT_TRUE(q);
    auto f = quilm_core::app::send_feedback(**q, quilm_core::models::feedback::Feedback{"hello"});
    ASSERT_FALSE(f);
    EXPECT_EQ(
        f.error().display(),
        R"({"err":{"message":"can't send feedback, not logged in","type":"generic"},"file":"src/models/feedback","line":18,"wrapped":true})");
}

// The clipper's error as the host sees it, and its debug form for log lines.
TEST(AppTest, TheClippersErrorAsTheCoreReportsIt) {
    auto e = to_qerror(grivol::KError::http(404, "gone"));
    EXPECT_EQ(e.kind(), quilm_core::QError::Kind::Grivol);
    EXPECT_EQ(e.display(), R"({"message":"http error (Not Found): gone","type":"grivoy_error"})");
    EXPECT_EQ(e.debug(), R"(Grivol(Http(404, "gone")))");
}

}  // namespace

// The migration's errors as the host sees them, and their debug forms for log lines.

#include <gtest/gtest.h>

#include "accounts/accounts.h"

namespace {

using quilm_core::QError;

TEST(MigrationError, AsTheCoreReportsIt) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas below capture nothing, so they convert to it, and
        // each error is made afresh in the loop.
        migrate::MError (*make)();
        const char* json;
        const char* debug;
    };
    // The code 599 shows as "unknown" in the JSON; the number itself appears only in the debug
    // form.
    const Case cases[] = {
        {"api", [] { return migrate::MError::api(599, "x"); },
         R"({"message":"api error (unknown): x","type":"migrate_error"})",
         R"(Migrate(Api(599, "x")))"},
        {"try_again", [] { return migrate::MError::try_again(); },
         R"({"message":"try again","type":"migrate_error"})", "Migrate(TryAgain)"},
    };
    for (const auto& c : cases) {
        const QError e = to_qerror(c.make());
        // The checks don't stop the loop, so the case's name tells which one failed.
        EXPECT_EQ(e.kind(), QError::Kind::Migrate) << c.name;
        EXPECT_EQ(e.display(), c.json) << c.name;
        EXPECT_EQ(e.debug(), c.debug) << c.name;
    }
}

}  // namespace

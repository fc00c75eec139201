// The key and auth derivation against an independent implementation, lower-casing of user names,
// the check of user ids, and where the user database lives.

#include "accounts/detail/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/detail/user_db.h"
#include "accounts/support.h"
#include "support/bytes.h"
#include "support/python.h"

namespace {

namespace auth = quilm_core::accounts::auth;
namespace user_db = quilm_core::accounts::user_db;
// The hex of both sides is written outside the core: the reference's by Python, ours by the
// tests' own helper.
using quilm_test::bytes_of;
using quilm_test::to_hex;

// Python gets both texts as hex, so neither the shell nor an encoding setting can alter them, and
// answers with one line: the key in hex, a space, the auth text.
TEST(Auth, DerivationMatchesTheReferenceWhateverTheCaseTyped) {
    SKIP_WITHOUT_PYTHON3();
    struct Case {
        std::string typed;  // as the user typed it; both sides lower-case it first
        std::string password;
    };
    const std::vector<Case> cases = {
        {"ann@example.com", "correct horse battery staple"},
        {"ANN@Example.COM", "correct horse battery staple"},
        {"ÅSA.BERG", "Ünïcödé pässphrase ☃"},
        {"bob", ""},
    };
    // Holds the first case's auth for the comparison after the loop.
    std::string first_auth;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto ref = quilm_test::run_python_script(
            "tests/accounts/auth_ref.py",
            "auth " + quilm_test::shell_quote(to_hex(bytes_of(c.typed))) + " " +
                quilm_test::shell_quote(to_hex(bytes_of(c.password))));
        ASSERT_EQ(ref.exit_code, 0) << ref.output;
        const auto words = quilm_test::lines_of(ref.output);
        ASSERT_EQ(words.size(), 1u);
        const auto space = words[0].find(' ');
        // Without a space, find gives npos: the first substr would take the whole line, and space
        // + 1 would wrap to 0 and do the same for the auth.
        ASSERT_NE(space, std::string::npos);

        // The name is lower-cased by the caller, before the derivation. The last argument is the
        // version, and 0 is the one accepted here.
        auto derived = auth::generate_auth(auth::lower(c.typed), c.password, 0);
        ASSERT_TRUE(derived) << derived.error().display();
        const auto& [key, auth_text] = *derived;
        EXPECT_EQ(to_hex(key.bytes()), words[0].substr(0, space));
        EXPECT_EQ(auth_text, words[0].substr(space + 1));
        // The length stays the same for each case, the empty password included.
        EXPECT_EQ(auth_text.size(), 322u);
        EXPECT_TRUE(auth_text.starts_with("000601000c"));
        if (first_auth.empty()) first_auth = auth_text;
    }
    // The first two differ only by the case typed: the same key and auth.
    auto again = auth::generate_auth(auth::lower(cases[1].typed), cases[1].password, 0);
    ASSERT_TRUE(again);
    // Equality also needs the derivation to be deterministic: a fresh random value in the auth
    // would break this and the match with Python.
    EXPECT_EQ(again->second, first_auth);
}

TEST(Auth, OnlyVersionZeroExists) {
    auto derived = auth::generate_auth("ann", "pass", 1);
    ASSERT_FALSE(derived);
    // The whole JSON text is compared, so the file and line in it belong to the expected result.
    EXPECT_EQ(
        derived.error().display(),
        R"({"err":{"type":"not_implemented"},"file":"src/models/user","line":156,"wrapped":true})");
}

TEST(Auth, LowerMatchesTheReference) {
    SKIP_WITHOUT_PYTHON3();
    // Lower-casing can depend on position and change the length: Σ becomes ς at the end of ΟΔΟΣ
    // but σ at the start of ΣΟΦΙΑ, and İ becomes i plus a combining dot, two bytes growing to
    // three.
    const std::vector<std::string> texts = {
        "Ann@Example.COM", "ÅSA",    "ÀÉÎÕÜ Ÿ", "ДМИТРИЙ",  "ΟΔΟΣ",   "ΣΟΦΙΑ",
        "İSTANBUL",        "Straße", "ǅemal",   "ＦＵＬＬ", "ab12_-", ""};
    std::string args;
    for (const auto& t : texts) {
        args += ' ';
        args += quilm_test::shell_quote(to_hex(bytes_of(t)));
    }
    auto ref = quilm_test::run_python_script("tests/accounts/auth_ref.py", "lower " + args);
    ASSERT_EQ(ref.exit_code, 0) << ref.output;
    auto lines = quilm_test::lines_of(ref.output);
    // One line for each text, the empty one too; it must hold before lines[i] is indexed below.
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(to_hex(bytes_of(auth::lower(texts[i]))), lines[i]) << texts[i];
    }
    // Bytes that are not UTF-8 pass through; the letters around them are still mapped.
    EXPECT_EQ(auth::lower("A\xff"
                          "B"),
              "a\xff"
              "b");
}

TEST(Auth, UserIdsThatCouldNameOtherFilesAreRefused) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The length limit is tested on both sides, 64 accepted and 65 refused. The id with a zero
    // byte is given its length of 3, as otherwise the string would end after "a" and be a valid
    // id.
    const std::vector<Case> cases = {
        {"12", true},
        {"abc_DEF-1", true},
        {std::string(64, 'a'), true},
        {"../x", false},
        {"", false},
        {std::string(65, '1'), false},
        {"a*b", false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {std::string("a\0b", 3), false},
        {"é", false},
    };
    for (const auto& c : cases) {
        auto r = auth::check_user_id(c.id);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (!r) {
            // Each refusal gives the same message, whatever is wrong with the id.
            EXPECT_EQ(r.error().display(), R"({"message":"invalid user id","type":"bad_value"})");
        }
    }
}

TEST(UserDb, LocationKeepsOnlyLettersAndDigitsOfTheServer) {
    accounts_test::configure("inproc://acct-userdb-events",
                             {{"data_folder", "/data"},
                              {"api", {{"endpoint", "https://Api.Exämple-1.com:8443/v2?x=1"}}}});
    auto where = user_db::location("7");
    ASSERT_TRUE(where) << where.error().display();
    // Letter case is kept, as are the digits of the port, path and query; punctuation goes, and so
    // does the non-ASCII ä: "Exämple-1" becomes "Exmple1".
    EXPECT_EQ(*where, "/data/quilm-user-7-srv-httpsApiExmple1com8443v2x1.sqlite");

    // A malformed id names no file at all.
    auto bad = user_db::location("../7");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), quilm_core::QError::Kind::BadValue);

    // Only the data folder is replaced. ":memory:" then comes back bare, with no id or server name
    // added.
    ASSERT_TRUE(quilm_core::config::merge(ravo::Value{{"data_folder", ":memory:"}}));
    where = user_db::location("7");
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, ":memory:");

    // Loading comes before the merge, so that the endpoint set above is gone and only the data
    // folder is configured.
    ASSERT_TRUE(quilm_core::config::load_config(":null:"));
    ASSERT_TRUE(quilm_core::config::merge(ravo::Value{{"data_folder", "/data"}}));
    EXPECT_FALSE(user_db::location("7"));  // no server configured
}

}  // namespace

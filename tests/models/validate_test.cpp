// The rules checked before a model is saved, and the check of a new user name and passphrase.

#include "models/validate.h"

#include <gtest/gtest.h>

#include "models/board.h"
#include "models/note.h"
#include "models/user.h"
#include "support.h"

namespace {

using namespace models_test;
namespace validate = quilm_core::models::validate;
using quilm_core::models::board::Board;
using quilm_core::models::note::Note;
using quilm_core::models::user::User;
using quilm_core::models::user::validate_user;

// Runs boards, notes and users through the checks made before saving and compares the outcome as
// text. This helper turns a result into "ok" or the error's display text, and rule() builds the
// matching expected error, so each table row needs just an input and one string. Boards, notes and
// the last user go through do_validate with a type name, while name and passphrase pairs go
// through validate_user.
std::string outcome(const quilm_core::Result<void>& r) {
    return r ? "ok" : r.error().display();
}

std::string rule(const char* subtype, const std::string& pairs) {
    // The pairs go in unchanged between the brackets, so several errors must already be joined
    // with commas. The file and line are fixed parts of the expected text.
    return R"({"err":{"errors":[)" + pairs + R"(],"subtype":")" + subtype +
           R"(","type":"validation"},"file":"src/models/validate","line":20,"wrapped":true})";
}

TEST(Validate, BoardRules) {
    const std::string space = R"(["space_id","Please add a space id to this board"])";
    const std::string title = R"(["title","Please give your board a title"])";
    // Absent and empty titles fail alike, but a title of two spaces passes, so nothing is trimmed.
    // When both members are bad, both errors are reported in one result, space id first.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"space_id":"S","user_id":1,"title":"T"})", "ok"},
        {R"({"space_id":"S","user_id":1,"title":"  "})", "ok"},
        {R"({"space_id":"","user_id":1,"title":"T"})", rule("board", space)},
        {R"({"space_id":"S","user_id":1})", rule("board", title)},
        {R"({"space_id":"S","user_id":1,"title":""})", rule("board", title)},
        {R"({"space_id":"","user_id":1})", rule("board", space + "," + title)},
    };
    for (const auto& [json, want] : cases) {
        EXPECT_EQ(outcome(validate::do_validate(must_read<Board>(json), "board")), want) << json;
    }
    // The exact text a failed board check gives.
    EXPECT_EQ(
        outcome(
            validate::do_validate(must_read<Board>(R"({"space_id":"S","user_id":1})"), "board")),
        R"({"err":{"errors":[["title","Please give your board a title"]],"subtype":"board","type":"validation"},"file":"src/models/validate","line":20,"wrapped":true})");
    // Types without rules always pass.
    EXPECT_EQ(
        outcome(validate::do_validate(must_read<Note>(R"({"space_id":"","user_id":1})"), "note")),
        "ok");
}

TEST(Validate, UserRules) {
    const std::string name = R"(["username","Please enter a username 3 characters or longer."])";
    // Passphrase errors name a different source file and line from those rule() builds, so they
    // need a builder of their own.
    auto pw = [](const char* message) {
        return R"({"err":{"errors":[["password",")" + std::string(message) +
               R"("]],"subtype":"user","type":"validation"},"file":"src/models/user","line":207,"wrapped":true})";
    };
    // Lengths are counted in characters, not bytes: three accented letters take six bytes, which
    // is enough for a name (minimum 3) but too short for a passphrase (minimum 4). The refusal of
    // "password" depends on letter case, so "Password" passes.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"ann", "four", "ok"},
        {"ab", "a fine passphrase", rule("user", name)},
        {"ab", "", rule("user", name)},  // only the name error
        {"\xc3\xa9\xc3\xa9", "a fine passphrase",
         rule("user", name)},  // two characters, four bytes
        {"\xc3\xa9\xc3\xa9\xc3\xa9", "a fine passphrase", "ok"},
        {"ann", "",
         pw("Please enter a passphrase. Hint: Sentences are much better than single words.")},
        {"ann", "abc",
         pw("We don't mean to tell you your business, but a passphrase less than four characters "
            "won't cut it. Try again.")},
        {"ann", "\xc3\xa9\xc3\xa9\xc3\xa9",
         pw("We don't mean to tell you your business, but a passphrase less than four characters "
            "won't cut it. Try again.")},
        {"ann", "password", pw("That passphrase is making me cringe.")},
        {"ann", "Password", "ok"},
    };
    for (const auto& [user, pass, want] : cases) {
        EXPECT_EQ(outcome(validate_user(user, pass)), want) << user << " / " << pass;
    }
    // This user has a name but was given no passphrase, and do_validate reports the short name
    // with the same text as validate_user.
    User u;
    u.username = "ab";
    EXPECT_EQ(outcome(validate::do_validate(u, "user")), rule("user", name));
}

}  // namespace

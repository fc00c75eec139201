// Finding a model's key: the order of the candidates (the user's key, the profile keychain, the
// key references through the keychain and the profile's spaces, boards and user), the failures,
// and the list form that never fails.

#include "keys/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/board.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/user.h"
#include "support/logged_in.h"

namespace {

namespace keys = quilm_core::keys;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::Result;
using quilm_core::models::board::Board;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::keychain::KeyType;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::user::User;
using quilm_test::count_of;
using quilm_test::Key;
using quilm_test::key_of;

// The model's own key, and the keys that items of the profile hold.
const Key MODEL = key_of(0x01);
const Key SPACE = key_of(0x02);
const Key BOARD = key_of(0x03);
const Key WRONG = key_of(0x04);
// The byte is 117 in decimal, so the table's "key 117" means the search handed back this key
// itself, while "key 1" means it recovered MODEL.
const Key USER = key_of(0x75);  // the fixture's user

// Builds a reference that carries MODEL encrypted under `parent`. Opening it with that same key
// gives MODEL back, which the table sees as "key 1". Nothing here ties `parent` to the key that
// `item` holds in the profile, so each case must pass a matching pair, or a mismatched one on
// purpose.
KeyRef<std::string> ref(KeyType ty, const std::string& item, const Key& parent) {
    return {item, ty, protected_::encrypt_key(parent, MODEL).value()};
}

// The helpers are public because the table's lambdas reach them through a `KeysTest&`; protected
// access from the class that TEST_F derives would not compile through a reference to the base.
class KeysTest : public quilm_test::LoggedIn {
public:
    // Appends an entry for `item` with its key already in the clear; nullopt makes an entry that
    // exists but holds no key. Calling it twice for one item keeps both entries in call order,
    // which the case about a hidden later entry relies on.
    void keychain_entry(const std::string& item, std::optional<Key> k) {
        KeychainEntry e;
        e.id = "kc-" + item;
        e.type = "space";
        e.item_id = item;
        e.user_id = USER_ID;
        e.k = std::move(k);
        quilm_->profile.write()->keychain.entries.push_back(std::move(e));
    }
    // The space gets its key directly, so it can serve as a candidate without a search of its own.
    // Like the other two helpers it takes the profile for writing, so call it before a test holds
    // the profile for reading.
    void profile_space(const std::string& id, const Key& k) {
        Space s;
        s.id = id;
        s.key = k;
        quilm_->profile.write()->spaces.push_back(std::move(s));
    }
    void profile_board(const std::string& id, const Key& k) {
        Board b;
        b.id = id;
        b.space_id = "S";
        b.key = k;
        quilm_->profile.write()->boards.push_back(std::move(b));
    }
};

// What a search ended with: the key's first byte, or the error's display text.
template <class M>
std::string outcome(quilm_core::quilm::Quilm& quilm, M& model) {
    // The search writes the key into the model itself; the result only tells success from failure,
    // so both are checked.
    auto r = keys::find_model_key(quilm, model);
    if (!r) {
        EXPECT_FALSE(model.key) << "a failed search leaves no key";
        return r.error().display();
    }
    // A distinct text lets this state fail as a plain mismatch in the table instead of
    // dereferencing an empty key.
    if (!model.key) return "success without key";
    // The first byte is enough to name the key, since the five constants pass different bytes: 1,
    // 2, 3, 4 and 117.
    return "key " + std::to_string(model.key->bytes()[0]);
}

// `id_debug` is pasted into JSON text as it stands, so callers pass its quotes already escaped, as
// in Some(\"8\"). The second raw string needs the x delimiter because its text starts with a
// parenthesis and a quote, which would end a plain one.
std::string not_found(const std::string& type, const std::string& id_debug) {
    return R"({"err":{"message":"key for `)" + type + "` not found (" + id_debug +
           R"x()","type":"not_found"},"file":"src/quilm","line":509,"wrapped":true})x";
}

TEST_F(KeysTest, SearchOrderAndFailures) {
    struct Case {
        const char* name;
        std::function<void(KeysTest&)> profile;
        std::function<std::string(quilm_core::quilm::Quilm&)> run;
        std::string expected;
        // Both counts default to zero, so a case that leaves them out still asserts that the
        // search logged neither warning.
        size_t keychain_warnings = 0;
        size_t search_warnings = 0;
    };
    auto note = [](std::vector<KeyRef<std::string>> refs, std::optional<std::string> board = {}) {
        Note n;
        n.id = "N";
        n.space_id = "S";
        n.board_id = std::move(board);
        n.keys = std::move(refs);
        return n;
    };
    const std::vector<Case> cases = {
        {"a key already set stays", [](KeysTest& t) { t.keychain_entry("N", SPACE); },
         [&](auto& q) {
             // The keychain holds SPACE under this note's id, so a search that ignored the key
             // already set would end with "key 2".
             Note n = note({});
             n.key = MODEL;
             return outcome(q, n);
         },
         "key 1"},
        {"a keychain entry is opened with the user's key, whatever it holds",
         {},
         [](auto& q) {
             KeychainEntry e;
             e.keys = std::vector{ref(KeyType::Space, "S", SPACE)};
             return outcome(q, e);
         },
         "key 117"},
        {"the logged-in user's own record",
         {},
         [](auto& q) {
             User u;
             u.id = "7";
             return outcome(q, u);
         },
         "key 117"},
        {"another user's record is searched like any model",
         {},
         [](auto& q) {
             User u;
             u.id = "8";
             return outcome(q, u);
         },
         not_found("user", R"(Some(\"8\"))")},
        {"another user's record opens through a reference to the logged-in user",
         {},
         [](auto& q) {
             User u;
             u.id = "8";
             u.keys = std::vector{ref(KeyType::User, "7", USER)};
             return outcome(q, u);
         },
         "key 1"},
        {"a user record without id",
         {},
         [](auto& q) {
             // Without an id the record cannot be compared with the logged-in user, so this is a
             // missing field, unlike the note without id in the last case, which ends as not
             // found.
             User u;
             return outcome(q, u);
         },
         R"({"err":{"message":"User.id","type":"missing_field"},"file":"src/models/user","line":28,"wrapped":true})"},
        {"the profile keychain's entry of the model itself, not checked",
         [](KeysTest& t) { t.keychain_entry("S", WRONG); },
         [](auto& q) {
             // The space has no references, so nothing could confirm the entry's key: WRONG is
             // taken as it is and shows up as "key 4".
             Space s;
             s.id = "S";
             return outcome(q, s);
         },
         "key 4"},
        {"a space whose only reference names the user",
         {},
         [](auto& q) {
             Space s;
             s.id = "S";
             s.keys = std::vector{ref(KeyType::User, "7", USER)};
             return outcome(q, s);
         },
         "key 1"},
        {"a board through its space in the profile",
         [](KeysTest& t) { t.profile_space("S", SPACE); },
         [](auto& q) {
             Board b;
             b.id = "B";
             b.space_id = "S";
             b.keys = std::vector{ref(KeyType::Space, "S", SPACE)};
             return outcome(q, b);
         },
         "key 1"},
        {"a board is never opened by a board key", [](KeysTest& t) { t.profile_board("P", BOARD); },
         [](auto& q) {
             // BOARD would open this reference, so the failure comes from board keys not being
             // tried for a board, not from a bad key.
             Board b;
             b.id = "B";
             b.space_id = "S";
             b.keys = std::vector{ref(KeyType::Board, "P", BOARD)};
             return outcome(q, b);
         },
         not_found("board", R"(Some(\"B\"))")},
        {"a wrong keychain entry costs a warning, the profile's space opens it",
         [](KeysTest& t) {
             t.keychain_entry("S", WRONG);
             t.profile_space("S", SPACE);
         },
         [&](auto& q) {
             Note n = note({ref(KeyType::Space, "S", SPACE)});
             return outcome(q, n);
         },
         "key 1", 1, 0},
        {"a first entry without key hides the later one; the search keychain still opens it",
         [](KeysTest& t) {
             t.keychain_entry("S", std::nullopt);
             t.keychain_entry("S", SPACE);
             t.profile_space("S", SPACE);
         },
         [&](auto& q) {
             // An entry without a key is passed over silently, so no warning is expected, whereas
             // the wrong key in the case before costs one.
             Note n = note({ref(KeyType::Space, "S", SPACE)});
             return outcome(q, n);
         },
         "key 1"},
        {"a note through its board, after a space that does not open it",
         [](KeysTest& t) {
             t.profile_space("S", WRONG);
             t.profile_board("B", BOARD);
         },
         [&](auto& q) {
             // The space reference comes first and WRONG fails on it, which costs one search
             // warning; the board reference then yields MODEL.
             Note n = note({ref(KeyType::Space, "S", SPACE), ref(KeyType::Board, "B", BOARD)}, "B");
             return outcome(q, n);
         },
         "key 1", 0, 1},
        {"every candidate fails",
         [](KeysTest& t) {
             t.keychain_entry("S", WRONG);
             t.profile_space("S", WRONG);
         },
         [&](auto& q) {
             Note n = note({ref(KeyType::Space, "S", SPACE)});
             return outcome(q, n);
         },
         not_found("note", R"(Some(\"N\"))"), 1, 1},
        {"no id and no references", [](KeysTest& t) { t.profile_space("S", SPACE); },
         [&](auto& q) {
             // The profile does hold the key of this note's space, but without a reference there
             // is nothing for it to open.
             Note n = note({});
             n.id.reset();
             return outcome(q, n);
         },
         not_found("note", "None")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so entries left by an earlier case would otherwise become
        // candidates in the next.
        quilm_->profile.write()->clear();
        if (c.profile) c.profile(*this);
        // Capturing starts after the profile is set up, so the counts cover the search alone.
        quilm_test::LogCapture log;
        EXPECT_EQ(c.run(*quilm_), c.expected);
        const std::string lines = log.take();
        EXPECT_EQ(count_of(lines, "found keychain entry for model"), c.keychain_warnings) << lines;
        EXPECT_EQ(count_of(lines, "found key for model"), c.search_warnings) << lines;
    }
}

TEST_F(KeysTest, TheUsersKeyIsNeeded) {
    quilm_->user.write()->key.reset();
    KeychainEntry e;
    EXPECT_EQ(
        outcome(*quilm_, e),
        R"({"err":{"message":"User.key","type":"missing_field"},"file":"src/models/user","line":28,"wrapped":true})");
    // A space of the profile matches the board, and its entry needs the user's key.
    profile_space("S", SPACE);
    // SPACE would open this reference and give "key 1"; the error shows that a missing user key
    // stops the search rather than being skipped as a failed candidate.
    Board b;
    b.id = "B";
    b.space_id = "S";
    b.keys = std::vector{ref(KeyType::Space, "S", SPACE)};
    EXPECT_EQ(
        outcome(*quilm_, b),
        R"({"err":{"message":"User.key","type":"missing_field"},"file":"src/models/user","line":28,"wrapped":true})");
    // Nobody logged in: a user record cannot be told from the logged-in one.
    quilm_->user_id.write()->reset();
    // The user's key is still unset from above, so the error naming user_id also shows that the id
    // is looked up first.
    User u;
    u.id = "7";
    EXPECT_EQ(
        outcome(*quilm_, u),
        R"({"err":{"message":"Quilm.user_id","type":"missing_field"},"file":"src/quilm","line":214,"wrapped":true})");
}

// A caller that already reads the profile hands it down; the lock checker of the Debug build
// aborts on a second read lock of the profile on one thread.
TEST_F(KeysTest, TheHeldProfileIsNotLockedAgain) {
    profile_space("S", SPACE);
    profile_board("B", BOARD);
    std::vector<Note> notes(2);
    notes[0].id = "N1";
    notes[0].space_id = "S";
    notes[0].keys = std::vector{ref(KeyType::Space, "S", SPACE)};
    notes[1].id = "N2";
    notes[1].space_id = "S";
    notes[1].board_id = "B";
    notes[1].keys = std::vector{ref(KeyType::Board, "B", BOARD)};
    // This stays held to the end of the test, so the setup that writes to the profile has to come
    // before it.
    auto profile = quilm_->profile.read();
    // Searching a clone leaves notes[0] without a key, so the list call below has two keys to
    // find.
    Note one = notes[0].clone().value();
    ASSERT_TRUE(keys::find_model_key_in(*quilm_, *profile, one));
    EXPECT_TRUE(one.key == MODEL);
    // The return value counts the models left without a key, so zero covers notes[0] as well.
    EXPECT_EQ(keys::find_models_keys_in(*quilm_, *profile, notes), 0u);
    EXPECT_TRUE(notes[1].key == MODEL);
}

TEST_F(KeysTest, ListsNeverFail) {
    {
        // The inner scope ends this capture before the second one starts. An empty list logs
        // nothing at all, not even the summary.
        quilm_test::LogCapture log;
        std::vector<Note> none;
        EXPECT_EQ(keys::find_models_keys(*quilm_, none), 0u);
        EXPECT_EQ(log.take(), "");
    }
    // Three ways to fail: an id without references, a reference to a space the profile lacks, and
    // neither id nor references.
    std::vector<Note> notes(3);
    notes[0].id = "A";
    notes[1].id = "B";
    notes[1].keys = std::vector{ref(KeyType::Space, "S", SPACE)};
    quilm_test::LogCapture log;
    EXPECT_EQ(keys::find_models_keys(*quilm_, notes), 3u);
    const std::string lines = log.take();
    for (const auto& n : notes) EXPECT_FALSE(n.key);
    EXPECT_EQ(count_of(lines, "skipping model"), 3u) << lines;
    // The quotes are bare here because the log line takes the id's debug form directly, not inside
    // JSON as in `not_found`.
    EXPECT_EQ(count_of(lines, R"(skipping model Some("A")/note: problem finding key)"), 1u);
    EXPECT_EQ(count_of(lines, "skipping model None/note"), 1u);
    EXPECT_EQ(count_of(lines, "load summary: couldn't load keys for 3 models"), 1u) << lines;
}

TEST(KeysIdDebug, Forms) {
    EXPECT_EQ(keys::id_debug(std::nullopt), "None");
    EXPECT_EQ(keys::id_debug(std::string("a1")), R"(Some("a1"))");
}

}  // namespace

// Loading stored notes by id: the caller's order, each note once, missing and unopenable notes
// left out without an error, and the user database required.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/keychain.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "notes/notes.h"
#include "support/logged_in.h"

namespace {

namespace protected_ = quilm_core::models::protected_;
using quilm_core::models::keychain::KeyType;
using quilm_core::models::note::Note;
using quilm_test::count_of;
using quilm_test::Key;
using quilm_test::key_of;

const Key SPACE = key_of(0x02);

// Adds one space, "S", to the logged-in profile. Notes wrapped with its key can be opened through
// it, and the tests spoil one link of that chain at a time.
class LoadNotesTest : public quilm_test::LoggedIn {
protected:
    void SetUp() override {
        LoggedIn::SetUp();
        quilm_core::models::space::Space s;
        s.id = "S";
        s.key = SPACE;
        quilm_->profile.write()->spaces.push_back(std::move(s));
    }
    // Stores a note whose key is wrapped for the space; `body_key` is what its body is encrypted
    // with (the note's own key unless a test wants it unopenable).
    void store(const std::string& id, bool wrapped = true,
               const std::optional<Key>& body_key = {}) {
        // The key follows from the first letter of the id: 'a' is 0x61, so note "a" gets
        // key_of(0xA1) and "w" gets key_of(0xB7). Ids with different first letters get different
        // keys.
        const Key own = key_of(static_cast<uint8_t>(0x40 + id[0]));
        Note n;
        n.id = id;
        n.space_id = "S";
        n.user_id = USER_ID;
        n.text = "text of " + id;
        // Left unwrapped, the note is stored with no key entry, so loading has nothing from which
        // to recover its key.
        if (wrapped) {
            n.keys = std::vector{quilm_core::models::keychain::KeyRef<std::string>{
                "S", KeyType::Space, protected_::encrypt_key(SPACE, own).value()}};
        }
        // The key must be set before seal, which encrypts the body with it. With a body_key the
        // wrapped key is still `own`, so unwrapping succeeds and decrypting the body fails.
        n.set_key(body_key.value_or(own));
        ASSERT_TRUE(protected_::seal(n));
        ASSERT_TRUE(db().save(n));
    }
    // Flattens the result to one string, so order, ids and texts are compared at once. An error
    // becomes its display text, and an empty list becomes "".
    std::string load(const std::vector<std::string>& ids) {
        auto notes = quilm_core::notes::load_notes(*quilm_, ids);
        if (!notes) return notes.error().display();
        std::string out;
        for (const auto& n : *notes) out += n.id.value_or("-") + "=" + n.text.value_or("?") + " ";
        return out;
    }
};

TEST_F(LoadNotesTest, TheCallersOrderEachNoteOnce) {
    store("a");
    store("b");
    store("c");
    struct Case {
        std::vector<std::string> ids;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"c", "a", "b"}, "c=text of c a=text of a b=text of b "},
        {{"b", "zz", "a"}, "b=text of b a=text of a "},
        {{"a", "c", "a", "c"}, "a=text of a c=text of c "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A fresh capture for each case, opened before load, shows that a missing id such as "zz"
        // or a repeated one leaves no log line.
        quilm_test::LogCapture log;
        EXPECT_EQ(load(c.ids), c.expected);
        EXPECT_EQ(log.take(), "") << "nothing to report";
    }
}

TEST_F(LoadNotesTest, NotesThatCannotBeOpenedAreLeftOut) {
    store("a");
    store("k", false);
    store("w", true, key_of(0x99));
    // Capture starts after the notes are stored, so the counts below cover loading alone. "k" is
    // reported when its key is looked for and again when it is deserialized; "w" fails just at
    // deserializing.
    quilm_test::LogCapture log;
    EXPECT_EQ(load({"w", "k", "a"}), "a=text of a ");
    const std::string lines = log.take();
    EXPECT_EQ(count_of(lines, R"(skipping model Some("k")/note: problem finding key)"), 1u)
        << lines;
    EXPECT_EQ(count_of(lines, "couldn't load keys for 1 models"), 1u) << lines;
    EXPECT_EQ(count_of(lines, R"(map_deserialize: model Some("k") has no key)"), 1u) << lines;
    EXPECT_EQ(count_of(lines, R"(error deserializing note model ("w"))"), 1u) << lines;
    // None openable: an empty list, no error.
    EXPECT_EQ(load({"w", "k"}), "");
}

TEST_F(LoadNotesTest, NeedsTheUserDatabase) {
    // Empties the optional database inside the mutex while the rest of the login stays in place.
    // The lock is a temporary and ends with the statement, before load needs it.
    quilm_->db->lock()->reset();
    EXPECT_EQ(
        load({"a"}),
        R"({"err":{"message":"Quilm.db","type":"missing_field"},"file":"src/quilm","line":698,"wrapped":true})");
    // The mutex was let go.
    EXPECT_FALSE(quilm_->db->lock()->has_value());
}

}  // namespace

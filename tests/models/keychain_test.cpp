// The keychain: upserts, lookups, and the parent keys that notes and boards find in the
// profile.

#include "models/keychain.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "models/board.h"
#include "models/key_scope.h"
#include "models/model.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "models/user.h"
#include "profile/profile.h"
#include "support.h"

namespace {

using namespace models_test;
namespace model = quilm_core::models::model;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::crypto::key::Key;
using quilm_core::models::KeyScope;
using quilm_core::models::board::Board;
using quilm_core::models::keychain::Keychain;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::keychain::KeyType;
using quilm_core::models::note::Note;

const std::string kClientId(64, 'c');

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(quilm_core::model_id::set_client_id(kClientId)); }
    void TearDown() override { ASSERT_TRUE(quilm_core::model_id::set_client_id(kClientId)); }
};

TEST_F(KeychainTest, UpsertKeepsOneEntryPerItemWithItsFirstId) {
    Keychain kc;
    ASSERT_TRUE(kc.upsert_key_as("7", key_of(1), "S1", key_of(10), "space"));
    ASSERT_TRUE(kc.upsert_key_as("7", key_of(1), "B1", key_of(20), "board"));
    ASSERT_EQ(kc.entries.size(), 2u);
    const std::string first_id = kc.entries[0].id.value();
    EXPECT_EQ(first_id.size(), 80u);
    EXPECT_EQ(first_id.substr(12, 64), kClientId);
    EXPECT_NE(kc.entries[1].id, kc.entries[0].id);

    ASSERT_TRUE(kc.upsert_key_as("8", key_of(2), "S1", key_of(11), "space"));
    ASSERT_EQ(kc.entries.size(), 2u);
    const auto& e = kc.entries[0];
    EXPECT_EQ(e.id, first_id);
    EXPECT_EQ(e.item_id, "S1");
    EXPECT_EQ(e.user_id, "8");
    EXPECT_TRUE(*e.k == key_of(11));
    EXPECT_TRUE(*e.key == key_of(2));
    EXPECT_EQ(written(e).find("\"key\""), std::string::npos);

    // Lookups take the entries in order; the first entry of an item decides find_key.
    kc.entries.insert(kc.entries.begin(), KeychainEntry{});
    kc.entries[0].item_id = "S1";
    EXPECT_FALSE(kc.find_key("S1"));
    auto all = kc.find_all_entries("S1");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0] == key_of(11));
    EXPECT_TRUE(*kc.find_key("B1") == key_of(20));
    EXPECT_FALSE(kc.find_key("nothing"));
    EXPECT_TRUE(kc.find_all_entries("nothing").empty());
}

TEST_F(KeychainTest, UpsertWithoutClientId) {
    Keychain kc;
    ASSERT_TRUE(kc.upsert_key_as("7", key_of(1), "S1", key_of(10), "space"));
    kc.entries[0].id.reset();
    {
        auto& g = quilm_core::model_id::CLIENT_ID();
        std::unique_lock lock(g.lock);
        g.value.reset();
    }
    // An existing entry keeps the new values; a new one is not appended.
    EXPECT_FALSE(kc.upsert_key_as("7", key_of(1), "S1", key_of(12), "space"));
    EXPECT_TRUE(*kc.entries[0].k == key_of(12));
    auto r = kc.upsert_key_as("7", key_of(1), "S2", key_of(13), "space");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("CLIENT_ID missing"), std::string::npos);
    EXPECT_EQ(kc.entries.size(), 1u);
}

// Key searches read the profile's spaces and boards and the logged-in user, all handed in.
class ScopeTest : public KeychainTest {
protected:
    void log_in() {
        user_.id = "7";
        user_.username = "ann";
        user_.key = key_of(99);
        user_.logged_in = true;
    }
    Board board(const char* id, std::optional<Key> key) {
        Board b =
            must_read<Board>(R"({"space_id":"S1","user_id":7,"id":")" + std::string(id) + "\"}");
        b.key = std::move(key);
        return b;
    }
    KeyScope scope() const { return KeyScope{profile_.spaces, profile_.boards, user_}; }
    quilm_core::profile::Profile profile_;
    quilm_core::models::user::User user_;
};

TEST_F(ScopeTest, ParentsComeFromTheProfile) {
    log_in();
    {
        auto* profile = &profile_;
        for (const auto& [id, key] : {std::pair<const char*, std::optional<Key>>{"S0", key_of(40)},
                                      {"S1", key_of(41)},
                                      {"S2", std::nullopt}}) {
            quilm_core::models::space::Space s;
            s.id = id;
            s.key = key;
            profile->spaces.push_back(std::move(s));
        }
        profile->boards.push_back(board("B0", key_of(30)));
        profile->boards.push_back(board("B1", key_of(31)));
        profile->boards.push_back(board("B2", std::nullopt));
    }
    auto refs_of = [&](const auto& m) {
        std::string out;
        auto refs = protected_::get_keyrefs(m, scope());
        EXPECT_TRUE(refs);
        for (const auto& r : *refs) {
            out += std::string(quilm_core::models::keychain::key_type_letter(r.ty)) + ":" + r.id +
                   "=" + std::to_string(r.k.bytes()[0]) + " ";
        }
        return out;
    };
    // A note wraps its key with its space's key, then its board's; parents missing from the
    // profile or without a key there are left out.
    Note n = must_read<Note>(R"({"id":"n","space_id":"S1","board_id":"B1","user_id":7})");
    EXPECT_EQ(refs_of(n), "s:S1=41 b:B1=31 ");
    n.board_id = "B2";
    EXPECT_EQ(refs_of(n), "s:S1=41 ");
    n.space_id = "S9";
    n.board_id.reset();
    EXPECT_EQ(refs_of(n), "");
    EXPECT_EQ(refs_of(board("B", std::nullopt)), "s:S1=41 ");
    Board in_keyless = board("B", std::nullopt);
    in_keyless.space_id = "S2";
    EXPECT_EQ(refs_of(in_keyless), "");
    // The defaults: no parents and no candidates.
    KeychainEntry e;
    EXPECT_EQ(refs_of(e), "");
    EXPECT_TRUE(protected_::get_key_search(e, scope())->entries.empty());

    // Key search: spaces in profile order among the note's own and those its references name,
    // then boards likewise; user references are ignored; each is upserted with the user's key.
    n = must_read<Note>(R"({"id":"n","space_id":"S1","board_id":"B1","user_id":7,
        "keys":[{"b":"B0","k":"x"},{"u":"7","k":"y"},{"s":"S0","k":"z"},{"b":"B5","k":"w"},{"s":"S2","k":"v"}]})");
    auto search = protected_::get_key_search(n, scope());
    ASSERT_TRUE(search) << search.error().display();
    std::string found;
    for (const auto& entry : search->entries) {
        found += entry.type + ":" + entry.item_id + "=" + std::to_string(entry.k->bytes()[0]) + " ";
        EXPECT_TRUE(*entry.key == key_of(99));
        EXPECT_EQ(entry.user_id, "7");
    }
    EXPECT_EQ(found, "space:S0=40 space:S1=41 board:B0=30 board:B1=31 ");
    // A board's key opens only with a space key.
    Board b = must_read<Board>(
        R"({"space_id":"S1","user_id":7,"keys":[{"s":"S0","k":"x"},{"b":"B0","k":"y"}]})");
    auto board_search = protected_::get_key_search(b, scope());
    ASSERT_TRUE(board_search);
    ASSERT_EQ(board_search->entries.size(), 2u);
    EXPECT_EQ(board_search->entries[0].item_id, "S0");
    EXPECT_EQ(board_search->entries[1].item_id, "S1");

    // With nobody logged in it fails as soon as a candidate is found.
    user_.key.reset();
    EXPECT_FALSE(protected_::get_key_search(n, scope()));
    Note lonely = must_read<Note>(R"({"id":"n","space_id":"S9","user_id":7})");
    EXPECT_TRUE(protected_::get_key_search(lonely, scope()));
}

// The save path's key steps for a note on a board, checked by the reference script: the
// reference that generate_subkeys makes from the profile's board unwraps to the note's key.
TEST_F(ScopeTest, ParentReferenceUnwrapsInTheReferenceReader) {
    SKIP_WITHOUT_PYTHON();
    profile_.boards.push_back(board("B1", key_of(31)));
    Note n =
        must_read<Note>(R"({"id":"n","space_id":"S1","board_id":"B1","user_id":7,"title":"t"})");
    n.set_key(Key::random(32));
    auto refs = protected_::get_keyrefs(n, scope()).value();
    ASSERT_TRUE(protected_::generate_subkeys(n, refs));
    auto pub = protected_::seal(n).value();
    ASSERT_EQ(pub["keys"].size(), 1u);
    const std::string wrapped = pub["keys"][0]["k"];
    EXPECT_EQ(pub["keys"][0]["b"], "B1");
    EXPECT_EQ(
        python("unwrap " + quilm_core::codec::base64_encode(key_of(31).bytes()) + " " + wrapped),
        quilm_core::codec::base64_encode(n.key->bytes()));
    // And the core unwraps it the same way.
    auto back = protected_::decrypt_key(key_of(31), wrapped);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *n.key);
}

}  // namespace

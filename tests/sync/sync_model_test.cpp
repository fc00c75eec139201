// Saving and deleting keychain entries through sync, and applying them to the profile.

#include "sync/sync_model.h"

#include <gtest/gtest.h>

#include <array>

#include "config/config.h"
#include "models/keychain.h"
#include "models/model.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"

namespace {

namespace sync_model = quilm_core::sync::sync_model;
using quilm_core::crypto::key::Key;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::quilm::Quilm;

Key key_of(uint8_t fill) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key(bytes);
}

class SyncModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'c')));
        if (quilm_core::config::dump().is_null()) (void)quilm_core::config::load_config(":null:");
        (void)quilm_core::config::merge(ravo::Value{{"data_folder", ":memory:"}});
        auto q = Quilm::make();
        ASSERT_TRUE(q);
        quilm_ = std::move(*q);
    }
    std::shared_ptr<Quilm> quilm_;
};

TEST_F(SyncModelTest, SaveKeyNeedsTheLoggedInUser) {
    auto s = sync_model::save_key(*quilm_, "S1", key_of(1), "space", true);
    ASSERT_FALSE(s);
    EXPECT_EQ(
        s.error().display(),
        R"({"err":{"message":"User.id","type":"missing_field"},"file":"src/models/user","line":28,"wrapped":true})");
    quilm_->user.write()->id = "7";
    s = sync_model::save_key(*quilm_, "S1", key_of(1), "space", true);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().display().find("User.key"), std::string::npos);
    EXPECT_TRUE(quilm_->profile.read()->keychain.entries.empty());
}

TEST_F(SyncModelTest, RemoveKey) {
    // Nothing stored for the item: success, nothing deleted.
    EXPECT_TRUE(sync_model::remove_key(*quilm_, "S1", true));
    // A matching entry without an id fails before anything is deleted.
    {
        auto profile = quilm_->profile.write();
        profile->keychain.entries.push_back(KeychainEntry{});
        profile->keychain.entries.back().item_id = "S1";
    }
    auto r = sync_model::remove_key(*quilm_, "S1", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"KeychainEntry.id","type":"missing_field"},"file":"src/models/keychain","line":100,"wrapped":true})");
    EXPECT_EQ(quilm_->profile.read()->keychain.entries.size(), 1u);
}

TEST_F(SyncModelTest, MemUpdate) {
    using quilm_core::models::sync_record::SyncAction;
    using quilm_core::models::sync_record::SyncRecord;
    auto entry = [](const char* id, const char* item, std::optional<uint8_t> k) {
        KeychainEntry e;
        if (id) e.id = id;
        e.type = "space";
        e.item_id = item;
        e.user_id = std::string(1, '7');  // a literal here trips a false g++ 12 -Wrestrict at -O3
        if (k) e.k = key_of(*k);
        return e;
    };
    auto apply = [&](KeychainEntry e, SyncAction action) {
        SyncRecord r;
        r.action = action;
        return sync_model::mem_update(*quilm_, std::move(e), r);
    };
    auto listing = [&] {
        std::string out;
        for (const auto& e : quilm_->profile.read()->keychain.entries) {
            out += e.id.value_or("-") + ":" + e.item_id + " ";
        }
        return out;
    };
    {
        auto profile = quilm_->profile.write();
        profile->keychain.entries.push_back(entry("e1", "S1", 1));
        profile->keychain.entries.push_back(entry("e2", "S2", 2));
        profile->keychain.entries.push_back(entry("e3", "S1", 3));
    }
    // An add of an item with two entries leaves one, the new one, at the end.
    ASSERT_TRUE(apply(entry("e4", "S1", 4), SyncAction::Add));
    EXPECT_EQ(listing(), "e2:S2 e4:S1 ");
    ASSERT_TRUE(apply(entry("e5", "S2", 5), SyncAction::Edit));
    EXPECT_EQ(listing(), "e4:S1 e5:S2 ");
    EXPECT_TRUE(*quilm_->profile.read()->keychain.find_key("S2") == key_of(5));
    // Without "k": refused, the profile as it was.
    auto r = apply(entry("e6", "S1", std::nullopt), SyncAction::Add);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"Keychain.k","type":"missing_field"},"file":"src/models/keychain","line":130,"wrapped":true})");
    EXPECT_EQ(listing(), "e4:S1 e5:S2 ");
    // Moves and password changes do nothing, even without "k".
    EXPECT_TRUE(apply(entry("e4", "S1", std::nullopt), SyncAction::MoveSpace));
    EXPECT_TRUE(apply(entry("e4", "", std::nullopt), SyncAction::ChangePassword));
    EXPECT_EQ(listing(), "e4:S1 e5:S2 ");
    // A delete carries only the id: the entry with that id goes, whatever its item.
    EXPECT_TRUE(apply(entry("e5", "", std::nullopt), SyncAction::Delete));
    EXPECT_EQ(listing(), "e4:S1 ");
    EXPECT_FALSE(quilm_->profile.read()->keychain.find_key("S2"));
    EXPECT_TRUE(apply(entry("nothing", "", std::nullopt), SyncAction::Delete));
    EXPECT_TRUE(apply(entry(nullptr, "S1", std::nullopt), SyncAction::Delete));
    EXPECT_EQ(listing(), "e4:S1 ");
}

}  // namespace

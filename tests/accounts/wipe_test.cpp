// Logout and the wipes of user and application data, on a data folder of the test's own and on
// virtual time (the wipes pause five seconds for the sync threads).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "accounts/accounts.h"
#include "accounts/detail/user_db.h"
#include "accounts/support.h"
#include "env/virtual_env.h"
#include "quilm/quilm.h"

namespace {

namespace accounts = quilm_core::accounts;
using quilm_core::Result;
using quilm_core::crypto::key::Key;
using Kind = quilm_core::QError::Kind;
using Set = std::set<std::string>;

constexpr const char* USER7_DB = "quilm-user-7-srv-http1270018080.sqlite";
constexpr const char* USER9_DB = "quilm-user-9-srv-http1270018080.sqlite";

class WipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        configure(dir_.path());
        auto q = quilm_core::quilm::Quilm::make({}, &venv_);
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
    }
    void TearDown() override {
        quilm_.reset();
        accounts_test::event_names(events_);
    }

    void configure(const std::string& data_folder, bool with_test_folder = true) {
        ravo::Value extra = {{"data_folder", data_folder},
                             {"api", {{"endpoint", "http://127.0.0.1:8080"}}}};
        if (with_test_folder) extra["integration_tests"] = {{"data_folder", dir_.path()}};
        accounts_test::configure(events_, extra);
    }

    std::string at(const std::string& name) const { return dir_.path() + "/" + name; }

    // The data folder of an installation with two users (7 and 9): the key/value database,
    // their databases, attachments and saved logins, and files the core did not make.
    void fill() {
        using accounts_test::write_file;
        write_file(at(USER9_DB));
        write_file(at("a.txt"));
        write_file(at("quilm-notes.txt"));
        write_file(at("log"));
        write_file(at("\xff.txt"));
        write_file(at("quilm-\xff"));
        std::filesystem::create_directories(at("files"));
        std::filesystem::create_directories(at("quilm-folder"));
        write_file(at("quilm-folder/inside"));
        for (const char* f : {"u_7.n_A.enc", "u_7.n_B.enc", "u_9.n_A.enc", "other.enc"}) {
            write_file(at("files/") + f);
        }
        write_file(at("7.login"));
        write_file(at("9.login"));
    }

    // User 7 logged in as the login leaves it: the user, the id, the API authorization and
    // the user's database, open.
    void log_in() {
        {
            auto user = quilm_->user.write();
            user->id = "7";
            user->username = "ann";
            std::array<uint8_t, 32> bytes{};
            user->key = Key(bytes);
            user->auth = "a1b2";
            user->logged_in = true;
        }
        *quilm_->user_id.write() = "7";
        quilm_->sync_config->write()->user_id = "7";
        quilm_->api->set_auth("ann", "a1b2");
        auto db = accounts::user_db::create(*quilm_);
        ASSERT_TRUE(db) << db.error().display();
        *quilm_->db->lock() = std::move(*db);
        *quilm_->connected.write() = true;
    }

    // Runs a wipe on its own thread and moves virtual time on whenever it waits.
    Result<void> run(Result<void> (*wipe)(quilm_core::quilm::Quilm&)) {
        auto done = std::async(std::launch::async, [&] { return wipe(*quilm_); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (venv_.waiters() > 0) venv_.advance(std::chrono::seconds(1));
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the wipe did not end";
                venv_.advance(std::chrono::hours(1));
            }
        }
        return done.get();
    }

    void expect_logged_out() {
        EXPECT_FALSE(quilm_->user_id.read()->has_value());
        EXPECT_FALSE(quilm_->sync_config->read()->user_id.has_value());
        EXPECT_FALSE(quilm_->db->lock()->has_value());
        EXPECT_FALSE(quilm_->api->has_auth());
        EXPECT_FALSE(*quilm_->connected.read());
        auto user = quilm_->user.read();
        EXPECT_FALSE(user->logged_in);
        EXPECT_FALSE(user->id.has_value());
        EXPECT_FALSE(user->key.has_value());
        EXPECT_TRUE(user->username.empty());
    }

    accounts_test::TempDir dir_;
    std::string events_ = "inproc://acct-wipe-events";
    quilm_core::env::VirtualEnv venv_;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm_;
};

TEST_F(WipeTest, LogoutForgetsTheUserAndKeepsFiles) {
    fill();
    log_in();
    const Set before = accounts_test::tree(dir_.path());
    ASSERT_TRUE(before.contains(USER7_DB));
    ASSERT_TRUE(accounts::logout(*quilm_));
    expect_logged_out();
    // Twice in a row is fine, and the host hears of each.
    ASSERT_TRUE(accounts::logout(*quilm_));
    EXPECT_EQ(accounts_test::event_names(events_),
              (std::vector<std::string>{"\"user:logout\"", "\"user:logout\""}));
    EXPECT_EQ(accounts_test::tree(dir_.path()), before);
    EXPECT_EQ(venv_.elapsed(), std::chrono::seconds(0));
}

TEST_F(WipeTest, UserWipeRemovesOnlyThatUsersFiles) {
    fill();
    log_in();
    Set expected = accounts_test::tree(dir_.path());
    ASSERT_TRUE(run(accounts::wipe_user_data));
    expect_logged_out();
    EXPECT_EQ(venv_.elapsed(), std::chrono::seconds(5));
    for (const char* gone : {USER7_DB, "files/u_7.n_A.enc", "files/u_7.n_B.enc", "7.login"}) {
        EXPECT_EQ(expected.erase(gone), 1u) << gone;
    }
    EXPECT_EQ(accounts_test::tree(dir_.path()), expected);
}

TEST_F(WipeTest, UserWipeRemovesTheSideFilesOfADatabaseLeftOpen) {
    fill();
    log_in();
    // What a process that died with the database open leaves beside it.
    *quilm_->db->lock() = std::nullopt;
    Set expected = accounts_test::tree(dir_.path());
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::ofstream(at(std::string(USER7_DB) + suffix)) << "left";
    }
    ASSERT_TRUE(run(accounts::wipe_user_data));
    for (const char* gone : {USER7_DB, "files/u_7.n_A.enc", "files/u_7.n_B.enc", "7.login"}) {
        EXPECT_EQ(expected.erase(gone), 1u) << gone;
    }
    EXPECT_EQ(accounts_test::tree(dir_.path()), expected);
}

TEST_F(WipeTest, UserWipeGoesOnPastWhatIsGoneOrStuck) {
    fill();
    log_in();
    *quilm_->db->lock() = std::nullopt;
    std::filesystem::remove(at(USER7_DB));
    // An attachment that cannot be removed (a folder by that name) fails the wipe at the end,
    // after everything else of the user is gone.
    std::filesystem::remove(at("files/u_7.n_A.enc"));
    std::filesystem::create_directories(at("files/u_7.n_A.enc/x"));
    Set expected = accounts_test::tree(dir_.path());
    auto r = run(accounts::wipe_user_data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Io) << r.error().display();
    expect_logged_out();
    for (const char* gone : {"files/u_7.n_B.enc", "7.login"}) {
        EXPECT_EQ(expected.erase(gone), 1u) << gone;
    }
    EXPECT_EQ(accounts_test::tree(dir_.path()), expected);

    // With the database file missing and nothing stuck, the wipe succeeds.
    std::filesystem::remove_all(at("files/u_7.n_A.enc"));
    log_in();
    *quilm_->db->lock() = std::nullopt;
    std::filesystem::remove(at(USER7_DB));
    EXPECT_TRUE(run(accounts::wipe_user_data));
}

TEST_F(WipeTest, UserWipeNeedsAWellFormedLoggedInUser) {
    fill();
    const Set before = accounts_test::tree(dir_.path());
    auto r = run(accounts::wipe_user_data);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"Quilm.user_id","type":"missing_field"},"file":"src/quilm","line":214,"wrapped":true})");
    // A malformed id is refused before sync is stopped or anything is touched.
    *quilm_->user_id.write() = "../9";
    *quilm_->connected.write() = true;
    r = run(accounts::wipe_user_data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::BadValue);
    EXPECT_TRUE(*quilm_->connected.read());
    EXPECT_EQ(venv_.elapsed(), std::chrono::seconds(0));
    EXPECT_EQ(accounts_test::tree(dir_.path()), before);
}

TEST_F(WipeTest, AppWipeRemovesEveryQuilmFileAndAllAttachments) {
    fill();
    log_in();
    ASSERT_TRUE(quilm_->kv->write()->kv_set("marker", "1"));
    ASSERT_TRUE(run(accounts::wipe_app_data));
    expect_logged_out();
    EXPECT_EQ(venv_.elapsed(), std::chrono::seconds(5));
    // Folders stay (even one named quilm-...), and so do files the core did not name, a name
    // that is not UTF-8 among them; the key/value database is there again, empty.
    const Set left = accounts_test::tree(dir_.path());
    EXPECT_EQ(left,
              (Set{"a.txt", "log", "\xff.txt", "7.login", "9.login", "files/", "files/other.enc",
                   "quilm-folder/", "quilm-folder/inside", "quilm-kv.sqlite"}));
    auto marker = quilm_->kv->write()->kv_get("marker");
    ASSERT_TRUE(marker) << marker.error().display();
    EXPECT_FALSE(marker->has_value());
}

TEST_F(WipeTest, AppWipeNeedsTheTestFolderSetting) {
    fill();
    configure(dir_.path(), false);
    const Set before = accounts_test::tree(dir_.path());
    auto r = run(accounts::wipe_app_data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::JSON) << r.error().display();
    EXPECT_EQ(accounts_test::tree(dir_.path()), before);
}

}  // namespace

// The modes of what the core makes on disk: the data folder (and the parents it makes) 0700, and
// every file it writes 0600 (the databases with their side files, the log and its rotated copy,
// the attachments and their folder, the saved login, the migration's downloads), whatever the
// umask: under a umask that takes nothing away and under one that takes away more than these
// modes keep.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/detail/token.h"
#include "accounts/detail/user_db.h"
#include "accounts/support.h"
#include "codec/codec.h"
#include "config/config.h"
#include "lib/lib.h"
#include "migrate/lib.h"
#include "migrate/util.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "support/bytes.h"
#include "support/sync_server.h"
#include "sync/sync_model.h"
#include "util/logger.h"

namespace {

namespace accounts = quilm_core::accounts;
namespace fs = std::filesystem;
namespace logger = quilm_core::util::logger;
using quilm_core::quilm::Quilm;
using ravo::Value;

constexpr const char* PASSWORD = "a long passphrase";

// The permission bits of `path`, or -1 when it cannot be looked at.
int mode_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::string octal(int mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

class FileModes : public ::testing::TestWithParam<mode_t> {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        ASSERT_TRUE(server_.start());
        ::unsetenv("QUILM_LOGLEVEL");
        logger::detail::reset_for_tests();
        // Set after the test's own folder is made: under the strictest mask the test could not
        // write into a folder it made itself.
        old_mask_ = ::umask(GetParam());
    }
    void TearDown() override {
        ::umask(old_mask_);
        if (quilm_) {
            (void)accounts::logout(*quilm_);
            quilm_.reset();
        }
        logger::detail::reset_for_tests();
        (void)accounts_test::event_names(events_);
        server_.stop();
    }

    accounts_test::TempDir root_;
    quilm_test::SyncServer server_;
    mode_t old_mask_ = 022;
    std::string events_ = "inproc://file-modes-events";
    std::shared_ptr<Quilm> quilm_;
};

TEST_P(FileModes, TheCoreMakesItsFoldersAndFilesTheUsersAlone) {
    // Two levels the core makes: the data folder and its parent.
    const std::string data = root_.path() + "/app/data";
    const std::string token_key(32, '\x5a');
    const Value settings = {
        {"config_file", ":null:"},
        {"data_folder", data},
        {"integration_tests", {{"data_folder", data}}},
        {"logging", {{"level", "warn"}, {"file", "quilm.log"}, {"rotation", {{"size", 1}}}}},
        {"messaging",
         {{"reqres", "inproc://file-modes"}, {"events", events_}, {"reqres_append_mid", false}}},
        {"api", {{"endpoint", server_.origin()}, {"client_version_string", "t-1"}}},
        {"login_token",
         {{"key", quilm_core::codec::base64_encode(quilm_test::bytes_of(token_key))}}},
    };
    ASSERT_TRUE(quilm_core::lib::init(settings.dump()));

    auto made = Quilm::make();
    ASSERT_TRUE(made) << made.error().display();
    quilm_ = std::move(*made);
    auto joined = accounts::do_join(quilm_, "hana", PASSWORD, std::nullopt);
    ASSERT_TRUE(joined) << joined.error().display();
    const std::string id = quilm_->get_user_id().value_or("");

    // A note with an attachment, through the host's save path.
    std::string space;
    {
        auto user = quilm_->user.read();
        ASSERT_TRUE(user->settings);
        space = user->settings->at("default_space").get<std::string>();
    }
    quilm_core::models::sync_record::SyncRecord note;
    note.action = quilm_core::models::sync_record::SyncAction::Add;
    note.type = quilm_core::models::sync_record::SyncType::Note;
    note.data =
        Value{{"space_id", space},
              {"user_id", id},
              {"file", {{"name", "a.bin"}, {"size", 5}, {"filedata", {{"data", "aGVsbG8="}}}}}};
    auto saved = quilm_core::sync::sync_model::dispatch(quilm_, note);
    ASSERT_TRUE(saved) << saved.error().display();

    ASSERT_TRUE(accounts::save_login(quilm_));

    // The log's rotation is looked at with every thousandth record.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1000; ++i) QLOG_WARN("quilm_core::test", "record {}", i);
    (void)testing::internal::GetCapturedStdout();

    // A download of the migration, into its folder (made by the run; here by the test).
    const migrate::util::Host host{
        .config = [](const ravo::Path& keys) { return quilm_core::config::get<Value>(keys); }};
    const std::string migration = data + "/migration";
    fs::create_directories(migration);
    fs::permissions(migration, fs::perms::owner_all);
    auto downloaded = migrate::save_file("n1", "old bytes", host);
    ASSERT_TRUE(downloaded) << downloaded.error().display();

    auto user_db = accounts::user_db::location(id);
    ASSERT_TRUE(user_db);
    auto saved_login = accounts::token::saved_login_path(id);
    ASSERT_TRUE(saved_login);
    struct Expect {
        std::string what;
        std::string path;
        int mode;
    };
    std::vector<Expect> expected = {
        {"the data folder's parent", root_.path() + "/app", 0700},
        {"the data folder", data, 0700},
        {"the log", data + "/quilm.log", 0600},
        {"the rotated log", data + "/quilm.log.1", 0600},
        {"the key/value database", data + "/quilm-kv.sqlite", 0600},
        {"the user database", *user_db, 0600},
        {"its write-ahead log", *user_db + "-wal", 0600},
        {"its write-ahead index", *user_db + "-shm", 0600},
        {"the attachments' folder", data + "/files", 0700},
        {"the saved login", *saved_login, 0600},
        {"the migration's download", *downloaded, 0600},
    };
    size_t attachments = 0;
    for (const auto& e : fs::directory_iterator(data + "/files")) {
        expected.push_back({"an attachment file", e.path().string(), 0600});
        ++attachments;
    }
    EXPECT_GE(attachments, 1u);
    for (const Expect& e : expected) {
        EXPECT_EQ(octal(mode_of(e.path)), octal(e.mode)) << e.what << " (" << e.path << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileModes, ::testing::Values(mode_t{0}, mode_t{0277}),
                         [](const auto& umask) { return "umask" + octal(umask.param); });

}  // namespace

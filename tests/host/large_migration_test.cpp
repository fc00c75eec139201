// A migration whose old attachment is far larger than anything else the core holds: carried
// into the new account byte for byte, through the C interface (host_driver), and opened with
// the new account's credentials alone by an independent reader of the stored format.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "host/host_fixture.h"
#include "support/old_server.h"
#include "support/python.h"

namespace {

using host_test::HostServer;
using host_test::read_file;

// The attachment's plaintext: far past the 64 MiB an answer held in memory could once be.
constexpr size_t LARGE_SIZE = size_t{100} << 20;

// The older server (in this process) streams the attachment from the script's file; the driver
// joins with it and checks how far its peak memory rose, then the attachment file it wrote is
// opened from the user database with the new user's name and passphrase.
TEST_F(HostServer, AMigratedLargeAttachmentArrivesWhole) {
    SKIP_WITHOUT_PYTHON3();
    const auto old_dir = dir_ / "old";
    const auto made = quilm_test::run_python_script(
        "tests/host/make_large_migration_profile.py",
        std::to_string(LARGE_SIZE) + " " + quilm_test::shell_quote(old_dir.string()), true);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const auto login = nlohmann::json::parse(read_file(old_dir / "login.json"));
    const auto expected = nlohmann::json::parse(read_file(old_dir / "expected.json"));
    quilm_test::OldServer::Options options;
    options.user_id = login["user_id"];
    options.accepted_auth = login["v1_auth"];
    options.sync_full = nlohmann::json::parse(read_file(old_dir / "sync_full.json"));
    for (const auto& f : std::filesystem::directory_iterator(old_dir / "files"))
        options.file_paths[f.path().filename().string()] = f.path().string();
    quilm_test::OldServer old_server(std::move(options));
    ASSERT_TRUE(old_server.start());
    put_value("old_endpoint", old_server.endpoint());
    put_value("old_login", login.dump());
    put_value("large_expected", expected.dump());

    const bool joined = run("migrate_large", "a", std::chrono::seconds(600));
    old_server.stop();
    if (!joined) return;
    // What the old server sent is no longer needed: only the new account's file is read.
    std::error_code ec;
    std::filesystem::remove_all(old_dir, ec);

    const std::string user = value("user_id");
    ASSERT_FALSE(user.empty());
    const auto data = dir_ / "a";
    // The account's one attachment file names its note.
    const std::string prefix = "u_" + user + ".n_";
    std::vector<std::string> notes;
    for (const auto& f : std::filesystem::directory_iterator(data / "files")) {
        const std::string name = f.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".enc"))
            notes.push_back(name.substr(prefix.size(), name.size() - prefix.size() - 4));
    }
    ASSERT_EQ(notes.size(), 1u);
    const std::string& note = notes.front();
    const std::string db = (data / ("quilm-user-" + user + "-srv-http127001" +
                                    std::to_string(server_->port()) + ".sqlite"))
                               .string();
    const std::string file = (data / "files" / ("u_" + user + ".n_" + note + ".enc")).string();
    const auto opened = quilm_test::run_python_script(
        "tests/host/open_attachment.py",
        "--digest " + quilm_test::shell_quote(db) + " mia " +
            quilm_test::shell_quote("a long passphrase") + " " + quilm_test::shell_quote(note) +
            " " + quilm_test::shell_quote(file),
        true);
    ASSERT_EQ(opened.exit_code, 0) << opened.output;
    EXPECT_EQ(opened.output, expected["sha256"].get<std::string>() + " " +
                                 std::to_string(expected["size"].get<size_t>()) + "\n");
}

}  // namespace

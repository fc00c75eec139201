// Finding attachment files by user and note.

#include "notes/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace {

using quilm_core::notes::files::file_finder_all;
using Opt = std::optional<std::string>;

// Gives each test its own temporary directory and makes it the configured data_folder.
// file_finder_all takes just ids, so the configuration is what leads it to the "files" folder
// below.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        ASSERT_TRUE(quilm_core::config::merge(ravo::Value{{"data_folder", dir_.path()}}));
    }
    // An ofstream does not create missing directories, so the folder is made first. The stream is
    // a temporary and closes at the semicolon, so the file is on disk when touch returns.
    void touch(const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/" + name) << "x";
    }
    quilm_test::TempDir dir_{"quilm-files"};
};

TEST_F(FilesTest, MatchesByUserAndNoteWithIdsTakenLiterally) {
    const std::string folder = dir_.at("files");
    for (const char* name : {"u_2.n_A.enc", "u_10.n_A.enc", "u_2.n_B.enc", "u_2.n_*.enc",
                             "u_2.n_A?.enc", "u_7.n_B.n_A.enc", "u_.n_.enc", "u_.enc",
                             "u_2.n_A.enc.bak", "xu_2.n_A.enc", "other.txt"}) {
        touch(folder, name);
    }
    struct Case {
        Opt user;
        Opt note;
        // '.' sorts before '1', '*' before 'A' and '.' before '?', so u_.n_.enc leads, u_10
        // precedes u_2, and n_A.enc precedes n_A?.enc.
        std::vector<std::string> found;  // in byte order of name
    };
    const std::vector<Case> cases = {
        {{},
         {},
         {"u_.n_.enc", "u_10.n_A.enc", "u_2.n_*.enc", "u_2.n_A.enc", "u_2.n_A?.enc", "u_2.n_B.enc",
          "u_7.n_B.n_A.enc"}},
        {"2", {}, {"u_2.n_*.enc", "u_2.n_A.enc", "u_2.n_A?.enc", "u_2.n_B.enc"}},
        {{}, "A", {"u_10.n_A.enc", "u_2.n_A.enc", "u_7.n_B.n_A.enc"}},
        {"2", "A", {"u_2.n_A.enc"}},
        {"1", {}, {}},
    };
    // User "1" must not pick up u_10, while note "A" does find u_7.n_B.n_A.enc, because with no
    // user given the part before the last .n_ is free.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.value_or("(any)") + " / " + c.note.value_or("(any)"));
        // The optionals go in as they are: an unset id means any, whereas an empty string is
        // refused, so the "(any)" label stays in the trace.
        auto found = file_finder_all(c.user, c.note);
        ASSERT_TRUE(found) << found.error().display();
        std::vector<std::string> expected;
        for (const auto& name : c.found) {
            std::string path = folder;
            path += '/';
            path += name;
            expected.push_back(std::move(path));
        }
        EXPECT_EQ(*found, expected);
    }
}

// Ids that could name another folder, or match more than their own files (wildcard characters
// and empty ids), are refused rather than matched.
TEST_F(FilesTest, AnIdThatCouldWidenTheMatchIsRefused) {
    touch(dir_.at("files"), "u_2.n_A.enc");
    // A file literally named with '*' exists, so refusing the id "*" cannot be mistaken for
    // finding nothing.
    touch(dir_.at("files"), "u_2.n_*.enc");
    for (const auto& [user, note] : std::vector<std::pair<Opt, Opt>>{{"../files/u_2", {}},
                                                                     {{}, "A/../../x"},
                                                                     {"2", "/"},
                                                                     {"2", "*"},
                                                                     {"2", "A?"},
                                                                     {"*", {}},
                                                                     {"", ""},
                                                                     {"2", ""}}) {
        auto found = file_finder_all(user, note);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind(), quilm_core::QError::Kind::BadValue);
    }
}

TEST_F(FilesTest, NoFolderMeansNoFiles) {
    // Nothing has created the "files" folder in this test, and that has to give an empty list
    // instead of an error.
    auto found = file_finder_all(std::nullopt, std::nullopt);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_TRUE(found->empty());
    // With the databases in memory, attachments lie in the test folder itself.
    const std::string test_folder = dir_.at("it");
    touch(test_folder, "u_3.n_C.enc");
    // The second merge replaces the data_folder from SetUp. The path expected below has no "files"
    // part.
    ASSERT_TRUE(quilm_core::config::merge(ravo::Value{
        {"data_folder", ":memory:"}, {"integration_tests", {{"data_folder", test_folder}}}}));
    found = file_finder_all("3", std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<std::string>{test_folder + "/u_3.n_C.enc"});
}

}  // namespace

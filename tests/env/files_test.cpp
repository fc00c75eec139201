// Files through the environment: folders, whole-file reads, atomic replacement (and what a failed
// replacement leaves), removal, listing, and the errors, which name no file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "env/env.h"
#include "env/virtual_env.h"
#include "support/temp_dir.h"

namespace {

namespace env = quilm_core::env;
namespace fs = std::filesystem;

// A fresh folder per test, with room beside it for what lies outside; its path carries a marker
// that no error text may show.
class EnvFiles : public testing::Test {
protected:
    // A fatal failure in `SetUp` keeps gtest from running the test body, so no test works on paths
    // built from an empty root.
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        fs::create_directories(base_);
    }

    // `name` must be relative: with `/`, an absolute right-hand path would replace `base_`
    // altogether.
    std::string at(const std::string& name) const { return (base_ / name).string(); }
    // The stream is a temporary, closed at the end of the statement, so the bytes can be read by
    // the next call. It creates no parent folders, and a failed open goes unreported here.
    void put(const std::string& name, const std::string& content) const {
        std::ofstream(at(name), std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so a comparison with "" would not
    // tell a missing file from an empty one.
    std::string content(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sorted, because a directory iterator promises no order. Hidden names are included and
    // subfolders are not entered, so a temporary file left directly in `base_` shows up in the
    // comparison.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(base_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The failure is the platform's error `code`, and its text does not show the file's name.
    template <class R>
    void expect_io(const R& r, int code) const {
        // The error is read below, so a success must stop here. The assertion returns from this
        // helper only; the calling test goes on.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), quilm_core::QError::Kind::Io);
        const std::string text = r.error().display();
        // The closing parenthesis is part of the search, so code 2 does not match a text with code
        // 20.
        EXPECT_NE(text.find("(os error " + std::to_string(code) + ")"), std::string::npos) << text;
        EXPECT_EQ(text.find("SECRETNAME"), std::string::npos) << text;
    }

    env::Env& e_ = env::real();
    // Must stay declared before `base_`, whose initializer uses it: members are initialized in the
    // order of declaration.
    quilm_test::TempDir temp_{"quilm-env-SECRETNAME"};
    fs::path base_ = temp_.at("base");
};

TEST_F(EnvFiles, CreateDirMakesParentsAndRefusesNamesThatAreNoFolder) {
    ASSERT_TRUE(e_.create_dir(at("a/b/c")));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    EXPECT_TRUE(e_.create_dir(at("a/b/c"))) << "an existing folder is success";
    EXPECT_TRUE(e_.create_dir(at("a/b/c/"))) << "a trailing slash names the same folder";
    put("file", "x");
    // A plain file in the way gives ENOTDIR both as the last name of the path and as a parent, and
    // the file keeps its content.
    expect_io(e_.create_dir(at("file")), ENOTDIR);
    expect_io(e_.create_dir(at("file/sub")), ENOTDIR);
    EXPECT_EQ(content("file"), "x");
}

TEST_F(EnvFiles, AtomicWriteAndReadGiveBackEveryByte) {
    // Holds a line end, a NUL and then 200000 bytes. As 7 and 256 have no common factor, `i * 7`
    // runs through all 256 byte values, so a newline conversion or a stop at the NUL would change
    // the result.
    std::string data = "line\n";
    data.push_back('\0');
    for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(e_.write_file_atomic(at("f"), data));
    auto back = e_.read_file(at("f"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    ASSERT_TRUE(e_.write_file_atomic(at("f"), "short"));
    EXPECT_EQ(content("f"), "short") << "the old, longer content is gone";
    ASSERT_TRUE(e_.write_file_atomic(at("empty"), ""));
    // The fallback text differs from "", so a failed read cannot pass for an empty file.
    EXPECT_EQ(e_.read_file(at("empty")).value_or("<failed>"), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"empty", "f"})) << "no temporary file stays";

    // The file is the user's alone, whatever the umask.
    struct stat mine{};
    ASSERT_EQ(::stat(at("f").c_str(), &mine), 0);
    // The mask drops the file type bits that `st_mode` also carries. By now `f` has been replaced
    // once, so this is the mode of the replacement.
    EXPECT_EQ(mine.st_mode & 0777, 0600u);

    expect_io(e_.read_file(at("missing")), ENOENT);
    expect_io(e_.read_file(base_.string()), EISDIR);
}

// Lowers the largest file this process may write, so that a write fails even for root.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because by default SIGXFSZ ends the process.
    // Both settings hold for the whole process, so an object of this class should live just as
    // long as the write under test.
    explicit FileSizeLimit(rlim_t bytes) {
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Starts from the old values and lowers the soft limit alone; with the hard limit
        // untouched, the destructor may raise it again without privileges.
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    // Undone in reverse order: the limit goes up before the signal gets its old handling back, so
    // at no point does a low limit meet the default action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    sighandler_t old_signal_;
    bool ok_ = false;
};

TEST_F(EnvFiles, AFailedAtomicWriteLeavesTheOldFileAndNoTemporaryFile) {
    // `before` and `check` run inside the loop, after the folder was emptied, while `target` is
    // computed when the table is built.
    struct Case {
        const char* name;
        std::function<void()> before;    // what the folder holds first
        std::string target;              // written to
        std::string data;                // what the write tries to put there
        rlim_t size_limit;               // 0: none
        int code;                        // the error
        std::vector<std::string> after;  // the folder's names afterwards
        std::function<void()> check;     // what must be unchanged
    };
    // 65536 bytes against a limit of 4096, so the failure comes from writing the data and not from
    // creating a file.
    const std::string big(size_t{64} * 1024, 'n');
    const std::vector<Case> cases = {
        {"the disk refuses the data (file size limit)",
         [&] { put("f", "old content"); },
         at("f"),
         big,
         4096,
         EFBIG,
         {"f"},
         [&] { EXPECT_EQ(content("f"), "old content"); }},
        {"the target is a folder",
         [&] {
             fs::create_directories(at("d"));
             put("d/inside", "kept");
         },
         at("d"),
         "new",
         0,
         EISDIR,
         {"d"},
         [&] { EXPECT_EQ(content("d/inside"), "kept"); }},
        {"the folder is missing", [] {}, at("nope/f"), "new", 0, ENOENT, {}, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the next row an empty folder, so that `after` can list its names exactly.
        fs::remove_all(base_);
        fs::create_directories(base_);
        c.before();
        // Declared outside the branch so that `limit` is gone before the checks run: they and
        // gtest's own output should not work under the lowered limit.
        quilm_core::Result<void> r;
        if (c.size_limit != 0) {
            FileSizeLimit limit(c.size_limit);
            ASSERT_TRUE(limit.ok());
            r = e_.write_file_atomic(c.target, c.data);
        } else {
            r = e_.write_file_atomic(c.target, c.data);
        }
        expect_io(r, c.code);
        // An exact list: a leftover temporary file would add a name. For the missing folder it is
        // empty, which shows that the write does not create the parent.
        EXPECT_EQ(names(), c.after);
        c.check();
    }
}

TEST_F(EnvFiles, RemoveFileListAndRemoveContents) {
    put("b", "1");
    put(".hidden", "2");
    fs::create_directories(at("a/deep/er"));
    put("a/deep/er/x", "3");
    // A link to a folder outside: removing the contents removes the link, not what it points to.
    const fs::path outside = base_.string() + "-outside";
    // The name is that of `base_` with a suffix, so the folder lies beside `base_` and not in it.
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "k";
    fs::create_directory_symlink(outside, at("link"));

    auto listed = e_.list_dir(base_.string());
    ASSERT_TRUE(listed);
    // Compared without sorting, so `list_dir` itself has to return the names in order, hidden ones
    // included and without `.` and `..`.
    EXPECT_EQ(*listed, (std::vector<std::string>{".hidden", "a", "b", "link"}));
    expect_io(e_.list_dir(at("missing")), ENOENT);
    expect_io(e_.list_dir(at("b")), ENOTDIR);

    ASSERT_TRUE(e_.remove_file(at("b")));
    EXPECT_TRUE(e_.remove_file(at("b"))) << "a missing file is no error";
    EXPECT_FALSE(e_.remove_file(at("a"))) << "a folder is not removed as a file";
    EXPECT_TRUE(fs::exists(at("a/deep/er/x")));

    ASSERT_TRUE(e_.remove_dir_contents(base_.string()));
    EXPECT_TRUE(fs::is_directory(base_)) << "the folder itself stays";
    EXPECT_TRUE(names().empty());
    // Had the removal followed the link, `keep` would be gone.
    EXPECT_TRUE(fs::exists(outside / "keep"));
    expect_io(e_.remove_dir_contents(at("missing")), ENOENT);
}

TEST_F(EnvFiles, ExistsAndSize) {
    put("f", std::string(1234, 'x'));
    put("empty", "");
    fs::create_directories(at("d"));
    // `gone` is never created, so the link points to nothing.
    fs::create_symlink(at("gone"), at("dangling"));
    struct Case {
        std::string name;
        bool exists;
        int64_t size;  // -1: an error with `code`
        int code;
    };
    // For `dangling` the two calls differ: `exists` answers for the link itself, while `file_size`
    // follows it and gets ENOENT. For `f/below` a plain file stands where a folder is needed;
    // `exists` takes that as a plain "no", the size as ENOTDIR.
    const std::vector<Case> cases = {
        {"f", true, 1234, 0},
        {"empty", true, 0, 0},
        {"d", true, -1, EISDIR},
        {"missing", false, -1, ENOENT},
        {"f/below", false, -1, ENOTDIR},
        {"dangling", true, -1, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto exists = e_.exists(at(c.name));
        // The call must succeed in all rows, including those where the answer is false.
        ASSERT_TRUE(exists);
        EXPECT_EQ(*exists, c.exists);
        auto size = e_.file_size(at(c.name));
        if (c.size >= 0) {
            ASSERT_TRUE(size);
            EXPECT_EQ(*size, static_cast<uint64_t>(c.size));
        } else {
            expect_io(size, c.code);
        }
    }
}

TEST_F(EnvFiles, TheVirtualEnvKeepsRealFiles) {
    env::VirtualEnv v;
    ASSERT_TRUE(v.create_dir(at("sub")));
    ASSERT_TRUE(v.write_file_atomic(at("sub/f"), "virtual time, real file"));
    // Read through the standard library and not through `v`, which shows that the bytes are on the
    // real disk.
    EXPECT_EQ(content("sub/f"), "virtual time, real file");
    EXPECT_EQ(v.read_file(at("sub/f")).value_or(""), "virtual time, real file");
    // The text is 23 bytes long; the fallback 0 turns a failed call into a mismatch.
    EXPECT_EQ(v.file_size(at("sub/f")).value_or(0), 23u);
    EXPECT_EQ(v.list_dir(at("sub")).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"f"});
    ASSERT_TRUE(v.remove_dir_contents(at("sub")));
    // The fallback is true so that a failed call fails the test as well.
    EXPECT_FALSE(v.exists(at("sub/f")).value_or(true));
}

}  // namespace

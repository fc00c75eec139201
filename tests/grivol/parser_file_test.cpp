// The parser file is read once per process, so each case runs in a process of its own: this
// program starts itself again with one case's environment and current directory, and the child
// (ParserFileChild.Run) clips a page twice and checks the titles and the warnings.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "grivol/lib.h"
#include "grivol/page_server.h"
#include "grivol/support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// NOLINTBEGIN(concurrency-mt-unsafe): the environment is read and written before any thread.
std::string env(const char* name) {
    // An unset variable and an empty one both come back as an empty string, so a caller that tests
    // empty() can't tell them apart. The null check is needed because a std::string can't be built
    // from a null pointer.
    const char* v = std::getenv(name);
    return v ? v : "";
}

void write_file(const fs::path& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ParserFileChild, Run) {
    // An ordinary run of the whole program reaches this test too, without the case's variables,
    // and must pass over it.
    if (env("GRIVOL_TEST_CHILD").empty()) GTEST_SKIP() << "run by ParserFile.OncePerProcess";
    // Made before the first clip: the constructor clears the lines that all CapturedLog objects
    // share.
    grivol_test::CapturedLog log;
    grivol_test::PageServer server;
    ASSERT_TRUE(server.start());
    const std::string want_title = env("GRIVOL_TEST_TITLE");
    const std::string want_warning = env("GRIVOL_TEST_WARNING");
    // The second clip tells a result kept from the first load apart from one read afresh. The log
    // is looked at only after both, so a warning repeated on each clip would show as two lines.
    for (int round = 0; round < 2; ++round) {
        auto got =
            grivol::clip(server.url("/p/precedence.html"), {}, grivol_test::CapturedLog::options());
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->title, want_title) << "clip " << round;
        // A file changed after the first load changes nothing.
        if (const std::string rewrite = env("GRIVOL_TEST_REWRITE"); !rewrite.empty())
            write_file(rewrite, "- domain: ''\n  selector_title: h1.from-caller\n");
    }
    const auto lines = log.take();
    if (want_warning.empty()) {
        // The message is built only when the check fails, and then there is at least one line, so
        // front() is not reached on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, grivol::LogLevel::Warn);
        // Only the start is compared, so a case may leave out the tail of a message, as "not
        // UTF-8" does after the colon. A line shorter than the wanted text gives a mismatch, since
        // substr stops at the end.
        EXPECT_EQ(lines[0].text.substr(0, want_warning.size()), want_warning) << lines[0].text;
    }
}

struct Case {
    const char* name;
    // Unset leaves no file on disk, while a set string is written even when it is empty.
    std::optional<std::string> file_text;  // written as the file, when set
    bool through_env;                      // GRIVOL_PARSERS names the file (else the cwd's)
    const char* file_name;
    const char* title;
    const char* warning;
    bool rewrite = false;
};

// Returns the child's exit code, where 0 means its test passed; 3 is a failed chdir and 4 a failed
// exec. It returns -1 when the fork or the wait fails or a signal ended the child.
int run_child(const Case& c, const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _Exit leaves without running exit handlers or flushing the output buffers copied from
        // the parent, which would otherwise be printed twice.
        if (::chdir(dir.c_str()) != 0) std::_Exit(3);
        ::unsetenv("GRIVOL_PARSERS");
        // The variable is cleared first, so a value inherited from the caller's shell can't reach
        // a case that relies on its current directory.
        if (c.through_env) ::setenv("GRIVOL_PARSERS", (dir / c.file_name).c_str(), 1);
        ::setenv("GRIVOL_TEST_CHILD", c.name, 1);
        ::setenv("GRIVOL_TEST_TITLE", c.title, 1);
        ::setenv("GRIVOL_TEST_WARNING", c.warning, 1);
        if (c.rewrite) ::setenv("GRIVOL_TEST_REWRITE", (dir / c.file_name).c_str(), 1);
        // A fork alone would carry over the parent's memory with anything loaded once in it;
        // starting the program again gives the case a fresh process.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // The filter keeps the new process to the child test. Without it the child would run
        // OncePerProcess as well and start children of its own.
        const char* argv[] = {self.c_str(), "--gtest_filter=ParserFileChild.Run", nullptr};
        ::execv(self.c_str(), const_cast<char* const*>(argv));
        std::_Exit(4);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ParserFile, OncePerProcess) {
    const std::string rule = "- domain: ''\n  selector_title: h1.from-file\n";
    // Messages say `parsers.yaml` even when the environment names another file, such as
    // rules.yaml. One bad rule drops the whole file: "a rule without domain" begins with a good
    // rule, yet the title is "Default". An unknown key does no harm, so `colour` still gives
    // "File".
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, "parsers.yaml", "Default",
         "Grivol -- error opening `parsers.yaml`: No such file or directory (os error 2)"},
        {"missing, named by the environment", std::nullopt, true, "rules.yaml", "Default",
         "Grivol -- error opening `parsers.yaml`: No such file or directory"},
        {"in the current directory", rule, false, "parsers.yaml", "File", ""},
        {"named by the environment", rule, true, "other.yaml", "File", ""},
        {"changed after loading", rule, false, "parsers.yaml", "File", "", true},
        {"empty", "", true, "p.yaml", "Default",
         "Grivol -- error parsing `parsers.yaml`: no YAML document"},
        {"two documents", rule + "---\n" + rule, true, "p.yaml", "Default",
         "Grivol -- error parsing `parsers.yaml`: more than one YAML document"},
        {"a rule without domain", rule + "- selector_desc: p\n", true, "p.yaml", "Default",
         "Grivol -- error parsing `parsers.yaml`: missing field `domain`"},
        {"not UTF-8", rule + "- domain: \"\xff\"\n", true, "p.yaml", "Default",
         "Grivol -- error reading `parsers.yaml`: "},
        {"a key of another name", rule + "  colour: blue\n", true, "p.yaml", "File", ""},
    };
    const quilm_test::TempDir base{"grivol-parsers"};
    ASSERT_FALSE(base.path().empty());
    for (const auto& c : cases) {
        // The element's distance from the start of the vector is its index, so c has to stay a
        // reference. Each case gets a folder of its own ("0", "1", ...), and no case finds
        // another's parsers.yaml.
        const fs::path dir = base.at(std::to_string(&c - cases.data()));
        fs::create_directories(dir);
        if (c.file_text) write_file(dir / c.file_name, *c.file_text);
        // A failed case doesn't end the loop, so the remaining ones still run.
        EXPECT_EQ(run_child(c, dir), 0) << c.name;
    }
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace

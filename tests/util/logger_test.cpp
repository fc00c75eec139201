// Log lines, levels, size rotation and reading the log back.

#include "util/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "config/config.h"
#include "support/temp_dir.h"

namespace {

namespace config = quilm_core::config;
namespace logger = quilm_core::util::logger;
namespace fs = std::filesystem;
using logger::Level;
using ravo::Value;

constexpr const char* TARGET = "quilm_core::test";

// Binary mode keeps `\r\n` and other bytes as they are on disk, so contents can be compared
// exactly. A file that cannot be opened reads as an empty string rather than failing here.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own temporary folder and a reset logger. The logger, the config and the
// environment are process-wide, so state left by one test would otherwise reach the next.
// `configure` only fills the config: a test that writes records must call `setup_logger` after it.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::detail::reset_for_tests();
        // The variable overrides the configured level, so a value inherited from the shell would
        // change what the tests see.
        unsetenv("QUILM_LOGLEVEL");
        ASSERT_FALSE(dir_.empty());
        log_ = dir_ / "quilm";
    }
    void TearDown() override {
        logger::detail::reset_for_tests();
        unsetenv("QUILM_LOGLEVEL");
    }
    // Merges `extra` into a base that logs to `log_` at level info, so a test names only the keys
    // it adds, such as `logging.rotation`. A failed ASSERT in here returns from this helper only;
    // the calling test goes on.
    void configure(const Value& extra) {
        ASSERT_TRUE(config::load_config(":null:"));
        Value base = {{"data_folder", dir_.string()},
                      {"logging", {{"file", "quilm"}, {"level", "info"}}}};
        ASSERT_TRUE(config::deep_merge(base, extra));
        ASSERT_TRUE(config::merge(base));
    }
    // Writes records with stdout silenced: rotation tests write thousands.
    void records(int n) {
        // Text still buffered by stdio would otherwise be flushed into the capture and thrown away
        // with it.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        // Numbering restarts with each call: `records(1000)` writes "record 0" to "record 999".
        for (int i = 0; i < n; ++i) QLOG_INFO(TARGET, "record {}", i);
        (void)testing::internal::GetCapturedStdout();
    }
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }
    // Must stay declared before `dir_`, whose initializer calls `temp_.path()`; members are
    // initialized in declaration order.
    quilm_test::TempDir temp_{"quilm-log"};
    fs::path dir_ = temp_.path();
    fs::path log_;
};

TEST_F(LoggerTest, LineFormatGoesToStdoutAndFile) {
    configure(Value::object());
    ASSERT_TRUE(logger::setup_logger());
    EXPECT_TRUE(logger::has_init());
    testing::internal::CaptureStdout();
    QLOG_WARN(TARGET, "dispatch::process() -- {} {}", "problem", 7);
    QLOG_DEBUG(TARGET, "filtered out");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d - \[WARN\]\[quilm_core::test\] dispatch::process\(\) -- problem 7\n)");
    // `regex_match` has to cover the whole output, so this also proves that the debug record,
    // below level info, printed nothing.
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    EXPECT_EQ(slurp(log_), out);
}

// The environment variable wins over `logging.level`, and upper-case names are accepted. An
// unknown name still succeeds, falling back to warn with a printed notice, while having neither
// source is an error.
TEST_F(LoggerTest, LevelSources) {
    struct Case {
        const char* env;         // null: unset
        const char* configured;  // null: missing
        bool ok;
        Level effective;
        const char* printed;
    } cases[] = {
        {"DEBUG", "error", true, Level::Debug, ""},
        {nullptr, "error", true, Level::Error, ""},
        {nullptr, "TRACE", true, Level::Trace, ""},
        {"OFF", "trace", true, Level::Off, ""},
        {nullptr, "loud", true, Level::Warn,
         "logger::setup_logger() -- bad `log.level` value (\"loud\"), defaulting to \"warn\"\n"},
        {nullptr, nullptr, false, Level::Off, ""},
    };
    for (const auto& c : cases) {
        logger::detail::reset_for_tests();
        Value logging = Value::object();
        if (c.configured) logging["level"] = c.configured;
        ASSERT_TRUE(config::load_config(":null:"));
        ASSERT_TRUE(config::merge(Value{{"logging", logging}}));
        if (c.env)
            setenv("QUILM_LOGLEVEL", c.env, 1);
        else
            unsetenv("QUILM_LOGLEVEL");
        // The capture spans only `setup_logger`, so `printed` is its complete output; an empty
        // string means it must stay silent.
        testing::internal::CaptureStdout();
        auto r = logger::setup_logger();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.has_value(), c.ok) << (c.configured ? c.configured : "-");
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(logger::has_init(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().display(),
                      R"({"message":"json: key not found: level","type":"json_error"})");
            continue;
        }
        for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
            // Relies on the numeric order of `Level`: a level is enabled when its number does not
            // exceed that of the effective one.
            EXPECT_EQ(logger::enabled(l), static_cast<int>(l) <= static_cast<int>(c.effective));
        }
    }
}

// A name that starts with a slash or contains a colon in these cases is used as it stands; other
// names go below `data_folder`, or stay relative when there is none. Nothing is opened, so the
// folders need not exist.
TEST_F(LoggerTest, LogFilePaths) {
    struct Case {
        Value config;
        std::optional<std::string> path;
    } cases[] = {
        {Value{{"logging", {{"file", "/abs/q.log"}}}, {"data_folder", "/d"}}, "/abs/q.log"},
        {Value{{"logging", {{"file", "C:\\q.log"}}}, {"data_folder", "/d"}}, "C:\\q.log"},
        {Value{{"logging", {{"file", ":x"}}}, {"data_folder", "/d"}}, ":x"},
        {Value{{"logging", {{"file", "logs/q.log"}}}, {"data_folder", "/d"}}, "/d/logs/q.log"},
        {Value{{"logging", {{"file", "logs/q.log"}}}}, "logs/q.log"},
        {Value{{"data_folder", "/d"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Drops the keys of the previous case. Without it the case that has no `data_folder` would
        // inherit "/d" and yield "/d/logs/q.log".
        ASSERT_TRUE(config::load_config(":null:"));
        ASSERT_TRUE(config::merge(c.config));
        EXPECT_EQ(logger::get_logfile(), c.path) << c.config.dump();
    }
}

TEST_F(LoggerTest, UnopenableFileFailsAndLeavesInitUnset) {
    ASSERT_TRUE(config::load_config(":null:"));
    // The relative name lands below `:memory:`, a folder the test never creates. The level is
    // valid, so it cannot be the cause of the failure.
    ASSERT_TRUE(config::merge(
        Value{{"data_folder", ":memory:"}, {"logging", {{"file", "q.log"}, {"level", "info"}}}}));
    auto r = logger::setup_logger();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), quilm_core::QError::Kind::Io);
    EXPECT_FALSE(logger::has_init());
}

TEST_F(LoggerTest, SizeIsCheckedWithEveryThousandthRecord) {
    // With a limit of one byte any written log is large enough, which leaves the record count
    // alone to decide when rotation happens.
    configure(Value{{"logging", {{"rotation", {{"size", 1}}}}}});
    ASSERT_TRUE(logger::setup_logger());
    records(999);
    EXPECT_FALSE(fs::exists(dir_ / "quilm.1")) << "the 999th record does not check";
    records(1);
    EXPECT_TRUE(fs::exists(dir_ / "quilm.1")) << "the 1000th record checks";
    // Removing the copy makes its return proof of a second rotation.
    fs::remove(dir_ / "quilm.1");
    records(999);
    EXPECT_FALSE(fs::exists(dir_ / "quilm.1")) << "the 1999th does not";
    records(1);
    EXPECT_TRUE(fs::exists(dir_ / "quilm.1")) << "the 2000th does";
}

TEST_F(LoggerTest, SizeLimitIsInclusive) {
    // A limit of 2^40 bytes keeps the log from rotating until the real size is known. The shift
    // needs `uint64_t`, since 40 exceeds the width of a usual `int`.
    configure(Value{{"logging", {{"rotation", {{"size", uint64_t{1} << 40}}}}}});
    ASSERT_TRUE(logger::setup_logger());
    records(999);
    const auto size = fs::file_size(log_);
    // The limit changes after setup, so the test depends on the check reading the config at that
    // moment. The check measures the file before its own record is added: with 999 records on disk
    // the size is one below the limit, whereas counting the 1000th would pass it.
    ASSERT_TRUE(config::set<uint64_t>({"logging", "rotation", "size"}, size + 1));
    records(1);
    EXPECT_FALSE(fs::exists(dir_ / "quilm.1")) << "one byte below the limit";
    records(999);
    ASSERT_TRUE(config::set<uint64_t>({"logging", "rotation", "size"}, fs::file_size(log_)));
    records(1);
    EXPECT_TRUE(fs::exists(dir_ / "quilm.1")) << "exactly the limit";
}

// `keep` counts the live log too, but one copy is made even for 0 or 1. With 3, `quilm.1` moves to
// `quilm.2`, the live log becomes `quilm.1`, and the old `quilm.2`, `quilm.3` and `quilm.7` are
// gone.
TEST_F(LoggerTest, RotationKeepsOnlyItsCopiesAndNothingElse) {
    struct Case {
        std::optional<int> keep;  // none: `logging.rotation.keep` left out, its default 3 applies
        std::set<std::string> expected;
    } cases[] = {
        {0, {"quilm", "quilm.1"}},
        {1, {"quilm", "quilm.1"}},
        {2, {"quilm", "quilm.1"}},
        {3, {"quilm", "quilm.1", "quilm.2"}},
        {std::nullopt, {"quilm", "quilm.1", "quilm.2"}},
    };
    // Files beside the log whose names merely begin with its name are never touched.
    const std::set<std::string> bystanders = {"quilm-kv.sqlite", "quilm-user-1-srv-x.sqlite",
                                              "quilm.old", "quilm.1x"};
    for (const auto& c : cases) {
        logger::detail::reset_for_tests();
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
        // Written before setup, so finding this line at the head of the copy shows that the logger
        // appends to an existing log.
        std::ofstream(log_) << "live\n";
        std::ofstream(dir_ / "quilm.1") << "one\n";
        std::ofstream(dir_ / "quilm.2") << "two\n";
        std::ofstream(dir_ / "quilm.3") << "three\n";
        std::ofstream(dir_ / "quilm.7") << "seven\n";
        // An all-digit suffix is treated as a numbered copy even with a leading zero, so this one
        // is removed, unlike the bystander `quilm.1x`.
        std::ofstream(dir_ / "quilm.01") << "zero-one\n";
        for (const auto& b : bystanders) std::ofstream(dir_ / b) << "keep me\n";

        Value rotation{{"size", 1}};
        if (c.keep) rotation["keep"] = *c.keep;
        configure(Value{{"logging", {{"rotation", rotation}}}});
        ASSERT_TRUE(logger::setup_logger());
        // Exactly enough to reach the check: "record 999" is the 1000th record, rotates the log
        // and then opens the new one.
        records(1000);
        const std::string keep = c.keep ? std::to_string(*c.keep) : "(default)";

        std::set<std::string> expected = c.expected;
        expected.insert(bystanders.begin(), bystanders.end());
        EXPECT_EQ(files(), expected) << "keep " << keep;
        for (const auto& b : bystanders) EXPECT_EQ(slurp(dir_ / b), "keep me\n");
        // The copy holds the full log; the live log starts again with the record that checked.
        const std::string copy = slurp(dir_ / "quilm.1");
        EXPECT_EQ(copy.rfind("live\n", 0), 0u) << "keep " << keep;
        EXPECT_NE(copy.find("record 998"), std::string::npos);
        const std::string live = slurp(log_);
        EXPECT_NE(live.find("record 999"), std::string::npos);
        EXPECT_EQ(live.find("record 998"), std::string::npos);
        if (c.expected.contains("quilm.2")) {
            EXPECT_EQ(slurp(dir_ / "quilm.2"), "one\n") << "keep " << keep;
        }
    }
}

// A count of -1 returns the file unchanged. Other counts return the last lines joined by `\n`,
// without the final line end and with `\r\n` reduced to `\n`; asking for more lines than exist
// gives them all. The file is found through the config alone, without `setup_logger`.
TEST_F(LoggerTest, ReadLog) {
    configure(Value::object());
    std::ofstream(log_, std::ios::binary) << "first\nsecond\r\nthird\n";
    struct Case {
        int lines;
        const char* expected;
    } cases[] = {
        {-1, "first\nsecond\r\nthird\n"},
        {2, "second\nthird"},
        {5, "first\nsecond\nthird"},
        {0, ""},
        {1, "third"},
    };
    for (const auto& c : cases) {
        auto r = logger::read_log(c.lines);
        ASSERT_TRUE(r) << c.lines;
        EXPECT_EQ(*r, c.expected) << c.lines;
    }
    // A `\r` is dropped only as part of `\r\n`; alone at the end of the text it belongs to the
    // line.
    std::ofstream(log_, std::ios::binary) << "no newline at end\r";
    EXPECT_EQ(logger::read_log(3).value(), "no newline at end\r");

    // The byte 0xff cannot occur in UTF-8, and it sits in the one line that is requested.
    std::ofstream(log_, std::ios::binary) << "ok\n\xff\n";
    auto bad = logger::read_log(1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              R"({"message":"stream did not contain valid UTF-8","type":"io_error"})");

    // Reloading clears the `logging` section, so the log file on disk can no longer be located.
    ASSERT_TRUE(config::load_config(":null:"));
    auto none = logger::read_log(1);
    ASSERT_FALSE(none);
    // `shed` consumes the error, so the message is checked on its result and `none` is not read
    // again.
    auto inner = quilm_core::QError::shed(std::move(none).error());
    EXPECT_EQ(inner.display(),
              R"({"message":"logging not set up in config","type":"missing_field"})");
}

}  // namespace

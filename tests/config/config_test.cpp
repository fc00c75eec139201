// Loading, merging and reading the process-wide configuration.

#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "error/error.h"
#include "support/temp_dir.h"

namespace {

namespace config = quilm_core::config;
using ravo::Value;

// The configuration is process-wide and outlives a single test, so the fixture resets it before
// each one. It also clears the environment variable before and after, because a value left by the
// shell or by an earlier test would decide which file a load without an argument reads.
class ConfigTest : public ::testing::Test {
protected:
    // The name ":null:" stands for no file and gives an empty object, which is what later merges
    // need: a configuration that is still null refuses them.
    void SetUp() override {
        unsetenv("QUILM_CONFIG_FILE");
        ASSERT_TRUE(config::load_config(":null:"));
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { unsetenv("QUILM_CONFIG_FILE"); }
    // Binary mode puts bytes such as \xff on disk unchanged. The temporary stream is closed at the
    // end of its statement, so the file is complete before its path is returned.
    std::string write_file(const std::string& name, const std::string& text) {
        auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    quilm_test::TempDir temp_{"quilm-config"};
    // Initialised from temp_, so it has to stay declared after it: members are constructed in
    // declaration order.
    std::filesystem::path dir_ = temp_.path();
};

TEST_F(ConfigTest, NullNameGivesEmptyObjectAndMergeGivesExactlyTheMergedObject) {
    ASSERT_TRUE(config::merge(Value::parse(R"({"a":{"b":1},"c":[1,2]})")));
    EXPECT_EQ(config::dump(), Value::parse(R"({"a":{"b":1},"c":[1,2]})"));
}

// An explicit path is used as given, while nullopt leaves the choice to QUILM_CONFIG_FILE, where
// ":null:" has the same meaning as in the argument.
TEST_F(ConfigTest, LoadsYamlFromArgumentAndFromEnvironment) {
    auto path = write_file(
        "c.yaml", "logging:\n  level: warn\n  file: quilm.log\napi:\n  endpoint: http://x\n");
    ASSERT_TRUE(config::load_config(path));
    EXPECT_EQ(config::get<std::string>({"logging", "level"}).value(), "warn");

    auto other = write_file("d.yaml", "data_folder: /tmp/q\n");
    setenv("QUILM_CONFIG_FILE", other.c_str(), 1);
    ASSERT_TRUE(config::load_config(std::nullopt));
    // Nothing of c.yaml is left: a load replaces the whole configuration and does not merge into
    // it.
    EXPECT_EQ(config::dump(), Value::parse(R"({"data_folder":"/tmp/q"})"));

    setenv("QUILM_CONFIG_FILE", ":null:", 1);
    ASSERT_TRUE(config::load_config(std::nullopt));
    EXPECT_EQ(config::dump(), Value::object());
}

// The member "keep" is a marker: it has to survive each of the failing loads, so a load may
// replace the stored value only once reading and parsing have both succeeded.
TEST_F(ConfigTest, LoadFailuresPrintOneLineAndKeepTheValue) {
    ASSERT_TRUE(config::merge(Value::parse(R"({"keep":true})")));
    const auto missing = (dir_ / "missing.yaml").string();
    const auto bad_utf8 = write_file("bad.yaml", "a: \xff\xfe\n");
    const auto bad_yaml = write_file("bad2.yaml", "a: [1, 2\n");
    struct Case {
        std::string file;
        // Only the beginning is compared, because the YAML failure goes on with the parser's own
        // wording. The other two texts include their line end.
        std::string printed_prefix;
    } cases[] = {
        {missing, "config::load_config() -- error opening config file: " + missing +
                      ": No such file or directory (os error 2)\n"},
        {bad_utf8, "config::load_config() -- error reading config file: " + bad_utf8 +
                       ": stream did not contain valid UTF-8\n"},
        {bad_yaml,
         "config::load_config() -- error parsing config yaml: " + bad_yaml + ": json: error: "},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        auto r = config::load_config(c.file);
        // The capture is ended before the first assertion that can leave the test, otherwise a
        // failure would leave stdout redirected.
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(out.substr(0, c.printed_prefix.size()), c.printed_prefix);
        // Counts line ends over the whole output, so a parser message that spans several lines
        // fails here even though its prefix matches.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(config::dump(), Value::parse(R"({"keep":true})"));
        // All load failures are boxed errors: "generic" once they reach the core.
        EXPECT_EQ(r.error().kind(), ravo::JSONError::Kind::Boxed);
    }
}

// Objects are merged member by member and any other source value replaces the target's. A nested
// object may land on a missing member or on null, but not on a value such as "off". At the top
// level both sides must already be objects, so null is refused there although it is accepted one
// level down.
TEST_F(ConfigTest, DeepMergeCases) {
    struct Case {
        const char* name;
        const char* target;
        const char* source;
        const char* result;  // null: fails with `error`
        const char* error;
    } cases[] = {
        {"keeps sibling members", R"({"logging":{"file":"f","level":"warn"}})",
         R"({"logging":{"level":"debug"}})", R"({"logging":{"file":"f","level":"debug"}})",
         nullptr},
        {"object into non-object", R"({"logging":"off"})", R"({"logging":{"level":"debug"}})",
         nullptr,
         "json: invalid key for object: deep_merge() -- trying to merge an object into a "
         "non-object"},
        {"object into null", R"({"logging":null})", R"({"logging":{"level":"debug"}})",
         R"({"logging":{"level":"debug"}})", nullptr},
        {"object into missing", R"({})", R"({"logging":{"level":"debug"}})",
         R"({"logging":{"level":"debug"}})", nullptr},
        {"scalar replaces object", R"({"sync":{"poll_timeout":10}})", R"({"sync":true})",
         R"({"sync":true})", nullptr},
        {"arrays replaced whole", R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})", nullptr},
        {"null replaces", R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})", nullptr},
        {"target not loaded", "null", R"({"a":1})", nullptr,
         "json: invalid key for object: deep_merge() -- bad objects passed"},
        {"target a list", "[1]", R"({"a":1})", nullptr,
         "json: invalid key for object: deep_merge() -- bad objects passed"},
        {"source not object", "{}", "[1]", nullptr,
         "json: invalid key for object: deep_merge() -- bad objects passed"},
    };
    for (const auto& c : cases) {
        Value target = Value::parse(c.target);
        auto r = config::deep_merge(target, Value::parse(c.source));
        if (c.result) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, Value::parse(c.result)) << c.name;
            // The merge changes its target in place and also returns the result, so both are
            // compared.
            EXPECT_EQ(target, Value::parse(c.result)) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
            EXPECT_EQ(r.error().kind(), ravo::JSONError::Kind::InvalidKey) << c.name;
        }
    }
}

TEST_F(ConfigTest, MergeIntoNeverLoadedConfigurationFails) {
    // Set directly, since loading ":null:" gives an empty object and not null. The next SetUp
    // makes it an object again.
    config::detail::store().value = nullptr;
    auto r = config::merge(Value::parse(R"({"a":1})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "json: invalid key for object: deep_merge() -- bad objects passed");
}

TEST_F(ConfigTest, TypedGetAndSet) {
    ASSERT_TRUE(config::merge(Value::parse(
        R"({"api":{"endpoint":"http://a"},"logging":{"rotation":{"keep":300,"size":1024}},"flag":true})")));
    // 300 does not fit into uint8_t, whose largest value is 255. The read has to fail and not wrap
    // around to 44.
    EXPECT_FALSE(config::get<uint8_t>({"logging", "rotation", "keep"}));
    EXPECT_EQ(config::get<uint64_t>({"logging", "rotation", "size"}).value(), 1024u);
    EXPECT_EQ(config::get<bool>({"flag"}).value(), true);
    // A boolean is not turned into the text "true": the stored type has to match the requested
    // one.
    EXPECT_FALSE(config::get<std::string>({"flag"}));
    auto missing = config::get<std::string>({"messaging", "reqres"});
    ASSERT_FALSE(missing);
    // The error names the first member of the path that is absent, "messaging", and not the last
    // one asked for. Converting it to QError gives the JSON form with its "json_error" type.
    EXPECT_EQ(quilm_core::QError(std::move(missing).error()).display(),
              R"({"message":"json: key not found: messaging","type":"json_error"})");

    ASSERT_TRUE(config::set<std::string>({"api", "endpoint"}, "http://b"));
    EXPECT_EQ(config::dump()["api"]["endpoint"], "http://b");

    const Value before = config::dump();
    // "api" exists but "v6" does not. Setting a value creates no objects along the way, so it
    // fails at "v6" and leaves the configuration as it was.
    auto no_parent = config::set<std::string>({"api", "v6", "endpoint"}, "http://old");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().display(), "json: key not found: v6");
    EXPECT_EQ(config::dump(), before);
}

}  // namespace

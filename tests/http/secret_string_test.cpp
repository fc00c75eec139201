// SecretString: every buffer it lets go of is zero first, and nothing turns it into printable
// text by accident.

#include "http/secret_string.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/wipes.h"

namespace http_test {
namespace {

using quilm_core::http::SecretString;

template <class T>
concept Streamable = requires(std::ostream& o, const T& t) { o << t; };

static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<SecretString, const char*>);
static_assert(!std::is_constructible_v<std::string, SecretString>);
static_assert(!Streamable<SecretString>);

class SecretStringTest : public ::testing::Test {
protected:
    void SetUp() override { WipeLog::install(); }
    void TearDown() override { WipeLog::remove(); }
};

TEST_F(SecretStringTest, OldBytesAreZeroBeforeRelease) {
    // Each step drops a buffer of `dropped` bytes while the objects involved still live; the
    // observer must have seen it zeroed by then. Short texts too: no small-string copy may stay.
    struct Case {
        const char* name;
        size_t dropped;
        std::function<void()> step;
    };
    const std::vector<Case> cases = {
        {"destroyed", 23, [] { SecretString s("hunter2-hunter2-hunter2"); }},
        {"destroyed, short", 2, [] { SecretString s(std::string("pw")); }},
        {"move-assigned over", 16,
         [] {
             SecretString a("old-secret-value"), b("new");
             a = std::move(b);
             EXPECT_EQ(WipeLog::count(Wiped::Secret, 16), 1u);
             EXPECT_EQ(a.view(), "new");
             EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the moved-from state
         }},
        {"copy-assigned over", 9,
         [] {
             SecretString a("old-value"), b("other text");
             a = b;
             EXPECT_EQ(WipeLog::count(Wiped::Secret, 9), 1u);
             EXPECT_EQ(a.view(), b.view());
         }},
        {"grown", 5,
         [] {
             SecretString a("Basic");
             a.append(" YWxpY2U6czNjcmV0");
             EXPECT_EQ(WipeLog::count(Wiped::Secret, 5), 1u);
             EXPECT_EQ(a.view(), "Basic YWxpY2U6czNjcmV0");
         }},
        {"shrunk", 4,
         [] {
             SecretString a("abcdef");
             a.shrink(2);
             EXPECT_EQ(WipeLog::count(Wiped::Secret, 4), 1u);
             EXPECT_EQ(a.view(), "ab");
             EXPECT_STREQ(a.c_str(), "ab");
         }},
        {"cleared", 7,
         [] {
             SecretString a("s3cret!");
             a.clear();
             EXPECT_EQ(WipeLog::count(Wiped::Secret, 7), 1u);
             EXPECT_TRUE(a.empty());
         }},
    };
    for (const auto& c : cases) {
        WipeLog::install();
        c.step();
        bool zero = false;
        EXPECT_GE(WipeLog::count(Wiped::Secret, c.dropped, &zero), 1u) << c.name;
        EXPECT_TRUE(zero) << c.name;
    }
}

TEST_F(SecretStringTest, MovingHandsOverWithoutCopies) {
    // A moved string owns the very buffer; nothing is wiped until its last owner drops it.
    {
        SecretString a("moved along");
        const char* bytes = a.c_str();
        SecretString b(std::move(a));
        EXPECT_EQ(b.c_str(), bytes);
        EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_TRUE(WipeLog::wipes().empty());
    }
    EXPECT_EQ(WipeLog::wipes().size(), 1u);
}

TEST_F(SecretStringTest, Comparison) {
    const SecretString s("Basic YTpi");
    EXPECT_TRUE(s.equals("Basic YTpi"));
    EXPECT_FALSE(s.equals("Basic YTpj"));
    EXPECT_FALSE(s.equals("Basic YTp"));
    EXPECT_TRUE(SecretString().equals(""));
}

}  // namespace
}  // namespace http_test

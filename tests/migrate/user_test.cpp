// The older key and auth derivation against the reference computed with Python's hashlib and
// `cryptography`.

#include "migrate/user.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "migrate/crypto/mod.h"
#include "migrate/log.h"
#include "migrate/old_data.h"

namespace user = migrate::user;
using quilm_test::to_hex;

namespace {

// The reference table is read anew before each test of this fixture. A skip or a fatal failure in
// SetUp keeps the test body from running, so the bodies call at() on the table without checking it
// first.
class MigrateUser : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PYTHON3();
        data_ = quilm_test::old_data("derivations.json");
        ASSERT_FALSE(data_.is_null());
    }
    ravo::Value data_;
};

// A failed derivation comes back as its error text, which no hex string equals, so the comparison
// fails with the reason shown and an empty result is never dereferenced.
std::string key_hex(const migrate::MResult<migrate::crypto::key::Key>& k) {
    return k ? to_hex(k->bytes()) : "error: " + k.error().display();
}

// A host that reads no configuration and drops every line.
const migrate::util::Host QUIET{};

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// Writes one line per call: the level as a number, the target and the message, parted by spaces.
// It has no state of its own, so the lines go to the global list, under the mutex for each push.
void collect(migrate::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(g_lines_mutex);
    g_lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " +
                      std::string(message));
}

}  // namespace

TEST_F(MigrateUser, KeysAndAuthTextsOfBothVersions) {
    for (const auto& c : data_.at("cases")) {
        const std::string name = c.at("username"), pw = c.at("password");
        SCOPED_TRACE("user name \"" + name + "\"");
        EXPECT_EQ(key_hex(user::generate_key(name, pw, 0, 0)), c.at("v0_key").get<std::string>());
        EXPECT_EQ(key_hex(user::generate_key(name, pw, 1, 100000)),
                  c.at("v1_key").get<std::string>());
        EXPECT_EQ(key_hex(user::generate_key(name, pw, 1, 1)),
                  c.at("v1_key_iter1").get<std::string>());
        // generate_auth takes no iteration count. Its version-1 key must equal v1_key, which
        // generate_key gave above with 100000, so generate_auth has to settle on that count by
        // itself.
        for (int v : {0, 1}) {
            auto auth = user::generate_auth(name, pw, static_cast<uint16_t>(v), QUIET);
            ASSERT_TRUE(auth) << auth.error().display();
            EXPECT_EQ(auth->second, c.at(v ? "v1_auth" : "v0_auth").get<std::string>()) << v;
            EXPECT_EQ(to_hex(auth->first.bytes()),
                      c.at(v ? "v1_key" : "v0_key").get<std::string>());
        }
    }
}

// The version-0 IV is the name's first 16 bytes, padded with the filler: a 16-byte and a 20-byte
// name with the same start share it, an empty name gets the filler alone.
TEST_F(MigrateUser, VersionZeroIvComesFromTheName) {
    std::map<std::string, std::string> iv_of;
    for (const auto& c : data_.at("cases")) {
        const std::string name = c.at("username");
        auto auth = user::generate_auth(name, c.at("password").get<std::string>(), 0, QUIET);
        ASSERT_TRUE(auth);
        const std::string& text = auth->second;
        // The IV is what follows the last ":i". Searching from the end keeps an earlier ":i" from
        // being taken for the marker, and at + 2 steps over its two characters.
        const size_t at = text.rfind(":i");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at + 2), c.at("v0_iv").get<std::string>()) << name;
        iv_of[name] = text.substr(at + 2);
        // The auth text opens with the key as the text form.
        auto plain = migrate::crypto::decrypt(auth->first, migrate::crypto::low::as_bytes(text));
        ASSERT_TRUE(plain);
        // The name starts after 65 bytes of plaintext. For the empty name nothing may follow them;
        // substr throws if the plaintext is shorter than that.
        EXPECT_EQ(std::string(plain->begin(), plain->end()).substr(65), name);
    }
    EXPECT_EQ(iv_of.at("sixteen-bytes-16"), iv_of.at("sixteen-bytes-16wxyz"));
    // The filler counts as its 16 ASCII characters, not as 8 bytes written in hex, so the expected
    // IV has 32 digits and begins with 64, the code of "d".
    EXPECT_EQ(iv_of.at(""), to_hex(migrate::crypto::low::as_bytes("d07e3ab5196f2c48")));
}

TEST_F(MigrateUser, LeadingByteScalesTheHashPair) {
    for (const auto& c : data_.at("utf8_byte")) {
        SCOPED_TRACE(c.at("pair").get<std::string>());
        auto auth = user::generate_auth(c.at("username").get<std::string>(),
                                        c.at("password").get<std::string>(), 1, QUIET);
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->second, c.at("v1_auth").get<std::string>());
    }
}

TEST(MigrateUserRules, VersionZeroIgnoresTheIterationArgument) {
    const auto base = key_hex(user::generate_key("alice", "pw", 0, 0));
    for (uint32_t it : {1u, 400u, 100000u}) {
        EXPECT_EQ(key_hex(user::generate_key("alice", "pw", 0, it)), base) << it;
    }
    // For version 1 the count must matter. Two calls failing with the same error would give equal
    // texts and fail here too.
    EXPECT_NE(key_hex(user::generate_key("alice", "pw", 1, 1)),
              key_hex(user::generate_key("alice", "pw", 1, 2)));
}

TEST(MigrateUserRules, OtherVersionsAreNotImplemented) {
    for (uint16_t v : {uint16_t{2}, uint16_t{3}, uint16_t{65535}}) {
        auto key = user::generate_key("alice", "pw", v, 1);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind(), migrate::MError::Kind::NotImplemented);
        EXPECT_EQ(key.error().display(), "not implemented");
        auto auth = user::generate_auth("alice", "pw", v, QUIET);
        ASSERT_FALSE(auth);
        EXPECT_EQ(auth.error().kind(), migrate::MError::Kind::NotImplemented);
    }
}

TEST(MigrateUserRules, AuthLogsTheVersionOnly) {
    g_lines.clear();
    const migrate::util::Host logging{.config = {}, .log = collect};
    (void)user::generate_auth("someone", "hunter2", 0, logging);
    (void)user::generate_auth("someone", "hunter2", 7, logging);
    // Comparing the full list shows that each call logs exactly one line, with neither the name
    // nor the password in it.
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "3 migrate::user user::generate_auth() -- generating v0 auth",
                           "3 migrate::user user::generate_auth() -- generating v7 auth"}));
}

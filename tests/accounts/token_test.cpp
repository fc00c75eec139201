// Login tokens (their JSON, the token key, sealing and opening) and saved logins.

#include "accounts/detail/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/support.h"
#include "codec/codec.h"
#include "config/secrets.h"
#include "crypto/crypto.h"
#include "quilm/quilm.h"
#include "support/bytes.h"

namespace {

namespace token = quilm_core::accounts::token;
namespace accounts = quilm_core::accounts;
using quilm_core::QError;
using quilm_core::crypto::key::Key;
using Kind = quilm_core::QError::Kind;

// Exercises login tokens and saved logins against a Quilm instance built on a fresh configuration.
// The fixture stores a known token key there, and the tests seal, open, save and restore under it,
// replace it or take it away. Calls that need a user work on what log_in() writes straight into
// the instance. The configuration is changed through free functions, not through quilm_, so a
// change lasts until SetUp loads it anew.
Key key_of(uint8_t fill) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key(bytes);
}

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        accounts_test::configure(events_, {{"data_folder", ":memory:"},
                                           {"integration_tests", {{"data_folder", dir_.path()}}},
                                           {"login_token", {{"key", key_of(0x11).to_base64()}}}});
        auto q = quilm_core::quilm::Quilm::make();
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
    }
    void TearDown() override {
        // The channel name is the same for all tests here, so waiting events would be met by the
        // next one; releasing the instance first lets the drain take whatever it sent until then.
        quilm_.reset();
        accounts_test::event_names(events_);
    }

    // Takes a ravo::Value rather than a string, so that a test can also store a null or a number
    // as the key.
    void set_token_key(const ravo::Value& v) {
        ASSERT_TRUE(quilm_core::config::set({"login_token", "key"}, v));
    }
    // Erases the section from a dump and merges the rest onto an empty configuration. The load in
    // between matters: a merge onto the old configuration would find the key still there.
    void remove_token_key() {
        auto all = quilm_core::config::dump();
        all.erase("login_token");
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        ASSERT_TRUE(quilm_core::config::merge(all));
    }
    // A logged-in user as the login leaves it.
    void log_in() {
        {
            // The inner block releases the write guard on user before user_id is written, so the
            // two are not held together here.
            auto user = quilm_->user.write();
            user->id = "7";
            user->username = "ann";
            user->key = key_of(0x22);
            user->auth = "a1b2";
            user->logged_in = true;
        }
        *quilm_->user_id.write() = "7";
    }
    // A token text made from any plaintext, under the configured token key.
    std::string sealed(const std::string& plain) {
        // Goes round token::seal so that malformed plaintext gets a valid envelope: decryption
        // succeeds, and a failure to open must come from reading the content. The checks are
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        auto key = token::token_key();
        EXPECT_TRUE(key);
        auto payload = quilm_core::crypto::encrypt(*key, quilm_test::bytes_of(plain));
        EXPECT_TRUE(payload);
        return quilm_core::codec::base64_encode(*payload);
    }

    accounts_test::TempDir dir_;
    std::string events_ = "inproc://acct-token-events";
    std::shared_ptr<quilm_core::quilm::Quilm> quilm_;
};

TEST_F(TokenTest, SealWritesTheMembersInOrderAndOpensBack) {
    // The quote inside auth forces escaping, so the comparison below also catches text joined
    // without it.
    const token::LoginToken t{"7", key_of(0x22), "a\"uth", "Ann"};
    auto text = token::seal(t);
    ASSERT_TRUE(text) << text.error().display();
    // The plaintext under the token key: members in their fixed order, the key as base64.
    auto payload = quilm_core::codec::base64_decode(*text);
    ASSERT_TRUE(payload);
    // Decrypts with the raw key instead of token::token_key(), which shows that the configured
    // base64 text stands for those same 32 bytes.
    auto plain = quilm_core::crypto::decrypt(key_of(0x11), *payload);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              R"({"id":"7","key":")" + key_of(0x22).to_base64() +
                  R"(","auth":"a\"uth","username":"Ann"})");

    auto back = token::open(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->id, "7");
    EXPECT_TRUE(back->key == key_of(0x22));
    EXPECT_EQ(back->auth, "a\"uth");
    EXPECT_EQ(back->username, "Ann");
    // A fresh nonce every time.
    EXPECT_NE(*token::seal(t), *text);
}

TEST_F(TokenTest, OpenRefusesWhatIsNotAToken) {
    const std::string k = key_of(0x22).to_base64();
    struct Case {
        const char* what;
        std::string plain;
        std::optional<Kind> kind;  // none: opens
    };
    // Each plaintext is sealed under the right key, so the expected kind tells what is wrong with
    // the content: JSON for bad syntax or a missing, repeated or undecodable member, Boxed for
    // bytes that are not UTF-8. In the array form position replaces the names: id, key, auth,
    // username.
    const std::vector<Case> cases = {
        {"all four", R"({"id":"7","key":")" + k + R"(","auth":"a","username":"u"})", {}},
        {"other members ignored",
         R"({"x":1,"username":"u","auth":"a","key":")" + k + R"(","id":"7","y":[]})",
         {}},
        {"an array of four", R"(["7",")" + k + R"(","a","u"])", {}},
        {"no auth", R"({"id":"7","key":")" + k + R"(","username":"u"})", Kind::JSON},
        {"no id", R"({"key":")" + k + R"(","auth":"a","username":"u"})", Kind::JSON},
        {"auth twice", R"({"id":"7","key":")" + k + R"(","auth":"a","auth":"b","username":"u"})",
         Kind::JSON},
        {"an array of three", R"(["7",")" + k + R"(","a"])", Kind::JSON},
        {"key not base64", R"({"id":"7","key":"!!","auth":"a","username":"u"})", Kind::JSON},
        {"not JSON", "hello", Kind::JSON},
        {"not UTF-8", "{\"id\":\"\xff\"}", Kind::Boxed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = token::open(sealed(c.plain));
        if (!c.kind) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->id, "7");
            EXPECT_EQ(r->auth, "a");
            EXPECT_EQ(r->username, "u");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.kind) << r.error().display();
        }
    }
    // The errors never show what the token held.
    auto no_auth = token::open(sealed(R"({"id":"7","key":")" + k + R"(","username":"secret"})"));
    ASSERT_FALSE(no_auth);
    EXPECT_EQ(no_auth.error().display().find("secret"), std::string::npos);

    // Text that is not base64 gives the same kind as a failed decryption, not JSON.
    auto not_base64 = token::open("not base64!");
    ASSERT_FALSE(not_base64);
    EXPECT_EQ(not_base64.error().kind(), Kind::Crypto);
}

TEST_F(TokenTest, AnotherTokenKeyDoesNotOpen) {
    auto text = token::seal({"7", key_of(0x22), "a", "u"});
    ASSERT_TRUE(text);
    set_token_key(key_of(0x33).to_base64());
    auto r = token::open(*text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Crypto);
    // Nor does the login from it reach the server.
    auto login = accounts::login_token(quilm_, *text);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind(), Kind::Crypto);
}

TEST_F(TokenTest, EveryTokenOperationNeedsTheTokenKey) {
    log_in();
    // Sealed while the key is still good, so that open and login_token below fail for the key and
    // not for the text; log_in() likewise rules out a missing user.
    auto text = token::seal({"7", key_of(0x22), "a", "u"});
    ASSERT_TRUE(text);
    // A null, a number, text that is not base64, and good base64 of 31 bytes, one short of a key.
    const std::vector<ravo::Value> bad = {
        ravo::Value(), ravo::Value(5), ravo::Value("not base64"),
        ravo::Value(Key(std::vector<uint8_t>(31, 1)).to_base64())};
    // Runs one round past the list: rounds 0 to 3 store the four bad values and round 4 removes
    // the section altogether.
    for (size_t i = 0; i <= bad.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == bad.size()) {
            remove_token_key();
        } else {
            set_token_key(bad[i]);
        }
        std::vector<std::string> errors;
        // Generic because the results have different types. A failing ASSERT leaves only the
        // lambda, so the calls after it still run.
        auto keep = [&](auto r) {
            ASSERT_FALSE(r);
            errors.push_back(r.error().display());
        };
        keep(token::token_key());
        keep(token::seal({"7", key_of(0x22), "a", "u"}));
        keep(token::open(*text));
        keep(accounts::get_login_token(quilm_));
        keep(accounts::login_token(quilm_, *text));
        keep(accounts::save_login(quilm_));
        for (const auto& e : errors) {
            EXPECT_NE(e.find("login_token.key"), std::string::npos) << e;
        }
    }
    // Nothing was saved without a key.
    EXPECT_TRUE(accounts_test::tree(dir_.path()).empty());
}

TEST_F(TokenTest, TheSecretIsMaskedInTheConfigurationShown) {
    const auto shown = quilm_core::config::redact(quilm_core::config::dump());
    EXPECT_EQ(shown["login_token"]["key"], "<redacted>");
    EXPECT_EQ(shown.dump().find(key_of(0x11).to_base64()), std::string::npos);
}

TEST_F(TokenTest, GetLoginTokenCarriesTheLogin) {
    auto none = accounts::get_login_token(quilm_);
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error().display(),
        R"({"err":{"message":"quilm.user.auth","type":"missing_field"},"file":"src/models/user","line":569,"wrapped":true})");

    log_in();
    auto text = accounts::get_login_token(quilm_);
    ASSERT_TRUE(text) << text.error().display();
    auto t = token::open(*text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "7");
    EXPECT_TRUE(t->key == key_of(0x22));
    EXPECT_EQ(t->auth, "a1b2");
    EXPECT_EQ(t->username, "ann");
}

TEST_F(TokenTest, OnlyTheLatestSaveOpensTheSavedLogin) {
    auto before = accounts::save_login(quilm_);
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().display().find("Quilm.user_id"), std::string::npos);

    log_in();
    auto first = accounts::save_login(quilm_);
    ASSERT_TRUE(first) << first.error().display();
    // Saving again replaces the one file of user 7; from now on the value returned by the first
    // save no longer opens it.
    auto second = accounts::save_login(quilm_);
    ASSERT_TRUE(second) << second.error().display();

    // With data_folder ":memory:" the file lies in the test folder; nothing else is left there.
    const std::string path = dir_.path() + "/7.login";
    EXPECT_EQ(accounts_test::tree(dir_.path()), std::set<std::string>{"7.login"});
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto old = accounts::restore_login("7", *first);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().kind(), Kind::Crypto);
    auto restored = accounts::restore_login("7", *second);
    ASSERT_TRUE(restored) << restored.error().display();
    // What comes back is itself a login token, still sealed under the configured key, so it is
    // opened to see its members.
    auto t = token::open(*restored);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->auth, "a1b2");
    EXPECT_EQ(t->username, "ann");

    auto missing = accounts::restore_login("8", *second);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::Io);
    EXPECT_NE(missing.error().display().find("io_error"), std::string::npos)
        << missing.error().display();

    auto climbing = accounts::restore_login("../7", *second);
    ASSERT_FALSE(climbing);
    // Joined to the folder, this id would name a file outside it. BadValue instead of Io shows
    // that the id itself was refused, not looked up and missed.
    EXPECT_EQ(climbing.error().kind(), Kind::BadValue);

    ASSERT_TRUE(token::remove_saved_login("7"));
    ASSERT_TRUE(token::remove_saved_login("7"));  // already gone: fine
    EXPECT_TRUE(accounts_test::tree(dir_.path()).empty());
}

}  // namespace

// Sealing a space key into an invite and opening it again: every combination of passphrase and
// public key, the refusals, an invite made with the fallback wording by a peer, what the clear
// form holds, and an independent opener (open_invite.py) reading what the core seals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "codec/codec.h"
#include "crypto/asym.h"
#include "crypto/low/asym.h"
#include "models/invite.h"
#include "models/protected.h"
#include "models/space.h"
#include "support/bytes.h"

namespace {

using namespace models_cases;
namespace protected_ = quilm_core::models::protected_;
namespace model = quilm_core::models::model;
using lib_permissions::gen::Role;
using quilm_core::QError;
using quilm_core::codec::base64_encode;
using quilm_core::crypto::key::Key;
using quilm_core::models::invite::DEFAULT_INVITE_PASSPHRASE;
using quilm_core::models::invite::Invite;
using quilm_core::models::invite::InviteRequest;
using quilm_core::models::space::Space;
using quilm_test::bytes_of;

// The error's own kind, seen through the location wrapper.
std::string kind_of(const QError& e) {
    auto j = e.to_json();
    if (j.contains("err")) j = j["err"];
    return j["type"].get<std::string>();
}

std::string plain_message_text(const Key& space_key) {
    return R"({"space_key":")" + base64_encode(space_key.bytes()) + R"("})";
}

// The invite as the server relays it and the invitee's device receives it: its clear part,
// read back. It has no message and no key.
Invite as_received(const Invite& sent) {
    const std::string clear = text(protected_::get_serializable_data(sent, false).value());
    return must_read<Invite>(clear);
}

struct Combination {
    const char* name;
    std::optional<std::string> passphrase;
    bool to_pubkey;
};

const std::vector<Combination> COMBINATIONS = {
    {"passphrase only", "open sesame", false},
    {"empty passphrase only", "", false},
    {"public key only", std::nullopt, true},
    {"passphrase and public key", "p\xc3\xa4ss", true},
};

class InviteSeal : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'c')));
    }

    InviteRequest request(const Combination& c) const {
        InviteRequest r;
        r.space_id = "space-1";
        r.to_user = "bo@example.org";
        r.role = Role::Member;
        r.title = "Come along";
        r.passphrase = c.passphrase;
        if (c.to_pubkey) r.their_pubkey = invitee.public_key;
        return r;
    }

    Invite seal(const Combination& c) const {
        auto inv = Invite::from_invite_request("42", "al", space_key, request(c));
        EXPECT_TRUE(inv) << c.name << ": " << (inv ? "" : inv.error().display());
        return inv ? std::move(*inv) : Invite{};
    }

    const Key space_key = key_of(7);
    const quilm_core::crypto::low::asym::KeyPair invitee = quilm_core::crypto::low::asym::keygen();
    const quilm_core::crypto::low::asym::KeyPair stranger = quilm_core::crypto::low::asym::keygen();
};

TEST_F(InviteSeal, EachCombinationOpensOnlyWithWhatSealedIt) {
    for (const auto& c : COMBINATIONS) {
        SCOPED_TRACE(c.name);
        const Invite sent = seal(c);
        ASSERT_TRUE(sent.id && sent.body && sent.key && sent.message);
        EXPECT_EQ(sent.id->size(), 80u);
        EXPECT_EQ(sent.space_id, "space-1");
        EXPECT_EQ(sent.from_user_id, "42");
        EXPECT_EQ(sent.from_username, "al");
        EXPECT_EQ(sent.to_user, "bo@example.org");
        EXPECT_EQ(sent.role, Role::Member);
        EXPECT_EQ(sent.title, "Come along");
        EXPECT_EQ(sent.is_passphrase_protected, c.passphrase.has_value());
        EXPECT_EQ(sent.is_pubkey_protected, c.to_pubkey);
        if (c.to_pubkey) {
            ASSERT_EQ(sent.message->size(), 109u);
            EXPECT_EQ(sent.message->front(), quilm_core::crypto::asym::SEALED_VERSION);
        } else {
            EXPECT_EQ(*sent.message, bytes_of(plain_message_text(space_key)));
        }
        // The random nonce makes every sealing differ, even of the same request.
        EXPECT_NE(seal(c).body, sent.body);

        Invite opened = as_received(sent);
        ASSERT_FALSE(opened.message || opened.key);
        auto ok = opened.open(invitee.public_key, invitee.secret_key, c.passphrase);
        ASSERT_TRUE(ok) << ok.error().display();
        EXPECT_EQ(opened.message, bytes_of(plain_message_text(space_key)));

        // A passphrase other than the one used, and no passphrase when one was used (even the
        // empty one), fail to authenticate the body.
        for (const std::optional<std::string>& wrong :
             {std::optional<std::string>("open sesame!"), std::optional<std::string>(),
              std::optional<std::string>("")}) {
            if (wrong == c.passphrase) continue;
            Invite w = as_received(sent);
            auto r = w.open(invitee.public_key, invitee.secret_key, wrong);
            ASSERT_FALSE(r) << (wrong ? "[" + *wrong + "]" : "none");
            EXPECT_EQ(kind_of(r.error()), "crypto_error");
            EXPECT_FALSE(w.message);
        }

        // The right passphrase with another key pair: the body opens, the sealed box does not,
        // and the sealed bytes stay.
        Invite other = as_received(sent);
        auto r = other.open(stranger.public_key, stranger.secret_key, c.passphrase);
        if (c.to_pubkey) {
            ASSERT_FALSE(r);
            EXPECT_EQ(kind_of(r.error()), "crypto_error");
            EXPECT_EQ(other.message, sent.message);
        } else {
            EXPECT_TRUE(r) << "the key pair is not used without a public key";
        }
    }
}

TEST_F(InviteSeal, RefusesBadRequestsInOrder) {
    struct Case {
        const char* title;
        const char* to_user;
        std::optional<std::string> passphrase;
        bool to_pubkey;
        std::string error;  // display text; empty: accepted
    };
    const std::string title_err =
        R"({"err":{"message":"title","type":"missing_field"},"file":"src/models/invite","line":103,"wrapped":true})";
    const std::string email_err =
        R"({"err":{"message":"email","type":"bad_value"},"file":"src/models/invite","line":106,"wrapped":true})";
    const std::string unprotected_err =
        R"({"err":{"message":"an invite needs a passphrase or the invitee's public key","type":"bad_value"},"file":"src/models/invite","line":109,"wrapped":true})";
    const std::vector<Case> cases = {
        {"   ", "bo@x", "pw", false, title_err},
        {"\t\xe3\x80\x80\xc2\xa0\n", "bo@x", "pw", false, title_err},  // Unicode blanks
        {"", "bo@x", "pw", false, title_err},
        {" ", "nobody", std::nullopt, false, title_err},  // the title is checked first
        {"T", "bo.example.org", "pw", false, email_err},
        {"T", "bo.example.org", std::nullopt, false, email_err},
        // Neither protection: the fallback wording would let anyone open it.
        {"T", "bo@x", std::nullopt, false, unprotected_err},
        {" T ", "  Bo@X.org", "pw", false, ""},
        {"\xe3\x80\x80T", "@", std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        InviteRequest r;
        r.space_id = "s";
        r.to_user = c.to_user;
        r.role = Role::Guest;
        r.title = c.title;
        r.passphrase = c.passphrase;
        if (c.to_pubkey) r.their_pubkey = invitee.public_key;
        auto inv = Invite::from_invite_request("1", "al", space_key, r);
        if (c.error.empty()) {
            ASSERT_TRUE(inv) << c.title << ": " << inv.error().display();
            // Kept as given: no trimming, no change of case.
            EXPECT_EQ(inv->title, c.title);
            EXPECT_EQ(inv->to_user, c.to_user);
        } else {
            ASSERT_FALSE(inv) << c.title << " / " << c.to_user;
            EXPECT_EQ(inv.error().display(), c.error) << c.title << " / " << c.to_user;
        }
    }

    // A public key of the wrong size is the sealing's own error.
    InviteRequest r = request(COMBINATIONS[2]);
    r.their_pubkey = Key(std::vector<uint8_t>(31, 1));
    auto inv = Invite::from_invite_request("1", "al", space_key, r);
    ASSERT_FALSE(inv);
    EXPECT_EQ(kind_of(inv.error()), "crypto_error");
    EXPECT_NE(inv.error().display().find("bad public key given"), std::string::npos);
}

// An invite that a peer made without a passphrase: its body is under the key of the fallback
// wording. It still opens without a passphrase, and only so.
Invite fallback_invite(const Key& space_key) {
    Invite inv = must_read<Invite>(
        R"({"id":"inv-1","space_id":"s","from_user_id":5,"from_username":"al","to_user":"bo@x","role":"admin","is_passphrase_protected":false,"is_pubkey_protected":false,"title":"x"})");
    inv.message = bytes_of(plain_message_text(space_key));
    EXPECT_TRUE(inv.gen_invite_key(std::string(DEFAULT_INVITE_PASSPHRASE)));
    EXPECT_TRUE(protected_::seal(inv));
    return inv;
}

TEST_F(InviteSeal, OpensAnInviteMadeWithTheFallbackWording) {
    const Invite made = fallback_invite(space_key);
    Invite opened = as_received(made);
    auto ok = opened.open(invitee.public_key, invitee.secret_key, std::nullopt);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(opened.message, bytes_of(plain_message_text(space_key)));

    Invite wrong = as_received(made);
    auto r = wrong.open(invitee.public_key, invitee.secret_key, std::string("pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), "crypto_error");
}

TEST_F(InviteSeal, BodyWithoutMessageIsMissingField) {
    Invite inv = as_received(seal(COMBINATIONS[0]));
    inv.message.reset();
    ASSERT_TRUE(inv.gen_invite_key(COMBINATIONS[0].passphrase));
    inv.body = protected_::seal_part(*inv.key, ravo::parse_value("{}").value()).value();
    auto r = inv.open(invitee.public_key, invitee.secret_key, COMBINATIONS[0].passphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"Invite.message","type":"missing_field"},"file":"src/models/invite","line":161,"wrapped":true})");
}

// The message (which holds the space key, in the clear when there is no public key) stays
// inside "body" in everything that is stored, synced or sent: the invite's own clear part and
// the clear part of a space that lists it. The host's full view keeps it.
TEST_F(InviteSeal, ClearFormsNeverHoldTheMessage) {
    for (const auto& c : COMBINATIONS) {
        SCOPED_TRACE(c.name);
        const Invite inv = seal(c);
        const std::string message_b64 = base64_encode(*inv.message);
        const std::string key_b64 = space_key.to_base64();
        const std::string invite_key_b64 = inv.key->to_base64();

        const std::string clear = text(protected_::get_serializable_data(inv, false).value());
        const std::string stored = text(protected_::data_for_storage(inv).value());
        for (const std::string& form : {clear, stored}) {
            EXPECT_EQ(form.find("\"message\""), std::string::npos) << form;
            EXPECT_EQ(form.find(message_b64), std::string::npos);
            EXPECT_EQ(form.find(key_b64), std::string::npos);
            EXPECT_EQ(form.find(invite_key_b64), std::string::npos);
        }

        Space space = must_read<Space>(R"({"id":"space-1","user_id":42,"title":"T"})");
        space.set_key(space_key);
        space.invites.push_back(inv.clone().value());
        const std::string space_clear =
            text(protected_::get_serializable_data(space, false).value());
        EXPECT_EQ(space_clear.find("\"message\""), std::string::npos) << space_clear;
        EXPECT_EQ(space_clear.find(message_b64), std::string::npos);
        EXPECT_NE(space_clear.find(*inv.body), std::string::npos) << "the invite's body stays";
        auto sealed = protected_::seal(space);
        ASSERT_TRUE(sealed) << sealed.error().display();
        EXPECT_EQ(text(*sealed).find("\"message\""), std::string::npos);
        EXPECT_EQ(text(protected_::data_for_storage(space).value()).find("\"message\""),
                  std::string::npos);

        const std::string full = text(protected_::data(space).value());
        EXPECT_NE(full.find(message_b64), std::string::npos) << "the host sees the message";
    }
}

// ---- the independent opener -----------------------------------------------------------------

#define SKIP_WITHOUT_NACL()                                                     \
    do {                                                                        \
        SKIP_WITHOUT_PYTHON();                                                  \
        if (quilm_test::run_python_code("import nacl.public").exit_code != 0) { \
            GTEST_SKIP() << "python3-nacl is not installed";                    \
        }                                                                       \
    } while (0)

struct Opened {
    int exit_code;
    std::string output;
};

Opened open_with_reference(const std::string& invite_json,
                           const std::optional<std::string>& passphrase,
                           const std::optional<Key>& secret_key) {
    std::string args = sh(invite_json);
    if (passphrase) args += " --passphrase " + sh(*passphrase);
    if (secret_key) args += " --secret-key " + sh(secret_key->to_base64());
    auto r = quilm_test::run_python_script("tests/models/open_invite.py", args, true);
    return {r.exit_code, r.output};
}

TEST_F(InviteSeal, TheReferenceOpensWhatIsSealed) {
    SKIP_WITHOUT_NACL();
    const std::string key_b64 = space_key.to_base64();
    for (const auto& c : COMBINATIONS) {
        SCOPED_TRACE(c.name);
        const Invite inv = seal(c);
        const std::string clear = text(protected_::get_serializable_data(inv, false).value());

        auto good = open_with_reference(clear, c.passphrase, invitee.secret_key);
        EXPECT_EQ(good.exit_code, 0) << good.output;
        EXPECT_EQ(good.output, key_b64);

        // The fallback wording never opens an invite sealed with a passphrase or to a key.
        auto fallback = open_with_reference(clear, std::nullopt, std::nullopt);
        EXPECT_EQ(fallback.exit_code, 1) << fallback.output;
        EXPECT_EQ(fallback.output.find(key_b64), std::string::npos);

        if (c.to_pubkey) {
            auto stranger_opens = open_with_reference(clear, c.passphrase, stranger.secret_key);
            EXPECT_EQ(stranger_opens.exit_code, 1) << stranger_opens.output;
        }
        if (c.passphrase) {
            auto wrong = open_with_reference(clear, *c.passphrase + "x", invitee.secret_key);
            EXPECT_EQ(wrong.exit_code, 1) << wrong.output;
        }
        // The whole form, message included, is refused as a leak.
        auto leaked = open_with_reference(text(protected_::data(inv).value()), c.passphrase,
                                          invitee.secret_key);
        EXPECT_EQ(leaked.exit_code, 3) << leaked.output;
    }

    // What a peer made with the fallback wording opens there without a passphrase.
    const Invite made = fallback_invite(space_key);
    auto fallback = open_with_reference(
        text(protected_::get_serializable_data(made, false).value()), std::nullopt, std::nullopt);
    EXPECT_EQ(fallback.exit_code, 0) << fallback.output;
    EXPECT_EQ(fallback.output, key_b64);
}

}  // namespace

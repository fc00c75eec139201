// Invites and invite requests: the JSON forms, the merge, the invite key derived from the
// passphrase, and the body, which an independent derivation of the key opens.

#include "models/invite.h"

#include <gtest/gtest.h>

#include "cases.h"
#include "codec/codec.h"
#include "models/protected.h"

namespace {

using namespace models_cases;
namespace protected_ = quilm_core::models::protected_;
using lib_permissions::gen::Role;
using quilm_core::codec::base64_encode;
using quilm_core::crypto::key::Key;
using quilm_core::models::invite::Invite;
using quilm_core::models::invite::InviteRequest;

// Checks invites as JSON, under merging and under encryption. The JSON tests are tables run by
// check_reads and check_merges, mostly built from one base text, INVITE, which invite_with
// extends. The key tests follow the life of an invite: gen_invite_key sets the key,
// protected_::seal moves the message into the body, data_for_storage gives the text to keep, and a
// reader derives the key again before protected_::open. That order is needed because the key is no
// part of the stored text. This line stops the build if Invite no longer meets the concept those
// protected_ functions work with.
static_assert(protected_::Protected<Invite>);

// Holds the eight members other than id, keys, body and message. It has to begin with a brace
// directly followed by a member, because invite_with cuts off the first character.
const char* INVITE =
    R"({"space_id":"s","from_user_id":7,"from_username":"u","to_user":"t","role":"member","is_passphrase_protected":false,"is_pubkey_protected":true,"title":"x"})";
// An unset body is written as null, while an unset id, keys or message is left out altogether.
const char* INVITE_OUT =
    R"({"body":null,"from_user_id":7,"from_username":"u","is_passphrase_protected":false,"is_pubkey_protected":true,"role":"member","space_id":"s","title":"x","to_user":"t"})";

// INVITE with `extra` members added at the front.
std::string invite_with(const std::string& extra) {
    // INVITE + 1 skips the opening brace, so "id":15 gives {"id":15,"space_id":"s" and so on. The
    // extra text must not be empty, or the object would begin with a comma. Adding a name that
    // INVITE already has makes a duplicate, which the title case uses on purpose.
    return "{" + extra + "," + (INVITE + 1);
}
TEST(InviteJson, DefaultInvite) {
    // A default invite can be written: its empty sender id comes out as the integer 0, and its
    // role is guest, the one a forgotten assignment would leave.
    EXPECT_EQ(
        written(Invite{}),
        R"({"body":null,"from_user_id":0,"from_username":"","is_passphrase_protected":false,"is_pubkey_protected":false,"role":"guest","space_id":"","title":"","to_user":""})");
}

TEST(InviteJson, ReadAndWriteBack) {
    // Each pair is an input and either the text written back or the error. The id is read
    // leniently: 15 becomes "15" and true counts as no id, while a wrong type for title or role is
    // an error. In the array form the length is exact: 12 is the eight members of INVITE plus id,
    // keys, body and message, so 11 and 13 both fail, with different wording. A new member changes
    // those lengths and the literal arrays.
    check_reads<Invite>({
        {INVITE, INVITE_OUT},
        {invite_with(R"("id":15)"),
         R"({"body":null,"from_user_id":7,"from_username":"u","id":"15","is_passphrase_protected":false,"is_pubkey_protected":true,"role":"member","space_id":"s","title":"x","to_user":"t"})"},
        {invite_with(R"("id":true)"), INVITE_OUT},
        {invite_with(R"("id":null,"keys":null,"body":null,"message":null)"), INVITE_OUT},
        {invite_with(R"("keys":[{"b":"B","k":"w"}],"body":"Qg==","other":1)"),
         R"({"body":"Qg==","from_user_id":7,"from_username":"u","is_passphrase_protected":false,"is_pubkey_protected":true,"keys":[{"b":"B","k":"w"}],"role":"member","space_id":"s","title":"x","to_user":"t"})"},
        // The message is bytes in base64; the empty text is an empty message, not none.
        {invite_with(R"("message":"")"),
         R"({"body":null,"from_user_id":7,"from_username":"u","is_passphrase_protected":false,"is_pubkey_protected":true,"message":"","role":"member","space_id":"s","title":"x","to_user":"t"})"},
        {invite_with(R"("message":"AAEC/w==")"),
         R"({"body":null,"from_user_id":7,"from_username":"u","is_passphrase_protected":false,"is_pubkey_protected":true,"message":"AAEC/w==","role":"member","space_id":"s","title":"x","to_user":"t"})"},
        {invite_with(R"("message":"a*==")"), JSON_ERR + "invalid base64 given"},
        {invite_with(R"("message":"AA E=")"), JSON_ERR + "invalid base64 given"},
        {invite_with(R"("message":12)"),
         JSON_ERR + "invalid type: integer `12`, expected a string"},
        // The sender's id: an integer or a string, written as an integer.
        {R"({"space_id":"s","from_user_id":"-5","from_username":"u","to_user":"t","role":"owner","is_passphrase_protected":true,"is_pubkey_protected":false,"title":"x"})",
         R"({"body":null,"from_user_id":-5,"from_username":"u","is_passphrase_protected":true,"is_pubkey_protected":false,"role":"owner","space_id":"s","title":"x","to_user":"t"})"},
        {R"({"space_id":"s","from_user_id":"","from_username":"u","to_user":"t","role":"admin","is_passphrase_protected":true,"is_pubkey_protected":false,"title":"x"})",
         R"({"body":null,"from_user_id":0,"from_username":"u","is_passphrase_protected":true,"is_pubkey_protected":false,"role":"admin","space_id":"s","title":"x","to_user":"t"})"},
        {R"({"space_id":"s","from_user_id":"abc","from_username":"u","to_user":"t","role":"admin","is_passphrase_protected":true,"is_pubkey_protected":false,"title":"x"})",
         "ERR: int_converter"},
        {R"({"space_id":"s","from_user_id":1.5,"from_username":"u","to_user":"t","role":"admin","is_passphrase_protected":true,"is_pubkey_protected":false,"title":"x"})",
         JSON_ERR + "invalid type: floating point `1.5`, expected string or i64"},
        // Required members, checked in declaration order once everything present was read.
        {R"({"from_user_id":7,"from_username":"u","to_user":"t","role":"member","is_passphrase_protected":false,"is_pubkey_protected":true})",
         JSON_ERR + "missing field `space_id`"},
        {R"({"space_id":"s","from_user_id":7,"from_username":"u","to_user":"t","role":"member","is_passphrase_protected":false,"title":"x"})",
         JSON_ERR + "missing field `is_pubkey_protected`"},
        {R"({"title":5})", JSON_ERR + "invalid type: integer `5`, expected a string"},
        {R"({"space_id":"s","from_user_id":7,"from_username":"u","to_user":"t","role":null,"is_passphrase_protected":false,"is_pubkey_protected":true,"title":"x"})",
         JSON_ERR + "invalid type: null, expected enum Role"},
        {R"({"space_id":"s","from_user_id":7,"from_username":"u","to_user":"t","role":"Owner","is_passphrase_protected":false,"is_pubkey_protected":true,"title":"x"})",
         JSON_ERR + "unknown variant, expected one of `admin`, `guest`, `member`, "
                    "`moderator`, `owner`"},
        {R"({"space_id":"s","from_user_id":7,"from_username":"u","to_user":"t","role":"member","is_passphrase_protected":0,"is_pubkey_protected":true,"title":"x"})",
         JSON_ERR + "invalid type: integer `0`, expected a boolean"},
        {R"({"space_id":"s","from_user_id":7,"from_username":null,"to_user":"t","role":"member","is_passphrase_protected":false,"is_pubkey_protected":true,"title":"x"})",
         JSON_ERR + "invalid type: null, expected a string"},
        {invite_with(R"("title":"y")"), JSON_ERR + "duplicate field `title`"},
        // The array form: twelve values in declaration order.
        {R"(["i1",null,"B","s",7,"u","t","member",false,true,"x","AAE="])",
         R"({"body":"B","from_user_id":7,"from_username":"u","id":"i1","is_passphrase_protected":false,"is_pubkey_protected":true,"message":"AAE=","role":"member","space_id":"s","title":"x","to_user":"t"})"},
        {R"(["i1",null,"B","s",7,"u","t","member",false,true,"x"])",
         JSON_ERR + "invalid length 11, expected tuple of 12 elements"},
        {R"(["i1",null,"B","s",7,"u","t","member",false,true,"x",null,null])",
         JSON_ERR + "invalid length 13, expected fewer elements in array"},
        {R"(3)", JSON_ERR + "invalid type: integer `3`, expected struct Invite"},
    });

    // Looks at the members themselves, which the written text cannot show: the sender id is held
    // as the string "7" although the JSON has a number and the writer gives one back.
    Invite i = must_read<Invite>(INVITE);
    EXPECT_EQ(i.from_user_id, "7");
    EXPECT_EQ(i.role, Role::Member);
    // Fails if even one of the five is set. The key is included although it is never part of the
    // JSON.
    EXPECT_FALSE(i.id || i.keys || i.body || i.message || i.key);
    Invite empty = must_read<Invite>(invite_with(R"("message":"")"));
    // An empty message must be present but empty. The assertion comes first because the next line
    // dereferences it.
    ASSERT_TRUE(empty.message);
    EXPECT_TRUE(empty.message->empty());
}

// What a request holds, as text (a request has no writer: it is never written).
std::string describe(const InviteRequest& r) {
    // Shows absent and empty differently: no passphrase is "-", the empty one is "[]", and a
    // passphrase consisting of a dash would be "[-]".
    return r.space_id + "|" + r.to_user + "|" +
           std::string(lib_permissions::gen::json_name(r.role)) + "|" + r.title + "|" +
           (r.their_pubkey ? base64_encode(r.their_pubkey->bytes()) : "-") + "|" +
           (r.passphrase ? "[" + *r.passphrase + "]" : "-");
}

TEST(InviteRequestJson, Read) {
    // Successes are given in the form describe makes, and errors by how they begin. The array form
    // needs all six members, in the order space_id, to_user, role, title, their_pubkey,
    // passphrase, so five values fail even though the last is optional in an object.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"space_id":"s","to_user":"bo@x","role":"member","title":"Join"})",
         "s|bo@x|member|Join|-|-"},
        {R"({"space_id":"s","to_user":"t","role":"guest","title":"x","their_pubkey":null,"passphrase":null,"z":1})",
         "s|t|guest|x|-|-"},
        // The key's length is not checked here; the empty passphrase is a passphrase.
        {R"({"space_id":"s","to_user":"t","role":"guest","title":"x","their_pubkey":"AQID","passphrase":""})",
         "s|t|guest|x|AQID|[]"},
        {R"(["s","t","admin","x","AQID","pw"])", "s|t|admin|x|AQID|[pw]"},
        {R"({"space_id":"s","to_user":"t"})", JSON_ERR + "missing field `role`"},
        {R"({"to_user":"t","role":"guest","title":"x"})", JSON_ERR + "missing field `space_id`"},
        {R"({"space_id":"s","to_user":"t","role":"guest","title":"x","their_pubkey":"**"})",
         JSON_ERR + "invalid value: string, expected Key.deserialize() -- invalid base64"},
        {R"({"space_id":"s","to_user":"t","role":"guest","title":"x","passphrase":7})",
         JSON_ERR + "invalid type: integer `7`, expected a string"},
        {R"(["s","t","admin","x","AQID"])",
         JSON_ERR + "invalid length 5, expected tuple of 6 elements"},
        {R"(5)", JSON_ERR + "invalid type: integer `5`, expected struct InviteRequest"},
    };
    for (const auto& [input, want] : cases) {
        auto r = quilm_core::models::model::parse<InviteRequest>(input);
        const std::string got = r ? describe(*r) : "ERR: " + r.error().display();
        // Only the beginning of an error is compared, so the rest of its text may vary. A success
        // where an error was wanted still fails, since describe's text does not start with the
        // error prefix.
        if (want.starts_with("ERR: ")) {
            EXPECT_TRUE(got.starts_with(want)) << input << "\n  got " << got;
        } else {
            EXPECT_EQ(got, want) << input;
        }
    }
}

TEST(InviteMerge, Fields) {
    const std::string base_s = invite_with(R"("id":"i","body":"B","keys":[],"message":"AAE=")");
    // Points into base_s, which therefore has to stay alive and unchanged until check_merges
    // returns.
    const char* base = base_s.c_str();
    const std::string base_out =
        R"({"body":"B","from_user_id":7,"from_username":"u","id":"i","is_passphrase_protected":false,"is_pubkey_protected":true,"keys":[],"message":"AAE=","role":"member","space_id":"s","title":"x","to_user":"t"})";
    // The result of merging null for keys and body: keys disappears, body is written as null, and
    // the message stays.
    const std::string cleared =
        R"({"body":null,"from_user_id":7,"from_username":"u","id":"i","is_passphrase_protected":false,"is_pubkey_protected":true,"message":"AAE=","role":"member","space_id":"s","title":"x","to_user":"t"})";
    // Each row is the starting invite, the patch, the invite expected afterwards and the error,
    // empty for success, so the state after a failed merge is checked too. Null clears keys and
    // body but is an error for message. A sender id of 2.5 is passed over without an error and 7
    // stays, whereas an array is refused. The file and the number 18 in the expected errors are a
    // source position, so moving that code in src/models/invite changes these texts.
    check_merges<Invite>({
        {base, R"({"id":"other"})", base_out.c_str(), ""},
        {base, R"({"keys":null,"body":null})", cleared.c_str(), ""},
        {base, R"({"from_user_id":2.5})", base_out.c_str(), ""},
        {base,
         R"({"role":"admin","is_pubkey_protected":false,"is_passphrase_protected":true,"message":"","from_user_id":"9","to_user":"z@q","from_username":"v","title":"y","space_id":"t"})",
         R"({"body":"B","from_user_id":9,"from_username":"v","id":"i","is_passphrase_protected":true,"is_pubkey_protected":false,"keys":[],"message":"","role":"admin","space_id":"t","title":"y","to_user":"z@q"})",
         ""},
        {base, R"({"from_user_id":[]})", base_out.c_str(), BAD_USER_ID},
        {base, R"({"message":null})", base_out.c_str(),
         R"({"err":{"message":"expecting base64 string","type":"bad_value"},"file":"src/util/ser","line":179,"wrapped":true})"},
        {base, R"({"message":"a*=="})", base_out.c_str(),
         R"({"message":"crypto: error: invalid byte","type":"crypto_error"})"},
        // The first member that does not read ends the merge; space_id before it stays merged.
        {base, R"({"space_id":"new","title":null})",
         R"({"body":"B","from_user_id":7,"from_username":"u","id":"i","is_passphrase_protected":false,"is_pubkey_protected":true,"keys":[],"message":"AAE=","role":"member","space_id":"new","title":"x","to_user":"t"})",
         json_err("invalid type: null, expected a string", "src/models/invite", 18)},
        {base, R"({"role":null})", base_out.c_str(),
         json_err("invalid type: null, expected enum Role", "src/models/invite", 18)},
        {base, R"({"is_pubkey_protected":null})", base_out.c_str(),
         json_err("invalid type: null, expected a boolean", "src/models/invite", 18)},
    });
}

TEST(Invite, IdAndKeyErrors) {
    Invite i;
    // Both errors carry the same position, so only the message tells a missing id from a missing
    // key.
    EXPECT_EQ(
        i.id_or_else().error().display(),
        R"({"err":{"message":"Invite.id","type":"missing_field"},"file":"src/models/invite","line":18,"wrapped":true})");
    EXPECT_EQ(
        i.key_or_else().error().display(),
        R"({"err":{"message":"Invite.key","type":"missing_field"},"file":"src/models/invite","line":18,"wrapped":true})");
}

// The plain invite message: {"space_key": base64 of the space key}, 60 bytes.
std::vector<uint8_t> plain_message(const Key& space_key) {
    // The 60 bytes are 14 for the opening up to the value's quote, 44 for 32 key bytes in base64,
    // and 2 for the end. Base64 has no character that JSON would need to escape.
    const std::string m = R"({"space_key":")" + base64_encode(space_key.bytes()) + R"("})";
    return {m.begin(), m.end()};
}

// Invite keys depend on the passphrase only: the same for every invite made with the same one
// (or without one), another for the empty passphrase than for none; an earlier key is replaced.
TEST(InviteKey, DependsOnThePassphraseOnly) {
    Invite a, b, c, d;
    // Gives a an unrelated key first, so that the comparison with ka shows it was replaced and not
    // kept.
    a.set_key(key_of(1));
    auto ka = a.gen_invite_key(std::nullopt);
    ASSERT_TRUE(ka) << ka.error().display();
    EXPECT_EQ(ka->size(), 32u);
    // The returned key and the one stored in the invite must be the same, since seal and open are
    // given only the invite.
    EXPECT_TRUE(*a.key == *ka);
    EXPECT_TRUE(b.gen_invite_key(std::nullopt).value() == *ka);
    // std::string() is a passphrase that happens to be empty, not the absence of one, so it must
    // lead to a different key.
    auto kc = c.gen_invite_key(std::string());
    ASSERT_TRUE(kc);
    EXPECT_FALSE(*kc == *ka);
    // Giving the default wording explicitly equals giving none: without a passphrase the key is
    // derived from that constant.
    auto kd = d.gen_invite_key(std::string(quilm_core::models::invite::DEFAULT_INVITE_PASSPHRASE));
    ASSERT_TRUE(kd);
    EXPECT_TRUE(*kd == *ka);
}

// The key and the body as an independent implementation of the scheme sees them.
TEST(InviteKey, MatchesTheReferenceDerivationAndOpensTheBody) {
    SKIP_WITHOUT_PYTHON();
    // Covers no passphrase, the empty one and one with UTF-8 bytes beyond ASCII. The last literal
    // is split before "fe" because a hex escape takes in every hex digit that follows, and f and e
    // would become part of \xa4.
    for (const std::optional<std::string>& passphrase :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("n\xc3\xa4mlich s\xc3\xa4"
                                     "fe words")}) {
        std::string arg;
        // Without a passphrase arg stays empty, so the script gets one argument fewer; this is how
        // it tells none from the empty passphrase.
        if (passphrase) arg.append(" ").append(sh(*passphrase));
        const std::string label = passphrase ? "[" + *passphrase + "]" : "none";
        Invite inv = must_read<Invite>(invite_with(R"("id":"i1")"));
        auto key = inv.gen_invite_key(passphrase);
        ASSERT_TRUE(key) << key.error().display();
        // If the script fails, "<failed>" takes the place of its output and can never equal a key,
        // so the failure appears as a mismatch with the label.
        EXPECT_EQ(run_script("invite_key.py", "key" + arg).value_or("<failed>"),
                  base64_encode(key->bytes()))
            << label;

        // The message must be set before sealing, since seal encrypts what the invite holds at
        // that moment.
        inv.message = plain_message(key_of(9));
        ASSERT_EQ(inv.message->size(), 60u);
        auto pub = protected_::seal(inv);
        ASSERT_TRUE(pub) << pub.error().display();
        // What seal returns is the clear part; the message may be found only inside the body,
        // which seal stores in the invite.
        EXPECT_FALSE(pub->contains("message"));
        ASSERT_TRUE(inv.body);
        // The script gets just the body and the passphrase, so nothing else from the invite can be
        // needed to open it. The space key is in base64 twice here: once inside the plain message,
        // and again when the message bytes are written as JSON.
        EXPECT_EQ(run_script("invite_key.py", "open " + *inv.body + arg).value_or("<failed>"),
                  R"({"message":")" + base64_encode(*inv.message) + R"("})")
            << label;
    }
}

// A stored invite opens again with the key derived from the same passphrase, and not with the
// default one.
TEST(InviteKey, StoredInviteOpensWithItsPassphrase) {
    Invite inv = must_read<Invite>(invite_with(R"("id":"i1")"));
    // Set by hand because this invite does not come from from_invite_request, which sets the flag
    // from the passphrase.
    inv.is_passphrase_protected = true;
    // The key has to exist before seal is called below, as the body is encrypted with it.
    ASSERT_TRUE(inv.gen_invite_key(std::string("pw")));
    inv.message = plain_message(key_of(9));
    ASSERT_TRUE(protected_::seal(inv));

    const std::string stored = text(protected_::data_for_storage(inv).value());
    EXPECT_EQ(stored.find("message"), std::string::npos);
    Invite back = must_read<Invite>(stored);
    // The invite read back has neither key nor message, so the key is derived again before open
    // can read the body.
    ASSERT_TRUE(back.gen_invite_key(std::string("pw")));
    auto opened = protected_::open(back);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(back.message, inv.message);
    // Compares the whole written form, so opening must also leave the body and the clear members
    // as they were.
    EXPECT_EQ(written(back), written(inv));

    Invite other = must_read<Invite>(stored);
    // Deriving a key succeeds for any passphrase, as it does not look at the body. That the invite
    // was sealed with "pw" is noticed only by open.
    ASSERT_TRUE(other.gen_invite_key(std::nullopt));
    auto failed = protected_::open(other);
    ASSERT_FALSE(failed);
    // The type is at the top level here, without the "err" wrapper and position that the missing
    // field errors have.
    EXPECT_EQ(failed.error().to_json()["type"], "crypto_error");
    // A failed open must leave the message unset, so no partly read content remains.
    EXPECT_FALSE(other.message);
}

}  // namespace

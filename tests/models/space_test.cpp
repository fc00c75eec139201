// Spaces and their members: the JSON forms both ways, the merge, the copy, ids and keys, the
// title rule, and the split of a space into its clear fields and a body that an independent
// reader opens with the space key.

#include "models/space.h"

#include <gtest/gtest.h>

#include "cases.h"
#include "codec/codec.h"
#include "models/protected.h"
#include "models/space_member.h"
#include "models/validate.h"

namespace {

using namespace models_cases;
namespace model = quilm_core::models::model;
namespace protected_ = quilm_core::models::protected_;
namespace validate = quilm_core::models::validate;
using lib_permissions::gen::Permission;
using lib_permissions::gen::Role;
using quilm_core::codec::base64_encode;
using quilm_core::crypto::key::Key;
using quilm_core::models::space::Space;
using quilm_core::models::space_member::SpaceMember;

static_assert(protected_::Protected<Space>);

const char* MEMBER =
    R"({"id":"17","user_id":"9","space_id":"s1","username":"ann","role":"member","permissions":["add-note"],"created":"c","updated":"u"})";
const char* MEMBER_OUT =
    R"({"created":"c","id":"17","permissions":["add-note"],"role":"member","space_id":"s1","updated":"u","user_id":"9","username":"ann"})";
const char* INVITE =
    R"({"space_id":"s1","from_user_id":"7","from_username":"ann","to_user":"bo@x","role":"guest","is_passphrase_protected":false,"is_pubkey_protected":false,"title":"Join"})";
const char* INVITE_OUT =
    R"({"body":null,"from_user_id":7,"from_username":"ann","is_passphrase_protected":false,"is_pubkey_protected":false,"role":"guest","space_id":"s1","title":"Join","to_user":"bo@x"})";

std::string with(const char* before, const char* middle, const char* after) {
    return std::string(before) + middle + after;
}

TEST(SpaceJson, DefaultSpace) {
    EXPECT_EQ(written(Space{}), R"({"body":null,"invites":[],"members":[],"user_id":0})");
}

TEST(SpaceJson, ReadAndWriteBack) {
    const std::string nested_in =
        with(R"({"user_id":3,"members":[)", MEMBER, "],\"invites\":[") + INVITE + "]}";
    const std::string nested_out =
        with(R"({"body":null,"invites":[)", INVITE_OUT, "],\"members\":[") + MEMBER_OUT +
        "],\"user_id\":3}";
    check_reads<Space>({
        {R"({"user_id":42})", R"({"body":null,"invites":[],"members":[],"user_id":42})"},
        {R"({"user_id":"42"})", R"({"body":null,"invites":[],"members":[],"user_id":42})"},
        // Every member present, and one that names no field.
        {R"({"id":"s1","keys":[],"body":"B","user_id":"7","title":"Home","color":"#408080","created":"x"})",
         R"({"body":"B","color":"#408080","id":"s1","invites":[],"keys":[],"members":[],"title":"Home","user_id":7})"},
        {R"({"user_id":1,"keys":[{"s":"S","k":"w"}]})",
         R"({"body":null,"invites":[],"keys":[{"k":"w","s":"S"}],"members":[],"user_id":1})"},
        {nested_in, nested_out},
        // Ids: an integer is its text; any other kind of value is no id.
        {R"({"user_id":1,"id":17})",
         R"({"body":null,"id":"17","invites":[],"members":[],"user_id":1})"},
        {R"({"user_id":1,"id":1.5})", R"({"body":null,"invites":[],"members":[],"user_id":1})"},
        {R"({"user_id":1,"id":true})", R"({"body":null,"invites":[],"members":[],"user_id":1})"},
        {R"({"user_id":1,"id":null,"body":null,"title":null,"color":null,"keys":null})",
         R"({"body":null,"invites":[],"members":[],"user_id":1})"},
        // The owner is written as an integer: leading zeros and signs go, the empty text is 0.
        {R"({"user_id":"007"})", R"({"body":null,"invites":[],"members":[],"user_id":7})"},
        {R"({"user_id":"-7"})", R"({"body":null,"invites":[],"members":[],"user_id":-7})"},
        {R"({"user_id":""})", R"({"body":null,"invites":[],"members":[],"user_id":0})"},
        {R"({"user_id":"4x"})", "ERR: int_converter"},
        // An invite whose sender is no number reads, but its space cannot be written.
        {R"({"user_id":1,"invites":[{"space_id":"s","from_user_id":"abc","from_username":"a","to_user":"t","role":"guest","is_passphrase_protected":false,"is_pubkey_protected":false,"title":"x"}]})",
         "ERR: int_converter"},
        // The array form, in field order.
        {R"(["s1",[],"B",7,[],[],"Home","#fff"])",
         R"({"body":"B","color":"#fff","id":"s1","invites":[],"keys":[],"members":[],"title":"Home","user_id":7})"},
        {R"(["s1",[],"B",7,[],[],"Home"])",
         JSON_ERR + "invalid length 7, expected tuple of 8 elements"},
        {R"(["s1",[],"B",7,[],[],"Home","#fff",1])",
         JSON_ERR + "invalid length 9, expected fewer elements in array"},
        {R"("space")", JSON_ERR + "invalid type: string, expected struct Space"},
        {R"(null)", JSON_ERR + "invalid type: null, expected struct Space"},
        {R"({})", JSON_ERR + "missing field `user_id`"},
        {R"({"user_id":1.5})",
         JSON_ERR + "invalid type: floating point `1.5`, expected string or i64"},
        {R"({"user_id":null})", JSON_ERR + "invalid type: unit value, expected string or i64"},
        {R"({"user_id":true})", JSON_ERR + "invalid type: boolean `true`, expected string or i64"},
        {R"({"user_id":1,"members":null})", JSON_ERR + "invalid type: null, expected a sequence"},
        {R"({"user_id":1,"invites":{}})", JSON_ERR + "invalid type: map, expected a sequence"},
        {R"({"user_id":1,"title":5})", JSON_ERR + "invalid type: integer `5`, expected a string"},
        // A value of the wrong kind is reported before a missing owner.
        {R"({"title":5})", JSON_ERR + "invalid type: integer `5`, expected a string"},
        // A member or invite that does not read refuses the whole space.
        {R"({"user_id":1,"members":[{"id":1}]})", JSON_ERR + "missing field `user_id`"},
        {R"({"user_id":1,"invites":[{"space_id":"s"}]})",
         JSON_ERR + "missing field `from_user_id`"},
        {R"({"user_id":1,"title":"a","title":"b"})", JSON_ERR + "duplicate field `title`"},
    });

    // What was read has no key.
    Space s = must_read<Space>(R"({"user_id":42,"title":"T"})");
    EXPECT_EQ(s.user_id, "42");
    EXPECT_FALSE(s.key);
}

TEST(SpaceMemberJson, ReadAndWriteBack) {
    const char* tail =
        R"(,"user_id":"9","space_id":"s1","username":"ann","role":"owner","created":"c","updated":"u"})";
    auto member = [&](const char* id) { return std::string(R"({"id":)") + id + tail; };
    auto out = [](const char* id) {
        return std::string(R"({"created":"c","id":")") + id +
               R"(","permissions":[],"role":"owner","space_id":"s1","updated":"u","user_id":"9","username":"ann"})";
    };
    const std::string id_int = member("17"), id_text = member("\"17\""), id_plus = member("\"+5\"");
    const std::string id_max = member("18446744073709551615"), id_neg = member("-3");
    const std::string id_bad = member("\"12a\""), id_float = member("1.0"),
                      id_null = member("null");
    check_reads<SpaceMember>({
        {MEMBER, MEMBER_OUT},
        // The id from an integer or a decimal string, always written as a string.
        {id_int, out("17")},
        {id_text, out("17")},
        {id_plus, out("5")},
        {id_neg, out("-3")},
        {id_max, out("-1")},
        {id_bad, JSON_ERR + "str_i64_converter: bad number: couldn't parse"},
        {id_float, JSON_ERR + "str_i64_converter: bad number: expected i64 or u64"},
        {id_null, JSON_ERR + "str_i64_converter: unknown type encountered"},
        // Extra members (the sync ids of a server reply) are ignored.
        {R"({"id":1,"user_id":"9","space_id":"s","username":"a","role":"admin","permissions":["edit-space","delete-note"],"created":"","updated":"","sync_ids":["4"]})",
         R"({"created":"","id":"1","permissions":["edit-space","delete-note"],"role":"admin","space_id":"s","updated":"","user_id":"9","username":"a"})"},
        {R"({"id":1,"user_id":"9","space_id":"s","username":"a","role":"guest","updated":""})",
         JSON_ERR + "missing field `created`"},
        {R"({"id":1})", JSON_ERR + "missing field `user_id`"},
        {R"({"user_id":"9"})", JSON_ERR + "missing field `id`"},
        {R"({"id":1,"user_id":5,"space_id":"s","username":"a","role":"guest","created":"","updated":""})",
         JSON_ERR + "invalid type: integer `5`, expected a string"},
        // A bad role is reported even when required members are missing.
        {R"({"role":"boss"})", JSON_ERR + "unknown variant, expected one of `admin`, "
                                          "`guest`, `member`, `moderator`, `owner`"},
        {R"({"id":1,"user_id":"9","space_id":"s","username":"a","role":"guest","permissions":["fly"],"created":"","updated":""})",
         JSON_ERR + "unknown variant"},
        {R"({"id":1,"user_id":"9","space_id":"s","username":"a","role":"guest","permissions":null,"created":"","updated":""})",
         JSON_ERR + "invalid type: null, expected a sequence"},
        // The array form.
        {R"(["8","9","s","a","moderator",["add-board"],"c","u"])",
         R"({"created":"c","id":"8","permissions":["add-board"],"role":"moderator","space_id":"s","updated":"u","user_id":"9","username":"a"})"},
        {R"(["8","9","s","a","moderator",["add-board"],"c"])",
         JSON_ERR + "invalid length 7, expected tuple of 8 elements"},
        {R"(["8","9","s","a","moderator",["add-board"],"c","u",0])",
         JSON_ERR + "invalid length 9, expected fewer elements in array"},
        {R"(null)", JSON_ERR + "invalid type: null, expected struct SpaceMember"},
        {R"("ann")", JSON_ERR + "invalid type: string, expected struct SpaceMember"},
    });

    SpaceMember m = must_read<SpaceMember>(MEMBER);
    EXPECT_EQ(m.id, 17);
    EXPECT_EQ(m.role, Role::Member);
    EXPECT_EQ(m.permissions, std::vector<Permission>{Permission::AddNote});
}

TEST(SpaceMerge, Fields) {
    const char* base = R"({"id":"s","user_id":1,"title":"T","color":"#fff"})";
    const char* base_out =
        R"({"body":null,"color":"#fff","id":"s","invites":[],"members":[],"title":"T","user_id":1})";
    const std::string lists = with(R"({"members":[)", MEMBER, "],\"invites\":[") + INVITE + "]}";
    const std::string lists_out =
        with(R"({"body":null,"color":"#fff","id":"s","invites":[)", INVITE_OUT, "],\"members\":[") +
        MEMBER_OUT + R"(],"title":"T","user_id":1})";
    check_merges<Space>({
        {base, R"({})", base_out, ""},
        {base, R"([1,2])", base_out, ""},
        {base, R"("title")", base_out, ""},
        // "id" is never merged; null clears an optional field.
        {base, R"({"id":"x","title":null})",
         R"({"body":null,"color":"#fff","id":"s","invites":[],"members":[],"user_id":1})", ""},
        {base, R"({"user_id":"42","keys":[],"body":"B","color":null})",
         R"({"body":"B","id":"s","invites":[],"keys":[],"members":[],"title":"T","user_id":42})",
         ""},
        {base, R"({"user_id":7})",
         R"({"body":null,"color":"#fff","id":"s","invites":[],"members":[],"title":"T","user_id":7})",
         ""},
        {base, lists.c_str(), lists_out.c_str(), ""},
        // A fractional owner leaves the owner alone; null, a boolean or a list fail.
        {base, R"({"user_id":2.5})", base_out, ""},
        {base, R"({"user_id":null})", base_out, BAD_USER_ID},
        {base, R"({"user_id":[1]})", base_out, BAD_USER_ID},
        // The first member that does not read ends the merge; those before it stay merged.
        {base, R"({"body":"b","members":null,"title":"A"})",
         R"({"body":"b","color":"#fff","id":"s","invites":[],"members":[],"title":"T","user_id":1})",
         json_err("invalid type: null, expected a sequence", "src/models/space", 23)},
        {base, R"({"invites":[{"space_id":"s"}],"title":"A"})", base_out,
         json_err("missing field `from_user_id`", "src/models/space", 23)},
        {base, R"({"keys":{"s":"S"}})", base_out,
         json_err("invalid type: map, expected a sequence", "src/models/space", 23)},
        {base, R"({"color":3})", base_out,
         json_err("invalid type: integer `3`, expected a string", "src/models/space", 23)},
    });
}

class SpaceIds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'd')));
    }
};

TEST_F(SpaceIds, IdsKeysAndCopies) {
    Space s;
    EXPECT_EQ(
        s.id_or_else().error().display(),
        R"({"err":{"message":"Space.id","type":"missing_field"},"file":"src/models/space","line":23,"wrapped":true})");
    EXPECT_EQ(
        s.key_or_else().error().display(),
        R"({"err":{"message":"Space.key","type":"missing_field"},"file":"src/models/space","line":23,"wrapped":true})");

    auto id = s.generate_id();
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(id->size(), 80u);
    EXPECT_EQ(id->substr(12, 64), std::string(64, 'd'));
    EXPECT_EQ(s.generate_id().value(), *id);
    EXPECT_EQ(s.id_or_else().value(), *id);

    auto k = s.generate_key();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 32u);
    EXPECT_TRUE(s.generate_key().value() == *k);
    Space other;
    EXPECT_FALSE(other.generate_key().value() == *k);

    // A copy goes through the JSON form (owner "" becomes "0", "007" becomes "7") and keeps the
    // key and the lists.
    s.members.push_back(must_read<SpaceMember>(MEMBER));
    s.invites.push_back(must_read<quilm_core::models::invite::Invite>(INVITE));
    auto copy = s.clone();
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(copy->user_id, "0");
    EXPECT_TRUE(copy->key && *copy->key == *k);
    EXPECT_EQ(written(*copy), written(s));
    s.user_id = "007";
    EXPECT_EQ(s.clone().value().user_id, "7");

    // An owner that is no number cannot be copied.
    s.user_id = "4x";
    auto bad = s.clone();
    ASSERT_FALSE(bad);
    auto j = bad.error().to_json();
    EXPECT_EQ(j["err"]["type"], "json_error");
    EXPECT_EQ(j["file"], "src/models/space");
    EXPECT_EQ(j["line"], 23);
}

TEST(SpaceValidate, TitleRule) {
    const std::string broken =
        R"({"err":{"errors":[["title","Please give your space a title"]],"subtype":"space","type":"validation"},"file":"src/models/validate","line":20,"wrapped":true})";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"user_id":1,"title":"A"})", "ok"},
        {R"({"user_id":1,"title":"  "})", "ok"},
        {R"({"user_id":1,"title":""})", broken},
        {R"({"user_id":1})", broken},
    };
    for (const auto& [json, want] : cases) {
        auto r = validate::do_validate(must_read<Space>(json), "space");
        EXPECT_EQ(r ? "ok" : r.error().display(), want) << json;
    }
}

// The clear part keeps the owner, members and invites; title and color travel only in the body,
// which the reference reader opens with the space key, and which opens back into a space read
// from the stored part.
TEST(SpaceProtected, SplitAndRoundTrip) {
    const std::string json = with(
        R"({"id":"s1","user_id":7,"title":"Home","color":"#408080","members":[)", MEMBER, "]}");
    Space s = must_read<Space>(json);
    s.set_key(key_of(5));
    ASSERT_TRUE(protected_::generate_subkeys(s, {}));

    auto pub = protected_::get_serializable_data(s, false);
    ASSERT_TRUE(pub);
    EXPECT_EQ(text(*pub), with(R"({"body":null,"id":"s1","invites":[],"keys":[],"members":[)",
                               MEMBER_OUT, R"(],"user_id":7})"));
    EXPECT_EQ(text(protected_::get_serializable_data(s, true).value()),
              R"({"color":"#408080","title":"Home"})");

    auto sealed = protected_::seal(s);
    ASSERT_TRUE(sealed) << sealed.error().display();
    ASSERT_TRUE(s.body);
    EXPECT_EQ((*sealed)["body"], *s.body);
    EXPECT_FALSE(sealed->contains("title") || sealed->contains("color"));
    EXPECT_EQ(s.title, "Home");

    // Read back from the stored part and opened with the key.
    Space stored = must_read<Space>(text(protected_::data_for_storage(s).value()));
    EXPECT_FALSE(stored.title);
    stored.set_key(key_of(5));
    auto opened = protected_::open(stored);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(text(*opened), R"({"color":"#408080","title":"Home"})");
    EXPECT_EQ(written(stored), written(s));

    // Under another key the body does not open and the space stays without its private fields.
    Space wrong = must_read<Space>(text(*sealed));
    wrong.set_key(key_of(6));
    auto failed = protected_::open(wrong);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_json()["type"], "crypto_error");
    EXPECT_FALSE(wrong.title);

    // Without a color the private part has only the title.
    s.color.reset();
    EXPECT_EQ(text(protected_::get_serializable_data(s, true).value()), R"({"title":"Home"})");
}

TEST(SpaceProtected, BodyOpensInTheReferenceReader) {
    SKIP_WITHOUT_PYTHON();
    Space s = must_read<Space>(
        R"({"id":"s1","user_id":7,"title":"Caf\u00e9 \"Nord\"","color":"#408080"})");
    s.set_key(key_of(5));
    ASSERT_TRUE(protected_::seal(s));
    auto plain = python("open " + base64_encode(key_of(5).bytes()) + " " + *s.body);
    EXPECT_EQ(plain.value_or("<failed>"),
              "{\"color\":\"#408080\",\"title\":\"Caf\xc3\xa9 \\\"Nord\\\"\"}");
}

}  // namespace

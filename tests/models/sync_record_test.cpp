// Sync records: the texts of actions and types, the JSON form both ways (members left out when
// absent, ids and counts as the server sends them), the error record, the stored form, and the
// record's own model operations.

#include "models/sync_record.h"

#include <gtest/gtest.h>

#include "cases.h"
#include "models/protected.h"

namespace {

using namespace models_cases;
namespace model = quilm_core::models::model;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncError;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;

// Drives sync records through their JSON form in both directions. Enum texts are read to values
// and written back, whole records go from input text through the reader and the writer to an
// expected text, and the last test takes read records through the storage split, shallow copy,
// display and id generation. The record tables build on MINIMAL, which holds just the four
// required members, and on rec(), which puts further members in front of them. Written members are
// expected in alphabetical order whatever order the input had. The assertion here stops the build
// if SyncRecord no longer satisfies both concepts.
static_assert(protected_::Splittable<SyncRecord> && model::Model<SyncRecord>);

// A text as a JSON string (appended piece by piece: g++ 12 warns falsely on "x" + std::string).
std::string quoted(const char* t) {
    // Nothing is escaped, so this works only for texts without quotes, backslashes or control
    // characters, which holds for the enum texts passed in here.
    std::string out = "\"";
    out += t;
    out += '"';
    return out;
}

// Takes JSON text rather than a plain string so that values that are no strings, such as 5 and
// null, can be tried as well. A value that reads is written back as JSON; a refused one gives
// "ERR: " and the display text.
template <class E>
std::string read_enum(const char* json) {
    // The parse result is unwrapped unchecked, so the argument must be valid JSON. Only a failure
    // to turn the parsed value into the enum becomes an "ERR: " text.
    auto r = model::from_value<E>(ravo::parse_value(json).value());
    if (!r) return "ERR: " + r.error().display();
    return text(ravo::to_value(*r).value());
}

// Each value has two names that must not be mixed up: the JSON text, such as "move-space", and the
// display name, such as "MoveSpace". Both tables check the JSON text in both directions and the
// display name in one.
TEST(SyncEnums, TextsBothWays) {
    struct Row {
        const char* text;
        SyncAction action;
        const char* display;
    };
    const std::vector<Row> actions = {
        {"add", SyncAction::Add, "Add"},
        {"edit", SyncAction::Edit, "Edit"},
        {"delete", SyncAction::Delete, "Delete"},
        {"move-space", SyncAction::MoveSpace, "MoveSpace"},
        {"change-password", SyncAction::ChangePassword, "ChangePassword"}};
    for (const auto& row : actions) {
        auto read = ravo::from_value<SyncAction>(Value(row.text));
        // A failed read ends the test here, since the next line dereferences the result.
        ASSERT_TRUE(read) << row.text;
        EXPECT_EQ(*read, row.action);
        EXPECT_EQ(text(ravo::to_value(row.action).value()), quoted(row.text));
        EXPECT_EQ(quilm_core::models::sync_record::display_name(row.action), row.display);
    }

    struct TypeRow {
        const char* text;
        SyncType type;
        const char* display;
    };
    const std::vector<TypeRow> types = {
        {"user", SyncType::User, "User"},
        {"keychain", SyncType::Keychain, "Keychain"},
        {"space", SyncType::Space, "Space"},
        {"board", SyncType::Board, "Board"},
        {"note", SyncType::Note, "Note"},
        {"file", SyncType::File, "File"},
        {"file:incoming", SyncType::FileIncoming, "FileIncoming"},
        {"file:outgoing", SyncType::FileOutgoing, "FileOutgoing"},
        {"invite", SyncType::Invite, "Invite"},
    };
    for (const auto& row : types) {
        auto read = ravo::from_value<SyncType>(Value(row.text));
        ASSERT_TRUE(read) << row.text;
        EXPECT_EQ(*read, row.type);
        EXPECT_EQ(text(ravo::to_value(row.type).value()), quoted(row.text));
        EXPECT_EQ(quilm_core::models::sync_record::display_name(row.type), row.display);
    }

    // Exactly the texts, letter case included.
    const std::string actions_list =
        "expected one of `add`, `edit`, `delete`, `move-space`, `change-password`";
    // The order of the names is part of the expected message, so a variant added or moved in the
    // enum's text list also changes this string.
    const std::string types_list =
        "expected one of `user`, `keychain`, `space`, `board`, `note`, `file`, `file:incoming`, "
        "`file:outgoing`, `invite`";
    // This opens the JSON object of the error and leaves its message string unfinished. Each
    // expectation below adds the rest of the message and then the closing quote, the type member
    // and the brace.
    const std::string err = R"(ERR: {"message":"json: parse error: )";
    // The display name is no accepted input: "Add" is refused although "add" reads.
    EXPECT_EQ(read_enum<SyncAction>(R"("Add")"),
              err + "unknown variant, " + actions_list + R"(","type":"json_error"})");
    // The separator counts too, so an underscore in place of the hyphen is an unknown variant.
    EXPECT_EQ(read_enum<SyncAction>(R"("move_space")"),
              err + "unknown variant, " + actions_list + R"(","type":"json_error"})");
    EXPECT_EQ(read_enum<SyncType>(R"("file:Incoming")"),
              err + "unknown variant, " + types_list + R"(","type":"json_error"})");
    // An empty string is still a string, so it fails as an unknown variant and not as a wrong
    // type.
    EXPECT_EQ(read_enum<SyncType>(R"("")"),
              err + "unknown variant, " + types_list + R"(","type":"json_error"})");
    // A value that is no string fails on its type, and the message then names the enum instead of
    // listing the accepted texts.
    EXPECT_EQ(read_enum<SyncAction>("5"),
              err + R"(invalid type: integer `5`, expected enum SyncAction","type":"json_error"})");
    EXPECT_EQ(read_enum<SyncType>("null"),
              err + R"(invalid type: null, expected enum SyncType","type":"json_error"})");
}

// The user id is given as text here and is expected back as the number 7, so each row built on
// this also checks that conversion.
const char* MINIMAL = R"({"action":"add","item_id":"n1","user_id":"7","type":"note"})";
// Four members come from defaults: blocked and frozen are false, errcount is 0 and body is null.
// The other absent members, such as id and sync_ids, do not appear.
const char* MINIMAL_OUT =
    R"({"action":"add","blocked":false,"body":null,"errcount":0,"frozen":false,"item_id":"n1","type":"note","user_id":7})";

// MINIMAL with `extra` members added at the front.
std::string rec(const std::string& extra) {
    // MINIMAL + 1 steps over the opening brace, so an extra of "id":true gives
    // {"id":true,"action":"add", and so on. The extra text must not be empty, or the object would
    // start with a comma. Naming a member MINIMAL already has makes a duplicate, which the row
    // with a second type relies on.
    return "{" + extra + "," + (MINIMAL + 1);
}

TEST(SyncRecordJson, ReadAndWriteBack) {
    // Each row pairs an input with the text written back or the error expected. Leniency differs
    // by member: an id of 1.5 or true is dropped as if absent, while an item_id of true is an
    // error. User ids stay text until writing, so "" becomes 0 and "ann" fails only in the writer.
    // Member names are case-sensitive: "Type" is ignored as unknown and does not stand in for
    // type. The errcount 4294967296 is 2^32, one more than a u32 holds. In the array form, 13
    // values are refused because positions, not names, decide the members.
    check_reads<SyncRecord>({
        {MINIMAL, MINIMAL_OUT},
        // Ids and counts as the server sends them.
        {R"({"action":"delete","item_id":12,"user_id":"","type":"file:outgoing","id":5})",
         R"({"action":"delete","blocked":false,"body":null,"errcount":0,"frozen":false,"id":"5","item_id":"12","type":"file:outgoing","user_id":0})"},
        {R"({"action":"edit","item_id":"b","user_id":42,"type":"board","sync_ids":[1,"2",-3,"+4"]})",
         R"({"action":"edit","blocked":false,"body":null,"errcount":0,"frozen":false,"item_id":"b","sync_ids":["1","2","-3","4"],"type":"board","user_id":42})"},
        {rec(R"("sync_ids":[])"),
         R"({"action":"add","blocked":false,"body":null,"errcount":0,"frozen":false,"item_id":"n1","sync_ids":[],"type":"note","user_id":7})"},
        // Absent and null optional members are left out; "body" is always there.
        {rec(R"("id":null,"keys":null,"body":null,"sync_ids":null,"missing":null,"data":null,"error":null)"),
         MINIMAL_OUT},
        {rec(R"("id":1.5)"), MINIMAL_OUT},
        {rec(R"("id":true)"), MINIMAL_OUT},
        {rec(R"("Type":"user","x":[1])"), MINIMAL_OUT},
        {rec(R"("id":"r1","keys":[{"u":"7","k":"w"}],"body":"B","missing":true,"data":{"id":"n1","space_id":"S"},"error":{"code":"500","msg":"boom","at":1},"errcount":4,"frozen":true,"blocked":true)"),
         R"({"action":"add","blocked":true,"body":"B","data":{"id":"n1","space_id":"S"},"errcount":4,"error":{"code":500,"msg":"boom"},"frozen":true,"id":"r1","item_id":"n1","keys":[{"k":"w","u":"7"}],"missing":true,"type":"note","user_id":7})"},
        {rec(R"("data":[null,false],"missing":false)"),
         R"({"action":"add","blocked":false,"body":null,"data":[null,false],"errcount":0,"frozen":false,"item_id":"n1","missing":false,"type":"note","user_id":7})"},
        {rec(R"("error":{"code":"","msg":""})"),
         R"({"action":"add","blocked":false,"body":null,"errcount":0,"error":{"code":0,"msg":""},"frozen":false,"item_id":"n1","type":"note","user_id":7})"},
        // Required members: the first missing in the order action, item_id, user_id, type.
        {R"({"item_id":"n1","user_id":"7"})", JSON_ERR + "missing field `action`"},
        {R"({"action":"add","user_id":"7"})", JSON_ERR + "missing field `item_id`"},
        {R"({"action":"add","item_id":"n","user_id":"7","Type":"note"})",
         JSON_ERR + "missing field `type`"},
        {R"({"type":"nope"})", JSON_ERR + "unknown variant"},
        {rec(R"("errcount":-1)"), JSON_ERR + "invalid value: integer `-1`, expected u32"},
        {rec(R"("errcount":4294967296)"),
         JSON_ERR + "invalid value: integer `4294967296`, expected u32"},
        {rec(R"("errcount":null)"), JSON_ERR + "invalid type: null, expected u32"},
        {rec(R"("frozen":null)"), JSON_ERR + "invalid type: null, expected a boolean"},
        {rec(R"("missing":1)"), JSON_ERR + "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"add","item_id":true,"user_id":"7","type":"note"})",
         JSON_ERR + "invalid type: boolean `true`, expected string or i64"},
        {R"({"action":"add","item_id":"n","user_id":[],"type":"note"})",
         JSON_ERR + "invalid type: sequence, expected string or i64"},
        {rec(R"("sync_ids":[1,null])"),
         JSON_ERR + "opt_vec_str_i64_converter: unknown type encountered"},
        {rec(R"("sync_ids":[1,2.5])"),
         JSON_ERR + "opt_vec_str_i64_converter: bad number: expected i64 or u64"},
        {rec(R"("sync_ids":["x"])"),
         JSON_ERR + "opt_vec_str_i64_converter: bad number: couldn't parse"},
        // Only a JSON integer above the signed range keeps its bits; such a text does not parse.
        {rec(R"("sync_ids":["18446744073709551615"])"),
         JSON_ERR + "opt_vec_str_i64_converter: bad number: couldn't parse"},
        {rec(R"("sync_ids":5)"), JSON_ERR + "invalid type: integer `5`, expected a sequence"},
        {rec(R"("error":{"code":1})"), JSON_ERR + "missing field `msg`"},
        {rec(R"("error":{"code":1.5,"msg":"m"})"),
         JSON_ERR + "invalid type: floating point `1.5`, expected string or i64"},
        {rec(R"("error":"boom")"), JSON_ERR + "invalid type: string, expected struct SyncError"},
        {rec(R"("type":"user")"), JSON_ERR + "duplicate field `type`"},
        {R"("add")", JSON_ERR + "invalid type: string, expected struct SyncRecord"},
        // Texts that read but are no numbers cannot be written.
        {R"({"action":"add","item_id":"n","user_id":"ann","type":"note"})", "ERR: int_converter"},
        {rec(R"("error":{"code":"E42","msg":"m"})"), "ERR: int_converter"},
        // The array form: fourteen values in declaration order.
        {R"(["r",null,null,"move-space","n",7,"note",["9"],null,{"a":1},null,2,false,false])",
         R"({"action":"move-space","blocked":false,"body":null,"data":{"a":1},"errcount":2,"frozen":false,"id":"r","item_id":"n","sync_ids":["9"],"type":"note","user_id":7})"},
        {R"(["r",null,null,"add","n",7,"note",null,null,null,null,0,false])",
         JSON_ERR + "invalid length 13, expected tuple of 14 elements"},
    });

    // Looks at the fields themselves, because the written text would not show that item_id is held
    // as text and sync_ids as signed 64-bit integers.
    SyncRecord r = must_read<SyncRecord>(
        R"({"action":"change-password","item_id":12,"user_id":3,"type":"user","sync_ids":[18446744073709551615,"-9223372036854775808"]})");
    EXPECT_EQ(r.action, SyncAction::ChangePassword);
    EXPECT_EQ(r.type, SyncType::User);
    EXPECT_EQ(r.item_id, "12");
    // 18446744073709551615 is 2^64 - 1, all 64 bits set, which is -1 when the same bits are taken
    // as signed. The second id, given as text, is the lowest value that fits.
    EXPECT_EQ(r.sync_ids, (std::vector<int64_t>{-1, INT64_MIN}));
}

TEST(SyncRecordJson, ErrorRecord) {
    // The code may be a number or a text holding one, so "-1" is written as -1. A null code is not
    // treated as absent: it gives a type error, where leaving the member out gives the missing
    // field error. Unknown members such as detail are dropped.
    check_reads<SyncError>({
        {R"({"code":404,"msg":"gone"})", R"({"code":404,"msg":"gone"})"},
        {R"({"code":"-1","msg":"x","detail":{}})", R"({"code":-1,"msg":"x"})"},
        {R"([500,"boom"])", R"({"code":500,"msg":"boom"})"},
        {R"({"msg":"x"})", JSON_ERR + "missing field `code`"},
        {R"({"code":null,"msg":"x"})",
         JSON_ERR + "invalid type: unit value, expected string or i64"},
        {R"(7)", JSON_ERR + "invalid type: integer `7`, expected struct SyncError"},
    });
}

// The stored form is the whole record: all fourteen members when every optional one is there,
// and the public part the protected split makes of it is the written record itself.
TEST(SyncRecordModel, StoredFormAndOperations) {
    // The ten members added here and the four of MINIMAL make the fourteen counted below. Being
    // there is what matters, not the value: the empty keys list and the false missing flag count
    // as well.
    SyncRecord full = must_read<SyncRecord>(rec(
        R"("id":"r1","keys":[],"body":"B","sync_ids":[1],"missing":false,"data":{"x":1},"error":{"code":1,"msg":"m"},"errcount":1,"frozen":true,"blocked":true)"));
    auto stored = protected_::data_for_storage(full);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->size(), 14u);
    EXPECT_EQ(text(*stored), written(full));
    // With true the split gives an empty object, as all the members are already in the stored
    // part.
    EXPECT_EQ(text(protected_::get_serializable_data(full, true).value()), "{}");
    // Storage does not fill in absent optional members: the minimal record is stored in the same
    // short form in which it is written.
    EXPECT_EQ(text(protected_::data_for_storage(must_read<SyncRecord>(MINIMAL)).value()),
              MINIMAL_OUT);

    // A shallow copy keeps only what was done to which item by whom.
    SyncRecord shallow = full.clone_shallow();
    // The full record was built on MINIMAL, so equality with MINIMAL_OUT shows that its id, keys,
    // data and error are gone and that errcount, frozen and blocked are back at their defaults.
    EXPECT_EQ(written(shallow), MINIMAL_OUT);

    SyncRecord none = must_read<SyncRecord>(MINIMAL);
    // The error text carries a source file and line number, so this comparison depends on those as
    // well as on the message.
    EXPECT_EQ(
        none.id_or_else().error().display(),
        R"({"err":{"message":"SyncRecord.id","type":"missing_field"},"file":"src/models/sync_record","line":75,"wrapped":true})");
    EXPECT_EQ(none.display(), "syncrecord: (<no id>)");
    EXPECT_EQ(full.display(), "syncrecord: (r1)");

    // The client id is set before the first id is generated, so that generate_id runs with a known
    // one of 64 characters.
    ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'e')));
    auto id = none.generate_id();
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(id->size(), 80u);
    // The second call must give the id of the first, so callers can ask again without the record
    // changing its identity.
    EXPECT_EQ(none.generate_id().value(), *id);
    // An id that was read with the record is kept and not replaced by a generated one.
    EXPECT_EQ(full.generate_id().value(), "r1");
}

}  // namespace

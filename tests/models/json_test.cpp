// The JSON forms of the models: what each writer gives (members sorted, optional members left
// out, "body" always, user ids as integers), what each reader accepts (object and array forms,
// converters for ids) and the reader's error texts.

#include <gtest/gtest.h>

#include "models/board.h"
#include "models/feedback.h"
#include "models/file.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/user.h"
#include "support.h"

namespace {

using namespace models_test;
using quilm_core::models::board::Board;
using quilm_core::models::feedback::Feedback;
using quilm_core::models::file::File;
using quilm_core::models::file::FileData;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::note::Note;
using quilm_core::models::user::User;

// The input is a bare pointer and owns nothing. Cases built by joining strings pass c_str() of a
// temporary, which lives until the end of the full expression holding the check_cases call. Keep
// such cases inline in that call: moved into a named vector, their pointers would dangle before
// the loop reads them. The expected text is an owned string, so it has no such limit.
struct Case {
    const char* input;
    // The record written back as text, or "ERR: " and the start of the error's display text.
    std::string expected;
};

// Runs one table for model M. The "ERR: " start of the expected text picks the kind of check: with
// it, the result need only begin with that text; without it, the whole written record must match.
template <class M>
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Reading and writing back share this one call, so a failure in either step comes out as
        // text. That is how a user id that reads well but fails in the writer can sit in the same
        // table as the parse errors.
        const std::string got = reread<M>(c.input);
        if (c.expected.starts_with("ERR: ")) {
            // A prefix is enough because the full display text goes on after the reader's message,
            // closing the JSON string and adding a type member. It also lets a case stop early, as
            // "invalid type: null" does, when the rest of the wording is not under test.
            EXPECT_TRUE(got.starts_with(c.expected)) << c.input << "\n  got " << got;
        } else {
            // Exact equality makes member order, left-out members and number-or-string form all
            // count. If a read fails where a record was expected, its "ERR: " text shows up here
            // as the mismatch.
            EXPECT_EQ(got, c.expected) << c.input;
        }
    }
}

// The display text of a read error is itself a JSON object. This opens its message string and
// leaves it unclosed, so a case appends just the reader's own words. Errors from the writer, such
// as int_converter, do not start this way and are spelled out without it.
const std::string JSON_ERR = R"(ERR: {"message":"json: parse error: )";

// A note needs space_id and user_id, and a missing one is reported in field order, so {} names
// space_id. An unset board_id is written as null, whereas an unset title or id is left out.
// Members the note does not know, such as "x", are dropped.
TEST(NoteJson, ReadAndWriteBack) {
    // The id converter turns 12 into "12" and treats true, 1.5 and null as no id. The user id
    // converter is stricter: it refuses 4.5 and null, but takes text and leaves the number check
    // to the writer, where "" becomes 0. So 9223372036854775808, one above the largest i64, gets
    // through the reader and fails on writing. In the array form null stands for an unset optional
    // member, and all 18 places must be filled: 17 or 19 elements are errors.
    check_cases<Note>({
        {R"({"space_id":"s1","user_id":7})",
         R"({"board_id":null,"body":null,"has_file":false,"space_id":"s1","user_id":7})"},
        {R"({"space_id":"s1","user_id":"42","id":12,"mod":3,"color":-1,"tags":["a","b"],"x":1})",
         R"({"board_id":null,"body":null,"color":-1,"has_file":false,"id":"12","mod":3,"space_id":"s1","tags":["a","b"],"user_id":42})"},
        {R"({"space_id":"s1","user_id":"","id":null,"board_id":null,"title":null})",
         R"({"board_id":null,"body":null,"has_file":false,"space_id":"s1","user_id":0})"},
        {R"({"space_id":"s1","user_id":1,"id":true})",
         R"({"board_id":null,"body":null,"has_file":false,"space_id":"s1","user_id":1})"},
        {R"({"space_id":"s1","user_id":1,"id":1.5})",
         R"({"board_id":null,"body":null,"has_file":false,"space_id":"s1","user_id":1})"},
        {R"({"space_id":"s","user_id":1,"file":{"name":"a.txt","size":10}})",
         R"({"board_id":null,"body":null,"file":{"body":null,"name":"a.txt","size":10},"has_file":false,"space_id":"s","user_id":1})"},
        // The array form, in field order.
        {R"(["n1",null,"b","s1","bd",5,true,null,2,"t","ti",["x"],"u","un","pw","tx","em",3])",
         R"({"board_id":"bd","body":"b","color":3,"embed":"em","has_file":true,"id":"n1","mod":2,"password":"pw","space_id":"s1","tags":["x"],"text":"tx","title":"ti","type":"t","url":"u","user_id":5,"username":"un"})"},
        {R"(["n1",null,"b","s1","bd",5,true,null,2,"t","ti",["x"],"u","un","pw","tx","em"])",
         JSON_ERR + "invalid length 17, expected tuple of 18 elements"},
        {R"(["n1",null,"b","s1","bd",5,true,null,2,"t","ti",["x"],"u","un","pw","tx","em",3,4])",
         JSON_ERR + "invalid length 19, expected fewer elements in array"},
        {R"("note")", JSON_ERR + "invalid type: string, expected struct Note"},
        {R"({"user_id":1})", JSON_ERR + "missing field `space_id`"},
        {R"({"space_id":"s"})", JSON_ERR + "missing field `user_id`"},
        {R"({})", JSON_ERR + "missing field `space_id`"},
        {R"({"space_id":"s","user_id":4.5})",
         JSON_ERR + "invalid type: floating point `4.5`, expected string or i64"},
        {R"({"space_id":"s","user_id":null})", JSON_ERR + "invalid type: unit value"},
        {R"({"space_id":null,"user_id":1})", JSON_ERR + "invalid type: null, expected a string"},
        {R"({"space_id":"s","user_id":1,"has_file":null})", JSON_ERR + "invalid type: null"},
        {R"({"space_id":"s","user_id":1,"mod":1.5})", JSON_ERR + "invalid type: floating point"},
        {R"({"space_id":"s","user_id":1,"space_id":"t"})", JSON_ERR + "duplicate field `space_id`"},
        // A user id that is not a decimal integer reads, but cannot be written.
        {R"({"space_id":"s","user_id":"abc"})", "ERR: int_converter"},
        {R"({"space_id":"s","user_id":"9223372036854775808"})", "ERR: int_converter"},
        {R"({"space_id":"s","user_id":" 1"})", "ERR: int_converter"},
    });
}

// In a board's array form user_id comes before space_id, the reverse of a note, and {} accordingly
// reports user_id first. Swapping the two fields in the model would change both results.
TEST(BoardJson, ReadAndWriteBack) {
    // The meta member takes any shape of JSON shown here, an object or an array, and comes back
    // unchanged, while a null meta counts as unset. The array case maps by position: "b1" is the
    // id, the two nulls are keys and body, 7 the user id, "s" the space, [1] the meta and "T" the
    // title.
    check_cases<Board>({
        {R"({"space_id":"s","user_id":""})", R"({"body":null,"space_id":"s","user_id":0})"},
        {R"({"space_id":"s","user_id":"42","id":5,"meta":{"z":1},"title":"T"})",
         R"({"body":null,"id":"5","meta":{"z":1},"space_id":"s","title":"T","user_id":42})"},
        {R"({"space_id":"s","user_id":42,"meta":null,"id":true})",
         R"({"body":null,"space_id":"s","user_id":42})"},
        {R"({"space_id":"s","user_id":1,"keys":[{"s":"S","k":"w"}],"body":"B"})",
         R"({"body":"B","keys":[{"k":"w","s":"S"}],"space_id":"s","user_id":1})"},
        {R"(["b1",null,null,7,"s",[1],"T"])",
         R"({"body":null,"id":"b1","meta":[1],"space_id":"s","title":"T","user_id":7})"},
        {R"(["b1",null,null,7,"s",[1]])",
         JSON_ERR + "invalid length 6, expected tuple of 7 elements"},
        {R"(["b1",null,null,7,"s",[1],"T",null])",
         JSON_ERR + "invalid length 8, expected fewer elements in array"},
        {R"(true)", JSON_ERR + "invalid type: boolean `true`, expected struct Board"},
        {R"({})", JSON_ERR + "missing field `user_id`"},
        {R"({"user_id":1})", JSON_ERR + "missing field `space_id`"},
        {R"({"space_id":"s","user_id":[]})",
         JSON_ERR + "invalid type: sequence, expected string or i64"},
        {R"({"space_id":"s","user_id":1,"title":"a","title":"b"})",
         JSON_ERR + "duplicate field `title`"},
    });
}

// Neither record has a required member, so {} reads for both and writes just the null body.
TEST(FileJson, ReadAndWriteBack) {
    // The size is unsigned: -1 is an integer of the wrong value, 1.5 and "big" are of the wrong
    // type, and null means unset. An empty keys list is not the same as an unset one: [] is
    // written back as [], where null would leave the member out.
    check_cases<File>({
        {R"({})", R"({"body":null})"},
        {R"({"name":"a"})", R"({"body":null,"name":"a"})"},
        {R"({"id":12,"size":10,"type":"text/plain","meta":[1,{"x":null}]})",
         R"({"body":null,"id":"12","meta":[1,{"x":null}],"size":10,"type":"text/plain"})"},
        {R"({"id":true,"size":null,"meta":null})", R"({"body":null})"},
        {R"(["f",[],"b",3,"n","t",{}])",
         R"({"body":"b","id":"f","keys":[],"meta":{},"name":"n","size":3,"type":"t"})"},
        {R"(["f",[],"b",3,"n","t"])", JSON_ERR + "invalid length 6, expected tuple of 7 elements"},
        {R"({"size":-1})", JSON_ERR + "invalid value: integer `-1`, expected u64"},
        {R"({"size":1.5})", JSON_ERR + "invalid type: floating point `1.5`, expected u64"},
        {R"({"size":"big"})", JSON_ERR + "invalid type: string, expected u64"},
        {R"(5)", JSON_ERR + "invalid type: integer `5`, expected struct File"},
        {R"({"name":"a","name":"b"})", JSON_ERR + "duplicate field `name`"},
    });
    // Empty data and absent data stay apart: "" is written back as "", while null leaves the
    // member out. Data must be strict base64, so a space inside the text is refused just as a
    // stray "*" is. The array form has four places, with data last after id, keys and body.
    check_cases<FileData>({
        {R"({})", R"({"body":null})"},
        {R"({"data":null})", R"({"body":null})"},
        {R"({"data":""})", R"({"body":null,"data":""})"},
        {R"({"id":12,"data":"aGVsbG8="})", R"({"body":null,"data":"aGVsbG8=","id":"12"})"},
        {R"({"id":true})", R"({"body":null})"},
        {R"(["n",null,null,"AAE="])", R"({"body":null,"data":"AAE=","id":"n"})"},
        {R"(["n",null,null])", JSON_ERR + "invalid length 3, expected tuple of 4 elements"},
        {R"(["n",null,null,null,null])",
         JSON_ERR + "invalid length 5, expected fewer elements in array"},
        {R"({"data":"a*=="})", JSON_ERR + "invalid base64 given"},
        {R"({"data":"aGVs bG8="})", JSON_ERR + "invalid base64 given"},
        {R"({"data":12})", JSON_ERR + "invalid type: integer `12`, expected a string"},
        {R"("x")", JSON_ERR + "invalid type: string, expected struct FileData"},
    });
}

// A user needs just a username. An absent confirmed reads as false and is always written, but an
// explicit null for it is an error, unlike null for id, name or settings. The email member is
// accepted and does not come back.
TEST(UserJson, ReadAndWriteBack) {
    // 44 base64 characters with one "=" of padding hold 32 bytes (11 groups of 3, less 1), the
    // length of key used for both key members here.
    const std::string key44 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    // Settings must be a map, so [1] is refused here although a board's meta accepts it. Bad
    // base64 in a key gives the Key.deserialize() message, not the "invalid base64 given" of file
    // data. In the nine-place array form the settings come eighth and the name last.
    check_cases<User>({
        {R"({"username":"ann"})", R"({"body":null,"confirmed":false,"username":"ann"})"},
        {R"({"username":"ann","id":12,"email":"a@b","confirmed":true,"name":"Ann"})",
         R"({"body":null,"confirmed":true,"id":"12","name":"Ann","username":"ann"})"},
        {R"({"username":"ann","id":"12"})",
         R"({"body":null,"confirmed":false,"id":"12","username":"ann"})"},
        {R"({"username":"ann","id":1.5})", R"({"body":null,"confirmed":false,"username":"ann"})"},
        {R"({"username":"ann","id":null,"name":null,"settings":null})",
         R"({"body":null,"confirmed":false,"username":"ann"})"},
        {(R"({"username":"u","pubkey":")" + key44 + R"(","privkey":")" + key44 +
          R"(","settings":{"default_space":"s","n":[1]}})")
             .c_str(),
         R"({"body":null,"confirmed":false,"privkey":")" + key44 + R"(","pubkey":")" + key44 +
             R"(","settings":{"default_space":"s","n":[1]},"username":"u"})"},
        {R"(["7",[],"b","ann",true,null,null,{"a":1},null])",
         R"({"body":"b","confirmed":true,"id":"7","keys":[],"settings":{"a":1},"username":"ann"})"},
        {R"(["7",[],"b","ann",true,null,null,{"a":1}])",
         JSON_ERR + "invalid length 8, expected tuple of 9 elements"},
        {R"({"confirmed":true})", JSON_ERR + "missing field `username`"},
        {R"({"username":"ann","confirmed":null})",
         JSON_ERR + "invalid type: null, expected a boolean"},
        {R"({"username":"ann","pubkey":"not*base64"})",
         JSON_ERR + "invalid value: string, expected Key.deserialize() -- invalid base64"},
        {R"({"username":"ann","settings":[1]})",
         JSON_ERR + "invalid type: sequence, expected a map"},
        {R"("ann")", JSON_ERR + "invalid type: string, expected struct User"},
        {R"({"username":"a","username":"b"})", JSON_ERR + "duplicate field `username`"},
    });
}

// An entry needs type, item_id and user_id, while its k may be absent. The user id follows the
// same rule as in notes: 12 and "12" are both written as the integer 12.
TEST(KeychainEntryJson, ReadAndWriteBack) {
    // Spliced into both the input and the expected text, so the key has to come back character for
    // character.
    const std::string k = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
    // The seven array places are id, keys, body, type, item_id, user_id and k. A null k still
    // takes up its place: six elements fail even though the missing one is optional.
    check_cases<KeychainEntry>({
        {R"({"type":"space","item_id":"S1","user_id":12})",
         R"({"body":null,"item_id":"S1","type":"space","user_id":12})"},
        {(R"({"id":"e1","keys":[],"body":"B","type":"space","item_id":"S1","user_id":"12","k":")" +
          k + R"("})")
             .c_str(),
         R"({"body":"B","id":"e1","item_id":"S1","k":")" + k +
             R"(","keys":[],"type":"space","user_id":12})"},
        {R"(["e1",null,null,"board","B1",3,null])",
         R"({"body":null,"id":"e1","item_id":"B1","type":"board","user_id":3})"},
        {R"(["e1",null,null,"board","B1",3])",
         JSON_ERR + "invalid length 6, expected tuple of 7 elements"},
        {R"(["e1",null,null,"board","B1",3,null,1])",
         JSON_ERR + "invalid length 8, expected fewer elements in array"},
        {R"(5)", JSON_ERR + "invalid type: integer `5`, expected struct KeychainEntry"},
        {R"({"type":"space","user_id":12})", JSON_ERR + "missing field `item_id`"},
        {R"({"item_id":"S","user_id":12})", JSON_ERR + "missing field `type`"},
        {R"({"type":"space","item_id":"S"})", JSON_ERR + "missing field `user_id`"},
        {R"({"type":"space","item_id":"S","user_id":1,"k":"***"})",
         JSON_ERR + "invalid value: string, expected Key.deserialize() -- invalid base64"},
        {R"({"type":"space","item_id":"S","user_id":1,"item_id":"T"})",
         JSON_ERR + "duplicate field `item_id`"},
    });
}

// A board reference is written "b" before "k"; space and user references "k" first.
TEST(KeyRefJson, ReadAndWriteBack) {
    // Calls the reader and writer of a reference directly, without a model around it. Errors
    // therefore come back as the bare reader text, and these cases do not use JSON_ERR.
    const auto ref = [](const char* json) {
        // The parse result is taken without a check, so each case must be well-formed JSON; what
        // is under test is the step from value to reference.
        auto v = ravo::parse_value(json).value();
        auto r = ravo::Reader<KeyRef<std::string>>::read(v);
        if (!r) return "ERR: " + r.error();
        return text(ravo::Writer<KeyRef<std::string>>::write(*r).value());
    };
    // The one-letter member name carries the kind of reference, so exactly "b", "s" or "u" is
    // accepted: "S" and "space" are bad fields. The id stays a string, "7" for a user, unlike the
    // integer user_id of the models. The output order is the same sorted order as elsewhere, since
    // b < k < s < u.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"k":"w","b":"B1"})", R"({"b":"B1","k":"w"})"},
        {R"({"s":"S1","k":"w"})", R"({"k":"w","s":"S1"})"},
        {R"({"u":"7","k":"w"})", R"({"k":"w","u":"7"})"},
        {R"({"k":"w"})",
         "ERR: invalid value: map, expected KeyRef.deserialize() -- missing type field"},
        {R"({"s":"S1"})",
         "ERR: invalid value: map, expected KeyRef.deserialize() -- missing `k` field"},
        {R"({"S":"S1","k":"w"})",
         R"(ERR: invalid value: string "S", expected KeyRef.deserialize() -- bad field)"},
        {R"({"space":"S1","k":"w"})",
         R"(ERR: invalid value: string "space", expected KeyRef.deserialize() -- bad field)"},
        {R"({"s":5,"k":"w"})", "ERR: invalid type: integer `5`, expected a string"},
        {R"(["s","k"])", "ERR: invalid type: sequence, expected a map"},
    };
    // Compares whole texts, errors included, so a changed ending fails here where check_cases
    // would let it pass.
    for (const auto& [in, want] : cases) EXPECT_EQ(ref(in), want) << in;

    // A model holding a malformed reference is not read.
    EXPECT_EQ(reread<Board>(R"({"space_id":"s","user_id":1,"keys":[{"k":"w"}]})"),
              JSON_ERR +
                  "invalid value: map, expected KeyRef.deserialize() -- missing type "
                  "field\",\"type\":\"json_error\"}");
}

// Feedback is a single required string, so even its array form must hold exactly one element: []
// and ["a","b"] both fail.
TEST(FeedbackJson, ReadAndWriteBack) {
    check_cases<Feedback>({
        {R"({"body":"hi","x":1})", R"({"body":"hi"})"},
        {R"(["hi"])", R"({"body":"hi"})"},
        {R"([])", JSON_ERR + "invalid length 0, expected tuple of 1 elements"},
        {R"(["a","b"])", JSON_ERR + "invalid length 2, expected fewer elements in array"},
        {R"({})", JSON_ERR + "missing field `body`"},
        {R"({"body":1})", JSON_ERR + "invalid type: integer `1`, expected a string"},
        {R"(5)", JSON_ERR + "invalid type: integer `5`, expected struct Feedback"},
        {R"({"body":"a","body":"b"})", JSON_ERR + "duplicate field `body`"},
    });
}

// The model key is memory only: no JSON form carries it, and no reader sets it.
TEST(ModelJson, KeyIsNeverWritten) {
    // The file is there so that the nested record is covered too, and because the last check
    // dereferences it after the round trip.
    Note n = must_read<Note>(R"({"space_id":"s","user_id":1,"file":{"name":"a"}})");
    n.set_key(key_of(9));
    Board b = must_read<Board>(R"({"space_id":"s","user_id":1})");
    b.key = key_of(9);
    // This has to be the base64 text of the same key that is set on both models. If the 9 above
    // changes, change this with it, or the searches would find nothing whatever the writers do.
    const std::string k64 = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=";
    EXPECT_EQ(written(n).find(k64), std::string::npos);
    EXPECT_EQ(written(b).find(k64), std::string::npos);
    // Reads the note back from its own written text. Code that loads a model this way has to set
    // the key again before using it.
    Note again = must_read<Note>(written(n));
    EXPECT_FALSE(again.key);
    EXPECT_FALSE(again.file->key);
}

}  // namespace

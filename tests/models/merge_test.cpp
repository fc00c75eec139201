// merge_fields of every model: which members it takes, null clearing optional fields, "id"
// never merged, the first unreadable member ending the merge with the members before it kept.

#include <gtest/gtest.h>

#include "cases.h"
#include "models/board.h"
#include "models/file.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/user.h"
#include "support.h"

namespace {

using namespace models_test;
using namespace models_cases;
using quilm_core::models::board::Board;
using quilm_core::models::file::File;
using quilm_core::models::file::FileData;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::note::Note;
using quilm_core::models::user::User;

// Rows run through check_merges as starting JSON, value merged in, JSON the model must write
// afterwards, and expected error text, empty where the merge succeeds. A failing row still has its
// third column, because a failed merge is not rolled back: members taken before the bad one stay.
// Values with no usable members, such as {} or [1,2], leave the note as it was and give no error.
TEST(Merge, Note) {
    const char* base = R"({"id":"n","space_id":"S","user_id":1,"title":"T","board_id":"B"})";
    // Expected text has its members sorted by name, whatever order the input used. A note writes
    // body, board_id and has_file even when the input lacked them, as null or false, but leaves
    // out an absent title. So a cleared title vanishes from the output while a cleared board_id
    // turns into null.
    const char* base_out =
        R"({"board_id":"B","body":null,"has_file":false,"id":"n","space_id":"S","title":"T","user_id":1})";
    // The second starting note already holds a description, which sends a merged "file" member
    // down a different path from the one base takes. has_file stays false in its output: it is a
    // member of its own and does not follow the presence of file.
    const char* with_file = R"({"id":"n","space_id":"S","user_id":1,"file":{"name":"a"}})";
    const char* with_file_out =
        R"({"board_id":null,"body":null,"file":{"body":null,"name":"a"},"has_file":false,"id":"n","space_id":"S","user_id":1})";
    // Three outcomes for user_id need separate rows: the string "42" is taken and written as the
    // number 42, 1.5 is skipped without an error, and null is refused. Where a row has several
    // members, their order matters: with body, space_id and title, the null space_id stops the
    // merge, so body becomes "x" but title stays "T". The path inside an expected error shows
    // which model refused the value: models/note for a null description on base, models/file for a
    // bad size in a description already held.
    check_merges<Note>({
        {base, R"({})", base_out, ""},
        {base, R"([1,2])", base_out, ""},
        {base, R"({"id":"other"})", base_out, ""},
        {base, R"({"title":null,"board_id":null,"unknown":1})",
         R"({"board_id":null,"body":null,"has_file":false,"id":"n","space_id":"S","user_id":1})",
         ""},
        {base,
         R"({"user_id":"42","mod":9,"tags":["a"],"color":3,"has_file":true,"keys":[{"s":"S","k":"w"}]})",
         R"({"board_id":"B","body":null,"color":3,"has_file":true,"id":"n","keys":[{"k":"w","s":"S"}],"mod":9,"space_id":"S","tags":["a"],"title":"T","user_id":42})",
         ""},
        {base, R"({"user_id":1.5})", base_out, ""},
        {base, R"({"user_id":null})", base_out, BAD_USER_ID},
        {base, R"({"body":"x","space_id":null,"title":"new"})",
         R"({"board_id":"B","body":"x","has_file":false,"id":"n","space_id":"S","title":"T","user_id":1})",
         json_err("invalid type: null, expected a string", "src/models/note", 14)},
        {base, R"({"has_file":null})", base_out,
         json_err("invalid type: null, expected a boolean", "src/models/note", 14)},
        // "file" on a note without a description: read as a new one, null refused.
        {base, R"({"file":null})", base_out,
         json_err("invalid type: null, expected struct File", "src/models/note", 14)},
        {base, R"({"file":{"name":"x.txt","size":3}})",
         R"({"board_id":"B","body":null,"file":{"body":null,"name":"x.txt","size":3},"has_file":false,"id":"n","space_id":"S","title":"T","user_id":1})",
         ""},
        // ... and on a note with one: merged into it, null or a non-object changes nothing.
        {with_file, R"({"file":null})", with_file_out, ""},
        {with_file, R"({"file":{"name":null,"type":"t"}})",
         R"({"board_id":null,"body":null,"file":{"body":null,"type":"t"},"has_file":false,"id":"n","space_id":"S","user_id":1})",
         ""},
        {with_file, R"({"file":{"size":-2}})", with_file_out,
         json_err("invalid value: integer `-2`, expected u64", "src/models/file", 24)},
    });

    // A description read through a merge has no key, even on a keyed note.
    Note n = must_read<Note>(base);
    // The note gets its key before the merge; on a keyless note the last check would pass without
    // proving anything.
    n.set_key(key_of(1));
    ASSERT_TRUE(n.merge_fields(Value{{"file", {{"name", "a"}}}}));
    // Must be an ASSERT, since the next line reads through n.file.
    ASSERT_TRUE(n.file);
    EXPECT_FALSE(n.file->key);
}

// Clearing applies to a whole optional member: "meta":null removes meta, but {"a":null} is stored
// as it stands, inner null included. In the last row the empty keys list is taken, and written as
// [], before the null space_id ends the merge with the old "S" kept.
TEST(Merge, Board) {
    const char* base = R"({"id":"b","space_id":"S","user_id":1,"title":"T","meta":[1]})";
    const char* base_out =
        R"({"body":null,"id":"b","meta":[1],"space_id":"S","title":"T","user_id":1})";
    check_merges<Board>({
        {base, R"({})", base_out, ""},
        {base, R"({"id":"x"})", base_out, ""},
        {base, R"({"title":null,"meta":null})",
         R"({"body":null,"id":"b","space_id":"S","user_id":1})", ""},
        {base, R"({"user_id":1.5})", base_out, ""},
        {base, R"({"user_id":7,"space_id":"T","meta":{"a":null}})",
         R"({"body":null,"id":"b","meta":{"a":null},"space_id":"T","title":"T","user_id":7})", ""},
        {base, R"({"user_id":null})", base_out, BAD_USER_ID},
        {base, R"({"keys":[],"space_id":null})",
         R"({"body":null,"id":"b","keys":[],"meta":[1],"space_id":"S","title":"T","user_id":1})",
         json_err("invalid type: null, expected a string", "src/models/board", 15)},
    });
}

// Null is treated differently by the two types: it clears a file's name, yet is refused for the
// data of a FileData, which keeps its old bytes.
TEST(Merge, FileAndFileData) {
    // In the last row name comes after the unreadable size, so it is not merged although its own
    // value is fine; keys, ahead of size, is. Sorting the members of that input by name would
    // change what the row tests.
    check_merges<File>({
        {R"({"id":"f","name":"a"})", R"({"name":null})", R"({"body":null,"id":"f"})", ""},
        {R"({"id":"f","name":"a"})", R"({})", R"({"body":null,"id":"f","name":"a"})", ""},
        {R"({"id":"f","name":"a"})", R"("text")", R"({"body":null,"id":"f","name":"a"})", ""},
        {R"({"id":"f"})", R"({"id":"x","name":"a"})", R"({"body":null,"id":"f","name":"a"})", ""},
        {R"({"id":"f"})", R"({"keys":[],"size":"big","name":"a"})",
         R"({"body":null,"id":"f","keys":[]})",
         json_err("invalid type: string, expected u64", "src/models/file", 24)},
    });
    // Text that is not base64 fails with the bare crypto error, whereas null gives an error
    // wrapped with a file and line, so the two expected strings differ in shape.
    check_merges<FileData>({
        {R"({"id":"n"})", R"({"data":"AAE=","body":"B"})", R"({"body":"B","data":"AAE=","id":"n"})",
         ""},
        {R"({"id":"n","data":"AAE="})", R"({"data":null})",
         R"({"body":null,"data":"AAE=","id":"n"})",
         R"({"err":{"message":"expecting base64 string","type":"bad_value"},"file":"src/util/ser","line":179,"wrapped":true})"},
        {R"({"id":"n"})", R"({"data":"a*=="})", R"({"body":null,"id":"n"})",
         R"({"message":"crypto: error: invalid byte","type":"crypto_error"})"},
        {R"({"id":"n"})", R"({"body":5})", R"({"body":null,"id":"n"})",
         json_err("invalid type: integer `5`, expected a string", "src/models/file", 45)},
    });
}

// An optional name can be cleared, but username must be a string, so null there is an error and
// "ann" stays. A member the user does not take, such as email, is passed over silently. An
// unreadable pubkey fails the merge instead of being dropped.
TEST(Merge, User) {
    const char* base = R"({"id":"u","username":"ann","name":"Ann"})";
    const char* base_out =
        R"({"body":null,"confirmed":false,"id":"u","name":"Ann","username":"ann"})";
    check_merges<User>({
        {base, R"({"id":"u1","email":"x"})", base_out, ""},
        {base, R"({"confirmed":true,"name":null,"settings":{"default_space":"S"}})",
         R"({"body":null,"confirmed":true,"id":"u","settings":{"default_space":"S"},"username":"ann"})",
         ""},
        {base, R"({"body":"x","username":null})",
         R"({"body":"x","confirmed":false,"id":"u","name":"Ann","username":"ann"})",
         json_err("invalid type: null, expected a string", "src/models/user", 28)},
        {base, R"({"pubkey":"***"})", base_out,
         json_err("invalid value: string, expected Key.deserialize() -- invalid base64",
                  "src/models/user", 28)},
    });
}

// Here k is optional and null removes it from the output, while null for type is an error that
// also keeps the later item_id from changing "S" to "T". For user_id a fraction is skipped
// silently, but a boolean gives the same error that null gives on notes and boards.
TEST(Merge, KeychainEntry) {
    const char* base =
        R"({"id":"e","type":"space","item_id":"S","user_id":3,"k":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})";
    const char* base_out =
        R"({"body":null,"id":"e","item_id":"S","k":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","type":"space","user_id":3})";
    check_merges<KeychainEntry>({
        {base, R"({"id":"other"})", base_out, ""},
        {base, R"({"k":null,"user_id":"12"})",
         R"({"body":null,"id":"e","item_id":"S","type":"space","user_id":12})", ""},
        {base, R"({"user_id":2.5})", base_out, ""},
        {base, R"({"keys":[],"body":"b","type":null,"item_id":"T"})",
         R"({"body":"b","id":"e","item_id":"S","k":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","keys":[],"type":"space","user_id":3})",
         json_err("invalid type: null, expected a string", "src/models/keychain", 100)},
        {base, R"({"user_id":true})", base_out, BAD_USER_ID},
    });
}

}  // namespace

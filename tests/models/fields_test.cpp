// The field tables themselves: for every model, that each entry names its own member (what is
// written reads back into the same place), that the array form takes the members in the order
// the table lists them, that merging a member changes that member alone, that the clear and the
// encrypted parts are those the models have always had, and that the copy check finds exactly
// the write failures the writer gives, inside held records too.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "models/board.h"
#include "models/feedback.h"
#include "models/file.h"
#include "models/invite.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/space.h"
#include "models/space_member.h"
#include "models/sync_record.h"
#include "models/user.h"
#include "support.h"

namespace {

using namespace models_test;
namespace model = quilm_core::models::model;
using quilm_core::models::board::Board;
using quilm_core::models::feedback::Feedback;
using quilm_core::models::file::File;
using quilm_core::models::file::FileData;
using quilm_core::models::invite::Invite;
using quilm_core::models::invite::InviteRequest;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::space_member::SpaceMember;
using quilm_core::models::sync_record::SyncError;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::user::User;

// Runs one generic check, check_table, over each model type named in EveryModel, fed by a Spec of
// two JSON samples, expected name lists and values that must fail to write. A sample is parsed,
// read into a model by read_value, written again by write_value and compared with the parsed
// sample. Two entries naming one member then show up, because both names are written with the
// value read last. The later steps mean something only because the first assertions prove that the
// samples cover the table and differ in every member. A second test holds Note's copy_error
// against its clone.
const std::string K1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// User takes K1 and K2 in one sample and K3 and K4 in the other, so pubkey and privkey differ from
// each other and between the samples.
const std::string K2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string K3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string K4 = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";

// The ids are strings here because SpaceMember writes them as strings, while an invite's
// from_user_id is written as an integer. The samples are also placed inside Space.
const std::string MEMBER_A =
    R"({"id":"17","user_id":"9","space_id":"s1","username":"ann","role":"member","permissions":["add-note"],"created":"c1","updated":"u1"})";
const std::string MEMBER_B =
    R"({"id":"18","user_id":"8","space_id":"s2","username":"bo","role":"admin","permissions":["edit-space","delete-note"],"created":"c2","updated":"u2"})";
// The two protection flags are opposite within a record and flipped in INVITE_B, so entries that
// named the same flag would fail the round trip.
const std::string INVITE_A =
    R"({"id":"i1","keys":[{"k":"w1","s":"S1"}],"body":"b1","space_id":"s1","from_user_id":7,"from_username":"ann","to_user":"bo@x","role":"guest","is_passphrase_protected":true,"is_pubkey_protected":false,"title":"Join","message":"AAE="})";
const std::string INVITE_B =
    R"({"id":"i2","keys":[{"b":"B2","k":"w2"}],"body":"b2","space_id":"s2","from_user_id":8,"from_username":"bo","to_user":"cy@x","role":"member","is_passphrase_protected":false,"is_pubkey_protected":true,"title":"Come","message":"AgM="})";

// Two written forms of a model that set every member of its table, each to a value of its own
// (no member has the same value in both), and what the model has always kept clear and
// encrypted.
struct Spec {
    // Must be in the form the writer gives, since the result is compared with it: a note's user_id
    // is 1, not "1", and an unset body inside a file is null.
    std::string a;
    std::string b;
    // Order counts, as the lists are compared as vectors. Both stay empty for a model without
    // PUBLIC_FIELDS.
    std::vector<std::string> public_names;
    std::vector<std::string> private_names;
    // JSON pointers into `a` and a value that reads there but cannot be written.
    std::vector<std::pair<std::string, Value>> unwritable;
};

// Collects the names in table order, which the array check below depends on. The callback returns
// true for every entry so that the walk goes on to the last one.
template <class M>
std::vector<std::string> table_names() {
    std::vector<std::string> out;
    model::each_field(M::FIELDS, [&](const auto& field, size_t) {
        out.emplace_back(field.name);
        return true;
    });
    return out;
}

// Uses EXPECT because ASSERT works only in functions returning void. A failed read is recorded and
// yields a default M, so the caller goes on without touching a missing value.
template <class M>
M read_value(const Value& v) {
    auto m = model::read_fields<M>(v);
    EXPECT_TRUE(m) << text(v) << ": " << (m ? "" : m.error());
    return m ? std::move(*m) : M{};
}

// The counterpart of read_value: a failed write is recorded and a default Value returned, which
// the caller then compares as usual.
template <class M>
Value write_value(const M& m) {
    auto v = model::write_fields(m);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? std::move(*v) : Value();
}

// An ASSERT that fails leaves only this call, so the other models in EveryModel are still checked;
// the trace tells which model a failure belongs to.
template <class M>
void check_table(const Spec& spec) {
    SCOPED_TRACE(std::string(M::RECORD_NAME));
    const Value a = ravo::parse_value(spec.a).value();
    const Value b = ravo::parse_value(spec.b).value();
    const auto names = table_names<M>();

    // The samples name every entry once, and nothing else.
    const std::set<std::string> distinct(names.begin(), names.end());
    ASSERT_EQ(distinct.size(), names.size()) << "a member name is listed twice";
    for (const Value* sample : {&a, &b}) {
        std::set<std::string> keys;
        for (const auto& [k, _] : sample->items()) keys.insert(k);
        // A member added to the table but not to both samples fails here instead of going
        // untested.
        ASSERT_EQ(keys, distinct);
    }
    // With equal values, a merge that did nothing would pass the merge check below.
    for (const auto& n : names) ASSERT_NE(a[n], b[n]) << n;

    // Every member written reads back into the member it came from.
    EXPECT_EQ(write_value(read_value<M>(a)), a);
    // The second sample brings in values such as false and empty lists, which must be written and
    // not dropped.
    EXPECT_EQ(write_value(read_value<M>(b)), b);

    // The array form holds the members at their table positions.
    Value array = Value::array();
    // Built from the table's own order, for example ["hi"] for Feedback. This shows that the
    // reader follows the table, not that the order is the wanted one; for Invite, literal arrays
    // in invite_test.cpp pin that.
    for (const auto& n : names) array.push_back(a[n]);
    EXPECT_EQ(write_value(read_value<M>(array)), a);

    // A merged member changes that member and no other; "id" is never merged.
    if constexpr (requires(M& m, const Value& v) { m.merge_fields(v); }) {
        // This also separates members whose values are equal within a sample, which the round trip
        // cannot: if two flags shared one member, merging one from true to false would change both
        // in the output.
        for (const auto& n : names) {
            // Read afresh for every name, so that earlier merges do not add up.
            M m = read_value<M>(a);
            auto merged = m.merge_fields(Value{{n, b[n]}});
            ASSERT_TRUE(merged) << n << ": " << merged.error().display();
            Value expected = a;
            // Merging an id must succeed and still change nothing: offered "i2", invite "i1" stays
            // "i1".
            if (n != "id") expected[n] = b[n];
            EXPECT_EQ(write_value(m), expected) << "merging " << n;
        }
    }

    // The clear and the encrypted part.
    if constexpr (requires { M::PUBLIC_FIELDS; }) {
        EXPECT_EQ(std::vector<std::string>(M::PUBLIC_FIELDS.begin(), M::PUBLIC_FIELDS.end()),
                  spec.public_names);
        EXPECT_EQ(std::vector<std::string>(M::PRIVATE_FIELDS.begin(), M::PRIVATE_FIELDS.end()),
                  spec.private_names);
    } else {
        // A model without the split must not be given expected lists, which would otherwise be
        // ignored silently.
        EXPECT_TRUE(spec.public_names.empty() && spec.private_names.empty());
    }

    // The copy check finds what the writer fails with, and nothing when it writes.
    EXPECT_EQ(model::write_error(read_value<M>(a)), std::nullopt);
    for (const auto& [pointer, bad] : spec.unwritable) {
        Value v = a;
        // Works on a copy of the sample, so cases with the same pointer stay independent. A
        // pointer can reach into a held record, as "/invites/0/from_user_id" does.
        v[Value::json_pointer(pointer)] = bad;
        const M m = read_value<M>(v);
        auto w = model::write_fields(m);
        // Stops before w.error() is used, which exists only when the write failed.
        ASSERT_FALSE(w) << pointer << " was written";
        EXPECT_EQ(model::write_error(m), w.error()) << pointer;
    }
}

// A model is covered only if it has a call here. The braces fill Spec by position: sample a,
// sample b, clear names, encrypted names, unwritable values.
TEST(FieldTable, EveryModel) {
    // The text " 1" must fail like "abc": a leading blank is not skipped when the id is turned
    // into an integer.
    check_table<Note>({
        R"({"id":"n1","keys":[{"k":"w1","s":"S1"}],"body":"b1","space_id":"s1","board_id":"bd1","user_id":1,"has_file":true,"file":{"body":null,"name":"f1"},"mod":11,"type":"t1","title":"ti1","tags":["x1"],"url":"u1","username":"un1","password":"pw1","text":"tx1","embed":"em1","color":21})",
        R"({"id":"n2","keys":[{"b":"B2","k":"w2"}],"body":"b2","space_id":"s2","board_id":"bd2","user_id":2,"has_file":false,"file":{"body":null,"name":"f2"},"mod":12,"type":"t2","title":"ti2","tags":[],"url":"u2","username":"un2","password":"pw2","text":"tx2","embed":"em2","color":22})",
        {"id", "keys", "body", "space_id", "board_id", "user_id", "has_file", "file", "mod"},
        {"type", "title", "tags", "url", "username", "password", "text", "embed", "color"},
        {{"/user_id", "abc"}, {"/user_id", " 1"}},
    });
    check_table<User>({
        R"({"id":"u1","keys":[{"k":"w1","u":"U1"}],"body":"b1","username":"ann","confirmed":true,"name":"Ann","pubkey":")" +
            K1 + R"(","settings":{"a":1},"privkey":")" + K2 + R"("})",
        R"({"id":"u2","keys":[],"body":"b2","username":"bo","confirmed":false,"name":"Bo","pubkey":")" +
            K3 + R"(","settings":{"b":[2]},"privkey":")" + K4 + R"("})",
        {"id", "keys", "body", "username", "confirmed", "name", "pubkey"},
        {"settings", "privkey"},
        {},
    });
    // 9223372036854775808 is one more than the largest signed 64-bit integer, so it reads as text
    // and fails only on writing.
    check_table<Board>({
        R"({"id":"b1","keys":[{"k":"w1","s":"S1"}],"body":"x1","user_id":1,"space_id":"s1","meta":{"z":1},"title":"T1"})",
        R"({"id":"b2","keys":[],"body":"x2","user_id":2,"space_id":"s2","meta":[2],"title":"T2"})",
        {"id", "keys", "body", "user_id", "space_id", "meta"},
        {"title"},
        {{"/user_id", "9223372036854775808"}},
    });
    check_table<File>({
        R"({"id":"f1","keys":[],"body":"x1","size":1,"name":"a.txt","type":"text/plain","meta":{"w":1}})",
        R"({"id":"f2","keys":[{"k":"w","s":"S"}],"body":"x2","size":2,"name":"b.png","type":"image/png","meta":[null]})",
        {"id", "keys", "body", "size"},
        {"name", "type", "meta"},
        {},
    });
    check_table<FileData>({
        R"({"id":"d1","keys":[],"body":"x1","data":"AAE="})",
        R"({"id":"d2","keys":[{"k":"w","s":"S"}],"body":"x2","data":"aGVsbG8="})",
        {"id", "keys", "body"},
        {"data"},
        {},
    });
    check_table<Feedback>({R"({"body":"hi"})", R"({"body":"bye"})", {}, {}, {}});
    check_table<Space>({
        R"({"id":"s1","keys":[],"body":"x1","user_id":1,"members":[)" + MEMBER_A +
            R"(],"invites":[)" + INVITE_A + R"(],"title":"T1","color":"#111111"})",
        R"({"id":"s2","keys":[{"k":"w","u":"U"}],"body":"x2","user_id":2,"members":[)" + MEMBER_B +
            "," + MEMBER_A + R"(],"invites":[)" + INVITE_B + R"(],"title":"T2","color":"#222222"})",
        {"id", "keys", "body", "user_id", "members", "invites"},
        {"title", "color"},
        // Held records are checked too.
        {{"/user_id", "x"}, {"/invites/0/from_user_id", "x"}},
    });
    check_table<SpaceMember>({MEMBER_A, MEMBER_B, {}, {}, {}});
    // The text "1.5" reads and fails on writing, whereas the bare number 1.5 is already refused by
    // the reader.
    check_table<Invite>({
        INVITE_A,
        INVITE_B,
        {"id", "keys", "body", "space_id", "from_user_id", "from_username", "to_user", "role",
         "is_passphrase_protected", "is_pubkey_protected", "title"},
        {"message"},
        {{"/from_user_id", "1.5"}},
    });
    // The empty passphrase in the second sample must come back as "" and not as none.
    check_table<InviteRequest>({
        R"({"space_id":"s1","to_user":"a@x","role":"guest","title":"T1","their_pubkey":")" + K1 +
            R"(","passphrase":"p1"})",
        R"({"space_id":"s2","to_user":"b@x","role":"admin","title":"T2","their_pubkey":")" + K2 +
            R"(","passphrase":""})",
        {},
        {},
        {},
    });
    check_table<KeychainEntry>({
        R"({"id":"e1","keys":[],"body":"x1","type":"space","item_id":"S1","user_id":1,"k":")" + K1 +
            R"("})",
        R"({"id":"e2","keys":[{"k":"w","u":"U"}],"body":"x2","type":"board","item_id":"B2","user_id":2,"k":")" +
            K2 + R"("})",
        {"id", "keys", "body", "type", "item_id", "user_id"},
        {"k"},
        {{"/user_id", "-"}},
    });
    check_table<SyncError>({R"({"code":1,"msg":"m1"})",
                            R"({"code":2,"msg":"m2"})",
                            {},
                            {},
                            {
                                {"/code", "c"},
                            }});
    // The sync_ids stay strings, even "-3". The pointer "/error/code" makes the held SyncError
    // fail, so the check has to descend into it.
    check_table<SyncRecord>({
        R"({"id":"r1","keys":[],"body":"x1","action":"add","item_id":"n1","user_id":1,"type":"note","sync_ids":["1"],"missing":true,"data":{"a":1},"error":{"code":5,"msg":"m1"},"errcount":3,"frozen":true,"blocked":true})",
        R"({"id":"r2","keys":[{"k":"w","s":"S"}],"body":"x2","action":"edit","item_id":"7","user_id":2,"type":"board","sync_ids":["2","-3"],"missing":false,"data":[2],"error":{"code":6,"msg":"m2"},"errcount":4,"frozen":false,"blocked":false})",
        {"id", "keys", "body", "action", "item_id", "user_id", "type", "sync_ids", "missing",
         "data", "error", "errcount", "frozen", "blocked"},
        {},
        {{"/user_id", "u"}, {"/error/code", "c"}},
    });
}

// Opening a list relies on the copy check: it must fail exactly where a copy would.
TEST(FieldTable, NoteCopyCheckAgreesWithClone) {
    for (const char* json : {
             R"({"space_id":"s","user_id":7})",
             R"({"space_id":"s","user_id":""})",
             R"({"space_id":"s","user_id":"abc","file":{"name":"a"}})",
             R"({"space_id":"s","user_id":"1","file":{"name":"a","size":3},"tags":["t"]})",
         }) {
        // No outcome is listed per input; clone and copy_error only have to agree on each one.
        const Note n = must_read<Note>(json);
        auto copy = n.clone();
        auto check = n.copy_error();
        // Must come before the texts are compared, since copy.error() exists only for a failed
        // copy.
        ASSERT_EQ(check.has_value(), !copy) << json;
        if (check) {
            EXPECT_EQ(check->display(), copy.error().display()) << json;
        }
    }
}

}  // namespace

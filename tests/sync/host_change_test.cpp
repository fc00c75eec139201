// The host's changes ("profile:sync:model"): who may write what where, attachments saved with
// their note in one step and removed with it, and boards moving with their notes. Refusals and
// failures leave the user database (and the attachment files) exactly as they were.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "lib_permissions/lib_permissions.h"
#include "models/board.h"
#include "models/note.h"
#include "models/space.h"
#include "models/space_member.h"
#include "notes/notes.h"
#include "search/search.h"
#include "support/logged_in.h"
#include "sync/attachment_folder.h"
#include "sync/detail/attachment.h"
#include "sync/detail/incoming.h"
#include "sync/failing_writes.h"
#include "sync/sync_model.h"

namespace {

namespace sync_model = quilm_core::sync::sync_model;
using lib_permissions::gen::Role;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::board::Board;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using ravo::Value;
using Bytes = std::vector<uint8_t>;

// Stands for another person: the logged-in user is user 7, so content stored under 999 shows that
// rights come from the user's role in the space, not from having written the item.
constexpr const char* OTHER_USER = "999";

// The stage for the tests below. Helpers named add_ put content straight into the local profile,
// send() makes the host's request, and snapshot(), queue() and file_names() show what the request
// left behind. A test that expects a refusal takes a snapshot after its own setup and compares it
// with one taken after the request.
class HostChange : public quilm_test::LoggedIn {
protected:
    void SetUp() override {
        LoggedIn::SetUp();
        files_.make();
        folder_ = files_.folder();
        // Comes last because saving a space needs the session that LoggedIn::SetUp prepares. The
        // space belongs to the logged-in user and has no member row, so their rights in it rest on
        // ownership alone.
        mine_ = add_space(USER_ID, std::nullopt);
    }
    // Hands the base fixture the environment whose writes a test can make fail. env_ is built with
    // the fixture object, before SetUp runs, so the pointer is already good when the base asks for
    // it.
    quilm_core::env::Env* environment() override { return &env_; }

    // The record carries just an action, a type and data, with no id, item id or user id. `data`
    // is passed on as given, so a case can tell a request without data from one whose data is JSON
    // null.
    Result<Value> send(SyncAction action, SyncType type, std::optional<Value> data) {
        SyncRecord record;
        record.action = action;
        record.type = type;
        record.data = std::move(data);
        return sync_model::dispatch(quilm_, record);
    }

    // A space owned by `owner`, in which the logged-in user has `role` (none: not a member);
    // saved locally only, with its key in the profile.
    std::string add_space(const std::string& owner, std::optional<Role> role) {
        Space s;
        s.user_id = owner;
        s.title = "a space";
        // Three kinds of space come out of this: with USER_ID as owner and no role, the user's
        // own; with OTHER_USER and a role, one shared with the user; with OTHER_USER and no role,
        // one the user has no part in.
        if (role) {
            quilm_core::models::space_member::SpaceMember m;
            m.id = 1;
            m.user_id = USER_ID;
            m.role = *role;
            s.members.push_back(m);
        }
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, s, true);
        // A function that returns a value cannot use ASSERT, so a failed save is reported here and
        // the caller goes on. The streamed message is evaluated only when the check fails, so
        // error() is not called on a success.
        EXPECT_TRUE(saved) << saved.error().display();
        return s.id.value_or("");
    }
    std::string add_board(const std::string& space_id) {
        Board b;
        b.space_id = space_id;
        // Written by the other user on purpose: when a moderator may edit or delete this board, it
        // is the role that allows it.
        b.user_id = OTHER_USER;
        b.title = "a board";
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, b, true);
        EXPECT_TRUE(saved) << saved.error().display();
        return b.id.value_or("");
    }
    std::string add_note(const std::string& space_id,
                         const std::optional<std::string>& board_id = std::nullopt,
                         std::vector<std::string> tags = {}) {
        Note n;
        n.space_id = space_id;
        n.board_id = board_id;
        // As with boards, the author is the other user, so a member who edits or deletes this note
        // is acting on someone else's note.
        n.user_id = OTHER_USER;
        n.title = "a note";
        n.text = "some text";
        n.tags = std::move(tags);
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, n, true);
        EXPECT_TRUE(saved) << saved.error().display();
        return n.id.value_or("");
    }

    // Every stored document of the user database, as text: what a refusal must not change.
    std::string snapshot() {
        // Joins table name and document dump, one per line, so two snapshots are equal only when
        // the same documents come back in the same order with the same content. Key-value entries
        // are not part of it, nor are attachment files, which tests check through file_names() and
        // raw().
        std::string out;
        for (const char* table : {"sync", "keychain", "spaces", "boards", "notes"}) {
            auto docs = db().all_documents(table, std::nullopt);
            EXPECT_TRUE(docs);
            // A table that cannot be read has already failed the check above and then counts as
            // empty, so the loop never touches a missing result.
            for (const auto& d : docs.value_or(std::vector<Value>{})) {
                out += table;
                out += ' ';
                out += d.dump();
                out += '\n';
            }
        }
        return out;
    }
    std::vector<std::string> file_names() const { return files_.names(); }
    std::string raw(const std::string& name) const { return files_.raw(name); }
    // Goes the whole way a reader would: loads the note first, then its file. Failures come back
    // as an error instead of failing the test, and callers turn them into empty bytes, which
    // cannot equal the non-empty content they expect.
    Result<Bytes> attachment(const std::string& note_id) {
        auto loaded = QTRY(quilm_core::notes::load_notes(*quilm_, {note_id}));
        if (loaded.empty()) return quilm_core::fail(QError::not_found("no note"));
        return quilm_core::notes::load_file(*quilm_, loaded.front());
    }
    Note stored_note(const std::string& id) {
        auto loaded = quilm_core::notes::load_notes(*quilm_, {id});
        EXPECT_TRUE(loaded && loaded->size() == 1);
        // Falls back to an empty note, because the check above does not stop the function and
        // front() on an empty list would be undefined.
        return loaded && !loaded->empty() ? std::move(loaded->front()) : Note{};
    }

    // The last `n` records of the queue.
    std::vector<std::string> tail(size_t n) {
        auto q = queue();
        // With fewer than `n` records the whole queue is returned, which keeps the iterator below
        // from going before the start. With five records and n = 2 the result is the fourth and
        // fifth.
        if (q.size() < n) return q;
        return std::vector<std::string>(q.end() - static_cast<std::ptrdiff_t>(n), q.end());
    }

    // Needs a failed result and uses it up by moving the error out. Anything else wanted from the
    // error, such as its text, has to be read before this call.
    static QError::Kind kind_of(Result<Value> r) {
        return QError::shed(std::move(r).error()).kind();
    }
    // Attaches the bytes the way a request carries them: base64 text under file.filedata.data,
    // beside a name and the size of the raw bytes. An existing "file" entry of the note is
    // replaced.
    static Value with_file(Value note, const Bytes& bytes) {
        note["file"] = {{"name", "a.bin"},
                        {"size", bytes.size()},
                        {"filedata", {{"data", quilm_core::codec::base64_encode(bytes)}}}};
        return note;
    }

    // A test sets fail_writes on this to make attachment writes fail, and must clear it again
    // before it expects a write to work.
    quilm_test::FailingWrites env_;
    quilm_test::AttachmentFolder files_;
    std::string folder_;
    std::string mine_;
};

// ---- who may write what where ----

// The spaces one row works in: `theirs`, where the user has the role under test (their own
// space for the owner), `foreign`, where they are no member, and their own `mine`.
struct World {
    std::string theirs;
    std::string foreign;
    std::string mine;
};

// Has to stay above the highest value rank() returns, which is 4, so that `rank(role) >= least` is
// false for each role, the owner included.
constexpr int NOBODY = 99;
// Puts the roles in order of their rights so that a row can name a least role. The numbers are the
// test's own and must agree with the constants `member` to `owner` in the permissions test.
int rank(Role role) {
    switch (role.value()) {
        case Role::Guest:
            return 0;
        case Role::Member:
            return 1;
        case Role::Moderator:
            return 2;
        case Role::Admin:
            return 3;
        case Role::Owner:
            return 4;
    }
    // A value that matches no case counts as a guest, the rank that satisfies no row, since the
    // lowest `least` in the table is 1.
    return 0;
}

// One kind of request, tried with each role. The outcome follows from `least` alone, so a new rule
// needs just a new row.
struct Row {
    const char* name;
    // The least role that may do it (NOBODY: refused for every role).
    int least;
    SyncAction action;
    SyncType type;
    // Makes what the row works on and gives the request's data.
    std::function<Value(HostChange&, const World&)> setup;
};

// The title differs from the "a note" that add_note stores, so an allowed edit has something to
// change. With no id the data describes a new note; with one it points at a stored note, while
// space_id may name a different space from the one that note is in.
Value note_data(const std::string& space_id, std::optional<std::string> id = std::nullopt) {
    Value v = {{"space_id", space_id}, {"user_id", "7"}, {"title", "changed"}};
    if (id) v["id"] = *id;
    return v;
}
Value board_data(const std::string& space_id, std::optional<std::string> id = std::nullopt) {
    Value v = {{"space_id", space_id}, {"user_id", "7"}, {"title", "changed"}};
    if (id) v["id"] = *id;
    return v;
}

// Opens the fixture's helpers to the table's lambdas. C++ lets a test body reach protected members
// only through its own class, and the body works through a plain Permissions reference, so these
// wrappers have to be public.
class Permissions : public HostChange {
public:
    std::string note_in(const std::string& space) { return add_note(space); }
    std::string board_in(const std::string& space) { return add_board(space); }
    std::string space_for(Role role) {
        // An owner is tested in a space of their own without a member row; the other roles are
        // tested in a space of user 999 that lists the user as a member.
        return role == Role::Owner ? add_space(USER_ID, std::nullopt) : add_space(OTHER_USER, role);
    }
    std::string foreign() { return add_space(OTHER_USER, std::nullopt); }
    const std::string& mine() const { return mine_; }
};

TEST_F(Permissions, EveryWriteNeedsTheRightsOfEverySpaceItTouches) {
    using A = SyncAction;
    using T = SyncType;
    using H = HostChange;
    auto& self = static_cast<Permissions&>(*this);
    // Store a note or board while a row's setup runs and give back its id, so what a request
    // refers to exists before the request is sent.
    const auto note = [&](const std::string& s) { return self.note_in(s); };
    const auto board = [&](const std::string& s) { return self.board_in(s); };
    // The same scale as rank(); if the two drift apart, rows would expect the wrong roles to pass.
    const int member = 1, moderator = 2, admin = 3, owner = 4;
    // Rows with NOBODY pair a space the user may have full rights in with a foreign one. Even an
    // owner must be refused there, which shows that the rights on one side do not make up for the
    // other. The lambdas hold references to `note` and `board`, so the table must not outlive this
    // test body.
    const std::vector<Row> rows = {
        {"note add", member, A::Add, T::Note,
         [](H&, const World& w) { return note_data(w.theirs); }},
        {"note edit", member, A::Edit, T::Note,
         [&](H&, const World& w) { return note_data(w.theirs, note(w.theirs)); }},
        {"note delete", member, A::Delete, T::Note,
         [&](H&, const World& w) { return Value{{"id", note(w.theirs)}}; }},
        {"note edit of a foreign note sent as theirs", NOBODY, A::Edit, T::Note,
         [&](H&, const World& w) { return note_data(w.theirs, note(w.foreign)); }},
        {"note edit that puts their note in a foreign space", NOBODY, A::Edit, T::Note,
         [&](H&, const World& w) { return note_data(w.foreign, note(w.theirs)); }},
        {"note edit that takes their note to their own space", member, A::Edit, T::Note,
         [&](H&, const World& w) { return note_data(w.mine, note(w.theirs)); }},
        {"note add carrying a foreign note's id", NOBODY, A::Add, T::Note,
         [&](H&, const World& w) { return note_data(w.theirs, note(w.foreign)); }},
        {"note add carrying their note's id", member, A::Add, T::Note,
         [&](H&, const World& w) { return note_data(w.theirs, note(w.theirs)); }},
        {"note move out to a foreign space", NOBODY, A::MoveSpace, T::Note,
         [&](H&, const World& w) {
             // The source is fine for a member and the target is not, so this fails on the target
             // alone.
             return Value{{"id", note(w.theirs)}, {"space_id", w.foreign}};
         }},
        {"note move in from a foreign space", NOBODY, A::MoveSpace, T::Note,
         [&](H&, const World& w) {
             // The request names only the target, where the user may have rights. Refusing it
             // takes a look at the stored note to learn which space it comes from.
             return Value{{"id", note(w.foreign)}, {"space_id", w.theirs}};
         }},
        {"note move to their own space", member, A::MoveSpace, T::Note,
         [&](H&, const World& w) { return Value{{"id", note(w.theirs)}, {"space_id", w.mine}}; }},
        {"attachment delete", member, A::Delete, T::File,
         [&](H&, const World& w) { return Value{{"id", note(w.theirs)}}; }},
        {"attachment delete of a foreign note", NOBODY, A::Delete, T::File,
         [&](H&, const World& w) { return Value{{"id", note(w.foreign)}}; }},
        {"board add", moderator, A::Add, T::Board,
         [](H&, const World& w) { return board_data(w.theirs); }},
        {"board edit", moderator, A::Edit, T::Board,
         [&](H&, const World& w) { return board_data(w.theirs, board(w.theirs)); }},
        {"board delete", moderator, A::Delete, T::Board,
         [&](H&, const World& w) { return Value{{"id", board(w.theirs)}}; }},
        {"board edit of a foreign board sent as theirs", NOBODY, A::Edit, T::Board,
         [&](H&, const World& w) { return board_data(w.theirs, board(w.foreign)); }},
        {"board add carrying a foreign board's id", NOBODY, A::Add, T::Board,
         [&](H&, const World& w) { return board_data(w.theirs, board(w.foreign)); }},
        {"board move out to a foreign space", NOBODY, A::MoveSpace, T::Board,
         [&](H&, const World& w) {
             // The board counterpart of the note move above: a moderator or owner of the source
             // still may not put a board into a space they are no member of.
             return Value{{"id", board(w.theirs)}, {"space_id", w.foreign}};
         }},
        {"board move to their own space", moderator, A::MoveSpace, T::Board,
         [&](H&, const World& w) { return Value{{"id", board(w.theirs)}, {"space_id", w.mine}}; }},
        {"space edit", admin, A::Edit, T::Space,
         [](H&, const World& w) {
             // Sends 999 as the owner for every role, also in the owner's own space, which belongs
             // to user 7. The expected outcome depends on the stored space and role, not on this
             // field.
             return Value{{"id", w.theirs}, {"user_id", OTHER_USER}, {"title", "renamed"}};
         }},
        {"space delete", owner, A::Delete, T::Space,
         [](H&, const World& w) { return Value{{"id", w.theirs}}; }},
        {"space edit of a foreign space", NOBODY, A::Edit, T::Space,
         [](H&, const World& w) {
             // The space is stored locally, so the refusal must come from the missing membership
             // and not from the space being unknown.
             return Value{{"id", w.foreign}, {"user_id", OTHER_USER}, {"title", "renamed"}};
         }},
        {"space add carrying a foreign space's id", NOBODY, A::Add, T::Space,
         [](H&, const World& w) {
             // The data claims user 7 as the owner of a space stored for 999. If the request's own
             // word counted, the add would pass and take the space over.
             return Value{{"id", w.foreign}, {"user_id", USER_ID}, {"title", "mine now"}};
         }},
    };
    for (Role role : {Role::Guest, Role::Member, Role::Moderator, Role::Admin, Role::Owner}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(json_name(role)) + ": " + row.name);
            // `theirs` and `foreign` are made anew for each pair of role and row, because an
            // allowed row may edit or even delete them. `mine` is shared, so items moved there
            // pile up, which does no harm since each comparison starts from a fresh snapshot.
            const World world{self.space_for(role), self.foreign(), self.mine()};
            // Must run before the snapshot: it stores notes and boards, and these would otherwise
            // look like changes made by the request.
            Value data = row.setup(*this, world);
            const std::string before = snapshot();
            auto done = send(row.action, row.type, data);
            // For example, "board add" needs 2: a moderator (2) passes and a member (1) is
            // refused.
            if (rank(role) >= row.least) {
                EXPECT_TRUE(done) << done.error().display();
                // Catches a request that reports success without writing a thing.
                EXPECT_TRUE(snapshot() != before);
            } else if (done) {
                // Handled apart from a refusal because kind_of below needs an error to take out.
                ADD_FAILURE() << "allowed";
            } else {
                EXPECT_EQ(kind_of(std::move(done)), QError::Kind::PermissionDenied);
                EXPECT_TRUE(snapshot() == before);
            }
        }
    }
}

TEST_F(HostChange, AnAddCarryingAStoredIdKeepsTheStoredKeyAndOwner) {
    // Were the add taken as new, the space would get a fresh key and its notes could no longer
    // be opened.
    const std::string note_id = add_note(mine_);
    // Sends a different owner and a new title under the id of a stored space. The title is taken
    // and the owner is not, so the add works as an edit of the stored space.
    auto re_add = send(SyncAction::Add, SyncType::Space,
                       Value{{"id", mine_}, {"user_id", OTHER_USER}, {"title", "again"}});
    ASSERT_TRUE(re_add) << re_add.error().display();
    EXPECT_EQ((*re_add)["user_id"], 7);
    EXPECT_EQ((*re_add)["title"], "again");
    // The note was saved before the second add. That its text still opens shows the space's key
    // was not replaced.
    EXPECT_EQ(stored_note(note_id).text, "some text");
}

// ---- the refusals that name no space ----

TEST_F(HostChange, RefusedChangesSayWhyAndChangeNothing) {
    using A = SyncAction;
    using T = SyncType;
    // Complete enough for the rows that fail on their action or type, so these are not refused for
    // bad data. No note, board or space has the id "x", which is what the not-found and move rows
    // rely on.
    const Value any = {{"id", "x"}, {"space_id", mine_}, {"user_id", "7"}};
    struct Case {
        A action;
        T type;
        std::optional<Value> data;
        QError::Kind kind;
        const char* text;
    };
    // Runs through the refusals in groups: no data or JSON null (treated alike), types and actions
    // the host may not send, ids that are not stored, data that does not parse, and attachments
    // that are present but unreadable.
    const std::vector<Case> cases = {
        {A::Add, T::Note, std::nullopt, QError::Kind::MissingField, "sync_record.data"},
        {A::Edit, T::Note, Value(nullptr), QError::Kind::MissingField, "sync_record.data"},
        {A::Add, T::Keychain, any, QError::Kind::BadValue,
         "cannot direct sync an item of type Keychain"},
        {A::Edit, T::FileOutgoing, any, QError::Kind::BadValue,
         "cannot direct sync an item of type FileOutgoing"},
        {A::Add, T::Invite, any, QError::Kind::BadValue,
         "cannot direct sync an item of type Invite"},
        {A::Add, T::User, any, QError::Kind::BadValue,
         "can only perform `edit` sync on item of type User"},
        {A::Delete, T::FileIncoming, any, QError::Kind::BadValue,
         "cannot direct sync an item of type FileIncoming"},
        {A::MoveSpace, T::Space, any, QError::Kind::BadValue,
         "cannot MoveSpace item of type Space"},
        {A::ChangePassword, T::Note, any, QError::Kind::BadValue,
         "unimplemented sync action ChangePassword"},
        {A::Delete, T::Note, any, QError::Kind::NotFound, "that notes model wasn't found"},
        {A::Delete, T::Board, any, QError::Kind::NotFound, "that boards model wasn't found"},
        {A::Delete, T::File, any, QError::Kind::NotFound, "that notes model wasn't found"},
        {A::Delete, T::Note, Value::object(), QError::Kind::JSON, ""},
        {A::MoveSpace, T::Note, Value{{"id", "x"}}, QError::Kind::JSON, ""},
        {A::MoveSpace, T::Note, any, QError::Kind::MissingData, "cannot find space id for note x"},
        {A::MoveSpace, T::Board, any, QError::Kind::MissingData,
         "cannot find space id for board x"},
        {A::Edit, T::Space, Value{{"user_id", "7"}, {"title", "t"}}, QError::Kind::PermissionDenied,
         "user 7 cannot EditSpace on space <no id> (space is missing)"},
        // An attachment that is there but unreadable fails before the note is saved.
        {A::Add, T::Note, Value{{"space_id", mine_}, {"user_id", "7"}, {"file", {{"filedata", 5}}}},
         QError::Kind::JSON, ""},
        {A::Add, T::Note,
         Value{{"space_id", mine_}, {"user_id", "7"}, {"file", {{"filedata", {{"data", 5}}}}}},
         QError::Kind::JSON, ""},
        {A::Add, T::Note,
         Value{{"space_id", mine_}, {"user_id", "7"}, {"file", {{"filedata", Value::object()}}}},
         QError::Kind::MissingField, "FileData.data"},
    };
    // One snapshot serves the whole list, since no case may change anything; a change by any of
    // them shows in the comparison after the loop.
    const std::string before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(json_name(c.action)) + " " + std::string(json_name(c.type)) + " " +
                     (c.data ? c.data->dump() : "(none)"));
        auto done = send(c.action, c.type, c.data);
        ASSERT_FALSE(done);
        // Taken before kind_of, which moves the error out of `done`.
        const std::string text = done.error().display();
        EXPECT_EQ(kind_of(std::move(done)), c.kind) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    EXPECT_TRUE(snapshot() == before);
    // The rows with a broken attachment must not leave a file behind either.
    EXPECT_TRUE(file_names().empty());
}

TEST_F(HostChange, AUserEditChangesOnlyTheSettings) {
    // Sends a new username along with the settings to show that it is dropped: the answer still
    // has the old name, while the theme is taken over.
    auto done = send(SyncAction::Edit, SyncType::User,
                     Value{{"username", "mallory"}, {"settings", {{"theme", "dark"}}}});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ((*done)["username"], "someone");
    EXPECT_EQ((*done)["settings"]["theme"], "dark");
    EXPECT_EQ(queue().back(), "user edit 7");
    // Without settings in the data the user is left without any.
    auto cleared = send(SyncAction::Edit, SyncType::User, Value::object());
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_FALSE(cleared->contains("settings"));
}

// ---- attachments ----

TEST_F(HostChange, ANoteIsSavedWithItsAttachmentAndKeepsIt) {
    // Random content makes a match after reading back meaningful: it cannot come from a default or
    // leftover value.
    const Bytes first = quilm_core::crypto::random_bytes(5000);
    auto added = send(SyncAction::Add, SyncType::Note,
                      with_file(Value{{"space_id", mine_}, {"user_id", OTHER_USER}}, first));
    ASSERT_TRUE(added) << added.error().display();
    const std::string id = (*added)["id"].get<std::string>();
    // The request did not set has_file; it follows from the attachment data. In the same way the
    // author becomes user 7 although the request said 999.
    EXPECT_EQ((*added)["has_file"], true);
    EXPECT_EQ((*added)["user_id"], 7);
    EXPECT_EQ((*added)["file"]["name"], "a.bin");
    // The answer describes the file but leaves its content out, so the host does not get the bytes
    // it sent back again.
    EXPECT_FALSE((*added)["file"].contains("filedata"));
    // The note is queued before its upload.
    EXPECT_EQ(tail(2), (std::vector<std::string>{"note add " + id, "file:outgoing add " + id}));
    // The file name is built from the user's id and the note's id, which is why a later
    // replacement lands in the same file.
    EXPECT_EQ(file_names(), std::vector<std::string>{"u_7.n_" + id + ".enc"});
    EXPECT_EQ(attachment(id).value_or(Bytes{}), first);
    // The stored note carries no content of the file and nothing in clear.
    const std::string stored = snapshot();
    // Looks for the field name and for the attachment's file name: the first would mean content
    // was stored with the note, the second that its description was stored unencrypted.
    EXPECT_EQ(stored.find("filedata"), std::string::npos);
    EXPECT_EQ(stored.find("a.bin"), std::string::npos);

    // An edit without attachment data keeps the attachment; one with data replaces it.
    auto edited = send(SyncAction::Edit, SyncType::Note,
                       Value{{"id", id}, {"space_id", mine_}, {"user_id", "7"}, {"title", "t"}});
    ASSERT_TRUE(edited) << edited.error().display();
    EXPECT_EQ((*edited)["has_file"], true);
    // The host sends a note's private fields whole, the attachment's name among them.
    auto renamed = send(
        SyncAction::Edit, SyncType::Note,
        Value{{"id", id}, {"space_id", mine_}, {"user_id", "7"}, {"file", {{"name", "b.bin"}}}});
    ASSERT_TRUE(renamed) << renamed.error().display();
    EXPECT_EQ((*renamed)["has_file"], true);
    // The edit carried a file entry without filedata, so just the description changes and has_file
    // stays true. Treating such an entry as a new attachment without content would lose the file.
    EXPECT_EQ(stored_note(id).file.value_or(quilm_core::models::file::File{}).name, "b.bin");
    const Bytes second = {1, 2, 3};
    auto replaced =
        send(SyncAction::Edit, SyncType::Note,
             with_file(Value{{"id", id}, {"space_id", mine_}, {"user_id", "7"}}, second));
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_EQ(attachment(id).value_or(Bytes{}), second);
    EXPECT_EQ(queue().back(), "file:outgoing add " + id);
    // Still a single file after the replacement: the new content took the old one's place.
    EXPECT_EQ(file_names(), std::vector<std::string>{"u_7.n_" + id + ".enc"});
}

TEST_F(HostChange, AFailedAttachmentWriteOrQueueLeavesTheOldAttachmentAndTheDatabase) {
    // The first save sends no title, so a title found later can come only from the failed edit.
    const Bytes old = {7, 7, 7};
    auto added = send(SyncAction::Add, SyncType::Note,
                      with_file(Value{{"space_id", mine_}, {"user_id", "7"}}, old));
    ASSERT_TRUE(added) << added.error().display();
    const std::string id = (*added)["id"].get<std::string>();
    const std::string name = "u_7.n_" + id + ".enc";
    // The file as it lies on disk. It is compared besides the loaded content, so that a change to
    // the file is seen without relying on the reading code.
    const std::string old_bytes = raw(name);
    const Value change = with_file(
        Value{{"id", id}, {"space_id", mine_}, {"user_id", "7"}, {"title", "new"}}, Bytes{9, 9});

    // `inject` runs right before the request and `clear` right after it. A fault that stayed on
    // would spoil the checks and the next case.
    struct Fault {
        const char* name;
        std::function<void()> inject;
        std::function<void()> clear;
    };
    const std::vector<Fault> faults = {
        {"the attachment cannot be written", [&] { env_.fail_writes = true; },
         [&] { env_.fail_writes = false; }},
        {"the upload cannot be queued",
         [&] {
             // Fails the insert of the upload's queue record and lets other writes through, so it
             // strikes partway through the change. RAISE(ABORT) undoes just the statement that
             // fired the trigger; earlier writes go away only if the code rolls its transaction
             // back. ASSERT in a lambda leaves the lambda, not the test.
             ASSERT_TRUE(db().conn().execute(
                 "CREATE TEMP TRIGGER no_upload BEFORE INSERT ON brenz_objects "
                 "WHEN NEW.table_name = 'sync' AND NEW.data LIKE '%file:outgoing%' "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
         },
         [&] { ASSERT_TRUE(db().conn().execute("DROP TRIGGER no_upload")); }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        const std::string before = snapshot();
        f.inject();
        EXPECT_FALSE(send(SyncAction::Edit, SyncType::Note, change));
        // Before the checks, so that they read through a working environment.
        f.clear();
        EXPECT_TRUE(snapshot() == before);
        EXPECT_EQ(file_names(), std::vector<std::string>{name});
        EXPECT_EQ(raw(name), old_bytes);
        EXPECT_EQ(attachment(id).value_or(Bytes{}), old);
        // The edit also carried the title "new". Finding none shows that the note's own change was
        // undone together with the attachment's.
        EXPECT_EQ(stored_note(id).title, std::nullopt);
    }
}

TEST_F(HostChange, AttachmentsGoWithTheirDeleteAndTheirNote) {
    // A note without an attachment, kept for the last part as the counterexample.
    const std::string other = add_note(mine_);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto added = send(SyncAction::Add, SyncType::Note,
                          with_file(Value{{"space_id", mine_}, {"user_id", "7"}}, Bytes{1}));
        ASSERT_TRUE(added) << added.error().display();
        ids.push_back((*added)["id"].get<std::string>());
    }
    // Another user's copy of the first note's attachment, as a shared space leaves it.
    std::ofstream(folder_ + "/u_8.n_" + ids[0] + ".enc") << "copy";

    // Deleting the attachment keeps the note, without the stale description.
    ASSERT_TRUE(send(SyncAction::Delete, SyncType::File, Value{{"id", ids[0]}}));
    EXPECT_EQ(queue().back(), "file delete " + ids[0]);
    const Note kept = stored_note(ids[0]);
    EXPECT_FALSE(kept.has_file);
    EXPECT_FALSE(kept.file.has_value());
    // Both copies of the first note's attachment are gone, user 7's and user 8's, and the second
    // note's file is untouched: removal goes by note, not by user.
    EXPECT_EQ(file_names(), std::vector<std::string>{"u_7.n_" + ids[1] + ".enc"});

    // Deleting a note with an attachment queues the file's delete with the note's.
    ASSERT_TRUE(send(SyncAction::Delete, SyncType::Note, Value{{"id", ids[1]}}));
    // The file's delete comes first in the queue, then the note's.
    EXPECT_EQ(tail(2),
              (std::vector<std::string>{"file delete " + ids[1], "note delete " + ids[1]}));
    EXPECT_TRUE(file_names().empty());
    // A note without one queues only its own.
    ASSERT_TRUE(send(SyncAction::Delete, SyncType::Note, Value{{"id", other}}));
    EXPECT_EQ(queue().back(), "note delete " + other);
    // The record before the last one still belongs to the previous note's delete, so no file
    // delete was queued for this note.
    EXPECT_NE(tail(2).front(), "file delete " + other);
}

TEST_F(HostChange, ReceivedAttachmentChangesQueueTheDownloadOrRemoveTheFiles) {
    const std::string a = "A", b = "B";
    // Two users' copies of A and one of B, so the delete of A further down can show both that it
    // takes every copy and that it leaves other notes' files alone.
    for (const char* name : {"u_7.n_A.enc", "u_8.n_A.enc", "u_7.n_B.enc"}) {
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ + "/" + name) << "x";
    }
    SyncRecord added;
    // An id as the server gives it. The stored download must get one of its own, which the checks
    // below compare against this value.
    added.id = "9001";
    added.action = SyncAction::Add;
    added.type = SyncType::File;
    added.item_id = b;
    added.user_id = "8";
    added.data = Value{{"id", b}, {"body", nullptr}};
    ASSERT_TRUE(quilm_core::sync::attachment::incoming(db(), added));
    // The received "file" record is turned into "file:incoming", the type that stands for a
    // download still to be done.
    EXPECT_EQ(queue(), std::vector<std::string>{"file:incoming add B"});
    auto records = db().all<SyncRecord>("sync").value_or(std::vector<SyncRecord>{});
    ASSERT_EQ(records.size(), 1u);
    // What is queued is a new record: it has its own id and no data, but keeps the user id 8 of
    // the one who sent the file.
    EXPECT_NE(records[0].id, added.id);
    EXPECT_EQ(records[0].user_id, "8");
    EXPECT_FALSE(records[0].data.has_value());

    SyncRecord removed;
    removed.action = SyncAction::Delete;
    removed.type = SyncType::File;
    removed.item_id = a;
    ASSERT_TRUE(quilm_core::sync::attachment::incoming(db(), removed));
    EXPECT_EQ(file_names(), std::vector<std::string>{"u_7.n_B.enc"});
    // The delete acts on the files at once and queues nothing, so the one record is still B's
    // download.
    EXPECT_EQ(queue().size(), 1u);
}

// What the incoming worker stores of the server's attachment records: a download for each one
// that is no delete, but none for a file the server marked missing (it would only fail).
TEST_F(HostChange, ReceivedAttachmentRecordsQueueADownloadUnlessTheFileIsMissing) {
    // `missing` has three states: absent and false both lead to a download, and only true prevents
    // it.
    struct Case {
        const char* name;
        SyncType type;
        SyncAction action;
        std::optional<bool> missing;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"file", SyncType::File, SyncAction::Add, std::nullopt, true},
        {"file:incoming", SyncType::FileIncoming, SyncAction::Add, std::nullopt, true},
        {"file:incoming edit", SyncType::FileIncoming, SyncAction::Edit, false, true},
        {"file marked missing", SyncType::File, SyncAction::Edit, true, false},
        {"file:incoming marked missing", SyncType::FileIncoming, SyncAction::Add, true, false},
    };
    // Held as the RecordApplier type that the worker takes, so the function is called here in the
    // same form.
    const quilm_core::sync::RecordApplier apply = quilm_core::sync::incoming::apply_received;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRecord received;
        received.id = "9001";
        received.action = c.action;
        received.type = c.type;
        received.item_id = "N";
        received.user_id = "8";
        received.missing = c.missing;
        received.data = Value{{"id", "N"}, {"body", nullptr}};
        ASSERT_TRUE(apply(db(), received));
        std::vector<std::string> expected;
        if (c.queued) {
            // The queued record keeps the received action: an edit becomes "file:incoming edit N".
            // The type is always file:incoming, whichever of the two types was received.
            expected.push_back("file:incoming " +
                               std::string(quilm_core::models::sync_record::json_name(c.action)) +
                               " N");
        }
        EXPECT_EQ(queue(), expected);
        // Empties the queue, because the next case compares the whole of it.
        for (auto& r : db().all<SyncRecord>("sync").value_or(std::vector<SyncRecord>{})) {
            ASSERT_TRUE(db().remove(r));
        }
    }
}

TEST_F(HostChange, WhatTheUserWroteNeverReachesTheLog) {
    // Has to be in place before the first request, or what that request logs would be missed. The
    // debug level is chosen so that detailed messages are checked too.
    quilm_test::LogCapture log("debug");
    auto added = send(SyncAction::Add, SyncType::Note,
                      with_file(Value{{"space_id", mine_},
                                      {"user_id", "7"},
                                      {"title", "secret-title"},
                                      {"password", "hunter2-secret"}},
                                Bytes{'p', 'l', 'a', 'i', 'n'}));
    ASSERT_TRUE(added) << added.error().display();
    // A password that is a number makes this edit fail, so the log is also checked after an error,
    // where a message might quote the data it could not read.
    auto edited =
        send(SyncAction::Edit, SyncType::Note,
             Value{{"id", (*added)["id"]}, {"space_id", mine_}, {"user_id", "7"}, {"password", 5}});
    EXPECT_FALSE(edited);
    const std::string text = log.take();
    // The last entry is the start of the attachment's base64 form: "plain" encodes to "cGxhaW4=",
    // searched without its padding.
    for (const char* secret : {"hunter2-secret", "secret-title", "a.bin", "cGxhaW4"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// ---- boards move with their notes ----

TEST_F(HostChange, ABoardMovesWithItsNotesInProfileQueueAndSearch) {
    // The index must be in place before the board and notes are added, so that they are indexed in
    // their old space and the move has entries to change.
    auto index = quilm_core::search::Search::create();
    ASSERT_TRUE(index);
    *quilm_->search.lock() = std::move(*index);
    const std::string to = add_space(USER_ID, std::nullopt);
    auto board = send(SyncAction::Add, SyncType::Board,
                      Value{{"space_id", mine_}, {"user_id", "7"}, {"title", "b"}});
    ASSERT_TRUE(board) << board.error().display();
    const std::string board_id = (*board)["id"].get<std::string>();
    std::vector<std::string> notes;
    for (int i = 0; i < 3; ++i) {
        auto n = send(SyncAction::Add, SyncType::Note,
                      Value{{"space_id", mine_},
                            {"board_id", board_id},
                            {"user_id", "7"},
                            {"title", "t"},
                            {"tags", {"moving"}}});
        ASSERT_TRUE(n) << n.error().display();
        notes.push_back((*n)["id"].get<std::string>());
    }
    // Has the same space and tag as the others but no board. It must stay behind, which shows that
    // the move goes by board and not by space.
    const std::string elsewhere = add_note(mine_, std::nullopt, {"moving"});

    auto moved =
        send(SyncAction::MoveSpace, SyncType::Board, Value{{"id", board_id}, {"space_id", to}});
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, Value::object());
    auto q = queue();
    // Keeps `q.end() - 4` inside the queue. Four records are expected at its end: one for the
    // board and one for each of the three notes.
    ASSERT_GE(q.size(), 4u);
    std::vector<std::string> expected = {"board move-space " + board_id};
    // The board comes first, then its notes in the order they were made. `notes` must therefore
    // still be unsorted here.
    for (const auto& id : notes) expected.push_back("note move-space " + id);
    EXPECT_EQ(std::vector<std::string>(q.end() - 4, q.end()), expected);

    {
        // The block lets go of the profile's read lock before the notes are loaded below.
        auto profile = quilm_->profile.read();
        auto b = std::find_if(profile->boards.begin(), profile->boards.end(),
                              [&](const Board& x) { return x.id == board_id; });
        ASSERT_NE(b, profile->boards.end());
        EXPECT_EQ(b->space_id, to);
        // The title is a private field, so reading it after the move shows that the board can
        // still be opened in its new space.
        EXPECT_EQ(b->title, "b");
    }
    for (const auto& id : notes) {
        const Note n = stored_note(id);
        EXPECT_EQ(n.space_id, to);
        // Likewise for the notes: not only the space id changed, their content is still readable.
        EXPECT_EQ(n.title, "t");
    }
    // Gives the ids of the notes tagged "moving" in one space. They are sorted because the test
    // cares which notes are found, not in what order.
    const auto found_in = [&](const std::string& space) {
        quilm_core::search::Query query;
        query.space_id = space;
        query.tags = {"moving"};
        auto guard = quilm_->search.lock();
        auto found = (*guard)->find(query);
        EXPECT_TRUE(found);
        auto ids = found.value_or(quilm_core::search::Found{}).ids;
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // Sorted only now, to match found_in; the queue check above needed the order of creation.
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(found_in(to), notes);
    // The old space must find just the note without a board. An entry that the move had added to
    // the new space without removing it from the old one would show up here.
    EXPECT_EQ(found_in(mine_), std::vector<std::string>{elsewhere});
}

}  // namespace

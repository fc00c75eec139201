// The save and delete path through sync: what is stored, what is queued and in which order, how
// an edit is completed from the stored copy, what is refused, and what each in-memory update
// changes and tells.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/board.h"
#include "models/invite.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "models/user.h"
#include "search/search.h"
#include "support/logged_in.h"
#include "support/temp_dir.h"
#include "sync/detail/queue.h"
#include "sync/sync_model.h"

namespace {

namespace sync_model = quilm_core::sync::sync_model;
using quilm_core::Result;
using quilm_core::models::board::Board;
using quilm_core::models::invite::Invite;
using quilm_core::models::keychain::KeychainEntry;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using quilm_core::models::user::User;
using ravo::Value;

// Whole values are compared as JSON text, which also lets them be pasted into expected event
// strings.
std::string text(const Value& v) {
    return ravo::stringify(v).value();
}

// The add helpers go through the real save path. save_model fills in the model it is given, so the
// returned object carries the new id and key and can be used to build further items.
class SaveTest : public quilm_test::LoggedIn {
protected:
    // With skip set, the space is stored and applied but not queued. The check is an EXPECT
    // because a function that returns a value cannot use ASSERT.
    Space add_space(const char* title, bool skip = false) {
        Space s;
        s.user_id = USER_ID;
        s.title = title;
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, s, skip);
        EXPECT_TRUE(saved) << saved.error().display();
        return s;
    }
    // The space must have been saved before: its id is read here, and saving a board needs the
    // space's key. The pinned mark gives the edit test a field to leave out.
    Board add_board(const Space& space, const char* title) {
        Board b;
        b.user_id = USER_ID;
        b.space_id = *space.id;
        b.title = title;
        b.meta = Value{{"pinned", true}};
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, b, false);
        EXPECT_TRUE(saved) << saved.error().display();
        return b;
    }
    // Without a board the note lies directly in the space, which decides whether deleting a board
    // takes it along.
    Note add_note(const Space& space, const Board* board, const char* body_text) {
        Note n;
        n.user_id = USER_ID;
        n.space_id = *space.id;
        if (board) n.board_id = *board->id;
        n.text = body_text;
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, n, false);
        EXPECT_TRUE(saved) << saved.error().display();
        return n;
    }
    // Finds the id of the keychain entry for an item. "-" stands for an entry without id and
    // "none" for no entry, so a failed comparison tells the two apart.
    std::string kc_id(const std::string& item) {
        for (const auto& e : quilm_->profile.read()->keychain.entries) {
            if (e.item_id == item) return e.id.value_or("-");
        }
        return "none";
    }
    // Returns the raw row, not a model, so tests can see exactly which fields reach the database.
    // It is empty when there is no such row.
    std::optional<Value> stored(std::string_view table, const std::string& id) {
        return db().get_document(table, id).value();
    }
};

// One save makes two rows and two queued records. The test follows the new key into the keychain
// and checks that the title stays out of both the stored and the queued space.
TEST_F(SaveTest, AddingASpaceQueuesItsKeychainEntryFirst) {
    Space s = add_space("Home");
    ASSERT_TRUE(s.id && s.key);
    EXPECT_EQ(s.id->size(), 80u);
    EXPECT_EQ(s.key->bytes().size(), 32u);
    const std::string entry = kc_id(*s.id);
    // The whole queue is compared, so an extra record or a swapped order fails as well.
    EXPECT_EQ(queue(), (std::vector<std::string>{"keychain add " + entry, "space add " + *s.id}));
    // The space's key is in the keychain; the stored space is public fields only.
    EXPECT_TRUE(quilm_->profile.read()->keychain.find_key(*s.id) == *s.key);
    // The space holds no wrapped copy of its key, hence the empty key list.
    auto doc = stored("spaces", *s.id).value();
    EXPECT_FALSE(doc.contains("title"));
    EXPECT_EQ(text(doc["keys"]), "[]");
    // The queued space carries the same public fields, never the title.
    auto records = db().all<SyncRecord>("sync").value();
    // Index 1 is the space, because the keychain entry was queued before it.
    EXPECT_EQ(text(*records[1].data), text(doc));
    // The profile holds the space with its owner entry.
    auto profile = quilm_->profile.read();
    // The test gave the space no members, so the single one found here was added by the save.
    ASSERT_EQ(profile->spaces.size(), 1u);
    EXPECT_TRUE(profile->spaces[0].key == *s.key);
    ASSERT_EQ(profile->spaces[0].members.size(), 1u);
    EXPECT_EQ(profile->spaces[0].members[0].username, "someone");
}

// A batch's adds keep no copy of their items: each refers to its item's stored document, and is
// shown and sent with it. A later edit, move or delete of the item leaves every queued record
// with the data it was queued with.
TEST_F(SaveTest, ABatchsAddsReferToTheirItemsAndKeepWhatWasQueued) {
    Space s = add_space("Home");
    Space other = add_space("Away");
    // save_models works on this vector in place; the ids it assigns are read back from it below.
    std::vector<sync_model::BatchSave<Note>> batch;
    for (const char* body : {"edited later", "deleted later", "moved later", "left alone"}) {
        Note n;
        n.user_id = USER_ID;
        n.space_id = *s.id;
        n.text = body;
        batch.push_back({SyncAction::Add, std::move(n), {}});
    }
    // The callback can stop the batch by returning an error; this one lets everything through.
    ASSERT_TRUE(
        sync_model::save_models(*quilm_, batch, false, [](size_t) { return Result<void>{}; }));
    std::vector<std::string> ids;
    // Keeps the text of each stored note before anything changes it, as the measure for what the
    // queued adds must still show at the end.
    std::map<std::string, std::string> as_added;
    for (const auto& b : batch) {
        ids.push_back(*b.model.id);
        as_added[ids.back()] = text(*stored("notes", ids.back()));
    }
    // Reads the queue table directly, because get_all_pending fills in the data and would hide
    // that the note records hold none.
    const auto queued = db().all<SyncRecord>("sync");
    ASSERT_TRUE(queued) << queued.error().display();
    for (const SyncRecord& r : *queued) {
        EXPECT_TRUE(r.type != SyncType::Note || !r.data) << r.item_id;
    }

    // Makes a bare new version of a note with the same id and no key, so saving it depends on the
    // stored copy.
    const auto later = [&](const std::string& id, const std::string& space_id) {
        Note n;
        n.id = id;
        n.user_id = USER_ID;
        n.space_id = space_id;
        n.text = "the change";
        return n;
    };
    // Edit, delete and move each hit a different note, and the fourth is left untouched, so every
    // way a stored document can change under a waiting add is covered.
    Note edited = later(ids[0], *s.id);
    ASSERT_TRUE(sync_model::save_model(SyncAction::Edit, *quilm_, edited, false));
    ASSERT_TRUE(sync_model::delete_model<Note>(*quilm_, ids[1], false));
    Note moved = later(ids[2], *other.id);
    ASSERT_TRUE(sync_model::save_model(SyncAction::MoveSpace, *quilm_, moved, false));

    auto pending = quilm_core::sync::queue::get_all_pending(quilm_);
    ASSERT_TRUE(pending) << pending.error().display();
    std::vector<std::string> adds;
    // Every note record must come out with data, including the add whose note has been deleted
    // since.
    for (const SyncRecord& r : *pending) {
        if (r.type != SyncType::Note) continue;
        ASSERT_TRUE(r.data) << json_name(r.action) << " " << r.item_id;
        if (r.action == SyncAction::Add) {
            adds.push_back(r.item_id);
            EXPECT_EQ(text(*r.data), as_added[r.item_id]);
        }
    }
    // The adds keep the order of the batch.
    EXPECT_EQ(adds, ids);
    // The later records carry the item as it became.
    const auto lines = queue();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"note edit " + ids[0], "note delete " + ids[1],
                                        "note move-space " + ids[2]}));
    // The last three records are the edit, the delete and the move, so the edit is third from the
    // end. Its data must differ from the add of the same note.
    EXPECT_NE(text(*pending->at(pending->size() - 3).data), as_added[ids[0]]);
    EXPECT_EQ(text(*pending->back().data), text(*stored("notes", ids[2])));
}

TEST_F(SaveTest, AnEditIsCompletedFromTheStoredCopy) {
    Space s = add_space("Home");
    Board b = add_board(s, "Old");
    // Taken before the edit, to compare the wrapped keys afterwards.
    auto before = stored("boards", *b.id).value();
    // The host sends another owner, no key references, no meta and a new title.
    Board edit;
    edit.id = b.id;
    edit.user_id = "99";
    edit.space_id = *s.id;
    edit.title = "New";
    // The edit object is completed in place, so the checks below look at it as well as at the
    // returned JSON.
    auto json = sync_model::save_model(SyncAction::Edit, *quilm_, edit, false);
    ASSERT_TRUE(json) << json.error().display();
    EXPECT_EQ(edit.user_id, USER_ID) << "the stored owner wins";
    // The edit came without key and references: the stored references gave its key back, and
    // it is wrapped again for the space.
    EXPECT_TRUE(edit.key == *b.key);
    // The reference names the space under "s" and holds the board's key, wrapped for that space,
    // under "k".
    ASSERT_EQ((*json)["keys"].size(), 1u);
    EXPECT_EQ((*json)["keys"][0]["s"], *s.id);
    EXPECT_NE((*json)["keys"][0]["k"], before["keys"][0]["k"]) << "a fresh wrapping";
    EXPECT_EQ(text((*json)["meta"]), R"({"pinned":true})") << "a missing field comes from the copy";
    EXPECT_EQ((*json)["title"], "New");
    EXPECT_EQ(queue().back(), "board edit " + *b.id);
    // Still one board in the profile, merged, with the new title.
    auto profile = quilm_->profile.read();
    // An edit that did not find the board already in memory would leave two here.
    ASSERT_EQ(profile->boards.size(), 1u);
    EXPECT_EQ(profile->boards[0].title, "New");
}

// With no stored copy there is nothing to complete the note from, so the foreign owner stays.
// Compare the edit above, where the stored owner replaces the one sent.
TEST_F(SaveTest, AnEditOfSomethingNeverStoredIsSavedAsSent) {
    Space s = add_space("Home");
    Note n;
    n.id = "N-new";
    n.user_id = "42";
    n.space_id = *s.id;
    n.text = "hello";
    // An edit gets no key from storage here, so the test supplies one.
    n.set_key(quilm_test::key_of(9));
    auto saved = sync_model::save_model(SyncAction::Edit, *quilm_, n, false);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(n.user_id, "42");
    EXPECT_EQ(queue().back(), "note edit N-new");
    // Without an id an edit fails before anything is stored or queued.
    const size_t queued = queue().size();
    // The space is known and has a key, so the missing id is what makes this save fail.
    Note no_id;
    no_id.space_id = *s.id;
    auto r = sync_model::save_model(SyncAction::Edit, *quilm_, no_id, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"Note.id","type":"missing_field"},"file":"src/models/note","line":14,"wrapped":true})");
    EXPECT_EQ(queue().size(), queued);
}

// A space that is not in the profile and one that is there without a key give the same error, for
// boards and notes alike.
TEST_F(SaveTest, BoardsAndNotesNeedTheirSpacesKey) {
    Space keyless;
    keyless.id = "S-nokey";
    // Pushed straight into the profile, since saving a space the normal way would give it a key.
    quilm_->profile.write()->spaces.push_back(std::move(keyless));
    struct Case {
        const char* space_id;
        bool board;
    };
    for (const Case& c : {Case{"S-elsewhere", true}, Case{"S-elsewhere", false},
                          Case{"S-nokey", true}, Case{"S-nokey", false}}) {
        SCOPED_TRACE(std::string(c.space_id) + (c.board ? " board" : " note"));
        // Declared outside the branches so that both kinds of model share the error check below.
        Result<Value> r;
        if (c.board) {
            Board b;
            b.space_id = c.space_id;
            b.title = "t";
            r = sync_model::save_model(SyncAction::Add, *quilm_, b, false);
        } else {
            Note n;
            n.space_id = c.space_id;
            r = sync_model::save_model(SyncAction::Add, *quilm_, n, false);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().display(),
            std::string(R"({"err":{"message":"key for `space` not found (Some(\")") + c.space_id +
                R"x(\"))","type":"not_found"},"file":"src/quilm","line":509,"wrapped":true})x");
    }
    // The key is needed before anything is written: no row, no queued record and no board in
    // memory may remain.
    EXPECT_EQ(rows("boards") + rows("notes"), 0u);
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(quilm_->profile.read()->boards.empty());
}

// The skip flag affects only the queue. Rows and profile change as usual, both when adding and
// when deleting, and the keychain entry follows its space in both directions.
TEST_F(SaveTest, SkippingRemoteSyncStoresAndAppliesButQueuesNothing) {
    Space s = add_space("Quiet", true);
    EXPECT_EQ(rows("spaces"), 1u);
    EXPECT_EQ(rows("keychain"), 1u);
    EXPECT_EQ(quilm_->profile.read()->spaces.size(), 1u);
    EXPECT_TRUE(queue().empty());
    ASSERT_TRUE(sync_model::delete_model<Space>(*quilm_, *s.id, true));
    EXPECT_EQ(rows("spaces") + rows("keychain"), 0u);
    EXPECT_TRUE(quilm_->profile.read()->spaces.empty());
    EXPECT_TRUE(quilm_->profile.read()->keychain.entries.empty());
    EXPECT_TRUE(queue().empty());
}

// Two spaces are set up, so that the test can tell what goes with the deleted one from what must
// survive.
TEST_F(SaveTest, DeletingASpaceTakesItsKeysBoardsAndNotesLocally) {
    Space s = add_space("Doomed");
    Space other = add_space("Kept");
    Board b = add_board(s, "B");
    Note on_board = add_note(s, &b, "on the board");
    Note loose = add_note(s, nullptr, "in the space");
    Note elsewhere = add_note(other, nullptr, "elsewhere");
    const std::string entry = kc_id(*s.id);
    // The setup has queued records of its own, so the records of the delete are found by position
    // from here.
    const size_t queued = queue().size();
    ASSERT_TRUE(sync_model::delete_model<Space>(*quilm_, *s.id, false));
    // Only the keychain entry and the space itself go to the server, in that order.
    auto q = queue();
    // Exactly two more: the board and both notes of the space disappear locally without a record
    // of their own.
    ASSERT_EQ(q.size(), queued + 2);
    EXPECT_EQ(q[queued], "keychain delete " + entry);
    EXPECT_EQ(q[queued + 1], "space delete " + *s.id);
    auto records = db().all<SyncRecord>("sync").value();
    // A delete record carries nothing of the item but its id.
    EXPECT_EQ(text(*records.back().data), text(Value{{"id", *s.id}}));
    EXPECT_EQ(rows("boards"), 0u);
    EXPECT_EQ(rows("notes"), 1u);
    EXPECT_TRUE(stored("notes", *elsewhere.id));
    // The row left in each table belongs to the space that was kept.
    EXPECT_EQ(rows("spaces"), 1u);
    EXPECT_EQ(rows("keychain"), 1u);
    auto profile = quilm_->profile.read();
    ASSERT_EQ(profile->spaces.size(), 1u);
    EXPECT_EQ(profile->spaces[0].id, other.id);
    EXPECT_TRUE(profile->boards.empty());
    EXPECT_FALSE(profile->keychain.find_key(*s.id));
}

// Only notes that name the board go with it. The loose note stays, and the one new record is for
// the board, so the removal of its note is local.
TEST_F(SaveTest, DeletingABoardDeletesItsNotes) {
    Space s = add_space("Home");
    Board b = add_board(s, "B");
    Note on_board = add_note(s, &b, "x");
    Note loose = add_note(s, nullptr, "y");
    const size_t queued = queue().size();
    ASSERT_TRUE(sync_model::delete_model<Board>(*quilm_, *b.id, false));
    EXPECT_EQ(queue().size(), queued + 1);
    EXPECT_EQ(queue().back(), "board delete " + *b.id);
    EXPECT_FALSE(stored("notes", *on_board.id));
    EXPECT_TRUE(stored("notes", *loose.id));
    EXPECT_TRUE(quilm_->profile.read()->boards.empty());
}

TEST_F(SaveTest, TheHostHearsOfUpdatesOnlyWhileSyncRuns) {
    Space s = add_space("Home");
    Board b = add_board(s, "Before");
    // Two saves have happened by now, and the host has heard of neither.
    EXPECT_TRUE(host_events().empty());
    start_sync();
    // Cloned from the saved board, so the edit already has its id and key and changes the title
    // alone.
    Board edit = b.clone().value();
    edit.title = "After";
    ASSERT_TRUE(sync_model::save_model(SyncAction::Edit, *quilm_, edit, false));
    auto events = host_events();
    ASSERT_EQ(events.size(), 1u);
    auto event = ravo::parse_value(events[0]).value();
    EXPECT_EQ(event["e"], "sync:update");
    const Value& d = event["d"];
    EXPECT_EQ(d["type"], "board");
    EXPECT_EQ(d["action"], "edit");
    EXPECT_EQ(d["item_id"], *b.id);
    // The event describes a local change and not a queued record, so it has no record id and its
    // user is 0.
    EXPECT_EQ(d["user_id"], 0);
    EXPECT_FALSE(d.contains("id"));
    EXPECT_EQ(d["data"]["title"], "After") << "the board as the profile holds it, in clear";
}

TEST_F(SaveTest, UserUpdatesGoThroughEvents) {
    // Static because the hook below is a plain function pointer: its lambda cannot capture, but it
    // may use a static local.
    static int wipes = 0;
    wipes = 0;
    User u = quilm_->user.read()->clone().value();
    u.name = "Some One";
    // One action with what it should cause: the events inside the core, the events to the host,
    // the success of the call and the number of wipes.
    struct Case {
        SyncAction action;
        bool wipe_set;
        std::vector<std::string> internal;
        std::vector<std::string> host;
        bool ok;
        int wipes;
    };
    const std::string user_json = text(ravo::to_value(u).value());
    // Add and Edit send the same internal event with the whole user, a password change asks for a
    // logout, and a move does nothing. Delete wipes and then tells the host; without the hook it
    // fails and the host hears nothing.
    const std::vector<Case> cases = {
        {SyncAction::Add, true, {R"({"e":"user:edit","d":)" + user_json + "}"}, {}, true, 0},
        {SyncAction::Edit, true, {R"({"e":"user:edit","d":)" + user_json + "}"}, {}, true, 0},
        {SyncAction::ChangePassword,
         true,
         {R"({"e":"user:change-password:logout","d":{}})"},
         {},
         true,
         0},
        {SyncAction::MoveSpace, true, {}, {}, true, 0},
        {SyncAction::Delete, true, {}, {R"({"e":"user:delete","d":null})"}, true, 1},
        {SyncAction::Delete, false, {}, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(json_name(c.action)) + (c.wipe_set ? "" : " without wipe"));
        wipes = 0;
        // The unary plus turns the lambda into a function pointer, which gives both branches of
        // the condition a common type with nullptr.
        quilm_->hooks.wipe_user_data = c.wipe_set ? +[](quilm_core::quilm::Quilm&) -> Result<void> {
            ++wipes;
            return {};
        }
        : nullptr;
        // run_mem_update takes the user over, so each round hands it a fresh clone.
        EXPECT_EQ(sync_model::run_mem_update(*quilm_, u.clone().value(), c.action).has_value(),
                  c.ok);
        // Reading the events also empties the list, so each round sees only its own.
        EXPECT_EQ(internal_events(), c.internal);
        EXPECT_EQ(host_events(), c.host);
        EXPECT_EQ(wipes, c.wipes);
    }
    // The hook counts into a variable of this test, so it is removed once the table is done.
    quilm_->hooks.wipe_user_data = nullptr;
    // While sync runs the host hears of the change too; a user without id sends nothing.
    start_sync();
    ASSERT_TRUE(sync_model::run_mem_update(*quilm_, u.clone().value(), SyncAction::Edit));
    EXPECT_EQ(internal_events().size(), 1u);
    auto events = host_events();
    ASSERT_EQ(events.size(), 1u);
    auto d = ravo::parse_value(events[0]).value()["d"];
    // The three fields are joined as JSON text: the type and the item id are quoted strings, the
    // user id is the bare number 0.
    EXPECT_EQ(text(d["type"]) + text(d["item_id"]) + text(d["user_id"]), R"("user""7"0)");
    User no_id;
    auto r = sync_model::run_mem_update(*quilm_, std::move(no_id), SyncAction::Edit);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"User.id","type":"missing_field"},"file":"src/models/user","line":28,"wrapped":true})");
    // The missing id is found before either event is sent, so a failed update leaves no trace.
    EXPECT_TRUE(internal_events().empty());
    EXPECT_TRUE(host_events().empty());
}

TEST_F(SaveTest, SavingTheUserUsesItsCopy) {
    User u = quilm_->user.read()->clone().value();
    // Something the live user does not have, so that a change of the live user would show below.
    u.settings = std::map<std::string, Value>{{"default_space", "S1"}};
    auto json = sync_model::save_model(SyncAction::Edit, *quilm_, u, false);
    ASSERT_TRUE(json) << json.error().display();
    EXPECT_EQ(queue(), std::vector<std::string>{"user edit 7"});
    auto doc = stored("users", "7").value();
    // The settings are not readable in the row; what the row has instead is the text in "body".
    EXPECT_FALSE(doc.contains("settings"));
    EXPECT_TRUE(doc["body"].is_string());
    // The live user changes only when the core handles "user:edit".
    EXPECT_FALSE(quilm_->user.read()->settings);
    // The event is waiting but nothing in this test handles it, which is why the live user above
    // is still unchanged.
    EXPECT_EQ(internal_events().size(), 1u);
}

TEST_F(SaveTest, NotesAreIndexedAsStoredAndTheirFilesGoWithThem) {
    *quilm_->search.lock() = quilm_core::search::Search::create().value();
    // The space and note are added after the search index is in place, so both saving and deleting
    // the note run with one present.
    Space s = add_space("Home");
    Note n = add_note(s, nullptr, "findable words");
    // The attachment files of the note (found by the note alone: a deleted note carries only its
    // id), and one of another note.
    // (The databases live in memory, so the files lie in the test folder itself.)
    const quilm_test::TempDir folder{"quilm-save-files"};
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir = folder.path();
    // Points the file lookup at the test folder; this must happen before the delete, which
    // searches there.
    ASSERT_TRUE(quilm_core::config::merge(
        ravo::Value{{"integration_tests", {{"data_folder", folder.path()}}}}));
    // The name is made of the user id and the note id. The second file has the same user but
    // another note, so a match on the user alone would delete too much.
    const std::string mine = "u_7.n_" + *n.id + ".enc";
    const std::string other = std::string("u_7.n_other.enc");
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the delete.
    std::ofstream(dir / mine) << "x";
    std::ofstream(dir / other) << "x";
    ASSERT_TRUE(sync_model::delete_model<Note>(*quilm_, *n.id, false));
    EXPECT_FALSE(std::filesystem::exists(dir / mine));
    EXPECT_TRUE(std::filesystem::exists(dir / other));
    EXPECT_EQ(queue().back(), "note delete " + *n.id);
}

TEST_F(SaveTest, InvitesAreMergedAppendedAndRemoved) {
    // Runs one update and returns the title that mem_update left in the record's data, or "-" when
    // it left none.
    auto apply = [&](const char* id, const char* title, SyncAction action) {
        Invite i;
        if (id) i.id = id;
        i.space_id = "S";
        i.from_user_id = "8";
        i.title = title;
        SyncRecord r;
        r.action = action;
        auto done = sync_model::mem_update(*quilm_, std::move(i), r);
        EXPECT_TRUE(done) << done.error().display();
        return r.data ? std::string((*r.data)["title"]) : std::string("-");
    };
    // Lists the titles in profile order, which shows whether an invite was replaced in place or
    // appended.
    auto titles = [&] {
        std::string out;
        for (const auto& i : quilm_->profile.read()->invites) out += i.title + " ";
        return out;
    };
    // An edit of the unknown I2 appends it, while an edit of I1 changes it where it stands, giving
    // "uno two" and not "two uno". A move changes nothing, and a delete removes the invite;
    // neither fills in data.
    EXPECT_EQ(apply("I1", "one", SyncAction::Add), "one");
    EXPECT_EQ(apply("I2", "two", SyncAction::Edit), "two");
    EXPECT_EQ(apply("I1", "uno", SyncAction::Edit), "uno");
    EXPECT_EQ(titles(), "uno two ");
    EXPECT_EQ(apply("I1", "", SyncAction::MoveSpace), "-");
    EXPECT_EQ(apply("I1", "", SyncAction::Delete), "-");
    EXPECT_EQ(titles(), "two ");
}

TEST_F(SaveTest, IncomingRecords) {
    // Builds an incoming record for the note N1. The data is optional, because a delete can come
    // without any.
    auto record = [](SyncAction action, std::optional<Value> data) {
        SyncRecord r;
        r.id = "R1";
        r.action = action;
        r.item_id = "N1";
        r.type = quilm_core::models::sync_record::SyncType::Note;
        r.data = std::move(data);
        return r;
    };
    // Carries a clear title and an unknown field next to the real ones, to show what is dropped on
    // the way in.
    Value note = {{"id", "N1"},    {"space_id", "S"},   {"user_id", 7},
                  {"body", "abc"}, {"title", "clear?"}, {"unknown", 1}};
    // A missing flag, true or false, stores nothing and keeps the data.
    for (bool missing : {true, false}) {
        auto r = record(SyncAction::Add, Value{{"missing", missing}});
        ASSERT_TRUE(sync_model::incoming<Note>(db(), r));
        EXPECT_TRUE(r.data);
    }
    EXPECT_EQ(rows("notes"), 0u);
    auto r = record(SyncAction::Add, note);
    ASSERT_TRUE(sync_model::incoming<Note>(db(), r));
    auto doc = stored("notes", "N1").value();
    // The record's data is replaced by what was stored, so whatever reads the record next sees the
    // same cleaned fields as the database.
    EXPECT_EQ(text(*r.data), text(doc));
    EXPECT_FALSE(doc.contains("title"));
    // A delete works from the item id alone and needs no data; repeating it is still a success.
    auto gone = record(SyncAction::Delete, std::nullopt);
    ASSERT_TRUE(sync_model::incoming<Note>(db(), gone));
    EXPECT_EQ(rows("notes"), 0u);
    ASSERT_TRUE(sync_model::incoming<Note>(db(), gone)) << "deleting what is not stored";
    // An edit has nothing to store without data, so it fails. The message names the record id and
    // the type to help find the record.
    auto empty = record(SyncAction::Edit, std::nullopt);
    auto e = sync_model::incoming<Note>(db(), empty);
    ASSERT_FALSE(e);
    EXPECT_EQ(
        e.error().display(),
        R"x({"err":{"message":"SyncItem.data (R1 / note)","type":"missing_field"},"file":"src/sync/sync_model","line":41,"wrapped":true})x");
}

}  // namespace

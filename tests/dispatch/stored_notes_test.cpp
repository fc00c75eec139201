// A core with a joined user, against the local sync server: the note commands over what the
// user has stored (notes saved through the sync path are loaded back by id in the asked order,
// found by the search that "sync:start" builds, and their tags counted; before the start the
// searches say the index is missing), the control of the running sync, and the account
// commands that only ask the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "dispatch/dispatch.h"
#include "dispatch/support.h"
#include "models/note.h"
#include "notes/files.h"
#include "quilm/quilm.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "sync/sync.h"
#include "sync/sync_model.h"

namespace {

using quilm_core::dispatch::dispatch;
using quilm_core::models::note::Note;
using ravo::Value;

// Runs commands against a core whose user has joined on a local server, and checks results, stored
// data and the requests the server received. The fixture starts the server, configures and makes
// the core, then joins, and keeps the user's default space for the notes that tests add. Commands
// go through run(), which uses this function to build ["1", cmd, args...]; notes and files are
// instead put in place by direct calls to the sync and file code. Arguments are appended element
// by element, so an object meant as one argument has to be wrapped in an array.
Value request(const char* cmd, const Value& args = Value::array()) {
    Value req = Value::array({"1", cmd});
    for (const auto& a : args) req.push_back(a);
    return req;
}

class JoinedCore : public ::testing::Test {
protected:
    // The order matters: the server's origin goes into the configuration, which has to be set
    // before the core is made, and the join needs both.
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        ASSERT_FALSE(dir_.path().empty());
        road_test::configure(base_, Value{{"data_folder", dir_.path()},
                                          {"integration_tests", {{"data_folder", dir_.path()}}},
                                          {"api", {{"endpoint", server_.origin()}}},
                                          {"sync", {{"poll_timeout", 1}}}});
        auto made = quilm_core::quilm::Quilm::make();
        ASSERT_TRUE(made) << made.error().display();
        quilm_ = std::move(*made);
        auto joined = run("user:join", {"carol", "a long passphrase"});
        ASSERT_TRUE(joined) << joined.error().display();
        // Taken from the join's own answer; the notes and queries below use this space id.
        personal_ = (*joined)["settings"]["default_space"].get<std::string>();
    }
    // Results are ignored because a test may already have stopped the sync itself. The server goes
    // last, so it is still up during shutdown and logout.
    void TearDown() override {
        (void)quilm_core::sync::sync_shutdown(*quilm_, true);
        (void)quilm_core::accounts::logout(*quilm_);
        quilm_.reset();
        // The tests share one base name, so events left on the channel could otherwise be seen by
        // the next test.
        road_test::drain(base_ + "-events");
        server_.stop();
    }

    quilm_core::Result<Value> run(const char* cmd, const Value& args = Value::array()) {
        return dispatch(cmd, quilm_, request(cmd, args));
    }

    // Saves through the sync model instead of a command. The id is not set here but read from the
    // note after the save, and saved_note is copied at that point too, so the caller gets the id
    // and key as they stand after saving.
    std::string add_note(const std::string& title, std::vector<std::string> tags,
                         Note* saved_note = nullptr) {
        Note n;
        n.space_id = personal_;
        n.user_id = quilm_->get_user_id().value();
        n.title = title;
        n.text = title + " body";
        n.tags = std::move(tags);
        auto saved = quilm_core::sync::sync_model::save_model(
            quilm_core::sync::sync_model::SyncAction::Add, *quilm_, n, false);
        EXPECT_TRUE(saved) << saved.error().display();
        if (saved_note) *saved_note = n;
        return *n.id;
    }

    // Keeps the order of the input, so comparing titles also checks the order of the notes.
    static std::vector<std::string> titles(const Value& notes) {
        std::vector<std::string> out;
        for (const auto& n : notes) out.push_back(n["title"].get<std::string>());
        return out;
    }

    const std::string base_ = "inproc://stored-notes";
    quilm_test::SyncServer server_;
    quilm_test::TempDir dir_{"quilm-notes"};
    // Declared after the server and the folder, so on destruction it is released before either of
    // them.
    quilm_core::QuilmRef quilm_;
    std::string personal_;
};

TEST_F(JoinedCore, StoredNotesAreLoadedFoundAndCounted) {
    // The order of these saves is relied on below: beta is saved after alpha, so the newest-first
    // search must return b, then a. Gamma matches neither search word and has no tags.
    const std::string a = add_note("alpha apples", {"fruit", "red"});
    const std::string b = add_note("beta bananas", {"fruit"});
    const std::string c = add_note("gamma grapes", {});
    const Value query = {{"space_id", personal_}, {"text", "bananas OR apples"}};

    // Loading by id needs no index; ids come back in the asked order, unknown ones left out.
    auto got = run("profile:get-notes", Value::array({Value::array({c, "no-such-note", a, c})}));
    ASSERT_TRUE(got) << got.error().display();
    // The request was c, unknown, a, c: the unknown id is skipped without an error, and the
    // repeated c yields one note, at its first position.
    EXPECT_EQ(titles(*got), (std::vector<std::string>{"gamma grapes", "alpha apples"}));

    for (const char* cmd : {"profile:find-notes", "profile:find-tags"}) {
        auto before = run(cmd, Value::array({query}));
        ASSERT_FALSE(before) << cmd;
        EXPECT_NE(before.error().display().find("quilm is missing `search` object"),
                  std::string::npos)
            << cmd;
    }

    // Starting the sync is what makes the two commands refused above work, with no need to save
    // the notes again.
    ASSERT_TRUE(run("sync:start"));
    auto found = run("profile:find-notes", Value::array({query}));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ((*found)["total"], 2);
    std::vector<std::string> ids;
    for (const auto& n : (*found)["notes"]) ids.push_back(n["id"].get<std::string>());
    // Newest first, opened.
    EXPECT_EQ(ids, (std::vector<std::string>{b, a}));
    EXPECT_EQ((*found)["notes"][0]["text"], "beta bananas body");
    // Counted over the two matches: both carry "fruit", and alpha alone carries "red".
    EXPECT_EQ((*found)["tags"], Value::parse(R"([["fruit",2],["red",1]])"));

    // Without a text the query covers the whole space. Gamma is now included, but having no tags
    // it leaves the counts unchanged.
    auto tags = run("profile:find-tags", Value::array({Value{{"space_id", personal_}}}));
    ASSERT_TRUE(tags) << tags.error().display();
    EXPECT_EQ(*tags, Value::parse(R"({"tags":[["fruit",2],["red",1]]})"));
}

TEST_F(JoinedCore, SyncIsPausedResumedAndStopped) {
    auto status = [&] { return run("sync:status").value(); };
    // Joining alone does not start the sync.
    EXPECT_EQ(status(), false);
    ASSERT_TRUE(run("sync:start"));
    EXPECT_EQ(status(), true);
    ASSERT_TRUE(run("sync:pause"));
    EXPECT_EQ(status(), false);
    // Status is false both when paused and when stopped; sync_ready() tells the two apart, staying
    // true through a pause and turning false after the shutdown below.
    EXPECT_TRUE(quilm_->sync_ready()) << "paused, not stopped";
    ASSERT_TRUE(run("sync:resume"));
    EXPECT_EQ(status(), true);
    ASSERT_TRUE(run("sync:shutdown"));
    EXPECT_EQ(status(), false);
    EXPECT_FALSE(quilm_->sync_ready());
    EXPECT_FALSE(*quilm_->connected.read());
}

TEST_F(JoinedCore, AsksTheServerForUsersAndConfirmations) {
    // Drops what was recorded during SetUp, so the list compared at the end holds this test's
    // requests.
    server_.clear_requests();
    // The address is lowercased before it is sent: CAROL arrives at the server as
    // /users/email/carol.
    auto found = run("user:find-by-email", {"CAROL"});
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ((*found)["username"], "carol");
    auto none = run("user:find-by-email", {"nobody@example.com"});
    ASSERT_TRUE(none) << none.error().display();
    // An unknown user is a successful null, not an error.
    EXPECT_TRUE(none->is_null());
    auto resent = run("user:resend-confirmation");
    ASSERT_TRUE(resent) << resent.error().display();
    EXPECT_EQ(*resent, Value::object());
    std::vector<std::string> asked;
    for (const auto& r : server_.requests()) asked.push_back(r.method + " " + r.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /users/email/carol",
                                               "GET /users/email/nobody@example.com",
                                               "POST /users/confirmation/resend"}));
}

TEST_F(JoinedCore, ANotesFileIsReadBackAsBase64) {
    Note with_file;
    const std::string id = add_note("scan", {}, &with_file);
    const std::string plain = add_note("plain", {});
    // Seven bytes make two full base64 groups and one left over: 0,1,2 gives AAEC, 250,251,252
    // gives +vv8, and 'x' gives eA==. The "+" shows that the standard alphabet is used, not the
    // URL-safe one.
    const std::vector<uint8_t> bytes = {0, 1, 2, 250, 251, 252, 'x'};
    namespace files = quilm_core::notes::files;
    // Staging takes the note's key as well as its id, which is why add_note hands back the saved
    // note. The file is read through the command after the staged result is committed.
    auto staged =
        files::stage_file(*quilm_, quilm_->get_user_id().value(), id, with_file.key.value(), bytes);
    ASSERT_TRUE(staged) << staged.error().display();
    ASSERT_TRUE(files::commit_file(quilm_->env, *staged));

    auto got = run("profile:note:get-file", {id});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, "AAEC+vv8eA==");
    // An id that does not exist and a note without a file give the same error type.
    for (const std::string& none : {std::string("no-such-note"), plain}) {
        auto refused = run("profile:note:get-file", {none});
        ASSERT_FALSE(refused) << none;
        EXPECT_NE(refused.error().display().find("\"type\":\"not_found\""), std::string::npos)
            << refused.error().display();
    }
}

TEST_F(JoinedCore, FeedbackGoesToTheServerAsItIs) {
    server_.clear_requests();
    auto sent = run("feedback:send", Value::array({Value{{"body", ""}}}));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(*sent, Value::object());
    sent =
        run("feedback:send", Value::array({Value{{"body", "the search is slow"}, {"rating", 2}}}));
    ASSERT_TRUE(sent) << sent.error().display();
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests()) {
        if (r.method == "POST" && r.path == "/feedback") bodies.push_back(r.body);
    }
    // An empty body is still sent, and "rating" is dropped: of the argument, just "body" reaches
    // the server.
    EXPECT_EQ(bodies,
              (std::vector<std::string>{R"({"body":""})", R"({"body":"the search is slow"})"}));

    // Any boolean is success; anything else, or a failed call, is the call's error.
    struct Case {
        quilm_test::Fault fault;
        // The expected error type, or null when the call must succeed.
        const char* kind;
    };
    const std::vector<Case> cases = {
        {quilm_test::Fault::answer(200, "false"), nullptr},
        {quilm_test::Fault::answer(200, R"({"ok":true})"), "json_error"},
        {quilm_test::Fault::answer(500, R"({"error":"down"})"), "api"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.body);
        // once() limits the fault to a single call, so it does not carry over into the next case.
        // The fault is copied first because the case is const.
        server_.inject("POST", "/feedback", quilm_test::Fault(c.fault).once());
        auto r = run("feedback:send", Value::array({Value{{"body", "x"}}}));
        if (!c.kind) {
            EXPECT_TRUE(r) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(std::string("\"type\":\"") + c.kind + "\""),
                  std::string::npos)
            << r.error().display();
    }
}

}  // namespace

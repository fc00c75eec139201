// Attachments on the upload queue of a logged-in core, against the local sync server: a deleted
// note or attachment takes its pending upload along, so the uploads behind it go; a save whose
// file could not be put in place after its commit stands, and the upload pass or the next start
// of sync puts it in place; a start of sync completes what a crash left between a save's commit
// and its rename and clears every other temporary file of the user.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "models/protected.h"
#include "models/space.h"
#include "notes/files.h"
#include "notes/notes.h"
#include "search/search.h"
#include "support/logged_in.h"
#include "support/sync_server.h"
#include "sync/attachment_folder.h"
#include "sync/detail/attachment.h"
#include "sync/detail/file_workers.h"
#include "sync/detail/outgoing.h"
#include "sync/detail/queue.h"
#include "sync/failing_writes.h"
#include "sync/sync.h"
#include "sync/sync_model.h"

namespace {

namespace files = quilm_core::notes::files;
namespace sync = quilm_core::sync;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using quilm_test::SyncServer;
using ravo::Value;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class AttachmentQueue : public quilm_test::LoggedIn {
protected:
    void SetUp() override {
        LoggedIn::SetUp();
        files_.make();
        SyncServer::Options options;
        options.keep_alive_seconds = 1;
        server_ = std::make_unique<SyncServer>(options);
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(quilm_core::config::merge(
            Value{{"api", {{"endpoint", server_->origin()}, {"client_version_string", "test-1"}}},
                  {"sync",
                   {{"poll_timeout", 1},
                    {"enable_outgoing", true},
                    {"enable_files_outgoing", true},
                    {"enable_incoming", false},
                    {"enable_files_incoming", false}}}}));
        server_->add_user("alice", "pw");
        quilm_->api->set_auth("alice", "pw");
        quilm_->sync_config->write()->user_id = USER_ID;
        // A start of sync opens the user's sealed part.
        ASSERT_TRUE(quilm_core::models::protected_::seal(*quilm_->user.write()));
        *quilm_->search.lock() = quilm_core::search::Search::create().value();

        quilm_core::models::space::Space space;
        space.user_id = USER_ID;
        space.title = "a space";
        auto saved = sync::sync_model::save_model(SyncAction::Add, *quilm_, space, true);
        ASSERT_TRUE(saved) << saved.error().display();
        space_ = space.id.value();
        outgoing_ = std::make_unique<sync::outgoing::SyncOutgoing>(quilm_->sync_config, quilm_->api,
                                                                   quilm_->db);
    }
    void TearDown() override {
        EXPECT_TRUE(sync::sync_shutdown(*quilm_, true));
        outgoing_.reset();
        server_->stop();
        LoggedIn::TearDown();
    }
    quilm_core::env::Env* environment() override { return &env_; }

    Result<Value> send(SyncAction action, SyncType type, Value data) {
        SyncRecord record;
        record.action = action;
        record.type = type;
        record.data = std::move(data);
        return sync::sync_model::dispatch(quilm_, record);
    }
    Value note(const std::string& text, const Bytes& bytes,
               std::optional<std::string> id = std::nullopt) {
        Value v = {{"space_id", space_},
                   {"user_id", USER_ID},
                   {"text", text},
                   {"file",
                    {{"name", "a.bin"},
                     {"size", bytes.size()},
                     {"filedata", {{"data", quilm_core::codec::base64_encode(bytes)}}}}}};
        if (id) v["id"] = *id;
        return v;
    }
    // Adds a note with an attachment; its id.
    std::string add(const Bytes& bytes) {
        auto added = send(SyncAction::Add, SyncType::Note, note("a note", bytes));
        EXPECT_TRUE(added) << added.error().display();
        return added ? (*added)["id"].get<std::string>() : std::string();
    }

    // The queue, read under the database's mutex (the sync threads may be running).
    std::vector<SyncRecord> queued() {
        auto guard = quilm_->db->lock();
        auto all = sync::queue::find(**guard, std::nullopt);
        EXPECT_TRUE(all) << all.error().display();
        return all.value_or(std::vector<SyncRecord>{});
    }
    std::vector<std::string> uploads() {
        std::vector<std::string> out;
        for (const auto& r : queued())
            if (r.type == SyncType::FileOutgoing) out.push_back(r.item_id);
        return out;
    }
    // What the sync threads would do next: send the changes, then up to `n` upload passes, one
    // per queued upload.
    void sync_passes(int n = 4) {
        ASSERT_TRUE(outgoing_->run_sync());
        for (int i = 0; i < n && !uploads().empty(); ++i) {
            auto pass = sync::files::outgoing::run_sync(*outgoing_, *quilm_->api, quilm_->db);
            ASSERT_TRUE(pass) << pass.error().display();
        }
    }

    std::string file_name(const std::string& id) const { return "u_7.n_" + id + ".enc"; }
    Result<Bytes> attachment(const std::string& id) {
        auto loaded = QTRY(quilm_core::notes::load_notes(*quilm_, {id}));
        if (loaded.empty()) return quilm_core::fail(QError::not_found("no note"));
        return quilm_core::notes::load_file(*quilm_, loaded.front());
    }
    std::vector<std::string> found(const std::string& text) { return found_in(space_, text); }
    // Writes of attachment files into place fail; stages still go to disk.
    void fail_putting_in_place(bool on) {
        env_.failing_path = [](const std::string& path) { return path.ends_with(".enc"); };
        env_.fail_writes = on;
    }
    void write_raw(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(files_.folder());
        std::ofstream(files_.folder() + "/" + name, std::ios::binary) << bytes;
    }

    quilm_test::FailingWrites env_;
    quilm_test::AttachmentFolder files_;
    std::unique_ptr<SyncServer> server_;
    std::unique_ptr<sync::outgoing::SyncOutgoing> outgoing_;
    std::string space_;
};

TEST_F(AttachmentQueue, ADeletedNoteOrAttachmentTakesItsPendingUploadAlong) {
    struct Case {
        const char* name;
        SyncType deleted;
    };
    for (const Case& c :
         {Case{"the note", SyncType::Note}, Case{"its attachment", SyncType::File}}) {
        SCOPED_TRACE(c.name);
        const std::string first = add({1, 2, 3});
        EXPECT_EQ(uploads(), std::vector<std::string>{first});
        ASSERT_TRUE(send(SyncAction::Delete, c.deleted, Value{{"id", first}}));
        // Gone with the delete itself, not only once a pass has found its file missing.
        EXPECT_TRUE(uploads().empty());
        EXPECT_EQ(queued().back().action, SyncAction::Delete);

        const Bytes bytes = quilm_core::crypto::random_bytes(6000);
        const std::string second = add(bytes);
        sync_passes();
        EXPECT_TRUE(uploads().empty());
        EXPECT_EQ(server_->attachment(second), files_.raw(file_name(second)));
        EXPECT_EQ(attachment(second).value_or(Bytes{}), bytes);
        EXPECT_FALSE(server_->attachment(first));
    }
}

// A failure of the rename after the commit: the note is saved and queued, so the save answers
// with the note and reaches memory; the stage stays until the upload pass or the next start of
// sync puts it in place, whether the note had no attachment before or keeps its old one until
// then.
TEST_F(AttachmentQueue, ASaveWhoseFileIsNotPutInPlaceStandsAndIsCompletedLater) {
    struct Case {
        const char* name;
        bool edit;
        bool by_start;
    };
    const std::vector<Case> cases = {
        {"a new note, completed by its upload", false, false},
        {"an edit, completed by its upload", true, false},
        {"a new note, completed by the next start", false, true},
        {"an edit, completed by the next start", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes old = {7, 7, 7};
        std::optional<std::string> id;
        if (c.edit) {
            id = add(old);
            sync_passes();
            ASSERT_TRUE(uploads().empty());
        }
        const std::string word =
            std::string("wordof") + (c.edit ? "edit" : "add") + (c.by_start ? "start" : "pass");
        const Bytes bytes = quilm_core::crypto::random_bytes(5000);

        quilm_test::LogCapture log;
        fail_putting_in_place(true);
        auto saved = send(c.edit ? SyncAction::Edit : SyncAction::Add, SyncType::Note,
                          note(word, bytes, id));
        fail_putting_in_place(false);
        const std::string logged = log.take();
        ASSERT_TRUE(saved) << saved.error().display();
        if (!id) id = (*saved)["id"].get<std::string>();
        EXPECT_EQ((*saved)["has_file"], true);
        EXPECT_EQ(found(word), std::vector<std::string>{*id});
        EXPECT_EQ(uploads(), std::vector<std::string>{*id});
        EXPECT_NE(logged.find("error putting the saved file in place"), std::string::npos)
            << logged;
        // The old attachment (or none) until the stage is put in place.
        auto before = attachment(*id);
        EXPECT_EQ(before.value_or(Bytes{}), c.edit ? old : Bytes{});
        EXPECT_EQ(before.has_value(), c.edit);
        auto staged = files::temporary_files(quilm_->env, USER_ID);
        ASSERT_TRUE(staged) << staged.error().display();
        ASSERT_EQ(staged->size(), 1u);
        EXPECT_TRUE(staged->front().ends_with(".staged"));

        if (c.by_start) {
            sync::attachment::complete_uploads(*quilm_);
            EXPECT_EQ(attachment(*id).value_or(Bytes{}), bytes);
        }
        sync_passes();
        EXPECT_TRUE(uploads().empty());
        EXPECT_EQ(attachment(*id).value_or(Bytes{}), bytes);
        EXPECT_EQ(server_->attachment(*id), files_.raw(file_name(*id)));
        EXPECT_TRUE(files::temporary_files(quilm_->env, USER_ID)
                        .value_or(std::vector<std::string>{"unreadable"})
                        .empty());
    }
}

// What a crash between a save's commit and its rename leaves (the upload committed, its stage
// not renamed), beside what crashes before a commit or in a replacement or download leave: the
// start of sync puts the committed stage in place before any upload, and removes the rest of
// the user's temporary files; another user's, and those of a file this process is writing, stay.
TEST_F(AttachmentQueue, AStartOfSyncCompletesWhatACrashLeftAndClearsTheRest) {
    const Bytes bytes = quilm_core::crypto::random_bytes(9000);
    fail_putting_in_place(true);
    auto saved = send(SyncAction::Add, SyncType::Note, note("crashed", bytes));
    fail_putting_in_place(false);
    ASSERT_TRUE(saved) << saved.error().display();
    const std::string id = (*saved)["id"].get<std::string>();
    ASSERT_FALSE(attachment(id));

    // A later save of the note that never reached its commit, a replacement and a download cut
    // short; another user's download; and a file being written right now.
    const std::string never = std::string(80, 'f');
    write_raw(file_name(id) + "." + never + ".staged", "uncommitted");
    write_raw(file_name(id) + ".tmp-99999-0", "half a replacement");
    write_raw(file_name(id) + ".00112233aabbccdd.tmp", "half a download");
    write_raw("u_8.n_" + id + ".enc.00112233aabbccdd.tmp", "another user's");
    write_raw(file_name("busy") + ".0123456789abcdef.tmp", "being written");
    const files::InUse writing(files::file_path(USER_ID, "busy").value());

    auto started = sync::sync_start(quilm_);
    ASSERT_TRUE(started) << started.error().display();
    std::vector<std::string> expected = {"u_7.n_busy.enc.0123456789abcdef.tmp",
                                         "u_8.n_" + id + ".enc.00112233aabbccdd.tmp",
                                         file_name(id)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_.names(), expected);
    EXPECT_EQ(attachment(id).value_or(Bytes{}), bytes);

    // The sync threads send the note, then its attachment.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!uploads().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(server_->attachment(id), files_.raw(file_name(id)));
    EXPECT_EQ(files_.names(), expected);
}

}  // namespace

// The attachment workers against local sync servers: uploads of the queue's head record,
// downloads through the address the server hands out (on the same server, on a second one, or
// on a bare server that breaks the transfer), where credentials go, what a failure leaves on
// disk and in the queue, refused ids and addresses, and the workers wired into the sync threads.

#include "sync/detail/file_workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "attachment_folder.h"
#include "fixture.h"
#include "notes/files.h"
#include "support/logged_in.h"
#include "support/raw_server.h"
#include "sync/detail/incoming.h"
#include "sync/detail/queue.h"
#include "virtual_workers.h"

namespace sync_test {
namespace {

namespace sync = quilm_core::sync;
namespace files = quilm_core::sync::files;
using quilm_core::models::sync_record::SyncType;
using quilm_test::RawServer;

constexpr const char* EVENTS = "inproc://file-workers-test-events";

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// A worker frame of its own for calling the passes directly on the test's thread.
class PassWorker final : public sync::Syncer {
public:
    PassWorker(quilm::SharedSyncConfig config, sync::SharedDb db)
        : Syncer(std::move(config), nullptr, std::move(db)) {
        run_version_ = config_->read()->run_version;
    }
    std::string_view name() const override { return "files:test"; }
    const config::DefaultedKey<bool>& enable_key() const override {
        return config::SYNC_ENABLE_FILES_INCOMING;
    }
    quilm_core::Result<void> init() override { return {}; }
    quilm_core::Result<void> run_sync() override { return {}; }
};

class FileWorkersTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        folder_.make();
        ASSERT_TRUE(config::merge(Json{{"messaging", {{"events", EVENTS}}}}));
        set_sync({{"enable_files_incoming", true}, {"enable_files_outgoing", true}});
        {
            auto c = config_->write();
            c->user_id = user_id_;
            c->enabled = true;
        }
        worker_ = std::make_unique<PassWorker>(config_, db_);
        other_ = std::make_unique<SyncServer>(server_options());
        ASSERT_TRUE(other_->start());
        (void)host_events();
    }
    void TearDown() override {
        if (other_) other_->stop();
        SyncFixture::TearDown();
        (void)host_events();
    }

    quilm_core::Result<void> upload_pass() {
        return files::outgoing::run_sync(*worker_, *api_, db_);
    }
    quilm_core::Result<void> download_pass() {
        return files::incoming::run_sync(*worker_, *api_, db_);
    }

    void queue_record(const std::string& id, SyncType type, const std::string& item_id) {
        SyncRecord r;
        r.id = id;
        r.type = type;
        r.item_id = item_id;
        r.user_id = user_id_;
        auto g = db_->lock();
        auto saved = (*g)->save(r);
        ASSERT_TRUE(saved) << saved.error().display();
    }
    std::vector<SyncRecord> queued() {
        auto g = db_->lock();
        auto all = sync::queue::find(**g, std::nullopt);
        EXPECT_TRUE(all) << all.error().display();
        return all.value_or(std::vector<SyncRecord>{});
    }
    std::optional<SyncRecord> queued(const std::string& id) {
        for (auto& r : queued())
            if (r.id == id) return r;
        return std::nullopt;
    }
    void drop(const std::string& id) {
        auto r = queued(id);
        ASSERT_TRUE(r);
        auto g = db_->lock();
        ASSERT_TRUE((*g)->remove(*r));
    }
    void freeze(const std::string& id) {
        auto r = queued(id);
        ASSERT_TRUE(r);
        r->frozen = true;
        auto g = db_->lock();
        ASSERT_TRUE((*g)->save(*r));
    }

    std::string name_of(const std::string& note) { return "u_" + user_id_ + ".n_" + note + ".enc"; }
    void write_attachment(const std::string& note, const std::string& bytes) {
        auto path = quilm_core::notes::files::file_path(user_id_, note);
        ASSERT_TRUE(path) << path.error().display();
        std::filesystem::create_directories(folder_.folder());
        std::ofstream(*path, std::ios::binary) << bytes;
    }

    // The host events sent since the last call, as written on the events channel.
    std::vector<Json> host_events() {
        std::vector<Json> out;
        while (true) {
            auto got = drovane::recv_nb(EVENTS);
            if (!got || !*got) break;
            out.push_back(Json::parse((*got)->to_string()));
        }
        return out;
    }
    static Json event(const std::string& name, const std::string& note) {
        return Json{{"e", name}, {"d", {{"note_id", note}}}};
    }

    quilm_test::AttachmentFolder folder_;
    std::unique_ptr<PassWorker> worker_;
    std::unique_ptr<SyncServer> other_;
};

// ---- uploads ----

TEST_F(FileWorkersTest, UploadSendsTheFileAsItLiesAndTakesTheRecordOutOfTheQueue) {
    // Sizes around the piece size; the note id needs encoding as one path segment.
    struct Case {
        std::string note;
        size_t size;
    };
    const std::vector<Case> cases = {{"n1", 10000}, {"n 2%:x", 4096}, {"n3", 0}, {"n4", 4097}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const std::string bytes = random_bytes(c.size, seed++);
        write_attachment(c.note, bytes);
        queue_record("r-" + std::to_string(seed), SyncType::FileOutgoing, c.note);
        server_->clear_requests();

        auto pass = upload_pass();
        ASSERT_TRUE(pass) << pass.error().display();
        EXPECT_EQ(server_->attachment(c.note), bytes);
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(host_events(), std::vector<Json>{event("sync:file:uploaded", c.note)});

        const auto reqs = server_->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "PUT");
        EXPECT_EQ(reqs[0].target,
                  "/notes/" + quilm_core::api::encode_segment(c.note) + "/attachment");
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(reqs[0].has_header("Authorization"));
        EXPECT_TRUE(reqs[0].chunked);
        // The server's sync id of the upload is skipped by incoming sync.
        const auto records = server_->records(user_id_);
        ASSERT_FALSE(records.empty());
        // The server's record of the change reads as one, so the account's devices can sync it.
        auto change = quilm_core::models::model::from_value<SyncRecord>(records.back());
        ASSERT_TRUE(change) << change.error().display();
        EXPECT_EQ(change->user_id, user_id_);
        EXPECT_EQ(change->item_id, c.note);
        auto g = db_->lock();
        auto ignored = sync::incoming::get_ignored(**g);
        ASSERT_TRUE(ignored);
        ASSERT_FALSE(ignored->empty());
        EXPECT_EQ(ignored->back(), records.back()["id"].get<std::string>());
    }
}

TEST_F(FileWorkersTest, UploadWaitsForEveryOlderRecordOfTheQueue) {
    write_attachment("n1", "bytes");
    queue_record("r1", SyncType::Note, "n1");
    queue_record("r2", SyncType::FileOutgoing, "n1");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(upload_pass());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(queued().size(), 2u);
    EXPECT_TRUE(host_events().empty());

    // Once the note change has left the queue the upload goes.
    drop("r1");
    ASSERT_TRUE(upload_pass());
    EXPECT_EQ(server_->attachment("n1"), "bytes");
    EXPECT_TRUE(queued().empty());
}

TEST_F(FileWorkersTest, FailedUploadsAreCountedAndAFrozenHeadIsStillTried) {
    write_attachment("n1", "bytes");
    queue_record("r1", SyncType::FileOutgoing, "n1");
    server_->inject("PUT", "/notes/n1/attachment", Fault::answer(500, R"({"error":"down"})"));
    for (uint32_t i = 1; i <= 5; ++i) {
        auto pass = upload_pass();
        ASSERT_FALSE(pass);
        EXPECT_EQ(innermost(pass.error()).kind(), QError::Kind::Api);
        auto r = queued("r1");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->errcount, std::min(i, 4u));
        EXPECT_EQ(r->frozen, i == 5);
    }
    server_->clear_faults();
    ASSERT_TRUE(upload_pass());
    EXPECT_EQ(server_->attachment("n1"), "bytes");
    EXPECT_TRUE(queued().empty());
}

TEST_F(FileWorkersTest, UploadWithoutUserIdIsNotCounted) {
    queue_record("r1", SyncType::FileOutgoing, "n1");
    write_attachment("n1", "bytes");
    config_->write()->user_id.reset();
    auto no_user = upload_pass();
    ASSERT_FALSE(no_user);
    EXPECT_EQ(std::string(no_user.error().site().file), "src/sync/files/outgoing");
    EXPECT_EQ(no_user.error().site().line, 71u);
    EXPECT_EQ(queued("r1")->errcount, 0u);
    EXPECT_TRUE(server_->requests().empty());
}

// What a crash or a failed rename after a save's commit leaves, and a note deleted behind its
// upload, as the head upload finds them: a stage named after a queued upload holds committed
// content and is put in place (only the newest upload of a note has the content that stays), a
// record without file or stage leaves the queue, and a file being written waits.
TEST_F(FileWorkersTest, TheHeadUploadCompletesItsStageOrLeavesWhenItsFileIsGone) {
    struct Case {
        std::string name;
        std::optional<std::string> file;        // the note's attachment file before the pass
        std::optional<std::string> stage;       // the stage of the head upload
        bool newer_upload;                      // a newer upload of the note is queued
        bool writing;                           // this process is writing the note's file
        std::optional<std::string> uploaded;    // what the first pass sends for the note
        std::optional<std::string> file_after;  // the note's attachment file after it
    };
    const std::vector<Case> cases = {
        {"file gone", {}, {}, false, false, {}, {}},
        {"committed stage, no file before", {}, "staged", false, false, "staged", "staged"},
        {"committed stage over the old file", "old", "new", false, false, "new", "new"},
        {"stage of an upload that a newer save replaced", "newest", "older", true, false, "newest",
         "newest"},
        {"file being written", {}, {}, false, true, {}, {}},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids of this row's own: its note, the note behind it, and three records in queue order.
        const std::string tag = std::to_string(row++);
        const std::string n = std::string("n") + tag, m = std::string("m") + tag;
        const std::string head = tag + "a", newer = tag + "b", behind = tag + "z";
        std::filesystem::create_directories(folder_.folder());
        if (c.file) write_attachment(n, *c.file);
        if (c.stage) {
            auto stage = quilm_core::notes::files::record_stage(user_id_, n, head);
            ASSERT_TRUE(stage) << stage.error().display();
            std::ofstream(stage->staged_path, std::ios::binary) << *c.stage;
        }
        queue_record(head, SyncType::FileOutgoing, n);
        if (c.newer_upload) queue_record(newer, SyncType::FileOutgoing, n);
        // An upload of another note waits behind them.
        write_attachment(m, "behind");
        queue_record(behind, SyncType::FileOutgoing, m);
        std::optional<quilm_core::notes::files::InUse> writing;
        if (c.writing) writing.emplace(quilm_core::notes::files::file_path(user_id_, n).value());
        server_->clear_requests();

        quilm_test::LogCapture log;
        auto pass = upload_pass();
        ASSERT_TRUE(pass) << pass.error().display();
        const std::string logged = log.take();
        EXPECT_EQ(server_->attachment(n), c.uploaded);
        EXPECT_EQ(server_->requests().size(), c.uploaded ? 1u : 0u);
        std::vector<std::string> left;
        for (const auto& r : queued()) left.push_back(r.id.value_or(""));
        std::vector<std::string> expected_left;
        if (c.writing) expected_left.push_back(head);
        if (c.newer_upload) expected_left.push_back(newer);
        expected_left.push_back(behind);
        EXPECT_EQ(left, expected_left);
        // Only the attachment files themselves stay.
        std::vector<std::string> names = {name_of(m)};
        if (c.file_after) names.push_back(name_of(n));
        EXPECT_EQ(folder_.names(), names);
        if (c.file_after) {
            EXPECT_EQ(folder_.raw(name_of(n)), *c.file_after);
        }
        const bool dropped = !c.writing && !c.file && !c.stage;
        EXPECT_EQ(quilm_test::count_of(logged, "dropping the upload of note " + n),
                  dropped ? 1u : 0u)
            << logged;

        // The uploads behind go on: the next passes send everything left.
        writing.reset();
        for (int i = 0; i < 3 && !queued().empty(); ++i) ASSERT_TRUE(upload_pass());
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(server_->attachment(m), "behind");
        std::filesystem::remove_all(folder_.folder());
        (void)host_events();
    }
}

// The server's record of an upload can reach incoming sync before the upload's answer puts its
// id on the ignore list: it is this device's own change all the same, and nothing of it is
// applied (a download would fetch back the file just sent).
TEST_F(FileWorkersTest, TheServersRecordOfAnUploadHeardEarlyIsNotFetchedBack) {
    write_attachment("n1", "bytes");
    queue_record("r1", SyncType::FileOutgoing, "n1");
    ASSERT_TRUE(upload_pass());
    ASSERT_TRUE(queued().empty());
    const auto records = server_->records(user_id_);
    ASSERT_FALSE(records.empty());
    // As incoming sync read the ignore list before the upload's answer came.
    {
        auto g = db_->lock();
        ASSERT_TRUE((*g)->kv_delete(sync::incoming::IGNORE_KEY));
    }
    std::vector<std::string> applied;
    sync::incoming::SyncIncoming incoming(
        config_, api_, db_, [&](storage::Storage&, SyncRecord& r) -> quilm_core::Result<void> {
            applied.push_back(r.item_id);
            return {};
        });
    auto reply = sync::incoming::parse_sync_response(
        Json{{"records", Json::array({records.back()})}, {"sync_id", records.back()["id"]}}.dump());
    ASSERT_TRUE(reply) << reply.error().display();
    ASSERT_TRUE(incoming.update_local_db_from_api_sync(std::move(*reply), true));
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(FileWorkersTest, UploadAnswerReading) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> ids;  // none with `ok` false: unreadable
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({"sync_ids":[1,"2"]})", std::vector<std::string>{"1", "2"}, true},
        {R"({"other":1})", std::nullopt, true},
        {R"({"sync_ids":null})", std::nullopt, true},
        {R"([[7]])", std::vector<std::string>{"7"}, true},
        {R"({"sync_ids":[1],"sync_ids":[2]})", std::nullopt, false},
        {R"({"sync_ids":{}})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = files::outgoing::parse_upload_res(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), QError::Kind::JSON) << c.text;
            continue;
        }
        EXPECT_EQ(r->sync_ids, c.ids) << c.text;
    }
}

// ---- downloads ----

TEST_F(FileWorkersTest, DownloadReplacesTheFileRemovesTheRecordAndTellsTheHost) {
    const std::string bytes = random_bytes(20000, 9);
    write_attachment("n1", "previous");
    server_->set_attachment("n1", bytes);
    queue_record("r1", SyncType::FileIncoming, "n1");
    ASSERT_TRUE(download_pass());
    EXPECT_EQ(folder_.names(), std::vector<std::string>{name_of("n1")});
    EXPECT_EQ(folder_.raw(name_of("n1")), bytes);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(host_events(), std::vector<Json>{event("sync:file:downloaded", "n1")});
    // The address lies on the endpoint's own origin: it gets the credentials.
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/files/n1");
    EXPECT_TRUE(reqs[1].has_header("Authorization"));
}

TEST_F(FileWorkersTest, AddressOnAnotherServerGetsNoCredentials) {
    const std::string bytes = random_bytes(5000, 4);
    other_->set_attachment("n1", bytes);
    other_->set_attachment("n2", bytes + "2");
    server_->set_file_origin(other_->origin());
    queue_record("r1", SyncType::FileIncoming, "n1");
    ASSERT_TRUE(download_pass());
    EXPECT_EQ(folder_.raw(name_of("n1")), bytes);

    // An address on the endpoint's server that redirects to the other one.
    server_->set_file_origin("");
    server_->set_attachment("n2", "unused");
    server_->inject("GET", "/files/n2", Fault::redirect(302, other_->origin() + "/files/n2"));
    queue_record("r2", SyncType::FileIncoming, "n2");
    ASSERT_TRUE(download_pass());
    EXPECT_EQ(folder_.raw(name_of("n2")), bytes + "2");
    EXPECT_TRUE(queued().empty());

    const auto reqs = other_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        for (const char* h : {"Authorization", "X-Quilm-Client", "Content-Type"})
            EXPECT_FALSE(r.has_header(h)) << r.target << " " << h;
    }
    // The hop on the endpoint's server carried them.
    const auto own = server_->requests();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back().target, "/files/n2");
    EXPECT_TRUE(own.back().has_header("Authorization"));
}

TEST_F(FileWorkersTest, FailedDownloadLeavesThePreviousFileAndCountsOnTheRecord) {
    RawServer truncated("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part");
    RawServer broken_chunks(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n10\r\nab");
    RawServer no_answer("");
    for (auto* s : {&truncated, &broken_chunks, &no_answer}) ASSERT_TRUE(s->start());
    auto raw_origin = [](const RawServer& s) {
        return "http://127.0.0.1:" + std::to_string(s.port());
    };
    other_->set_attachment("n1", "new content");

    struct Case {
        std::string name;
        std::function<void()> arrange;
        QError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"500 from the file address",
         [&] {
             server_->set_file_origin(other_->origin());
             other_->inject("GET", "/files/n1", Fault::answer(500, R"({"error":"down"})"));
         },
         QError::Kind::Api},
        {"no location for the file", [&] { server_->set_file_origin(""); }, QError::Kind::Api},
        {"truncated body", [&] { server_->set_file_origin(raw_origin(truncated)); },
         QError::Kind::Msg},
        {"chunks cut short", [&] { server_->set_file_origin(raw_origin(broken_chunks)); },
         QError::Kind::Msg},
        {"connection closed without answer",
         [&] { server_->set_file_origin(raw_origin(no_answer)); }, QError::Kind::Msg},
        {"redirect to a file address",
         [&] {
             server_->set_file_origin(other_->origin());
             other_->inject("GET", "/files/n1", Fault::redirect(302, "file:///etc/passwd"));
         },
         QError::Kind::Api},
        {"ftp address",
         [&] {
             server_->inject("GET", "/notes/n1/attachment",
                             Fault::answer(200, R"("ftp://127.0.0.1/files/n1")"));
         },
         QError::Kind::BadValue},
        {"file address",
         [&] {
             server_->inject("GET", "/notes/n1/attachment",
                             Fault::answer(200, R"("file:///etc/passwd")"));
         },
         QError::Kind::BadValue},
    };
    write_attachment("n1", "previous");
    queue_record("r1", SyncType::FileIncoming, "n1");
    uint32_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_faults();
        other_->clear_faults();
        c.arrange();
        auto pass = download_pass();
        ASSERT_FALSE(pass);
        EXPECT_EQ(innermost(pass.error()).kind(), c.kind) << pass.error().display();
        EXPECT_EQ(folder_.names(), std::vector<std::string>{name_of("n1")});
        EXPECT_EQ(folder_.raw(name_of("n1")), "previous");
        EXPECT_TRUE(host_events().empty());
        ++count;
        auto r = queued("r1");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->errcount, std::min(count, 4u));
        // Unfrozen for the next case; the count stays.
        r->frozen = false;
        auto g = db_->lock();
        ASSERT_TRUE((*g)->save(*r));
    }
    for (auto* s : {&truncated, &broken_chunks, &no_answer}) s->stop();
}

TEST_F(FileWorkersTest, ErrorStatusOfTheFileAddressIsAnApiErrorWithItsBody) {
    server_->set_file_origin(other_->origin());
    other_->inject("GET", "/files/n1", Fault::answer(404, R"({"error":"gone"})"));
    queue_record("r1", SyncType::FileIncoming, "n1");
    auto pass = download_pass();
    ASSERT_FALSE(pass);
    EXPECT_EQ(std::string(pass.error().site().file), "src/sync/files/incoming");
    EXPECT_EQ(pass.error().site().line, 116u);
    EXPECT_EQ(innermost(pass.error()).status(), 404);
    ASSERT_NE(innermost(pass.error()).body(), nullptr);
    EXPECT_EQ(*innermost(pass.error()).body(), Json({{"error", "gone"}}));
    EXPECT_TRUE(folder_.names().empty());
}

TEST_F(FileWorkersTest, SecondFailingDownloadEndsThePassAndFrozenOnesAreSkipped) {
    for (const char* n : {"n1", "n2", "n3", "n4"}) server_->set_attachment(n, std::string("b") + n);
    server_->inject("GET", "/files/n2", Fault::answer(500, "{}"));
    queue_record("r0", SyncType::FileIncoming, "n4");
    freeze("r0");
    queue_record("r1", SyncType::FileIncoming, "n1");
    queue_record("r2", SyncType::FileIncoming, "n2");
    queue_record("r3", SyncType::FileIncoming, "n3");
    ASSERT_FALSE(download_pass());
    EXPECT_EQ(folder_.names(), std::vector<std::string>{name_of("n1")});
    EXPECT_EQ(host_events(), std::vector<Json>{event("sync:file:downloaded", "n1")});
    EXPECT_FALSE(queued("r1"));
    EXPECT_EQ(queued("r2")->errcount, 1u);
    EXPECT_EQ(queued("r3")->errcount, 0u);
    EXPECT_EQ(queued("r0")->errcount, 0u);

    server_->clear_faults();
    ASSERT_TRUE(download_pass());
    EXPECT_EQ(folder_.names(),
              (std::vector<std::string>{name_of("n1"), name_of("n2"), name_of("n3")}));
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued().front().id, "r0");
}

TEST_F(FileWorkersTest, IdsThatCouldNameAnotherFileAreRefusedBeforeAnyRequest) {
    write_attachment("n1", "previous");
    const auto before = folder_.names();
    for (const std::string id : {"../n1", "a/b", "x\\y", "*", "n?"}) {
        SCOPED_TRACE(id);
        for (SyncType type : {SyncType::FileIncoming, SyncType::FileOutgoing}) {
            server_->clear_requests();
            queue_record("r1", type, id);
            auto pass = type == SyncType::FileIncoming ? download_pass() : upload_pass();
            ASSERT_FALSE(pass);
            EXPECT_EQ(innermost(pass.error()).kind(), QError::Kind::BadValue);
            EXPECT_TRUE(server_->requests().empty());
            EXPECT_EQ(folder_.names(), before);
            EXPECT_EQ(folder_.raw(name_of("n1")), "previous");
            drop("r1");
        }
    }
}

TEST_F(FileWorkersTest, StopEndsALongDownloadWithoutCountingIt) {
    write_attachment("n1", "previous");
    server_->set_file_origin(other_->origin());
    other_->inject("GET", "/files/n1", Fault::trickle(std::string(400, 'x'), 25ms));
    queue_record("r1", SyncType::FileIncoming, "n1");
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        config_->write()->quit = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto pass = download_pass();
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(pass);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(folder_.raw(name_of("n1")), "previous");
    EXPECT_EQ(folder_.names(), std::vector<std::string>{name_of("n1")});
    EXPECT_EQ(queued("r1")->errcount, 0u);
}

TEST(FileAddresses, CredentialsGoOnlyBelowTheEndpoint) {
    struct Case {
        const char* url;
        const char* endpoint;
        bool sends;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/files/n1", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080/api/files/n1?sig=1", "http://127.0.0.1:8080/api", true},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api/", true},
        {"HTTP://127.0.0.1:8080/api/x", "http://127.0.0.1:8080/api", true},
        {"https://example.com/api/x", "https://example.com:443/api", true},
        {"http://127.0.0.1:8080/apix/files", "http://127.0.0.1:8080/api", false},
        {"http://127.0.0.1:8080/files/n1", "http://127.0.0.1:8080/api", false},
        {"http://127.0.0.1:8080/api/../files", "http://127.0.0.1:8080/api", false},
        {"http://127.0.0.1:8080/api/%2E%2E/files", "http://127.0.0.1:8080/api", false},
        {"http://127.0.0.1:8081/files/n1", "http://127.0.0.1:8080", false},
        {"https://127.0.0.1:8080/files/n1", "http://127.0.0.1:8080", false},
        {"http://evil.example/http://127.0.0.1:8080/x", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:8080@evil.example/x", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:8080.evil.example/x", "http://127.0.0.1:8080", false},
        {"ftp://127.0.0.1:8080/x", "http://127.0.0.1:8080", false},
        {"file:///etc/passwd", "http://127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::incoming::sends_credentials(c.url, c.endpoint), c.sends)
            << c.url << " for " << c.endpoint;
    }
}

TEST(FileAddresses, LoggedWithoutQueryOrUserPart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://cdn.example/f/n1?X-Signature=secret&e=1", "https://cdn.example/f/n1"},
        {"https://user:pw@cdn.example/f/n1#frag", "https://cdn.example/f/n1"},
        {"http://127.0.0.1:80/files/n1", "http://127.0.0.1:80/files/n1"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(files::incoming::loggable_url(url), shown);
}

// ---- the workers in the sync threads ----

TEST_F(FileWorkersTest, SyncThreadsUploadAndDownload) {
    write_attachment("up", "to the server");
    queue_record("r1", SyncType::FileOutgoing, "up");
    server_->set_attachment("down", "from the server");
    queue_record("r2", SyncType::FileIncoming, "down");
    config_->write()->next_run();
    quilm_core::env::VirtualEnv venv;
    auto state = start_on(venv, config_, api_, db_);
    ASSERT_TRUE(state) << state.error().display();
    // Stopped and joined however the test ends: the threads wait on `venv`.
    struct Joined {
        quilm::SyncState& state;
        ~Joined() {
            state.shutdown();
            for (auto& t : state.join_handles)
                if (t.thread.joinable()) t.thread.join();
        }
    } joined{*state};
    EXPECT_TRUE(pause_until(venv, [&] { return queued().empty(); }));
    EXPECT_EQ(server_->attachment("up"), "to the server");
    EXPECT_EQ(folder_.raw(name_of("down")), "from the server");
}

}  // namespace
}  // namespace sync_test

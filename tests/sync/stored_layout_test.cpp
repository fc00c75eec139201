// User databases written by earlier builds of the core, each kept as a file beside this test: what
// they store (the notes' sealed documents and their index rows, the keychain, the outgoing queue
// and its records' data) must stay readable by every later build. Each database opens, its notes
// open with their space's key and are found by the search, and its queue goes to the server as
// it was queued, leaving the queue empty.
//
// The fixture is written by the writer below, which saves through the core's own save path
// (single saves, a batch of new notes, an edit, a delete). Write a new one only when the stored
// layout changes on purpose, under a new name added to FIXTURES, keeping the old ones tested:
//   QUILM_WRITE_STORED_LAYOUT=<folder> stored_layout_test --gtest_filter='StoredLayoutWriter.*'

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "fixture.h"
#include "models/board.h"
#include "models/note.h"
#include "models/protected.h"
#include "models/space.h"
#include "search/search.h"
#include "support/logged_in.h"
#include "support/temp_dir.h"
#include "sync/detail/outgoing.h"
#include "sync/detail/queue.h"
#include "sync/sync_model.h"

namespace {

namespace protected_ = quilm_core::models::protected_;
namespace sync_model = quilm_core::sync::sync_model;
using quilm_core::crypto::key::Key;
using quilm_core::models::board::Board;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using Json = nlohmann::json;

// The fixtures: each a database and what the writer knew of it (the space's key, the notes as
// written, the queue in order), by the layout it was written in:
//   user-db-2026-12     every queued record carries its data
//   user-db-2026-12-28  a batch's adds refer to their items' stored documents
// The writer writes the last.
constexpr const char* FIXTURES[] = {"user-db-2026-12", "user-db-2026-12-28"};
constexpr const char* WRITES = FIXTURES[std::size(FIXTURES) - 1];

std::string fixture(const std::string& name, const std::string& suffix) {
    return std::string(QUILM_FIXTURES_DIR) + "/" + name + suffix;
}

// "type action item_id" of a record.
std::string line_of(const SyncRecord& r) {
    return std::string(json_name(r.type)) + " " + std::string(json_name(r.action)) + " " +
           r.item_id;
}

// ---- the writer ----

class StoredLayoutWriter : public quilm_test::LoggedIn {
protected:
    Note note(const Space& space, const Board* board, const char* title, const char* text) {
        Note n;
        n.user_id = USER_ID;
        n.space_id = *space.id;
        if (board) n.board_id = *board->id;
        n.title = title;
        n.text = text;
        return n;
    }
};

TEST_F(StoredLayoutWriter, WritesTheFixture) {
    const char* folder = std::getenv("QUILM_WRITE_STORED_LAYOUT");
    if (!folder) GTEST_SKIP() << "writes the fixture only when QUILM_WRITE_STORED_LAYOUT is set";
    const std::string path = std::string(folder) + "/" + WRITES + ".sqlite";
    std::filesystem::remove(path);
    auto opened = quilm_core::storage::Storage::open(path, quilm_core::schema::get_schema());
    ASSERT_TRUE(opened) << opened.error().display();
    *quilm_->db->lock() = std::move(*opened);

    Space space;
    space.user_id = USER_ID;
    space.title = "Fixture";
    ASSERT_TRUE(sync_model::save_model(SyncAction::Add, *quilm_, space, false));
    Board board;
    board.user_id = USER_ID;
    board.space_id = *space.id;
    board.title = "Plans";
    ASSERT_TRUE(sync_model::save_model(SyncAction::Add, *quilm_, board, false));
    Note single = note(space, &board, "Trip", "a kestrel over the marsh");
    ASSERT_TRUE(sync_model::save_model(SyncAction::Add, *quilm_, single, false));
    std::vector<sync_model::BatchSave<Note>> batch;
    batch.push_back({SyncAction::Add, note(space, nullptr, "Shopping", "apples and bread"), {}});
    batch.push_back({SyncAction::Add, note(space, &board, "Reading", "a book on lichens"), {}});
    batch.push_back({SyncAction::Add, note(space, nullptr, "Gone", "deleted before it went"), {}});
    ASSERT_TRUE(sync_model::save_models(*quilm_, batch, false,
                                        [](size_t) { return quilm_core::Result<void>{}; }));
    Note edited = std::move(batch[0].model);
    edited.text = "apples, bread and quinces";
    ASSERT_TRUE(sync_model::save_model(SyncAction::Edit, *quilm_, edited, false));
    ASSERT_TRUE(sync_model::delete_model<Note>(*quilm_, *batch[2].model.id, false));

    Json manifest = {{"space_id", *space.id},
                     {"space_key", quilm_core::codec::hex_encode(space.key->bytes())}};
    // The texts as written: a saved model holds its sealed form.
    manifest["notes"] = Json::array(
        {{{"id", *single.id}, {"title", "Trip"}, {"text", "a kestrel over the marsh"}},
         {{"id", *edited.id}, {"title", "Shopping"}, {"text", "apples, bread and quinces"}},
         {{"id", *batch[1].model.id}, {"title", "Reading"}, {"text", "a book on lichens"}}});
    auto queue = quilm_core::sync::queue::find(db(), std::nullopt);
    ASSERT_TRUE(queue) << queue.error().display();
    for (const SyncRecord& r : *queue) manifest["queue"].push_back(line_of(r));
    // Closed, so that the write-ahead log is folded into the one file kept.
    *quilm_->db->lock() = std::nullopt;
    std::ofstream(std::string(folder) + "/" + WRITES + ".json") << manifest.dump(2) << "\n";
}

// ---- the check ----

class StoredLayout : public sync_test::SyncFixture,
                     public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_TRUE(quilm_core::config::merge(
            Json{{"messaging", {{"events", "inproc://stored-layout-events"}}}}));
        std::ifstream in(fixture(GetParam(), ".json"));
        ASSERT_TRUE(in) << "no fixture at " << fixture(GetParam(), ".json");
        manifest_ = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        const std::string copy = dir_.at("user.sqlite");
        std::filesystem::copy_file(fixture(GetParam(), ".sqlite"), copy);
        auto opened = quilm_core::storage::Storage::open(copy, quilm_core::schema::get_schema());
        ASSERT_TRUE(opened) << opened.error().display();
        *db_->lock() = std::move(*opened);
        auto key = quilm_core::codec::hex_decode(manifest_["space_key"].get<std::string>());
        ASSERT_TRUE(key);
        space_key_ = Key(*key);
    }

    // The stored note `id`, opened with the space's key.
    Note opened(const std::string& id) {
        auto stored = (*db_->lock())->get<Note>("notes", id);
        EXPECT_TRUE(stored && *stored) << "note " << id << " is not stored";
        if (!stored || !*stored) return {};
        Note n = std::move(**stored);
        EXPECT_TRUE(n.keys && !n.keys->empty());
        auto key = protected_::decrypt_key(space_key_, n.keys->front().k);
        EXPECT_TRUE(key) << key.error().display();
        if (!key) return n;
        n.set_key(std::move(*key));
        auto body = protected_::open(n);
        EXPECT_TRUE(body) << body.error().display();
        return n;
    }

    std::vector<std::string> queued() {
        std::vector<std::string> out;
        auto records = quilm_core::sync::queue::find(**db_->lock(), std::nullopt);
        EXPECT_TRUE(records) << records.error().display();
        for (const SyncRecord& r : records.value_or(std::vector<SyncRecord>{})) {
            out.push_back(line_of(r));
        }
        return out;
    }

    void TearDown() override {
        quilm_test::drain("inproc://stored-layout-events");
        SyncFixture::TearDown();
    }

    Json manifest_;
    quilm_test::TempDir dir_{"quilm-stored-layout"};
    Key space_key_;
};

TEST_P(StoredLayout, AnEarlierDatabaseOpensIsSearchedAndSyncsItsQueue) {
    auto index = quilm_core::search::Search::create();
    ASSERT_TRUE(index);
    const std::string space_id = manifest_["space_id"];
    for (const Json& expected : manifest_["notes"]) {
        const Note n = opened(expected["id"]);
        EXPECT_EQ(n.title, expected["title"].get<std::string>());
        EXPECT_EQ(n.text, expected["text"].get<std::string>());
        EXPECT_EQ(n.space_id, space_id);
        ASSERT_TRUE(index->index_note(n));
    }
    for (const Json& expected : manifest_["notes"]) {
        // The last word of each text is its own.
        const std::string text = expected["text"];
        quilm_core::search::Query query;
        query.space_id = space_id;
        query.text = text.substr(text.rfind(' ') + 1);
        auto found = index->find(query);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(found->ids, std::vector<std::string>{expected["id"].get<std::string>()})
            << *query.text;
    }

    std::vector<std::string> written;
    for (const Json& line : manifest_["queue"]) written.push_back(line);
    ASSERT_EQ(queued(), written);
    quilm_core::sync::outgoing::SyncOutgoing worker(config_, api_, db_);
    auto ran = worker.run_sync();
    ASSERT_TRUE(ran) << ran.error().display();
    std::vector<std::string> sent;
    for (const auto& request : server_->requests()) {
        if (request.method != "POST" || request.path != "/sync") continue;
        for (const Json& record : Json::parse(request.body)) {
            sent.push_back(record["type"].get<std::string>() + " " +
                           record["action"].get<std::string>() + " " +
                           record["item_id"].get<std::string>());
            // Every add and edit carries its data, the deleted note's add too.
            EXPECT_TRUE(record["action"] == "delete" || record["data"].is_object()) << sent.back();
        }
    }
    EXPECT_EQ(sent, written);
    EXPECT_TRUE(queued().empty());
}

std::string layout_name(const ::testing::TestParamInfo<const char*>& param) {
    std::string name = param.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(EachLayout, StoredLayout, ::testing::ValuesIn(FIXTURES), layout_name);

}  // namespace

// Received changes brought into memory: each queued record opened with its key and applied to
// the profile and the search index in queue order, the host told of each; a record that cannot
// be applied ends the call and the ones behind it wait for the next.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "models/board.h"
#include "models/note.h"
#include "models/space.h"
#include "search/search.h"
#include "support/logged_in.h"
#include "sync/sync.h"
#include "sync/sync_model.h"

namespace {

namespace sync_model = quilm_core::sync::sync_model;
using quilm_core::QError;
using quilm_core::models::board::Board;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using ravo::Value;

class ApplyIncoming : public quilm_test::LoggedIn {
protected:
    void SetUp() override {
        LoggedIn::SetUp();
        Space s;
        s.user_id = USER_ID;
        s.title = "home";
        ASSERT_TRUE(sync_model::save_model(SyncAction::Add, *quilm_, s, true));
        space_ = *s.id;
    }

    // A note as another device sends it: stored as the incoming worker stores it (public fields,
    // body encrypted), and its record as the worker queues it.
    SyncRecord received_note(const std::string& text, std::vector<std::string> tags) {
        Note n;
        n.space_id = space_;
        n.user_id = USER_ID;
        n.title = "from afar";
        n.text = text;
        n.tags = std::move(tags);
        EXPECT_TRUE(sync_model::save_model(SyncAction::Add, *quilm_, n, false));
        return last_queued();
    }
    SyncRecord last_queued() {
        auto all = db().all<SyncRecord>("sync").value_or(std::vector<SyncRecord>{});
        EXPECT_FALSE(all.empty());
        SyncRecord r = all.empty() ? SyncRecord{} : all.back();
        // What arrives: the action, type, item and public data, no local queue fields.
        SyncRecord out = r.clone_shallow();
        out.data = r.data;
        return out;
    }
    void push(SyncRecord r) { quilm_->sync_config->read()->incoming_sync->push(std::move(r)); }
    size_t waiting() {
        auto q = quilm_->sync_config->read()->incoming_sync;
        std::vector<SyncRecord> taken;
        while (auto r = q->pop()) taken.push_back(std::move(*r));
        for (auto& r : taken) q->push(std::move(r));
        return taken.size();
    }
    std::vector<std::string> found(const std::string& text) { return found_in(space_, text); }
    // The "sync:update" events since the last call: "type action item".
    std::vector<std::string> updates() {
        std::vector<std::string> out;
        for (const auto& text : host_events()) {
            auto ev = quilm_core::messaging::read_event(text);
            if (!ev || ev->e != "sync:update") continue;
            out.push_back(ev->d["type"].get<std::string>() + " " +
                          ev->d["action"].get<std::string>() + " " +
                          ev->d["item_id"].get<std::string>());
        }
        return out;
    }

    std::string space_;
};

TEST_F(ApplyIncoming, RecordsReachProfileAndIndexInOrderAndTheHostHearsOfEach) {
    SyncRecord note = received_note("kestrel over the field", {"birds"});
    Board b;
    b.space_id = space_;
    b.user_id = USER_ID;
    b.title = "a board";
    ASSERT_TRUE(sync_model::save_model(SyncAction::Add, *quilm_, b, false));
    SyncRecord board = last_queued();
    // Memory as it was before these arrived: no index entry, no profile board.
    auto index = quilm_core::search::Search::create();
    ASSERT_TRUE(index);
    *quilm_->search.lock() = std::move(*index);
    quilm_->profile.write()->boards.clear();
    start_sync();
    host_events();

    note.action = SyncAction::Edit;
    push(note);
    push(board);
    SyncRecord upload;
    upload.type = SyncType::FileIncoming;
    upload.item_id = note.item_id;
    push(upload);
    ASSERT_TRUE(quilm_core::sync::process_incoming_sync(quilm_));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(found("kestrel"), std::vector<std::string>{note.item_id});
    {
        auto profile = quilm_->profile.read();
        ASSERT_EQ(profile->boards.size(), 1u);
        EXPECT_EQ(profile->boards[0].title, "a board");
    }
    EXPECT_EQ(updates(), (std::vector<std::string>{"note edit " + note.item_id,
                                                   "board add " + board.item_id}));

    // A delete needs no data.
    SyncRecord gone;
    gone.action = SyncAction::Delete;
    gone.type = SyncType::Note;
    gone.item_id = note.item_id;
    push(gone);
    ASSERT_TRUE(quilm_core::sync::process_incoming_sync(quilm_));
    EXPECT_TRUE(found("kestrel").empty());
}

// A start of sync loads the profile and builds a new index from the database while incoming
// sync goes on: a record queued meanwhile waits for the start to finish and then reaches the
// new index, instead of landing in the old one and being dropped with it.
TEST_F(ApplyIncoming, ARecordQueuedWhileSyncStartsReachesTheIndexTheStartBuilds) {
    SyncRecord note = received_note("osprey at the lake", {});
    {
        // A start in progress: it holds the start lock while it loads.
        std::optional starting(quilm_->sync_start_lock.lock());
        push(note);
        auto applied = std::async(
            std::launch::async, [this] { return quilm_core::sync::process_incoming_sync(quilm_); });
        // Without the start lock the record would be applied now, to the index being replaced.
        EXPECT_EQ(applied.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // The start's index, built from a database read made before the record was stored.
        auto index = quilm_core::search::Search::create();
        ASSERT_TRUE(index);
        *quilm_->search.lock() = std::move(*index);
        starting.reset();
        ASSERT_TRUE(applied.get());
    }
    EXPECT_EQ(found("osprey"), std::vector<std::string>{note.item_id});
}

TEST_F(ApplyIncoming, ARecordThatCannotBeAppliedHoldsBackOnlyUntilTheNextCall) {
    auto index = quilm_core::search::Search::create();
    ASSERT_TRUE(index);
    *quilm_->search.lock() = std::move(*index);
    SyncRecord first = received_note("first heron", {});
    SyncRecord behind = received_note("second heron", {});
    {
        auto guard = quilm_->search.lock();
        for (const SyncRecord* r : {&first, &behind}) {
            Note n;
            n.id = r->item_id;
            ASSERT_TRUE((*guard)->unindex_note(n));
        }
    }

    // Marked missing by the server: nothing to apply, skipped.
    SyncRecord missing;
    missing.action = SyncAction::Add;
    missing.type = SyncType::Note;
    missing.item_id = "gone-on-the-server";
    missing.missing = true;
    // Without data and not marked missing: refused, and what is behind it waits.
    SyncRecord no_data = missing;
    no_data.missing.reset();
    // A note whose key nobody here holds.
    SyncRecord foreign = first;
    (*foreign.data)["keys"] = Value::array();
    (*foreign.data)["space_id"] = "no-such-space";

    push(missing);
    push(first);
    push(no_data);
    push(behind);
    auto r = quilm_core::sync::process_incoming_sync(quilm_);
    ASSERT_FALSE(r);
    EXPECT_EQ(QError::shed(std::move(r).error()).kind(), QError::Kind::MissingData);
    EXPECT_EQ(found("heron"), std::vector<std::string>{first.item_id});
    EXPECT_EQ(waiting(), 1u);
    ASSERT_TRUE(quilm_core::sync::process_incoming_sync(quilm_));
    EXPECT_EQ(found("heron").size(), 2u);

    push(foreign);
    push(missing);
    EXPECT_FALSE(quilm_core::sync::process_incoming_sync(quilm_));
    EXPECT_EQ(waiting(), 1u);
}

}  // namespace

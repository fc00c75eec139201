// The outgoing queue of sync records: listing by type, the first record, counting failures up
// to the freeze, unfreezing, deleting, and the blocked marks of "sync:get-pending".

#include "sync/detail/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "models/model.h"
#include "quilm/quilm.h"
#include "schema/schema.h"
#include "sync/detail/incoming.h"

namespace {

namespace queue = quilm_core::sync::queue;
using quilm_core::QError;
using quilm_core::models::sync_record::SyncError;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using quilm_core::quilm::Quilm;

// Builds a record with just the fields the queue tests look at. The item id is derived from the
// record id, so "a1" belongs to "item-a1" and two records concern different items unless a test
// overrides item_id.
SyncRecord record(const std::string& id, SyncType type, bool frozen = false) {
    SyncRecord r;
    r.id = id;
    r.type = type;
    r.item_id = "item-" + id;
    r.user_id = "7";
    r.frozen = frozen;
    return r;
}

// A record without an id is shown as "?", so a list comparison fails readably instead of reading
// an empty optional.
std::vector<std::string> ids(const std::vector<SyncRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id.value_or("?"));
    return out;
}

// Gives each test its own Quilm with a fresh in-memory database. The helpers take the database
// lock for their own duration, so the tests call them before taking the lock themselves or after
// releasing it.
class QueueTest : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so tests can rely on quilm_ and
    // its database being set.
    void SetUp() override {
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'c')));
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        ASSERT_TRUE(quilm_core::config::merge(ravo::Value{{"data_folder", ":memory:"}}));
        auto q = Quilm::make();
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
        // The queue functions reach the database through the slot inside the Quilm, so the opened
        // storage is moved there. Tests empty the same slot with reset() to stand for a missing
        // database.
        auto s = quilm_core::storage::Storage::open(":memory:", quilm_core::schema::get_schema());
        ASSERT_TRUE(s) << s.error().display();
        *quilm_->db->lock() = std::move(*s);
    }

    // An ASSERT returns from this helper only: a failed save marks the test as failed, but the
    // test goes on.
    void store(const std::vector<SyncRecord>& records) {
        auto db = quilm_->db->lock();
        for (const auto& r : records) ASSERT_TRUE((*db)->save(r));
    }
    // An empty result means that no such row exists. A failed read also comes back empty, but the
    // EXPECT has then already failed the test.
    std::optional<SyncRecord> stored(const std::string& id) {
        auto db = quilm_->db->lock();
        auto r = (*db)->get<SyncRecord>("sync", id);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::nullopt;
    }
    // Plays one failed send. handle_failed_sync takes the storage and not the Quilm, so the lock
    // is held here around the call.
    quilm_core::Result<void> fail_once(const SyncRecord& failed) {
        auto db = quilm_->db->lock();
        return queue::handle_failed_sync(**db, failed);
    }

    std::shared_ptr<Quilm> quilm_;
};

// All steps hit the same stored record, so each row builds on the one before. Failures one to four
// raise the count to 4; the fifth leaves it at 4 and sets frozen.
TEST_F(QueueTest, FailuresCountToFourThenFreezeAndKeepTheLastError) {
    store({record("a1", SyncType::Note)});
    // One failure and the state expected in the database after it.
    struct Step {
        std::optional<SyncError> error;  // what the failed send carries
        uint32_t errcount;
        bool frozen;
    };
    const Step steps[] = {
        {SyncError{"409", "conflict"}, 1, false},
        {std::nullopt, 2, false},  // no error clears the stored one
        {SyncError{"500", "oops"}, 3, false},
        {SyncError{"501", "again"}, 4, false},
        {SyncError{"502", "fifth"}, 4, true},
        {SyncError{"503", "sixth"}, 4, true},  // a frozen record only takes the new error
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        // Its errcount is never set here, so a count that rises from step to step must come from
        // the stored record.
        SyncRecord failed = record("a1", SyncType::Board);  // nothing else is taken from it
        failed.item_id = "other";
        failed.error = s.error;
        ASSERT_TRUE(fail_once(failed)) << "failure " << n;
        auto r = stored("a1");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->errcount, s.errcount) << "failure " << n;
        EXPECT_EQ(r->frozen, s.frozen) << "failure " << n;
        // Fatal on purpose: the checks below read both errors and need them to be present
        // together.
        ASSERT_EQ(r->error.has_value(), s.error.has_value()) << "failure " << n;
        if (s.error) {
            EXPECT_EQ(r->error->code, s.error->code);
            EXPECT_EQ(r->error->msg, s.error->msg);
        }
        EXPECT_EQ(r->type, SyncType::Note);
        EXPECT_EQ(r->item_id, "item-a1");
    }

    // Unfreezing keeps the count, so the next failure freezes again at once.
    ASSERT_TRUE(queue::kick_frozen_sync(quilm_, "a1"));
    // The kick clears the frozen flag alone. The count of 4 and the error of the sixth failure
    // stay.
    auto r = stored("a1");
    EXPECT_FALSE(r->frozen);
    EXPECT_EQ(r->errcount, 4u);
    EXPECT_EQ(r->error->msg, "sixth");
    ASSERT_TRUE(fail_once(record("a1", SyncType::Note)));
    EXPECT_TRUE(stored("a1")->frozen);
}

TEST_F(QueueTest, GoneOrIdlessRecordsAndMissingDatabase) {
    // Deleted meanwhile: success, nothing written.
    ASSERT_TRUE(fail_once(record("gone", SyncType::Note)));
    EXPECT_FALSE(stored("gone"));
    // The id is what finds the stored record, so a failure report without one is an error, unlike
    // one whose record is gone.
    SyncRecord no_id = record("x", SyncType::Note);
    no_id.id.reset();
    auto r = fail_once(no_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"SyncRecord.id","type":"missing_field"},"file":"src/models/sync_record","line":75,"wrapped":true})");
    // Kicking an unknown id succeeds and must not create a row for it.
    EXPECT_TRUE(queue::kick_frozen_sync(quilm_, "gone"));
    EXPECT_FALSE(stored("gone"));
    store({record("d1", SyncType::Note)});
    // Deleting is repeatable: an id that is not queued counts as success, just like one that is.
    EXPECT_TRUE(queue::delete_sync_item(quilm_, "gone"));
    EXPECT_TRUE(queue::delete_sync_item(quilm_, "d1"));
    EXPECT_FALSE(stored("d1"));

    // Empties the database slot. From here on stored() must not be called, because it reads
    // through that slot.
    quilm_->db->lock()->reset();
    struct Case {
        const char* name;
        quilm_core::Result<void> result;
        int line;
    };
    // This call returns a list while the other two return nothing, so its outcome is reduced to a
    // Result<void> to fit the same table.
    auto pending = queue::get_all_pending(quilm_);
    Case cases[] = {
        {"get_all_pending",
         pending ? quilm_core::Result<void>() : quilm_core::fail(std::move(pending).error()), 167},
        {"kick_frozen_sync", queue::kick_frozen_sync(quilm_, "a"), 208},
        {"delete_sync_item", queue::delete_sync_item(quilm_, "a"), 227},
    };
    // The three errors differ only in the reported line, which tells which function raised them.
    for (Case& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(
            c.result.error().display(),
            R"({"err":{"message":"Quilm.db","type":"missing_field"},"file":"src/models/sync_record","line":)" +
                std::to_string(c.line) + R"(,"wrapped":true})")
            << c.name;
    }
}

// Records of the server left alone while a change of the item waited are asked for again once
// the host drops that change, and only when no other change of the item is still queued.
TEST_F(QueueTest, DroppingTheLastQueuedChangeOfAnItemAsksForWhatWasLeftAlone) {
    namespace incoming = quilm_core::sync::incoming;
    SyncRecord first = record("a1", SyncType::Note);
    SyncRecord second = record("a2", SyncType::Note);
    // Both notes records now concern "item-a1", so deleting one still leaves a change of that item
    // queued.
    second.item_id = first.item_id;
    store({first, second, record("b1", SyncType::Board)});
    {
        auto db = quilm_->db->lock();
        // The key is the prefix, the type and the item id; the value lists the numbers left alone,
        // separated by a space.
        ASSERT_TRUE((*db)->kv_set(std::string(incoming::HELD_KEY_PREFIX) + "note:" + first.item_id,
                                  "15 18"));
    }
    // Takes the lock just for the read, because delete_sync_item needs it for itself between two
    // reads.
    const auto rewind = [&] {
        auto db = quilm_->db->lock();
        return (*db)->kv_get(incoming::REWIND_KEY).value();
    };
    ASSERT_TRUE(queue::delete_sync_item(quilm_, "a1"));
    EXPECT_EQ(rewind(), std::nullopt) << "another change of the item is still queued";
    ASSERT_TRUE(queue::delete_sync_item(quilm_, "b1"));
    EXPECT_EQ(rewind(), std::nullopt) << "nothing was left alone for the board";
    ASSERT_TRUE(queue::delete_sync_item(quilm_, "a2"));
    // One below 15, the lowest number held for the item, so that asking again from there covers
    // both 15 and 18.
    EXPECT_EQ(rewind(), "14");
}

TEST_F(QueueTest, ListsByTypeInIdOrder) {
    // Stored out of order, so the sorted results below cannot come from the order of insertion.
    store({
        record("05", SyncType::File),
        record("01", SyncType::FileIncoming),
        record("03", SyncType::File, true),
        record("02", SyncType::Note),
        record("04", SyncType::FileOutgoing, true),
        record("06", SyncType::Note, true),
    });
    auto db = quilm_->db->lock();
    struct Case {
        std::optional<SyncType> type;
        std::vector<std::string> ids;
    };
    // A type matches exactly: File does not bring in FileIncoming or FileOutgoing. Frozen records
    // are listed too, and no type at all means the whole queue.
    const Case cases[] = {
        {SyncType::File, {"03", "05"}},
        {SyncType::FileIncoming, {"01"}},
        {SyncType::FileOutgoing, {"04"}},
        {SyncType::Note, {"02", "06"}},
        {SyncType::Space, {}},
        {std::nullopt, {"01", "02", "03", "04", "05", "06"}},
    };
    for (const Case& c : cases) {
        auto found = queue::find(**db, c.type);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(ids(*found), c.ids) << (c.type ? json_name(*c.type) : "all");
    }
    // Leaves out 01 and 04; the plain File records 03 and 05 stay.
    auto rest = queue::allbut(**db, {SyncType::FileOutgoing, SyncType::FileIncoming});
    ASSERT_TRUE(rest);
    EXPECT_EQ(ids(*rest), (std::vector<std::string>{"02", "03", "05", "06"}));
    // The oldest record comes first, frozen or not.
    auto first = queue::next(**db);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->id, "01");
}

TEST_F(QueueTest, NextOnAnEmptyOrFrozenQueue) {
    {
        auto db = quilm_->db->lock();
        // An empty queue is a success holding no record, so callers have two things to check: the
        // result and the optional in it.
        auto none = queue::next(**db);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    // b2 is saved first, yet b1 comes out because the id decides. It is frozen and still returned,
    // so a caller has to look at the flag itself.
    store({record("b2", SyncType::Note), record("b1", SyncType::FileOutgoing, true)});
    auto db = quilm_->db->lock();
    auto first = queue::next(**db);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->id, "b1");
    EXPECT_TRUE((*first)->frozen);
}

TEST_F(QueueTest, PendingMarksEverythingAfterTheFirstFrozenAsBlocked) {
    auto empty = queue::get_all_pending(quilm_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    store({record("A", SyncType::Note), record("B", SyncType::FileIncoming, true),
           record("C", SyncType::Space), record("D", SyncType::Note, true),
           record("E", SyncType::Board)});
    auto pending = queue::get_all_pending(quilm_);
    ASSERT_TRUE(pending) << pending.error().display();
    ASSERT_EQ(ids(*pending), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    // B is frozen but not blocked, since blocking starts behind the first frozen record. D is
    // both, and C and E are blocked without being frozen.
    const bool blocked[] = {false, false, true, true, true};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*pending)[i].blocked, blocked[i]) << i;
    // Nothing is saved: the stored records keep blocked false.
    EXPECT_FALSE(stored("C")->blocked);
}

TEST_F(QueueTest, ServerRepliesPutTheirSyncIdsOnTheIgnoreList) {
    namespace incoming = quilm_core::sync::incoming;
    struct Case {
        const char* reply;
        std::vector<std::string> list;
    };
    // The list lives on from case to case, so the order of the rows matters. The mixed list adds
    // nothing, not even its valid 3, and the last row shows that a repeated id is appended again.
    const Case cases[] = {
        {R"({"ok":true})", {}},
        {R"({"sync_ids":null})", {}},
        {R"({"sync_ids":[1,2]})", {"1", "2"}},
        {R"({"sync_ids":[3,"4"]})", {"1", "2"}},  // not a list of numbers: nothing appended
        {R"({"sync_ids":[2]})", {"1", "2", "2"}},
    };
    for (const Case& c : cases) {
        incoming::ignore_syncs_maybe(*quilm_, ravo::Value::parse(c.reply), "Invite.send()");
        // Taken after the call above, which works on the whole Quilm, and released at the end of
        // each round.
        auto db = quilm_->db->lock();
        auto list = incoming::get_ignored(**db);
        ASSERT_TRUE(list) << list.error().display();
        EXPECT_EQ(*list, c.list) << c.reply;
    }
    // No user database: nothing happens.
    quilm_->db->lock()->reset();
    incoming::ignore_syncs_maybe(*quilm_, ravo::Value::parse(R"({"sync_ids":[5]})"), "x");
}

}  // namespace

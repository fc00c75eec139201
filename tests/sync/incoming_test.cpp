// The incoming worker on its own thread-free steps: reading the server's reply, applying it in
// one transaction, the ignore list, and how a request's outcome moves the connected flag.

#include "sync/detail/incoming.h"

#include <gtest/gtest.h>

#include <map>

#include "fixture.h"
#include "sync/detail/queue.h"
#include "sync/detail/reply.h"

namespace sync_test {
namespace {

namespace incoming = quilm_core::sync::incoming;
using incoming::SyncIncoming;
using incoming::SyncResponse;
using Kind = QError::Kind;

Json rec(const std::string& id, const std::string& type, const std::string& item,
         std::optional<Json> data = Json::object(), std::optional<bool> missing = std::nullopt) {
    Json r = {{"id", id}, {"type", type}, {"action", "edit"}, {"item_id", item}, {"user_id", 7}};
    if (data) r["data"] = *data;
    if (missing) r["missing"] = *missing;
    return r;
}

SyncResponse reply(const Json& records, int64_t sync_id) {
    auto r = incoming::parse_sync_response(Json{{"records", records}, {"sync_id", sync_id}}.dump());
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : SyncResponse{};
}

// The reply as the worker reads it from the file its body streamed into, `piece` bytes at a
// time: the same answer as parse_sync_response gives for the whole text.
quilm_core::Result<SyncResponse> read_streamed(std::string_view text, size_t piece) {
    size_t at = 0;
    const quilm_core::sync::reply::ReadSome read =
        [&](std::span<char> into) -> quilm_core::Result<size_t> {
        const size_t n = std::min({piece, into.size(), text.size() - at});
        std::copy_n(text.data() + at, n, into.data());
        at += n;
        return n;
    };
    SyncResponse out;
    auto id = quilm_core::sync::reply::read_sync_reply(read, [&](SyncRecord r) {
        out.records.push_back(std::move(r));
        return quilm_core::Result<void>{};
    });
    if (!id) return quilm_core::fail(std::move(id).error());
    out.sync_id = *id;
    return out;
}

TEST(SyncResponseTest, ReadsBothFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        int64_t sync_id;
        size_t records;
        const char* error;  // a part of the error's text; null: reads
    };
    const std::string one = rec("r1", "note", "n1").dump();
    const std::string with_one = R"({"records":[)" + one + R"(],"sync_id":3})";
    const std::string dup_in_record =
        R"({"records":[{"id":"a","id":"b","type":"note","action":"add","item_id":"1","user_id":1}]})";
    const Case cases[] = {
        {R"({"records":[],"sync_id":12})", 12, 0, nullptr},
        {R"({"sync_id":"77"})", 77, 0, nullptr},
        {R"({"records":[]})", 0, 0, nullptr},
        {R"({"other":[1],"sync_id":-4})", -4, 0, nullptr},
        {with_one.c_str(), 3, 1, nullptr},
        {R"([[], 5])", 5, 0, nullptr},
        {R"([[], "6"])", 6, 0, nullptr},
        {R"([[]])", 0, 0, "invalid length 1, expected tuple of 2 elements"},
        {R"({"sync_id":1,"sync_id":2})", 0, 0, "duplicate field `sync_id`"},
        {dup_in_record.c_str(), 0, 0, "duplicate field `id`"},
        {R"("records")", 0, 0, "expected struct SyncResponse"},
        {R"({"sync_id":"1x"})", 0, 0, "couldn't parse"},
        {R"({"records":[{"type":"note"}]})", 0, 0, "missing field `action`"},
        {R"([[], 5, 6])", 0, 0, "invalid length 3, expected fewer elements in array"},
        {R"({"records":{}})", 0, 0, "expected a sequence"},
        {R"({"records":null,"sync_id":1})", 0, 0, "expected a sequence"},
        {R"({"records":[],"records":[]})", 0, 0, "duplicate field `records`"},
        {R"({"records":[], "sync_id":1} x)", 0, 0, "trailing characters"},
        {R"({"records":[)", 0, 0, "EOF while parsing"},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
            SCOPED_TRACE(piece == 0 ? "whole text"
                                    : "streamed, pieces of " + std::to_string(piece));
            auto r =
                piece == 0 ? incoming::parse_sync_response(c.text) : read_streamed(c.text, piece);
            if (!c.error) {
                ASSERT_TRUE(r) << c.text << ": " << r.error().display();
                EXPECT_EQ(r->sync_id, c.sync_id) << c.text;
                EXPECT_EQ(r->records.size(), c.records) << c.text;
                continue;
            }
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind(), Kind::JSON) << c.text;
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
        }
    }
}

class IncomingTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        set_sync({{"enable_incoming", true}});
        config_->write()->enabled = true;
    }

    // A worker whose applier stores "applied:<item id>", marks the record's data as stored,
    // checks that it runs inside a transaction, and refuses the item "bad".
    std::unique_ptr<SyncIncoming> worker() {
        return std::make_unique<SyncIncoming>(
            config_, api_, db_,
            [this](storage::Storage& db, SyncRecord& r) -> quilm_core::Result<void> {
                seen_.push_back(r.item_id);
                EXPECT_TRUE(db.conn().in_transaction());
                if (r.item_id == "bad") return quilm_core::fail(QError::bad_value("refused"));
                QTRY(db.kv_set("applied:" + r.item_id, "1"));
                r.data = Json{{"stored", r.item_id}};
                if (also_ignore_) QTRY(incoming::ignore_on_next(db, {*also_ignore_}));
                return {};
            });
    }

    void ignore(const std::vector<int64_t>& ids) {
        auto g = db_->lock();
        auto r = incoming::ignore_on_next(**g, ids);
        ASSERT_TRUE(r) << r.error().display();
    }
    std::vector<std::string> ignored() {
        auto g = db_->lock();
        auto r = incoming::get_ignored(**g);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::vector<std::string>{};
    }
    std::vector<SyncRecord> queued() {
        auto q = config_->read()->incoming_sync;
        std::vector<SyncRecord> out;
        while (auto r = q->pop()) out.push_back(std::move(*r));
        return out;
    }
    std::vector<std::string> event_names(std::chrono::milliseconds wait = 0ms) {
        std::vector<std::string> out;
        for (auto& e : events(wait)) out.push_back(e.e + "=" + e.d.dump());
        return out;
    }

    std::vector<std::string> seen_;
    std::optional<int64_t> also_ignore_;
};

TEST_F(IncomingTest, ReplyIsAppliedInOneTransactionAndQueuedWhole) {
    auto w = worker();
    const Json records = Json::array({
        rec("r1", "note", "n1"),
        rec("r2", "note", "n2", std::nullopt, true),  // no data, marked missing: skipped
        rec("r3", "file:outgoing", "f1"),             // nothing to store from the server
        rec("r4", "user", "u1"),
    });
    auto r = w->update_local_db_from_api_sync(reply(records, 12), true);
    ASSERT_TRUE(r) << r.error().display();

    EXPECT_EQ(seen_, (std::vector<std::string>{"n1", "u1"}));
    EXPECT_EQ(kv("applied:n1"), "1");
    EXPECT_EQ(kv("applied:u1"), "1");
    EXPECT_EQ(kv("sync_id"), "12");
    {
        auto g = db_->lock();
        EXPECT_FALSE((*g)->conn().in_transaction());
    }
    auto q = queued();
    ASSERT_EQ(q.size(), 4u);
    const char* ids[] = {"r1", "r2", "r3", "r4"};
    for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i].id, ids[i]);
    // The queue holds the records as the applier left them.
    EXPECT_EQ(q[0].data, (Json{{"stored", "n1"}}));
    EXPECT_FALSE(q[1].data);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sync:incoming=null"}));
}

// A reply larger than one chunk is stored chunk by chunk and "sync_id" with its last chunk:
// stopped halfway (a record refused in the second chunk, as a kill would stop it), the stored
// chunks stay and the old id with them, so the whole reply comes again and ends stored once.
TEST_F(IncomingTest, ALargeReplyIsStoredInChunksAndTheIdWithTheLast) {
    constexpr size_t CHUNK = SyncIncoming::CHUNK_RECORDS;
    const auto numbered = [](char head, size_t i) {
        std::string text(1, head);
        text += std::to_string(i);
        return text;
    };
    const auto records_with = [&](std::optional<size_t> bad_at) {
        Json records = Json::array();
        for (size_t i = 0; i < 2 * CHUNK + 5; ++i) {
            const std::string item = bad_at == i ? std::string("bad") : numbered('n', i);
            records.push_back(rec(numbered('r', i), "note", item));
        }
        return records;
    };
    auto w = worker();
    auto r = w->update_local_db_from_api_sync(reply(records_with(CHUNK + 10), 77), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(kv("applied:n0"), "1");
    EXPECT_EQ(kv("applied:" + numbered('n', CHUNK - 1)), "1");
    EXPECT_FALSE(kv("applied:" + numbered('n', CHUNK)));
    EXPECT_FALSE(kv("sync_id"));
    EXPECT_EQ(queued().size(), CHUNK);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sync:incoming=null"}));

    seen_.clear();
    r = w->update_local_db_from_api_sync(reply(records_with(std::nullopt), 77), true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(seen_.size(), 2 * CHUNK + 5);
    EXPECT_EQ(kv("applied:" + numbered('n', 2 * CHUNK + 4)), "1");
    EXPECT_EQ(kv("sync_id"), "77");
    EXPECT_EQ(queued().size(), 2 * CHUNK + 5);
    // One event per stored chunk, the last one (with the id) included.
    EXPECT_EQ(event_names().size(), 3u);
}

TEST_F(IncomingTest, FailingRecordLeavesNothingOfTheReply) {
    struct Case {
        const char* name;
        Json second;
        Kind kind;
        const char* text;  // display of the error, or a part of it
    };
    const Case cases[] = {
        {"refused by the applier", rec("r2", "note", "bad"), Kind::BadValue, "refused"},
        {"no data, not marked missing", rec("r2", "note", "n2", std::nullopt), Kind::Wrapped,
         R"j({"err":{"message":"bad item: syncrecord: (r2)","type":"bad_value"},"file":"src/sync/incoming","line":297,"wrapped":true})j"},
        {"no data, missing false", rec("r2", "note", "n2", std::nullopt, false), Kind::Wrapped,
         "bad item: syncrecord: (r2)"},
    };
    for (const Case& c : cases) {
        {
            auto g = db_->lock();
            ASSERT_TRUE((*g)->kv_set("sync_id", "3"));
            ASSERT_TRUE((*g)->kv_set("sync:incoming:ignore", R"(["9"])"));
        }
        auto w = worker();
        const Json records =
            Json::array({rec("r1", "note", "n1"), c.second, rec("r3", "note", "n3")});
        auto r = w->update_local_db_from_api_sync(reply(records, 40), true);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();

        EXPECT_EQ(kv("applied:n1"), std::nullopt) << c.name << ": the first record stayed";
        EXPECT_EQ(kv("applied:n3"), std::nullopt) << c.name;
        EXPECT_EQ(kv("sync_id"), "3") << c.name;
        EXPECT_EQ(ignored(), (std::vector<std::string>{"9"})) << c.name;
        EXPECT_TRUE(queued().empty()) << c.name;
        EXPECT_TRUE(event_names().empty()) << c.name;
        auto g = db_->lock();
        EXPECT_FALSE((*g)->conn().in_transaction()) << c.name;
    }
}

TEST_F(IncomingTest, IgnoreListSkipsOwnChangesOnce) {
    ignore({5, 6});
    ignore({5});
    EXPECT_EQ(ignored(), (std::vector<std::string>{"5", "6", "5"}));

    auto w = worker();
    const Json records = Json::array({rec("5", "note", "n5"), rec("6", "note", "n6"),
                                      rec("7", "note", "n7"), rec("8", "note", "n8")});
    auto r = w->update_local_db_from_api_sync(reply(records, 20), true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(seen_, (std::vector<std::string>{"n7", "n8"}));
    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].id, "7");
    // Every entry this reply read is used up: the key is gone.
    EXPECT_EQ(kv("sync:incoming:ignore"), std::nullopt);

    // The next reply applies the same ids again.
    r = w->update_local_db_from_api_sync(reply(Json::array({rec("5", "note", "n5")}), 21), true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(seen_.back(), "n5");
}

TEST_F(IncomingTest, IdsAddedWhileAReplyIsAppliedStayForTheNext) {
    ignore({5});
    also_ignore_ = 99;  // another thread's change, made while this reply is applied
    auto w = worker();
    auto r =
        w->update_local_db_from_api_sync(reply(Json::array({rec("7", "note", "n7")}), 2), true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(ignored(), (std::vector<std::string>{"99"}));
}

// A received record never overwrites what this device changed and the server has not echoed
// yet: an item with a change still queued (sent or not) keeps it, and a record no newer than
// the device's own accepted change of the item is an old echo. Everything else applies, and
// what is left alone in the database is left alone in memory too.
TEST_F(IncomingTest, OwnChangesWinOverOlderAndConcurrentRecords) {
    using quilm_core::models::sync_record::SyncAction;
    using quilm_core::models::sync_record::SyncType;
    struct Queued {
        SyncType type;
        const char* item;
    };
    struct Case {
        const char* name;
        std::vector<Queued> queued;
        std::vector<incoming::OwnChange> own;  // accepted changes the device remembers
        Json records;
        std::vector<std::string> applied;  // item ids, in order
        // own-change entries left afterwards ("<kind>:<item>" = id)
        std::map<std::string, std::string> own_after;
    };
    static constexpr const char* OWN_KEYS[] = {"note:n1", "note:n2", "board:n1"};
    Json password = rec("40", "user", "u1");
    password["action"] = "change-password";
    const std::vector<Case> cases = {
        {"an edit still queued keeps its item",
         {{SyncType::Note, "n1"}},
         {},
         Json::array({rec("30", "note", "n1"), rec("31", "note", "n2")}),
         {"n2"},
         {}},
        {"a delete still queued keeps its item deleted",
         {{SyncType::Note, "gone"}},
         {},
         Json::array({rec("30", "note", "gone")}),
         {},
         {}},
        {"an upload queued keeps the note's attachment, not the note",
         {{SyncType::FileOutgoing, "n1"}},
         {},
         Json::array({rec("30", "file", "n1"), rec("31", "note", "n1")}),
         {"n1"},
         {}},
        {"a download waiting is no change of the device's own",
         {{SyncType::FileIncoming, "n1"}},
         {},
         Json::array({rec("30", "file", "n1")}),
         {"n1"},
         {}},
        {"older echoes and the own echo are left alone, a newer change applies",
         {},
         {{SyncType::Note, "n1", 20}, {SyncType::Note, "n2", 25}, {SyncType::Board, "n1", 22}},
         Json::array({rec("18", "note", "n1"), rec("19", "board", "n1"), rec("20", "note", "n1"),
                      rec("21", "note", "n2"), rec("26", "note", "n2")}),
         {"n2"},
         {{"board:n1", "22"}}},
        {"another device's password change is heard whatever is queued",
         {{SyncType::User, "u1"}},
         {},
         Json::array({password}),
         {"u1"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        {
            auto g = db_->lock();
            storage::Storage& db = **g;
            // Each case starts from an empty queue and no remembered changes.
            auto stored = quilm_core::sync::queue::find(db, std::nullopt);
            ASSERT_TRUE(stored) << stored.error().display();
            std::vector<std::string> ids;
            for (const auto& q : *stored) ids.push_back(*q.id);
            ASSERT_TRUE(db.remove_documents("sync", ids));
            for (const char* key : OWN_KEYS) {
                ASSERT_TRUE(db.kv_delete(std::string(incoming::OWN_KEY_PREFIX) + key));
            }
            for (const Queued& q : c.queued) {
                SyncRecord r;
                ASSERT_TRUE(r.generate_id());
                r.action = SyncAction::Edit;
                r.type = q.type;
                r.item_id = q.item;
                r.user_id = "7";
                ASSERT_TRUE(db.save(r));
            }
            ASSERT_TRUE(incoming::remember_own(db, c.own));
        }
        auto w = worker();
        auto r = w->update_local_db_from_api_sync(reply(c.records, 50), true);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(seen_, c.applied);
        std::vector<std::string> in_memory;
        for (const auto& q : queued()) in_memory.push_back(q.item_id);
        EXPECT_EQ(in_memory, c.applied);
        std::map<std::string, std::string> own_after;
        for (const char* key : OWN_KEYS) {
            if (auto v = kv(std::string(incoming::OWN_KEY_PREFIX) + key)) own_after[key] = *v;
        }
        EXPECT_EQ(own_after, c.own_after);
        events();
    }
}

// A change still in flight may have reached the server before a record left alone for it
// (the other device wrote after it, and the answer came late): once the answer shows that, the
// next pass asks again from before that record, which then applies, being the newer one.
TEST_F(IncomingTest, ARecordLeftAloneThatCameAfterTheOwnChangeIsAskedForAgain) {
    using quilm_core::models::sync_record::SyncAction;
    using quilm_core::models::sync_record::SyncType;
    SyncRecord mine;
    ASSERT_TRUE(mine.generate_id());
    mine.action = SyncAction::Edit;
    mine.type = SyncType::Note;
    mine.item_id = "n1";
    mine.user_id = "7";
    {
        auto g = db_->lock();
        ASSERT_TRUE((*g)->save(mine));
    }
    auto w = worker();
    ASSERT_TRUE(w->update_local_db_from_api_sync(
        reply(Json::array({rec("11", "note", "n1"), rec("12", "note", "n1")}), 20), true));
    EXPECT_TRUE(seen_.empty());

    struct Case {
        const char* name;
        int64_t own;                        // the id the answer gave the change
        std::optional<std::string> rewind;  // where the next pass asks from
    };
    const Case cases[] = {
        {"the change came after both", 13, std::nullopt},
        {"the change came before them", 10, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = db_->lock();
        storage::Storage& db = **g;
        ASSERT_TRUE(db.kv_set(std::string(incoming::HELD_KEY_PREFIX) + "note:n1", "11 12"));
        ASSERT_TRUE(db.kv_delete(incoming::REWIND_KEY));
        ASSERT_TRUE(db.in_transaction([&]() -> quilm_core::Result<void> {
            QTRY(db.remove_documents("sync", std::vector<std::string>{*mine.id}));
            return incoming::remember_own(db, {{SyncType::Note, "n1", c.own}});
        }));
        EXPECT_EQ(db.kv_get(incoming::REWIND_KEY).value(), c.rewind);
        EXPECT_EQ(db.kv_get(std::string(incoming::HELD_KEY_PREFIX) + "note:n1").value(),
                  std::nullopt);
    }

    // The pass asks from there at once, applies what is newer than the own change, and the
    // rewind is done.
    server_->clear_requests();
    ASSERT_TRUE(w->run_sync());
    bool asked = false;
    for (const auto& r : server_->requests()) {
        asked = asked || r.target == "/sync?sync_id=10&immediate=1";
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(kv(incoming::REWIND_KEY), std::nullopt);
    events();
}

TEST_F(IncomingTest, EmptyReplyStoresSyncIdAndStillAnnounces) {
    ignore({1});
    auto w = worker();
    auto r = w->update_local_db_from_api_sync(reply(Json::array(), 12), true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(kv("sync_id"), "12");
    EXPECT_EQ(kv("sync:incoming:ignore"), std::nullopt);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sync:incoming=null"}));
}

TEST_F(IncomingTest, LongPollReplyIsDroppedAfterPauseOrQuit) {
    struct Case {
        const char* name;
        bool immediate;
        bool enabled;
        bool quit;
        bool applied;
    };
    const Case cases[] = {
        {"poll, running", false, true, false, true},
        {"poll, paused", false, false, false, false},
        {"poll, quitting", false, true, true, false},
        {"immediate, paused", true, false, false, true},
    };
    int64_t sync_id = 100;
    for (const Case& c : cases) {
        {
            auto cfg = config_->write();
            cfg->enabled = c.enabled;
            cfg->quit = c.quit;
        }
        auto before = kv("sync_id");
        auto w = worker();
        auto r = w->update_local_db_from_api_sync(reply(Json::array(), ++sync_id), c.immediate);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(kv("sync_id"), c.applied ? std::optional(std::to_string(sync_id)) : before)
            << c.name;
    }
}

TEST_F(IncomingTest, NoDatabaseOrSyncIdFailsAtItsSite) {
    auto w = worker();
    auto pass = w->run_sync();
    ASSERT_FALSE(pass);
    EXPECT_EQ(
        pass.error().display(),
        R"({"err":{"message":"no sync_id present","type":"missing_data"},"file":"src/sync/incoming","line":368,"wrapped":true})");

    db_->lock()->reset();
    struct Case {
        const char* name;
        quilm_core::Result<void> result;
        uint32_t line;
    };
    Case cases[] = {
        {"init", w->init(), 341},
        {"pass", w->run_sync(), 360},
        {"ignore list", w->update_local_db_from_api_sync(SyncResponse{}, true), 144},
    };
    for (Case& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(
            c.result.error().display(),
            R"({"err":{"message":"self.db","type":"missing_field"},"file":"src/sync/incoming","line":)" +
                std::to_string(c.line) + R"(,"wrapped":true})")
            << c.name;
    }
}

TEST_F(IncomingTest, InitLoadsEverythingFirstThenAsksFromTheStoredId) {
    set_sync({{"enable_incoming", false}});
    post_records(Json::array({rec("r1", "note", "n1")}));
    server_->clear_requests();
    auto w = worker();
    // A start told to skip the first load asks nothing.
    config_->write()->skip_first_load = true;
    auto r = w->init();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(server_->requests().empty());
    config_->write()->skip_first_load = false;

    r = w->init();
    ASSERT_TRUE(r) << r.error().display();
    // The first load runs even with incoming sync disabled.
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/sync/full");
    EXPECT_EQ(kv("sync_id"), "1");
    EXPECT_EQ(seen_, (std::vector<std::string>{"n1"}));
    EXPECT_TRUE(w->connected());
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"sync:connected=true", "sync:incoming=null"}));
    // The start that runs the init step loads what it stored from the database: nothing of it
    // waits in memory.
    EXPECT_TRUE(queued().empty());

    // With a stored id: one immediate request, whose answer a disabled worker drops.
    post_records(Json::array({rec("r2", "note", "n2")}));
    server_->clear_requests();
    auto again = std::make_unique<SyncIncoming>(config_, api_, db_);
    r = again->init();
    ASSERT_TRUE(r) << r.error().display();
    reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/sync?sync_id=1&immediate=1");
    EXPECT_EQ(kv("sync_id"), "1");
    EXPECT_FALSE(again->connected());
    EXPECT_TRUE(event_names().empty());
}

TEST_F(IncomingTest, RequestOutcomeMovesTheConnectedFlag) {
    {
        auto g = db_->lock();
        ASSERT_TRUE((*g)->kv_set("sync_id", "4"));
    }
    auto w = worker();

    // An answer: connected, applied.
    post_records(Json::array({rec("r1", "note", "n1")}));
    auto r = w->sync_from_api("0", false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(w->connected());
    EXPECT_EQ(kv("sync_id"), "1");
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"sync:connected=true", "sync:incoming=null"}));

    // A long poll that outlasts the read time-out (1 s): success, nothing stored, still
    // connected, and the next pass polls again.
    server_->clear_requests();
    r = w->run_sync();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(w->connected());
    EXPECT_EQ(kv("sync_id"), "1");
    EXPECT_TRUE(event_names().empty());
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/sync?sync_id=1&immediate=0");

    // A refusal: not connected, and the next pass asks for an immediate answer.
    server_->inject("GET", "/sync", Fault::answer(500, R"({"error":"down"})").once());
    r = w->run_sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().site().line, 194u);
    EXPECT_EQ(innermost(r.error()).kind(), Kind::Api);
    EXPECT_FALSE(w->connected());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sync:connected=false"}));
    server_->clear_requests();
    r = w->run_sync();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(server_->requests().at(0).target, "/sync?sync_id=1&immediate=1");
    EXPECT_TRUE(w->connected());

    // A reply that does not read leaves the flag as it is.
    drain_events();
    server_->inject("GET", "/sync", Fault::answer(200, R"({"sync_id":true})").once());
    r = w->run_sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::JSON);
    EXPECT_TRUE(w->connected());
    EXPECT_TRUE(event_names().empty());

    // A server that is gone: an I/O error other than a time-out.
    server_->stop();
    r = w->sync_from_api("1", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().site().line, 188u);
    EXPECT_EQ(innermost(r.error()).kind(), Kind::Io);
    EXPECT_FALSE(w->connected());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sync:connected=false"}));
}

TEST_F(IncomingTest, OutcomeOfADisabledWorkerIsDropped) {
    set_sync({{"enable_incoming", false}});
    auto w = worker();
    server_->inject("GET", "/sync", Fault::answer(500, "{}").once());
    w->set_connected(true);
    drain_events();
    auto r = w->sync_from_api("0", false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(w->connected());
    r = w->sync_from_api("0", false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(kv("sync_id"), std::nullopt);
    EXPECT_TRUE(event_names().empty());
}

// Whatever goes wrong on the way, a reply that does not arrive whole and readable changes
// nothing, and the next good pass brings every record once.
TEST_F(IncomingTest, ABrokenReplyChangesNothingAndTheNextPassBringsEverythingOnce) {
    SyncServer elsewhere;
    ASSERT_TRUE(elsewhere.start());
    post_records(Json::array({rec("r1", "note", "n1"), rec("r2", "note", "n2")}));
    const std::string whole = R"({"records":[],"sync_id":9})";
    struct Case {
        const char* name;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"500 with JSON", Fault::answer(500, R"({"error":"down"})")},
        {"502 with text", Fault::answer(502, "bad gateway", "text/plain")},
        {"empty 200", Fault::answer(200, "", "")},
        {"reset", Fault::reset()},
        {"truncated", Fault::truncated(whole, whole.size() / 2)},
        {"not UTF-8", Fault::non_utf8()},
        {"redirect off the origin", Fault::redirect(302, elsewhere.origin() + "/sync")},
    };
    auto w = worker();
    std::vector<std::string> items;
    const auto take = [&] {
        for (const auto& r : queued()) items.push_back(r.item_id);
        event_names();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->inject("GET", "/sync", Fault(c.fault).once());
        const auto before = kv("sync_id");
        // A request that is safe to repeat may be repeated by the client on a broken
        // connection; then the pass simply succeeds.
        if (w->sync_from_api(before.value_or("0"), false)) {
            take();
            continue;
        }
        EXPECT_EQ(kv("sync_id"), before);
        EXPECT_TRUE(queued().empty());
        for (const auto& e : event_names()) EXPECT_NE(e, "sync:incoming=null");
        EXPECT_FALSE(w->connected());
    }
    // The other origin never saw the user's credentials.
    for (const auto& r : elsewhere.requests()) EXPECT_FALSE(r.has_header("Authorization"));
    elsewhere.stop();

    ASSERT_TRUE(w->sync_from_api(kv("sync_id").value_or("0"), false));
    EXPECT_TRUE(w->connected());
    take();
    EXPECT_EQ(items, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(seen_, (std::vector<std::string>{"n1", "n2"}));
}

}  // namespace
}  // namespace sync_test

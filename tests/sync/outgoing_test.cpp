// The outgoing worker's pass against the local sync server: what it sends and in which
// batches, what the server's answer does to the queue and the ignore list, and what the host is
// told.

#include "sync/detail/outgoing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "sync/detail/queue.h"
#include "sync/incoming.h"

namespace sync_test {
namespace {

namespace outgoing = quilm_core::sync::outgoing;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncType;
using quilm_test::SyncVerdict;

constexpr const char* EVENTS = "inproc://sync-test-events";

class OutgoingTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_TRUE(config::merge(Json{{"messaging", {{"events", EVENTS}}}}));
        host_events();
    }

    // Queues a record of `type` for the item, oldest first by its id; `pad` characters of
    // filler in its data make it larger.
    std::string add(SyncType type, const std::string& item, bool frozen = false, size_t pad = 0) {
        SyncRecord r;
        EXPECT_TRUE(r.generate_id());
        r.action = SyncAction::Edit;
        r.type = type;
        r.item_id = item;
        r.user_id = user_id_;
        r.data = Json{{"id", item}};
        if (pad > 0) (*r.data)["pad"] = std::string(pad, 'x');
        r.frozen = frozen;
        auto g = db_->lock();
        EXPECT_TRUE((*g)->save(r));
        return *r.id;
    }
    std::vector<SyncRecord> queued() {
        auto g = db_->lock();
        auto all = quilm_core::sync::queue::find(**g, std::nullopt);
        EXPECT_TRUE(all) << all.error().display();
        return all ? *all : std::vector<SyncRecord>{};
    }
    void clear_queue() {
        for (const SyncRecord& r : queued()) {
            auto g = db_->lock();
            ASSERT_TRUE((*g)->remove(r));
        }
    }
    std::vector<std::string> items() {
        std::vector<std::string> out;
        for (const auto& r : queued()) out.push_back(r.item_id);
        return out;
    }
    // The host's events since the last call: "name=data".
    std::vector<std::string> host_events() {
        std::vector<std::string> out;
        while (true) {
            auto got = drovane::recv_timeout(EVENTS, 0ms);
            if (!got || !*got) break;
            auto ev = quilm_core::messaging::read_event((*got)->to_string());
            EXPECT_TRUE(ev);
            if (ev) out.push_back(ev->e + "=" + ev->d.dump());
        }
        return out;
    }
    size_t posts() { return posted().size(); }
    // The item ids of each POST "/sync" so far, in the order sent.
    std::vector<std::vector<std::string>> posted() {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : server_->requests()) {
            if (r.method != "POST" || r.path != "/sync") continue;
            out.emplace_back();
            for (const Json& record : Json::parse(r.body)) out.back().push_back(record["item_id"]);
        }
        return out;
    }
    quilm_core::Result<void> pass() {
        outgoing::SyncOutgoing worker(config_, api_, db_);
        return worker.run_sync();
    }
    // A scripted answer of the server to the next POST "/sync".
    void answer(const Json& reply) {
        server_->inject("POST", "/sync", Fault::answer(200, reply.dump()).once());
    }
    // Queues records for the items "<prefix>1" ... "<prefix><n>"; their item ids in order.
    std::vector<std::string> add_many(const std::string& prefix, size_t n) {
        std::vector<std::string> out;
        for (size_t i = 1; i <= n; ++i) {
            out.push_back(prefix + std::to_string(i));
            add(SyncType::Note, out.back());
        }
        return out;
    }
    static Json refused(const std::string& id, const std::string& item, Json error) {
        Json r = {{"id", id},        {"type", "note"},  {"action", "edit"},
                  {"item_id", item}, {"user_id", 1},    {"body", nullptr},
                  {"errcount", 0},   {"frozen", false}, {"blocked", false}};
        if (!error.is_null()) r["error"] = std::move(error);
        return r;
    }
};

TEST_F(OutgoingTest, NothingToSendMakesNoRequestAndNoEvent) {
    ASSERT_TRUE(pass());
    add(SyncType::FileOutgoing, "n1");
    add(SyncType::FileIncoming, "n2");
    ASSERT_TRUE(pass());
    // A frozen record holds back what follows it.
    add(SyncType::Note, "frozen", true);
    add(SyncType::Note, "after");
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts(), 0u);
    EXPECT_TRUE(host_events().empty());
}

TEST_F(OutgoingTest, AcceptedRecordsLeaveTheQueueAndTheirEchoIsIgnored) {
    add(SyncType::Note, "a");
    add(SyncType::FileOutgoing, "a");
    add(SyncType::Board, "b");
    add(SyncType::Note, "c", true);
    add(SyncType::Note, "d");
    ASSERT_TRUE(pass());
    // One request with the two records before the frozen one, oldest first, in full form.
    ASSERT_EQ(posts(), 1u);
    Json sent;
    for (const auto& r : server_->requests()) {
        if (r.path == "/sync") sent = Json::parse(r.body);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["item_id"], "a");
    EXPECT_EQ(sent[1]["item_id"], "b");
    EXPECT_TRUE(sent[0].contains("errcount") && sent[0].contains("frozen"));
    EXPECT_EQ(items(), (std::vector<std::string>{"a", "c", "d"}));
    {
        auto g = db_->lock();
        auto ignored = quilm_core::sync::incoming::get_ignored(**g);
        ASSERT_TRUE(ignored);
        EXPECT_EQ(ignored->size(), 2u);
    }
    EXPECT_EQ(host_events(), std::vector<std::string>{"sync:outgoing:complete=null"});
}

TEST_F(OutgoingTest, RefusalsCountUpToFrozenAndAreToldBeforeTheEnd) {
    const std::string id = add(SyncType::Note, "n");
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        answer({{"failures", {refused(id, "n", {{"code", 409}, {"msg", "conflict"}})}}});
        ASSERT_TRUE(pass());
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        // Four failures count; the fifth freezes.
        EXPECT_EQ(q[0].errcount, std::min(i, 4));
        EXPECT_EQ(q[0].frozen, i == 5);
        ASSERT_TRUE(q[0].error);
        EXPECT_EQ(q[0].error->msg, "conflict");
        auto ev = host_events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_TRUE(ev[0].starts_with("sync:outgoing:failure=[")) << ev[0];
        EXPECT_EQ(ev[1], "sync:outgoing:complete=null");
    }
    // Frozen, it is no longer sent.
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts(), 5u);
}

TEST_F(OutgoingTest, AnAnswerActsOnlyOnTheBatchJustSent) {
    const std::string sent = add(SyncType::Note, "sent");
    // A record the server names that was not in the batch (queued meanwhile, or made up).
    const std::string other = add(SyncType::Note, "queued-later", true);
    answer({{"success", {refused(other, "queued-later", nullptr)}},
            {"failures", {refused(other, "queued-later", {{"code", 1}, {"msg", "no"}})}}});
    ASSERT_TRUE(pass());
    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(*q[0].id, sent);
    EXPECT_EQ(q[1].errcount, 0);
    EXPECT_EQ(host_events(), std::vector<std::string>{"sync:outgoing:complete=null"});
}

TEST_F(OutgoingTest, AFailedOrUnreadableAnswerLeavesTheQueue) {
    const std::string id = add(SyncType::Note, "n");
    const std::vector<Fault> faults = {
        Fault::answer(500, R"({"error":"down"})"),
        Fault::answer(200, "not json", "text/plain"),
        // An error must have both parts.
        Fault::answer(200, Json{{"failures", {refused(id, "n", {{"code", 1}})}}}.dump()),
        Fault::answer(200, R"({"success":[],"success":[]})"),
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.body);
        server_->inject("POST", "/sync", Fault(f).once());
        EXPECT_FALSE(pass());
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].errcount, 0);
        EXPECT_TRUE(host_events().empty());
    }
    // An empty answer changes nothing and still ends the pass.
    answer(Json::object());
    ASSERT_TRUE(pass());
    EXPECT_EQ(items(), std::vector<std::string>{"n"});
    EXPECT_EQ(host_events(), std::vector<std::string>{"sync:outgoing:complete=null"});
}

// A request that fails on the way, or an answer that does not arrive whole and readable,
// leaves the queue as it was; the next pass sends it, and the server holds each change once.
TEST_F(OutgoingTest, ABrokenExchangeLosesNothingAndStoresNothingTwice) {
    SyncServer elsewhere;
    ASSERT_TRUE(elsewhere.start());
    add(SyncType::Note, "a");
    add(SyncType::Board, "b");
    const std::string whole = R"({"success":[],"failures":[],"blocked":[]})";
    struct Case {
        const char* name;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"503 with text", Fault::answer(503, "busy", "text/plain")},
        {"reset", Fault::reset()},
        {"truncated", Fault::truncated(whole, 10)},
        {"not UTF-8", Fault::non_utf8()},
        {"redirect off the origin", Fault::redirect(307, elsewhere.origin() + "/sync")},
        // Past the ten-second read time-out of a send.
        {"stalled", Fault::no_answer()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->inject("POST", "/sync", Fault(c.fault).once());
        EXPECT_FALSE(pass());
        EXPECT_EQ(items(), (std::vector<std::string>{"a", "b"}));
        for (const auto& r : queued()) EXPECT_EQ(r.errcount, 0);
        EXPECT_TRUE(host_events().empty());
    }
    for (const auto& r : elsewhere.requests()) EXPECT_FALSE(r.has_header("Authorization"));
    elsewhere.stop();
    EXPECT_TRUE(server_->records(user_id_).empty());

    ASSERT_TRUE(pass());
    EXPECT_TRUE(items().empty());
    std::vector<std::string> stored;
    for (const auto& r : server_->records(user_id_)) stored.push_back(r["item_id"]);
    EXPECT_EQ(stored, (std::vector<std::string>{"a", "b"}));
}

using Batches = std::vector<std::vector<std::string>>;

std::vector<std::string> joined(const Batches& batches) {
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::vector<size_t> sizes(const Batches& batches) {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
}

// The event names of "name=data" entries.
std::vector<std::string> names(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.substr(0, e.find('=')));
    return out;
}

constexpr const char* COMPLETE = "sync:outgoing:complete";
constexpr const char* FAILURE = "sync:outgoing:failure";

TEST_F(OutgoingTest, ALongQueueGoesInBatchesInQueueOrder) {
    // Attachment transfers among the notes stay queued and take no place in a batch.
    const std::string note = "n";
    const std::string file = "f";
    std::vector<std::string> notes;
    std::vector<std::string> transfers;
    for (size_t i = 0; i < 1234; ++i) {
        notes.push_back(note + std::to_string(i));
        add(SyncType::Note, notes.back());
        if (i % 300 == 7) {
            transfers.push_back(file + std::to_string(i));
            add(i % 600 == 7 ? SyncType::FileOutgoing : SyncType::FileIncoming, transfers.back());
        }
    }
    ASSERT_TRUE(pass());
    const Batches sent = posted();
    EXPECT_EQ(sizes(sent), (std::vector<size_t>{500, 500, 234}));
    EXPECT_EQ(joined(sent), notes);
    EXPECT_EQ(items(), transfers);
    EXPECT_EQ(server_->records(user_id_).size(), notes.size());
    EXPECT_EQ(host_events(), std::vector<std::string>(3, std::string(COMPLETE) + "=null"));
}

// Each bound is a whole number above zero; anything else (also null) counts as no setting.
TEST_F(OutgoingTest, TheBoundsSplitAndAnUnusableBoundIsTheDefault) {
    struct Case {
        const char* key;
        Json value;
        std::vector<size_t> sizes;
    };
    const std::vector<size_t> whole = {7};
    const std::vector<Case> cases = {
        {"outgoing_batch_records", 3, {3, 3, 1}},
        {"outgoing_batch_records", 7, whole},
        {"outgoing_batch_records", "3", whole},
        {"outgoing_batch_records", 2.5, whole},
        {"outgoing_batch_records", -3, whole},
        {"outgoing_batch_records", 0, whole},
        {"outgoing_batch_records", true, whole},
        {"outgoing_batch_records", nullptr, whole},
        {"outgoing_batch_records", Json{{"n", 3}}, whole},
        // One byte: every record alone.
        {"outgoing_batch_bytes", 1, {1, 1, 1, 1, 1, 1, 1}},
        {"outgoing_batch_bytes", "1", whole},
        {"outgoing_batch_bytes", 0.5, whole},
        {"outgoing_batch_bytes", -1, whole},
        {"outgoing_batch_bytes", 0, whole},
        {"outgoing_batch_bytes", false, whole},
        {"outgoing_batch_bytes", Json::array({1}), whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        set_sync({{"outgoing_batch_records", nullptr}, {"outgoing_batch_bytes", nullptr}});
        set_sync({{c.key, c.value}});
        server_->clear_requests();
        const auto queued_items = add_many("r", 7);
        ASSERT_TRUE(pass());
        const Batches sent = posted();
        EXPECT_EQ(sizes(sent), c.sizes);
        EXPECT_EQ(joined(sent), queued_items);
        EXPECT_TRUE(items().empty());
        EXPECT_EQ(names(host_events()), std::vector<std::string>(c.sizes.size(), COMPLETE));
    }
}

// The byte bound counts the records' compact JSON texts; a record larger than it goes alone.
TEST_F(OutgoingTest, TheByteBoundSplitsBySize) {
    struct Case {
        const char* name;
        // The bound: three small records, plus this many bytes (plus the large one's size).
        int64_t extra;
        bool plus_large;
        Batches batches;
    };
    const std::vector<Case> cases = {
        {"three small exactly", 0, false, {{"s1", "s2", "s3"}, {"big"}, {"s4", "s5"}}},
        {"a byte short of three", -1, false, {{"s1", "s2"}, {"s3"}, {"big"}, {"s4", "s5"}}},
        {"the large one fits", 0, true, {{"s1", "s2", "s3", "big"}, {"s4", "s5"}}},
    };
    const auto text_size = [](const SyncRecord& r) {
        auto v = ravo::to_value(r);
        EXPECT_TRUE(v);
        return static_cast<int64_t>(v ? v->dump().size() : 0);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_requests();
        add_many("s", 3);
        add(SyncType::Note, "big", false, 2000);
        add(SyncType::Note, "s4");
        add(SyncType::Note, "s5");
        const auto q = queued();
        ASSERT_EQ(q.size(), 6u);
        const int64_t small = text_size(q[0]);
        ASSERT_EQ(text_size(q[4]), small);
        const int64_t large = text_size(q[3]);
        ASSERT_GT(large, 3 * small);
        set_sync({{"outgoing_batch_bytes", 3 * small + c.extra + (c.plus_large ? large : 0)}});
        ASSERT_TRUE(pass());
        EXPECT_EQ(posted(), c.batches);
        EXPECT_TRUE(items().empty());
    }
}

TEST_F(OutgoingTest, AFrozenRecordInALaterBatchHoldsBackWhatFollowsIt) {
    struct Case {
        size_t before;  // records queued before the frozen one
        std::vector<size_t> sizes;
    };
    // Batches of three.
    const std::vector<Case> cases = {{5, {3, 2}}, {4, {3, 1}}, {3, {3}}};
    set_sync({{"outgoing_batch_records", 3}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        server_->clear_requests();
        const auto sendable = add_many("r", c.before);
        add(SyncType::Note, "frozen", true);
        add(SyncType::Note, "after");
        ASSERT_TRUE(pass());
        const Batches sent = posted();
        EXPECT_EQ(sizes(sent), c.sizes);
        EXPECT_EQ(joined(sent), sendable);
        EXPECT_EQ(items(), (std::vector<std::string>{"frozen", "after"}));
        EXPECT_EQ(names(host_events()), std::vector<std::string>(c.sizes.size(), COMPLETE));
        clear_queue();
    }
}

// The next batch goes only when the server took every record of the one before; what it did
// not take, and everything after, waits for the next pass.
TEST_F(OutgoingTest, ABatchNotTakenWholeEndsThePass) {
    struct Case {
        const char* name;
        // Scripts the second batch's answer; `fourth` is the id of its accepted record.
        std::function<void(SyncServer&, const std::string& fourth)> script;
        std::vector<std::string> events;
    };
    const auto refuse_third = [](const Json& r) {
        return r["item_id"] == "r3" ? SyncVerdict::refuse(409, "conflict") : SyncVerdict::accept();
    };
    const auto block_third = [](const Json& r) {
        return r["item_id"] == "r3" ? SyncVerdict::block() : SyncVerdict::accept();
    };
    const std::vector<Case> cases = {
        {"refused",
         [&](SyncServer& s, const std::string&) { s.script_sync(refuse_third, 2); },
         {COMPLETE, FAILURE, COMPLETE}},
        {"blocked",
         [&](SyncServer& s, const std::string&) { s.script_sync(block_third, 2); },
         {COMPLETE, COMPLETE}},
        {"left out of the answer",
         [](SyncServer& s, const std::string& fourth) {
             s.script_sync([](const Json&) { return SyncVerdict::accept(); });
             s.script_sync_reply({{"success", {refused(fourth, "r4", nullptr)}}});
         },
         {COMPLETE, COMPLETE}},
    };
    set_sync({{"outgoing_batch_records", 2}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_requests();
        add_many("r", 6);
        c.script(*server_, *queued()[3].id);
        ASSERT_TRUE(pass());
        EXPECT_EQ(posted(), (Batches{{"r1", "r2"}, {"r3", "r4"}}));
        EXPECT_EQ(items(), (std::vector<std::string>{"r3", "r5", "r6"}));
        EXPECT_EQ(names(host_events()), c.events);
        // The next pass starts again at the head of the queue.
        ASSERT_TRUE(pass());
        EXPECT_EQ(posted(), (Batches{{"r1", "r2"}, {"r3", "r4"}, {"r3", "r5"}, {"r6"}}));
        EXPECT_TRUE(items().empty());
        (void)host_events();
    }
}

// Accepted records whose delete failed are still queued: the pass ends with the error instead of
// meeting them again, and the next one sends them.
TEST_F(OutgoingTest, AFailedDeleteEndsThePass) {
    set_sync({{"outgoing_batch_records", 2}});
    const auto all = add_many("r", 4);
    const auto sql = [&](const char* text) {
        auto g = db_->lock();
        ASSERT_TRUE((*g)->conn().execute(text));
    };
    sql("CREATE TEMP TRIGGER keep_queue BEFORE DELETE ON brenz_objects "
        "WHEN old.table_name = 'sync' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_FALSE(pass());
    EXPECT_EQ(posted(), (Batches{{"r1", "r2"}}));
    EXPECT_EQ(items(), all);
    EXPECT_EQ(names(host_events()), std::vector<std::string>{COMPLETE});
    sql("DROP TRIGGER keep_queue");
    ASSERT_TRUE(pass());
    EXPECT_EQ(posted(), (Batches{{"r1", "r2"}, {"r1", "r2"}, {"r3", "r4"}}));
    EXPECT_TRUE(items().empty());
}
}  // namespace
}  // namespace sync_test

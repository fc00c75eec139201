// The outgoing worker's pass against the local sync server: what it sends, what the server's
// answer does to the queue and the ignore list, and what the host is told.

#include "sync/outgoing.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "sync/incoming.h"
#include "sync/queue.h"

namespace sync_test {
namespace {

namespace outgoing = quilm_core::sync::outgoing;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncType;

constexpr const char* kEvents = "inproc://sync-test-events";

class OutgoingTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_TRUE(config::merge(Json{{"messaging", {{"events", kEvents}}}}));
        host_events();
    }

    // Queues a record of `type` for the item, oldest first by its id.
    std::string add(SyncType type, const std::string& item, bool frozen = false) {
        SyncRecord r;
        EXPECT_TRUE(r.generate_id());
        r.action = SyncAction::Edit;
        r.type = type;
        r.item_id = item;
        r.user_id = user_id_;
        r.data = Json{{"id", item}};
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
    std::vector<std::string> items() {
        std::vector<std::string> out;
        for (const auto& r : queued()) out.push_back(r.item_id);
        return out;
    }
    // The host's events since the last call: "name=data".
    std::vector<std::string> host_events() {
        std::vector<std::string> out;
        while (true) {
            auto got = drovane::recv_timeout(kEvents, 0ms);
            if (!got || !*got) break;
            auto ev = quilm_core::messaging::read_event((*got)->to_string());
            EXPECT_TRUE(ev);
            if (ev) out.push_back(ev->e + "=" + ev->d.dump());
        }
        return out;
    }
    size_t posts() {
        size_t n = 0;
        for (const auto& r : server_->requests()) n += r.method == "POST" && r.path == "/sync";
        return n;
    }
    quilm_core::Result<void> pass() {
        outgoing::SyncOutgoing worker(config_, api_, db_);
        return worker.run_sync();
    }
    // A scripted answer of the server to the next POST "/sync".
    void answer(const Json& reply) {
        server_->inject("POST", "/sync", Fault::answer(200, reply.dump()).once());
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

}  // namespace
}  // namespace sync_test

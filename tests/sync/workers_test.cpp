// The four sync threads against a local sync server: the start handshake, a failed first load,
// runs that retire older ones, pausing, and a change travelling from the server into the
// incoming queue. The workers wait on virtual time: the test moves it on when they all wait.
// Every wait is bounded.

#include "sync/detail/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fixture.h"
#include "sync/detail/incoming.h"
#include "virtual_workers.h"

namespace sync_test {
namespace {

namespace sync = quilm_core::sync;

class WorkersTest : public SyncFixture {
protected:
    void TearDown() override {
        // Ends the workers' virtual waits; the fixture's own stop would wait for their clock.
        config_->write()->stop_threads();
        SyncFixture::TearDown();
        for (auto* s : {&first_, &second_}) {
            if (!*s) continue;
            for (auto& t : (*s)->join_handles)
                if (t.thread.joinable()) t.thread.join();
        }
    }

    quilm_core::Result<quilm::SyncState> start(int64_t run) {
        {
            auto c = config_->write();
            c->next_run();
            EXPECT_EQ(c->run_version, run);
        }
        return start_on(venv_, config_, api_, db_, applier_);
    }
    size_t count_gets(const std::string& target_prefix) {
        auto reqs = server_->requests();
        return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), [&](const auto& r) {
            return r.method == "GET" && r.target.starts_with(target_prefix);
        }));
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    static void join_all(quilm::SyncState& state) {
        for (auto& t : state.join_handles) {
            ASSERT_TRUE(t.thread.joinable()) << t.name;
            t.thread.join();
            EXPECT_FALSE(t.crashed->load()) << t.name;
        }
    }

    // Outlives the workers: TearDown joins them.
    quilm_core::env::VirtualEnv venv_;
    // What the incoming worker stores each received record with.
    quilm_core::sync::RecordApplier applier_ = quilm_core::sync::incoming::apply_received;
    std::optional<quilm::SyncState> first_;
    std::optional<quilm::SyncState> second_;
};

const std::vector<std::string> OS_NAMES = {"sync:files:inco", "sync:files:outg", "sync:incoming",
                                           "sync:outgoing"};

TEST_F(WorkersTest, StartsFourThreadsThatIdleWithoutEnableKeys) {
    auto s = start(1);
    ASSERT_TRUE(s) << s.error().display();
    first_ = std::move(*s);
    std::vector<std::string> names;
    for (auto& t : first_->join_handles) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"sync:outgoing", "sync:incoming",
                                               "sync:files:outgoing", "sync:files:incoming"}));
    EXPECT_EQ(sorted(thread_names("sync:")), OS_NAMES);
    // The first load ran before start returned, though incoming sync is not enabled.
    EXPECT_EQ(count_gets("/sync/full"), 1u);
    EXPECT_EQ(kv("sync_id"), "0");
    EXPECT_TRUE(first_->enabled());

    ASSERT_TRUE(pass_pauses(venv_, 3));
    ASSERT_TRUE(venv_.wait_for_waiters(WORKERS));
    EXPECT_EQ(count_gets("/sync?"), 0u) << "a disabled worker ran a pass";

    // Told to stop, the workers leave their waits at once: no time passes.
    const auto before = venv_.elapsed();
    first_->shutdown();
    ASSERT_TRUE(sync_threads_gone(3s));
    join_all(*first_);
    EXPECT_EQ(venv_.elapsed(), before);
}

TEST_F(WorkersTest, FailedFirstLoadFailsTheStartAndEndsEveryThread) {
    server_->inject("GET", "/sync/full", Fault::answer(500, R"({"error":"down"})"));
    auto s = start(1);
    ASSERT_FALSE(s);
    EXPECT_EQ(std::string(s.error().site().file), "src/sync/mod");
    EXPECT_EQ(s.error().site().line, 332u);
    EXPECT_EQ(innermost(s.error()).kind(), QError::Kind::Api);
    EXPECT_TRUE(config_->read()->quit);
    EXPECT_TRUE(sync_threads_gone(3s)) << "threads left running after a failed start";
}

TEST_F(WorkersTest, WorkerThatDiesBeforeReportingFailsTheStart) {
    // The first load meets a record whose application throws: the incoming thread ends inside
    // its guard without reporting, and the process lives on.
    post_records(Json::array({{{"id", "r1"},
                               {"type", "note"},
                               {"action", "add"},
                               {"item_id", "n1"},
                               {"user_id", 1},
                               {"data", {{"id", "n1"}}}}}));
    applier_ = [](storage::Storage&, SyncRecord&) -> quilm_core::Result<void> {
        throw std::runtime_error("applier blew up");
    };
    auto s = start(1);
    ASSERT_FALSE(s);
    EXPECT_EQ(
        s.error().display(),
        R"({"err":{"message":"receiving on a closed channel","type":"generic"},"file":"src/sync/mod","line":339,"wrapped":true})");
    EXPECT_TRUE(config_->read()->quit);
    EXPECT_TRUE(sync_threads_gone(3s));
    // The transaction the thread had open was rolled back as it went.
    EXPECT_EQ(kv("sync_id"), std::nullopt);
    auto g = db_->lock();
    EXPECT_FALSE((*g)->conn().in_transaction());
}

TEST_F(WorkersTest, NewRunRetiresTheOlderThreads) {
    auto a = start(1);
    ASSERT_TRUE(a) << a.error().display();
    first_ = std::move(*a);
    first_->pause();  // a paused run is retired too
    auto b = start(2);
    ASSERT_TRUE(b) << b.error().display();
    second_ = std::move(*b);
    // The second start asks from the stored id instead of loading everything again.
    EXPECT_EQ(count_gets("/sync/full"), 1u);
    EXPECT_EQ(count_gets("/sync?sync_id=0&immediate=1"), 1u);

    const auto end = std::chrono::steady_clock::now() + 3s;
    while (thread_names("sync:").size() > 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(thread_names("sync:").size(), 4u);
    join_all(*first_);
    first_.reset();
    // The newer run keeps going.
    ASSERT_TRUE(pass_pauses(venv_, 2));
    ASSERT_TRUE(venv_.wait_for_waiters(WORKERS));
    EXPECT_EQ(sorted(thread_names("sync:")), OS_NAMES);

    second_->shutdown();
    ASSERT_TRUE(sync_threads_gone(3s));
    join_all(*second_);
}

TEST_F(WorkersTest, PauseHoldsPassesUntilResume) {
    set_sync({{"enable_incoming", true}});
    server_->set_poll_hold(100ms);
    auto s = start(1);
    ASSERT_TRUE(s) << s.error().display();
    first_ = std::move(*s);
    // Long polls that the server answers (empty) after a tenth of a second, each followed by the
    // frame's second.
    ASSERT_TRUE(pause_until(venv_, [&] { return server_->requests().size() >= 3; }));
    EXPECT_GE(count_gets("/sync?sync_id=0&immediate=0"), 2u);

    first_->pause();
    EXPECT_FALSE(first_->enabled());
    // The pass under way finishes: then all four wait.
    ASSERT_TRUE(venv_.wait_for_waiters(WORKERS));
    const size_t paused = server_->requests().size();
    ASSERT_TRUE(pass_pauses(venv_, 3));
    ASSERT_TRUE(venv_.wait_for_waiters(WORKERS));
    EXPECT_EQ(server_->requests().size(), paused) << "a paused worker ran a pass";

    first_->resume();
    ASSERT_TRUE(pass_pauses(venv_, 1));
    EXPECT_TRUE(server_->wait_for_requests(paused + 1, 4s));
    first_->shutdown();
    ASSERT_TRUE(sync_threads_gone(4s));
    join_all(*first_);
}

TEST_F(WorkersTest, ServerChangeReachesTheIncomingQueue) {
    std::atomic<int> applied{0};
    applier_ = [&](storage::Storage& db, SyncRecord& r) -> quilm_core::Result<void> {
        ++applied;
        return db.kv_set("applied:" + r.item_id, "1");
    };
    set_sync({{"enable_incoming", true}, {"poll_timeout", 5}});
    auto s = start(1);
    ASSERT_TRUE(s) << s.error().display();
    first_ = std::move(*s);
    ASSERT_TRUE(server_->wait_for_requests(2, 5s));  // the first long poll is out
    drain_events();

    post_records(Json::array({{{"id", "r1"},
                               {"type", "note"},
                               {"action", "add"},
                               {"item_id", "n1"},
                               {"user_id", 1},
                               {"data", {{"id", "n1"}}}}}));
    auto queue = config_->read()->incoming_sync;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (queue->size() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(queue->size(), 1u);
    // The server hands its records back under their sync id.
    EXPECT_EQ(queue->pop()->id, "1");
    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(kv("applied:n1"), "1");
    EXPECT_EQ(kv("sync_id"), "1");
    std::vector<std::string> names;
    const auto events_end = std::chrono::steady_clock::now() + 3s;
    while (names.size() < 2 && std::chrono::steady_clock::now() < events_end)
        for (auto& e : events(100ms)) names.push_back(e.e);
    EXPECT_EQ(names, (std::vector<std::string>{"sync:connected", "sync:incoming"}));

    first_->shutdown();
    ASSERT_TRUE(sync_threads_gone(8s));
    join_all(*first_);
}

}  // namespace
}  // namespace sync_test

#pragma once
// Shared set-up of the sync worker tests: the configuration (endpoint, short poll time-out,
// enable keys), a user database on ":memory:" behind the ranked database mutex, the shared
// sync configuration, the API client logged in at a local sync server, and the internal events
// the workers send to the core's input channel.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "config/config.h"
#include "drovane/drovane.h"
#include "messaging/messaging.h"
#include "models/model.h"
#include "quilm/quilm.h"
#include "quilm/sync_config.h"
#include "schema/schema.h"
#include "storage/storage.h"
#include "support/sync_server.h"
#include "sync/detail/workers.h"
#include "util/guarded.h"

namespace sync_test {

namespace config = quilm_core::config;
namespace quilm = quilm_core::quilm;
namespace storage = quilm_core::storage;
using quilm_core::QError;
using quilm_core::models::sync_record::SyncRecord;
using quilm_test::Fault;
using quilm_test::SyncServer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* REQRES = "inproc://sync-test";

// The innermost error under the location wrappers.
inline const QError& innermost(const QError& e) {
    const QError* p = &e;
    while (p->kind() == QError::Kind::Wrapped && p->wrapped_inner()) p = p->wrapped_inner();
    return *p;
}

// The names the OS shows for this process's threads that begin with `prefix`.
inline std::vector<std::string> thread_names(const std::string& prefix) {
    std::vector<std::string> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) out.push_back(name);
    }
    closedir(dir);
    return out;
}

// Waits (at most `timeout`) until no thread named "sync:..." is left.
inline bool sync_threads_gone(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!thread_names("sync:").empty()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sync_threads_gone(5s)) << "sync threads of an earlier test still run";
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'c')));
        server_ = std::make_unique<SyncServer>(server_options());
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(config::load_config(":null:"));
        Json c = {{"api", {{"endpoint", server_->origin()}, {"client_version_string", "test-1"}}},
                  {"messaging", {{"reqres", REQRES}}},
                  {"data_folder", ":memory:"},
                  {"sync", {{"poll_timeout", 1}}}};
        ASSERT_TRUE(config::merge(c));
        user_id_ = server_->add_user("alice", "pw");
        api_ = std::make_shared<quilm_core::api::Api>();
        api_->set_auth("alice", "pw");
        auto s = storage::Storage::open(":memory:", quilm_core::schema::get_schema());
        ASSERT_TRUE(s) << s.error().display();
        db_ = std::make_shared<quilm_core::util::Locked<std::optional<storage::Storage>>>(
            quilm::lock_rank::DB, std::optional<storage::Storage>(std::move(*s)));
        config_ = std::make_shared<quilm_core::util::RwLocked<quilm::SyncConfig>>(
            quilm::lock_rank::SYNC_CONFIG);
        drain_events();
    }
    void TearDown() override {
        config_->write()->quit = true;
        EXPECT_TRUE(sync_threads_gone(10s));
        api_.reset();
        if (server_) server_->stop();
    }

    // Kept connections close soon, so that a test can stop the server while the client lives.
    virtual SyncServer::Options server_options() {
        SyncServer::Options o;
        o.keep_alive_seconds = 1;
        return o;
    }

    void set_sync(const Json& values) { ASSERT_TRUE(config::merge(Json{{"sync", values}})); }

    // Stores records at the server as this user's changes (POST /sync).
    void post_records(const Json& records) {
        quilm_core::api::ApiReq req;
        req.data = records;
        auto r = api_->post<Json>("/sync", std::move(req));
        ASSERT_TRUE(r) << r.error().display();
    }

    std::optional<std::string> kv(std::string_view key) {
        auto g = db_->lock();
        auto v = (*g)->kv_get(key);
        EXPECT_TRUE(v) << v.error().display();
        return v ? *v : std::nullopt;
    }

    // The internal events sent since the last call, as [name, data] pairs, waiting at most
    // `wait` for the first one.
    std::vector<quilm_core::messaging::Event> events(std::chrono::milliseconds wait = 0ms) {
        std::vector<quilm_core::messaging::Event> out;
        const std::string channel = std::string(REQRES) + "-core-in";
        for (bool first = true;; first = false) {
            auto got = drovane::recv_timeout(channel, first ? wait : 0ms);
            if (!got || !*got) break;
            std::string text(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
            auto opened = quilm_core::messaging::open_internal_event(text);
            EXPECT_TRUE(opened);
            if (!opened) continue;
            auto ev = quilm_core::messaging::read_event(*opened);
            EXPECT_TRUE(ev);
            if (ev) out.push_back(std::move(*ev));
        }
        return out;
    }
    void drain_events() { (void)events(); }

    std::unique_ptr<SyncServer> server_;
    std::string user_id_;
    std::shared_ptr<quilm_core::api::Api> api_;
    quilm_core::sync::SharedDb db_;
    quilm::SharedSyncConfig config_;
};

}  // namespace sync_test

#pragma once
// Fixture of the tests that need a logged-in core and no server (sync's save path, notes, keys,
// accounts): a state object on an in-memory configuration with messaging channels of the test's
// own, a logged-in user (id "7", a key) and an empty in-memory user database; helpers that read
// the queue, the channels and the log.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/key.h"
#include "drovane/drovane.h"
#include "env/env.h"
#include "models/model.h"
#include "models/sync_record.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"
#include "schema/schema.h"
#include "search/search.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "util/logger.h"

namespace quilm_test {

using quilm_core::crypto::key::Key;

inline Key key_of(uint8_t fill) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Key(bytes);
}

inline std::vector<std::string> drain(const std::string& channel) {
    std::vector<std::string> out;
    while (true) {
        auto got = drovane::recv_nb(channel);
        if (!got || !*got) break;
        out.push_back((*got)->to_string());
    }
    return out;
}

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class LoggedIn : public ::testing::Test {
protected:
    static constexpr const char* USER_ID = "7";

    void SetUp() override {
        ASSERT_TRUE(quilm_core::model_id::set_client_id(std::string(64, 'c')));
        base_ = std::string("inproc://logged-in-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        // Attachment files (of deleted notes) are looked for in a folder that does not exist.
        ravo::Value v = {
            {"data_folder", ":memory:"},
            {"integration_tests", {{"data_folder", "/nonexistent/quilm-logged-in"}}},
            {"messaging",
             {{"reqres", base_}, {"events", base_ + "-events"}, {"reqres_append_mid", false}}}};
        ASSERT_TRUE(quilm_core::config::merge(v));
        auto q = quilm_core::quilm::Quilm::make({}, environment());
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
        {
            auto user = quilm_->user.write();
            user->id = USER_ID;
            user->username = "someone";
            user->key = key_of(0x75);
        }
        *quilm_->user_id.write() = USER_ID;
        auto db = quilm_core::storage::Storage::open(":memory:", quilm_core::schema::get_schema());
        ASSERT_TRUE(db) << db.error().display();
        *quilm_->db->lock() = std::move(*db);
    }
    // Where the state object's time and files come from: the real environment unless a fixture
    // hands another, which must outlive the state object.
    virtual quilm_core::env::Env* environment() { return nullptr; }

    void TearDown() override {
        quilm_.reset();
        drain(base_ + "-core-in");
        drain(base_ + "-events");
    }

    quilm_core::storage::Storage& db() { return **quilm_->db->lock(); }

    // The outgoing queue, oldest first: "type action item_id" per record.
    std::vector<std::string> queue() {
        auto records = db().all<quilm_core::models::sync_record::SyncRecord>("sync");
        EXPECT_TRUE(records) << records.error().display();
        std::vector<std::string> out;
        for (const auto& r : records.value_or(decltype(records)::value_type{})) {
            out.push_back(std::string(json_name(r.type)) + " " + std::string(json_name(r.action)) +
                          " " + r.item_id);
        }
        return out;
    }
    size_t rows(std::string_view table) {
        auto docs = db().all_documents(table, std::nullopt);
        EXPECT_TRUE(docs);
        return docs ? docs->size() : 0;
    }

    // Events to the host, and internal events (the texts after their token), since the last call.
    std::vector<std::string> host_events() { return drain(base_ + "-events"); }
    std::vector<std::string> internal_events() {
        std::vector<std::string> out;
        for (auto& text : drain(base_ + "-core-in")) {
            auto body = quilm_core::messaging::open_internal_event(text);
            out.push_back(body ? std::string(*body) : "not an internal event: " + text);
        }
        return out;
    }

    // The ids the search index finds for `text` in the space `space`.
    std::vector<std::string> found_in(const std::string& space, const std::string& text) {
        quilm_core::search::Query query;
        query.space_id = space;
        query.text = text;
        auto guard = quilm_->search.lock();
        auto f = (*guard)->find(query);
        EXPECT_TRUE(f) << f.error().display();
        return f ? f->ids : std::vector<std::string>{};
    }

    // Sync counts as started from here on (no threads).
    void start_sync() {
        quilm_->sync_state.write()->emplace(quilm_->sync_config,
                                            std::vector<quilm_core::quilm::SyncThread>{});
    }

    std::string base_;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm_;
};

}  // namespace quilm_test

#pragma once
// The set-up that the benchmarks of a logged-in device share: a temporary data folder, the
// process-wide configuration and client id, a user database on file, and the host's event
// channel emptied between runs. Each benchmark keeps only what differs (its server, its data).

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/config.h"
#include "crypto/key.h"
#include "drovane/drovane.h"
#include "models/model.h"
#include "quilm/quilm.h"
#include "quilm/sync_config.h"
#include "schema/schema.h"
#include "storage/storage.h"
#include "sync/detail/workers.h"
#include "timing.h"

namespace quilm_bench {

// The configuration from nothing, with logging off, then `settings` merged over it; the
// process's client id is set once. Later calls merge further settings only.
inline void configure(const nlohmann::json& settings) {
    static const bool started = [] {
        check(quilm_core::model_id::set_client_id(std::string(64, 'c')).has_value(), "client id");
        check(quilm_core::config::load_config(":null:").has_value(), "config");
        check(
            quilm_core::config::merge(nlohmann::json{{"logging", {{"level", "off"}}}}).has_value(),
            "config logging");
        return true;
    }();
    (void)started;
    check(quilm_core::config::merge(settings).has_value(), "config merge");
}

// A user database on file at `path`, with the core's schema, opened as the core opens one.
inline quilm_core::storage::Storage open_storage(const std::string& path) {
    auto opened = quilm_core::storage::Storage::open(path, quilm_core::schema::get_schema(),
                                                     quilm_core::storage::Journal::WriteAhead);
    check(opened.has_value(), "open user database");
    return std::move(*opened);
}

// The same, in the holder the sync workers share.
inline quilm_core::sync::SharedDb open_shared_db(const std::string& path) {
    return std::make_shared<quilm_core::util::Locked<std::optional<quilm_core::storage::Storage>>>(
        quilm_core::quilm::lock_rank::DB,
        std::optional<quilm_core::storage::Storage>(open_storage(path)));
}

// A sync configuration in the holder the sync workers share, at its defaults.
inline quilm_core::quilm::SharedSyncConfig shared_sync_config() {
    return std::make_shared<quilm_core::util::RwLocked<quilm_core::quilm::SyncConfig>>(
        quilm_core::quilm::lock_rank::SYNC_CONFIG);
}

// `user_id` logged in on `quilm` with `key`, an empty profile and the user database at `db_path`.
inline void log_in(quilm_core::quilm::Quilm& quilm, const std::string& user_id,
                   const quilm_core::crypto::key::Key& key, const std::string& db_path) {
    {
        auto user = quilm.user.write();
        user->id = user_id;
        user->username = "bench";
        user->key = key;
        user->logged_in = true;
    }
    *quilm.user_id.write() = user_id;
    quilm.profile.write()->clear();
    *quilm.db->lock() = open_storage(db_path);
}

// Takes every message waiting on the channel `events`; how many there were.
inline size_t drain_events(const char* events) {
    size_t n = 0;
    while (true) {
        auto got = drovane::recv_nb(events);
        if (!got || !*got) break;
        ++n;
    }
    return n;
}

}  // namespace quilm_bench

#pragma once
// What the state object shares with the sync threads: SyncConfig (the user id, the run counter,
// the queue of incoming records and the flags), and SyncState, the handle of a started sync
// (its threads and the operations over the shared configuration).
//
// Thread-safety: a SyncConfig lives behind the reader-writer lock `Quilm::sync_config`
// (lock_rank::SYNC_CONFIG), held only for the read or write of its fields, never across a pass,
// a sleep or a server call. The incoming queue has a mutex of its own, a leaf that nothing else
// is taken under; its handle is copied out of the configuration under the read lock and used
// after the lock is released. The threads' waits end when the configuration's stop flag is
// raised: quit and run_version are set through stop_threads and next_run (quit is lowered
// through clear_quit), so that a waiting thread hears of them at once. A SyncState belongs to
// `Quilm::sync_state`; its operations take the configuration's lock themselves.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env/env.h"
#include "models/sync_record.h"
#include "util/guarded.h"

namespace quilm_core::quilm {

// Records that incoming sync has written to the user database and that wait for their
// in-memory update, first in, first out.
class IncomingQueue {
public:
    void push(models::sync_record::SyncRecord record) {
        std::lock_guard g(mu_);
        items_.push_back(std::move(record));
    }
    std::optional<models::sync_record::SyncRecord> pop() {
        std::lock_guard g(mu_);
        if (items_.empty()) return std::nullopt;
        auto out = std::move(items_.front());
        items_.pop_front();
        return out;
    }
    // Takes every waiting record out and drops it; how many there were.
    size_t clear() {
        std::deque<models::sync_record::SyncRecord> gone;
        std::lock_guard g(mu_);
        gone.swap(items_);
        return gone.size();
    }
    size_t size() const {
        std::lock_guard g(mu_);
        return items_.size();
    }

private:
    mutable std::mutex mu_;
    std::deque<models::sync_record::SyncRecord> items_;
};

struct SyncConfig {
    // The logged-in user's id (the file workers need it).
    std::optional<std::string> user_id;
    // Raised by one at every start of sync, before the threads are started; a thread that sees
    // another value than the one it started with leaves.
    int64_t run_version = 0;
    std::shared_ptr<IncomingQueue> incoming_sync = std::make_shared<IncomingQueue>();
    // Asks every thread to leave its loop.
    bool quit = false;
    // False pauses every thread without stopping it.
    bool enabled = false;
    // Read by the incoming thread at its start: true skips its first load from the server.
    bool skip_first_load = false;
    // Raised when the threads of the current run are told to stop; it ends their waits at once.
    // A thread takes the current flag at each wait: a raised one is replaced when a run goes on.
    std::shared_ptr<env::StopFlag> stop = std::make_shared<env::StopFlag>();

    // Asks every thread to leave its loop: sets quit and ends their waits.
    void stop_threads() {
        quit = true;
        stop->raise();
    }
    // Starts a newer run: raises run_version and ends the waits of the older runs' threads.
    void next_run() {
        ++run_version;
        stop->raise();
        stop = std::make_shared<env::StopFlag>();
        if (quit) stop->raise();
    }
    // Lowers quit, for a start of sync.
    void clear_quit() {
        quit = false;
        if (stop->raised()) stop = std::make_shared<env::StopFlag>();
    }
};

using SharedSyncConfig = std::shared_ptr<util::RwLocked<SyncConfig>>;

// One started sync thread.
struct SyncThread {
    // "sync:outgoing", "sync:incoming", "sync:files:outgoing", "sync:files:incoming".
    std::string name;
    std::thread thread;
    // Set by the thread's body when it ended by an exception instead of returning.
    std::shared_ptr<std::atomic<bool>> crashed = std::make_shared<std::atomic<bool>>(false);
};

class SyncState {
public:
    SyncState(SharedSyncConfig config, std::vector<SyncThread> threads)
        : join_handles(std::move(threads)), config_(std::move(config)) {}
    SyncState(SyncState&&) noexcept = default;
    SyncState& operator=(SyncState&& other) noexcept {
        if (this != &other) {
            detach_all();
            join_handles = std::move(other.join_handles);
            config_ = std::move(other.config_);
        }
        return *this;
    }
    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;
    // Threads not joined are detached: they leave on their own once they see quit or a new run.
    ~SyncState() { detach_all(); }

    void shutdown() const { config_->write()->stop_threads(); }
    void pause() const { config_->write()->enabled = false; }
    void resume() const { config_->write()->enabled = true; }
    bool enabled() const { return config_->read()->enabled; }

    // In start order: outgoing, incoming, files:outgoing, files:incoming.
    std::vector<SyncThread> join_handles;

private:
    void detach_all() noexcept {
        for (auto& t : join_handles) {
            if (t.thread.joinable()) t.thread.detach();
        }
    }

    SharedSyncConfig config_;
};

}  // namespace quilm_core::quilm

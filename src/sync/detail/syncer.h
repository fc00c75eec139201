#pragma once
// sync::Syncer: the frame every sync worker runs in, and the one-shot channel on which a worker
// reports its init result to sync::start. Private to the sync module.
//
// A worker holds the shared configuration, the API client and the user database slot, and the
// run version it copied when its runner started. The runner runs the init step, reports it, then
// loops: leave when quit is set or a newer run has started, sleep while not enabled, else run one
// pass and sleep a second. Failed passes are logged and retried; the worker never stops on its
// own. Told to stop (quit, a newer run), it leaves without waiting on the server: its sleeps end
// early, and every request it makes carries the stop as its cancel (request()), which ends the
// request within a tenth of a second.
//
// Thread-safety: a worker belongs to its thread once the runner has started; the channel's two
// ends may live on two threads.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "config/keys.h"
#include "error/error.h"
#include "quilm/sync_config.h"
#include "sync/detail/workers.h"

namespace quilm_core::sync {

// One result from a worker to sync::start. The channel counts as closed for the receiver when
// the sender went without sending, and for the sender when the receiver is gone.
class InitChannel {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<void>> value;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender();
        // Fails with "sending on a closed channel" when the receiver is gone.
        Result<void> send(Result<void> value);

    private:
        std::shared_ptr<Shared> s_;
    };
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver();
        // Blocks until the value arrives; none when the sender went without sending.
        std::optional<Result<void>> recv();

    private:
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make();
};

class Syncer {
public:
    virtual ~Syncer() = default;
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

    // "outgoing", "incoming", "files:outgoing", "files:incoming".
    virtual std::string_view name() const = 0;
    // The key that enables the worker's passes (`sync.enable_outgoing`, ...).
    virtual const config::DefaultedKey<bool>& enable_key() const = 0;
    virtual Result<void> init() = 0;
    virtual Result<void> run_sync() = 0;

    const quilm::SharedSyncConfig& config() const { return config_; }
    int64_t run_version() const { return run_version_; }

    // Quit is set, or a newer run has started.
    bool should_quit() const;
    // A request of this worker: ended at once when the worker is told to stop (its cancel is
    // should_quit), with the total time-out `total` (none: an ordinary call's). Valid while the
    // worker lives.
    api::ApiReq request(std::optional<api::Duration> total = std::nullopt) const;
    // The cancel of request(), for a request made without the API client.
    std::function<bool()> stop_check() const;
    // The enable key reads as true, sync is not paused, and this run is the current one.
    bool is_enabled() const;
    // The body of the worker's thread; its waits pass on `env`.
    void runner(InitChannel::Sender init_tx, env::Env& env);

protected:
    Syncer(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api, SharedDb db)
        : config_(std::move(config)), api_(std::move(api)), db_(std::move(db)) {}

    quilm::SharedSyncConfig config_;
    std::shared_ptr<api::Api> api_;
    SharedDb db_;
    int64_t run_version_ = 0;
};

}  // namespace quilm_core::sync

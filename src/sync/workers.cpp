#include "sync/detail/workers.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/keys.h"
#include "sync/detail/file_workers.h"
#include "sync/detail/incoming.h"
#include "sync/detail/outgoing.h"
#include "sync/detail/syncer.h"
#include "util/logger.h"
#include "util/thread.h"

namespace quilm_core::sync {

namespace {

constexpr std::string_view TARGET = "quilm_core::sync";
constexpr auto PAUSE = std::chrono::seconds(1);
constexpr auto SETTLE = std::chrono::milliseconds(100);

QError channel_error(std::string text) {
    return QError::boxed_message("RecvError", std::move(text));
}

// Uploads the attachment of the queue's head record (sync/detail/file_workers.h).
class FileSyncOutgoing final : public Syncer {
public:
    FileSyncOutgoing(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api, SharedDb db)
        : Syncer(std::move(config), std::move(api), std::move(db)) {}
    std::string_view name() const override { return "files:outgoing"; }
    const config::DefaultedKey<bool>& enable_key() const override {
        return config::SYNC_ENABLE_FILES_OUTGOING;
    }
    Result<void> init() override { return {}; }
    Result<void> run_sync() override { return files::outgoing::run_sync(*this, *api_, db_); }
};

// Downloads the pending attachments (sync/detail/file_workers.h).
class FileSyncIncoming final : public Syncer {
public:
    FileSyncIncoming(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api, SharedDb db)
        : Syncer(std::move(config), std::move(api), std::move(db)) {}
    std::string_view name() const override { return "files:incoming"; }
    const config::DefaultedKey<bool>& enable_key() const override {
        return config::SYNC_ENABLE_FILES_INCOMING;
    }
    Result<void> init() override { return {}; }
    Result<void> run_sync() override { return files::incoming::run_sync(*this, *api_, db_); }
};

// A second between passes, ended at once when the worker is told to stop (quit, a newer run).
// The flag is looked up at each wait: a raised one that is not this run's stop (quit lowered
// since) has been replaced.
void pause(const Syncer& worker, env::Env& env) {
    const env::MonoTime until = env.mono_now() + PAUSE;
    for (;;) {
        std::shared_ptr<env::StopFlag> stop;
        {
            auto c = worker.config()->read();
            // What should_quit looks at, read under the same lock as the flag.
            if (c->quit || c->run_version != worker.run_version()) return;
            stop = c->stop;
        }
        if (!env.wait_until(until, *stop)) return;
    }
}

}  // namespace

api::Duration long_poll_total(api::Duration poll) {
    return poll + LONG_POLL_MARGIN;
}

api::Duration full_load_total() {
    return std::chrono::seconds(config::positive_or_default(config::SYNC_FULL_LOAD_TIMEOUT));
}

api::Duration transfer_total() {
    return std::chrono::seconds(config::positive_or_default(config::SYNC_TRANSFER_TIMEOUT));
}

// ---- the init channel ----

std::pair<InitChannel::Sender, InitChannel::Receiver> InitChannel::make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
}

InitChannel::Sender::~Sender() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->sender_gone = true;
    s_->cv.notify_all();
}

Result<void> InitChannel::Sender::send(Result<void> value) {
    std::lock_guard g(s_->mu);
    if (s_->receiver_gone || s_->value) return fail(channel_error("sending on a closed channel"));
    s_->value = std::move(value);
    s_->cv.notify_all();
    return {};
}

InitChannel::Receiver::~Receiver() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->receiver_gone = true;
}

std::optional<Result<void>> InitChannel::Receiver::recv() {
    std::unique_lock g(s_->mu);
    s_->cv.wait(g, [&] { return s_->value.has_value() || s_->sender_gone; });
    if (!s_->value) return std::nullopt;
    auto out = std::move(s_->value);
    return out;
}

// ---- the frame ----

bool Syncer::should_quit() const {
    auto c = config_->read();
    return c->quit || c->run_version != run_version_;
}

std::function<bool()> Syncer::stop_check() const {
    return [this] { return should_quit(); };
}

api::ApiReq Syncer::request(std::optional<api::Duration> total) const {
    api::ApiReq req;
    req.total = total;
    req.cancelled = stop_check();
    return req;
}

bool Syncer::is_enabled() const {
    // The configuration is read before the lock is taken: it has a lock of its own.
    const bool on = config::get_or_default(enable_key());
    auto c = config_->read();
    return on && c->enabled && c->run_version == run_version_;
}

void Syncer::runner(InitChannel::Sender init_tx, env::Env& env) {
    run_version_ = config_->read()->run_version;
    QLOG_INFO(TARGET, "sync::runner() -- {} init (run {})", name(), run_version_);
    auto init_result = init();
    const bool init_ok = init_result.has_value();
    if (!init_ok) {
        QLOG_ERROR(TARGET, "sync::runner() -- {}: init: {}", name(), init_result.error().display());
    }
    if (auto sent = init_tx.send(std::move(init_result)); !sent) {
        QLOG_ERROR(TARGET, "sync::runner() -- {}: problem sending init signal: {}", name(),
                   sent.error().display());
    }
    if (!init_ok) return;

    QLOG_INFO(TARGET, "sync::runner() -- {} main loop", name());
    while (!should_quit()) {
        if (!is_enabled()) {
            pause(*this, env);
            continue;
        }
        if (auto pass = run_sync(); !pass) {
            // A pass cut short by the stop is no failure of the pass.
            if (should_quit()) {
                QLOG_INFO(TARGET, "sync::runner() -- {}: pass ended by the stop: {}", name(),
                          pass.error().display());
            } else {
                QLOG_ERROR(TARGET, "sync::runner() -- {}: main loop: {}", name(),
                           pass.error().display());
            }
        }
        pause(*this, env);
    }
}

// ---- start ----

// The handles are taken by value as the header declares them; each worker keeps a copy.
// NOLINTBEGIN(performance-unnecessary-value-param)
Result<quilm::SyncState> start(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api,
                               SharedDb db, env::Env& env) {
    return start(std::move(config), std::move(api), std::move(db), env, incoming::apply_received);
}

Result<quilm::SyncState> start(quilm::SharedSyncConfig config, std::shared_ptr<api::Api> api,
                               SharedDb db, env::Env& env, RecordApplier apply_record) {
    // NOLINTEND(performance-unnecessary-value-param)
    {
        auto c = config->write();
        c->clear_quit();
        c->enabled = true;
    }
    // Threads not joined when the state goes are detached, so every early return below leaves
    // the spawned workers to end on their own once they see quit.
    quilm::SyncState state(config, {});
    std::vector<InitChannel::Receiver> inits;

    std::vector<std::unique_ptr<Syncer>> workers;
    workers.push_back(std::make_unique<outgoing::SyncOutgoing>(config, api, db));
    workers.push_back(
        std::make_unique<incoming::SyncIncoming>(config, api, db, std::move(apply_record)));
    workers.push_back(std::make_unique<FileSyncOutgoing>(config, api, db));
    workers.push_back(std::make_unique<FileSyncIncoming>(config, api, db));

    for (auto& worker : workers) {
        auto [tx, rx] = InitChannel::make();
        quilm::SyncThread t;
        t.name = "sync:" + std::string(worker->name());
        try {
            // A worker not joined may outlive its Quilm and the caller's Env: it holds the Env
            // until its last wait is over.
            t.thread = std::thread([w = std::move(worker), tx = std::move(tx), name = t.name,
                                    crashed = t.crashed, hold = env::Env::Hold(env)]() mutable {
                util::set_name(name);
                const bool ok = util::run_guarded(name, [&] {
                    w->runner(std::move(tx), hold.env());
                    QLOG_INFO(TARGET, "sync::start() -- {} shut down (run {})", w->name(),
                              w->run_version());
                });
                if (!ok) crashed->store(true);
            });
        } catch (const std::system_error& e) {
            state.shutdown();
            return fail(QError(dyn_error::IoError::from_errno(e.code().value())));
        }
        state.join_handles.push_back(std::move(t));
        inits.push_back(std::move(rx));
    }

    {
        // A fixed wait: a stop meanwhile is seen in the init results.
        const env::StopFlag never;
        env.sleep_for(SETTLE, never);
    }

    for (auto& rx : inits) {
        auto got = rx.recv();
        if (!got) {
            state.shutdown();
            return fail(
                QError::wrap(channel_error("receiving on a closed channel"), START_CLOSED_SITE));
        }
        if (!*got) {
            state.shutdown();
            return fail(QError::wrap(std::move(*got).error(), START_INIT_SITE));
        }
    }
    QLOG_INFO(TARGET, "sync::start() -- all sync threads started");
    return state;
}

}  // namespace quilm_core::sync

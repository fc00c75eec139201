#include "env/virtual_env.h"

namespace quilm_core::env {

namespace {

// Far from the clock's zero, so that code subtracting an interval from "now" stays positive.
constexpr MonoTime START_MONO{std::chrono::hours(24 * 365)};

}  // namespace

VirtualEnv::VirtualEnv(Env& files, int64_t start_millis)
    : files_(files),
      start_wall_(std::chrono::milliseconds(start_millis)),
      start_mono_(START_MONO),
      now_(START_MONO) {}

WallTime VirtualEnv::wall_now() {
    std::lock_guard lock(mutex_);
    return start_wall_ + std::chrono::duration_cast<WallClock::duration>(now_ - start_mono_);
}

MonoTime VirtualEnv::mono_now() {
    std::lock_guard lock(mutex_);
    return now_;
}

MonoClock::duration VirtualEnv::elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - start_mono_;
}

size_t VirtualEnv::waiters() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool VirtualEnv::wait_for_waiters(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return waiting_.size() >= n; });
}

bool VirtualEnv::wait_for_due(MonoClock::duration d, std::chrono::milliseconds limit) {
    return wait_for_due_between(MonoClock::duration::zero(), d, limit);
}

bool VirtualEnv::wait_for_due_between(MonoClock::duration earliest, MonoClock::duration latest,
                                      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The waits are ordered by deadline: the first one at `earliest` or later decides.
    return cv_.wait_for(lock, limit, [&] {
        const auto it = waiting_.lower_bound(Key{now_ + earliest, 0});
        return it != waiting_.end() && it->first.first <= now_ + latest;
    });
}

bool VirtualEnv::wait_until(MonoTime deadline, const StopFlag& stop) {
    // Subscribed before the first look at the flag, so a raise in between is not missed; the
    // waker takes this env's lock only to make the notification visible to a waiter that is
    // between its check and its wait.
    StopFlag::Subscription woken_by_stop(stop, [this] {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (stop.raised()) return true;
    if (deadline <= now_) return false;

    bool ended = false;
    const Key key{deadline, next_seq_++};
    waiting_.emplace(key, &ended);
    cv_.notify_all();  // wait_for_waiters
    cv_.wait(lock, [&] { return ended || stop.raised(); });
    if (ended) {
        if (in_hand_ == key.second) {
            in_hand_ = 0;
            cv_.notify_all();
        }
        return stop.raised();
    }
    waiting_.erase(key);
    return true;
}

size_t VirtualEnv::advance(MonoClock::duration d) {
    std::lock_guard one_at_a_time(advancing_);
    std::unique_lock lock(mutex_);
    if (d < MonoClock::duration::zero()) d = MonoClock::duration::zero();
    // The clock moves first, so every woken thread sees the same time whenever it looks.
    now_ += d;
    size_t ended = 0;
    while (!waiting_.empty() && waiting_.begin()->first.first <= now_) {
        auto node = waiting_.extract(waiting_.begin());
        *node.mapped() = true;
        in_hand_ = node.key().second;
        ++ended;
        cv_.notify_all();
        cv_.wait(lock, [&] { return in_hand_ == 0; });
    }
    return ended;
}

}  // namespace quilm_core::env

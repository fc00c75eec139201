// Design of the channels, and why removing an abandoned channel cannot lose a message.
//
// State. Each Queue has one mutex guarding everything about it: the deque of messages (its
// size is the number pending), the number of receivers waiting on it, and the `dead` flag.
// The registry maps names to shared queues behind one reader-writer lock.
//
// Rules.
//  R1. `dead` is set in two places only, a sweep and Drovane::remove, both holding the
//      registry's write lock and the queue's mutex, and only when the name maps to that very
//      queue object, the deque is empty and no receiver waits. The entry is erased (or kept
//      aside as a spare) in the same critical section. So a queue is registered exactly as long
//      as it is not dead, and a queue reached through the registry while its lock is held
//      (shared or write) is alive. A spare is revived (under the write lock, as it is registered
//      again under a new name) only when the registry held the one reference to it when it was
//      swept: nobody who saw it dead can see it alive again.
//  R2. send, and a receive that takes a message or does not wait, find the queue and use it
//      under the registry's lock, holding no reference of their own afterwards.
//  R3. A receiver that is going to wait counts itself among the waiting receivers under the
//      queue's mutex while it still holds the registry's lock, takes a reference to the queue,
//      and only then lets the registry's lock go; it uncounts itself under the mutex when it
//      stops waiting.
//  R4. Queue::push (for holders of a queue from ensure or find) checks `dead` under the mutex
//      and refuses a dead queue, leaving the message with the caller.
//
// Why no message is lost. A message is lost only if it ends up in a queue nobody can reach,
// i.e. in a dead queue. A queue is empty at the moment it becomes dead (R1); send pushes only
// into a queue that is registered while it pushes (R2), and a holder's push refuses a dead
// queue (R4). Nobody sleeps on an unreachable queue either: from the moment a receiver is
// counted the queue is not abandoned, and it is counted before the registry's lock is let go
// (R3), so no sweep or remove can take the queue away between its lookup and its wait. A
// receiver waiting on a name that has no channel yet inserts the queue and counts itself under
// the write lock, so a later send finds that very queue.
//
// Wake-ups. put notifies only when a receiver is counted (a waiter counts itself under the
// mutex before it waits, so none is missed), and does so while the registry's lock is still
// held: the woken receiver holds a reference, but a spurious wake-up could let it take the
// message and leave, and the queue could then be swept; notifying under the registry's lock
// keeps the condition variable alive meanwhile.
//
// Locks. Order: registry lock, then one queue's mutex. A waiting receiver holds only its
// queue's mutex (which the wait releases), so a receiver waiting on one channel blocks no other
// channel and no cycle of locks can form. The registry is looked up under the shared lock; the
// write lock is taken only to insert a name (with the sweep that insertion may trigger) and in
// remove.

#include "drovane/drovane.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <shared_mutex>
#include <utility>

namespace drovane {

// ---- KError ---------------------------------------------------------------------------------

namespace {
constexpr dyn_error::KindText MSG{"Msg", "error: "};
}  // namespace

std::string KError::display() const {
    return dyn_error::format_display(MSG, dyn_error::Detail::text(text_));
}

std::string KError::debug() const {
    return dyn_error::format_debug(MSG, dyn_error::Detail::text(text_));
}

// ---- Bytes ----------------------------------------------------------------------------------

Bytes::Bytes(const void* data, std::size_t size) {
    if (size == 0) return;
    data_ = static_cast<std::uint8_t*>(std::malloc(size));
    if (data_ == nullptr) throw std::bad_alloc();
    std::copy_n(static_cast<const std::uint8_t*>(data), size, data_);
    size_ = size;
}

Bytes Bytes::adopt(std::uint8_t* data, std::size_t size) noexcept {
    Bytes b;
    if (size == 0) {
        std::free(data);
        return b;
    }
    b.data_ = data;
    b.size_ = size;
    return b;
}

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Bytes::~Bytes() {
    std::free(data_);
}

std::uint8_t* Bytes::release() noexcept {
    size_ = 0;
    return std::exchange(data_, nullptr);
}

// ---- Queue ----------------------------------------------------------------------------------

void Queue::put(Bytes& message) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(message));
        wake = receivers_ > 0;
    }
    if (wake) arrived_.notify_one();
}

bool Queue::push(Bytes& message) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (dead_) return false;
        messages_.push_back(std::move(message));
        wake = receivers_ > 0;
    }
    if (wake) arrived_.notify_one();
    return true;
}

bool Queue::is_abandoned() const {
    std::lock_guard lock(mu_);
    return messages_.empty() && receivers_ == 0;
}

bool Queue::is_dead() const {
    std::lock_guard lock(mu_);
    return dead_;
}

std::size_t Queue::pending() const {
    std::lock_guard lock(mu_);
    return messages_.size();
}

std::int32_t Queue::receivers() const {
    std::lock_guard lock(mu_);
    return receivers_;
}

std::optional<Bytes> Queue::pop_locked() {
    if (messages_.empty()) return std::nullopt;
    std::optional<Bytes> message(std::move(messages_.front()));
    messages_.pop_front();
    return message;
}

std::optional<Bytes> Queue::wait_locked(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    const auto has_message = [this] { return !messages_.empty(); };
    if (deadline) {
        arrived_.wait_until(lock, *deadline, has_message);
    } else {
        arrived_.wait(lock, has_message);
    }
    --receivers_;
    return pop_locked();
}

bool Queue::kill_if_abandoned() {
    std::lock_guard lock(mu_);
    if (!messages_.empty() || receivers_ != 0) return false;
    dead_ = true;
    return true;
}

void Queue::revive() {
    std::lock_guard lock(mu_);
    dead_ = false;
}

// ---- Drovane --------------------------------------------------------------------------------

const std::shared_ptr<Queue>& Drovane::insert_locked(std::string_view name) {
    if (auto it = queues_.find(name); it != queues_.end()) return it->second;
    if (queues_.size() >= sweep_mark_) sweep_locked();
    if (spares_.empty()) {
        return queues_.try_emplace(std::string(name), std::make_shared<Queue>()).first->second;
    }
    Map::node_type& spare = spares_.back();
    spare.key().assign(name);  // may throw (a longer name); the spare is then left as it was
    spare.mapped()->revive();
    auto entry = queues_.insert(std::move(spare)).position;
    spares_.pop_back();
    return entry->second;
}

void Drovane::sweep_locked() {
    for (auto it = queues_.begin(); it != queues_.end();) {
        auto next = std::next(it);
        if (it->second->kill_if_abandoned()) {
            // Under the write lock nobody can copy the registry's reference, so a count of one
            // means no holder can ever see the queue revived.
            const bool keep = spares_.size() < MIN_SWEEP_MARK && it->second.use_count() == 1;
            if (keep) {
                spares_.push_back(queues_.extract(it));
            } else {
                queues_.erase(it);
            }
        }
        it = next;
    }
    sweep_mark_ = std::max(MIN_SWEEP_MARK, 2 * queues_.size());
}

std::shared_ptr<Queue> Drovane::ensure(std::string_view name) {
    if (auto found = find(name)) return found;
    std::unique_lock lock(mu_);
    return insert_locked(name);
}

std::shared_ptr<Queue> Drovane::find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = queues_.find(name);
    return it == queues_.end() ? nullptr : it->second;
}

void Drovane::remove(std::string_view name, const Queue* queue) {
    std::unique_lock lock(mu_);
    auto it = queues_.find(name);
    if (it == queues_.end() || it->second.get() != queue) return;
    if (it->second->kill_if_abandoned()) queues_.erase(it);
}

bool Drovane::contains(std::string_view name) const {
    return find(name) != nullptr;
}

std::size_t Drovane::size() const {
    std::shared_lock lock(mu_);
    return queues_.size();
}

namespace {

// The KError standing for the exception being handled.
KError from_exception() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            return KError::msg(e.what());
        } catch (...) {
            return KError::msg("out of memory");  // short enough to need no allocation
        }
    } catch (...) {
        return KError::msg("unknown failure");
    }
}

}  // namespace

std::expected<void, KError> Drovane::send(std::string_view name, Bytes message) {
    try {
        {
            std::shared_lock lock(mu_);
            if (auto it = queues_.find(name); it != queues_.end()) {
                it->second->put(message);
                return {};
            }
        }
        std::unique_lock lock(mu_);
        insert_locked(name)->put(message);
        return {};
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

template <class RegistryLock>
std::optional<Bytes> Drovane::take_or_wait(RegistryLock& registry,
                                           const std::shared_ptr<Queue>& queue, bool wait,
                                           Queue::Deadline deadline) {
    std::shared_ptr<Queue> keep;  // declared first: outlives the lock on the queue's mutex
    std::unique_lock lock(queue->mu_);
    if (auto message = queue->pop_locked()) return message;
    if (!wait) return std::nullopt;
    keep = queue;
    ++keep->receivers_;
    registry.unlock();
    return keep->wait_locked(lock, deadline);
}

std::expected<std::optional<Bytes>, KError> Drovane::receive(std::string_view name, bool wait,
                                                             Queue::Deadline deadline) {
    try {
        {
            std::shared_lock registry(mu_);
            if (auto it = queues_.find(name); it != queues_.end()) {
                return take_or_wait(registry, it->second, wait, deadline);
            }
        }
        // A non-waiting receive only looks the name up, so that polling a name nobody uses
        // leaves the registry unchanged.
        if (!wait) return std::nullopt;
        std::unique_lock registry(mu_);
        return take_or_wait(registry, insert_locked(name), true, deadline);
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

std::expected<Bytes, KError> Drovane::recv(std::string_view name) {
    auto got = receive(name, true, std::nullopt);
    if (!got) return std::unexpected(std::move(got.error()));
    std::optional<Bytes>& message = *got;
    // Without a deadline the take returns only with a message.
    if (!message) return std::unexpected(KError::msg("woken without a message"));
    return std::move(*message);
}

std::expected<std::optional<Bytes>, KError> Drovane::recv_nb(std::string_view name) {
    return receive(name, false, std::nullopt);
}

std::expected<std::optional<Bytes>, KError> Drovane::recv_timeout(
    std::string_view name, std::chrono::steady_clock::duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    // A time-out too long to add to the clock waits without a deadline.
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
        return receive(name, true, std::nullopt);
    }
    return receive(name, true, now + timeout);
}

// ---- the process-wide registry --------------------------------------------------------------

Drovane& CONN() {
    // Deliberately never deleted: senders and receivers may still run while static objects
    // are destroyed at exit.
    static Drovane* const conn = new Drovane();
    return *conn;
}

// CONN() itself allocates on first use, so each of these guards that call too.

std::expected<void, KError> send(std::string_view name, Bytes message) {
    try {
        return CONN().send(name, std::move(message));
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

std::expected<void, KError> send_string(std::string_view name, std::string_view text) {
    try {
        return CONN().send(name, Bytes(text));
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

std::expected<Bytes, KError> recv(std::string_view name) {
    try {
        return CONN().recv(name);
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

std::expected<std::optional<Bytes>, KError> recv_nb(std::string_view name) {
    try {
        return CONN().recv_nb(name);
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

std::expected<std::optional<Bytes>, KError> recv_timeout(
    std::string_view name, std::chrono::steady_clock::duration timeout) {
    try {
        return CONN().recv_timeout(name, timeout);
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

}  // namespace drovane

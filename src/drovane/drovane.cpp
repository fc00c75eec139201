// Design of the channels, and why removing an empty channel cannot lose a message.
//
// State. Each Queue has one mutex guarding everything about it: the deque of messages (its
// size is the number pending), the number of receivers waiting on it, and the `dead` flag.
// The registry maps names to shared queues behind one reader-writer lock.
//
// Rules.
//  R1. `dead` is set in one place only, Drovane::remove, while it holds the registry's write
//      lock and the queue's mutex, and only when the name still maps to that very queue object
//      (pointer comparison), the deque is empty and no receiver waits. The entry is erased in
//      the same critical section. So a queue handed out by the registry is registered exactly
//      as long as it is not dead.
//  R2. Every push and every take first locks the queue's mutex and looks at `dead`. A dead
//      queue is left alone: the operation goes back to the registry for the name's current
//      queue (a fresh ensure, or a fresh lookup for the non-waiting receive) and tries again.
//  R3. A receiver that is going to wait counts itself among the waiting receivers under the
//      mutex, after checking `dead`, and uncounts itself under the mutex when it stops waiting.
//
// Why no message is lost. A message is lost only if it ends up in a queue nobody can reach,
// i.e. in a dead queue. A queue is empty at the moment it becomes dead (R1), and after that
// no push succeeds (R2), because the check of `dead` and the append happen under the same
// mutex that was held while the queue was found empty and marked. A sender that obtained the
// queue before the removal therefore either pushed before it (then the queue was not empty and
// remove refused) or finds it dead and retries on a new, registered queue. The same holds for
// waiters: none was waiting at the removal (R1), and a later receiver sees `dead` before it
// would start waiting (R3), so nobody sleeps on an unreachable queue either. Comparing the
// pointer in remove keeps a receiver that emptied an old queue from removing a newer queue
// that another thread has registered under the same name meanwhile; that newer queue is
// examined afresh under its own mutex anyway.
//
// Locks. Order: registry lock, then one queue's mutex, and only in remove. ensure and the
// lookup release the registry lock before any queue's mutex is taken, and a receiver waits on
// its queue's condition variable holding only that queue's mutex (which the wait releases), so
// a receiver waiting on one channel blocks no other channel and no cycle of locks can form.
// ensure first looks the name up under the shared lock and takes the write lock only to insert.

#include "drovane/drovane.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <shared_mutex>
#include <utility>

namespace drovane {

// ---- KError ---------------------------------------------------------------------------------

std::string KError::debug() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "Msg(\"";
    for (char c : text_) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += "\\u{";
                    if (u >= 0x10) out += hex[u >> 4];
                    out += hex[u & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += "\")";
    return out;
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

bool Queue::push(Bytes& message) {
    {
        std::lock_guard lock(mu_);
        if (dead_) return false;
        messages_.push_back(std::move(message));
    }
    arrived_.notify_one();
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

Queue::Taken Queue::take(bool wait, Deadline deadline) {
    Taken result;
    std::unique_lock lock(mu_);
    if (dead_) {
        result.outcome = Outcome::Dead;
        return result;
    }
    if (wait && messages_.empty()) {
        const auto has_message = [this] { return !messages_.empty(); };
        ++receivers_;
        if (deadline) {
            arrived_.wait_until(lock, *deadline, has_message);
        } else {
            arrived_.wait(lock, has_message);
        }
        --receivers_;
    }
    if (!messages_.empty()) {
        result.outcome = Outcome::Taken;
        result.message = std::move(messages_.front());
        messages_.pop_front();
    }
    result.abandoned = messages_.empty() && receivers_ == 0;
    return result;
}

bool Queue::kill_if_abandoned() {
    std::lock_guard lock(mu_);
    if (!messages_.empty() || receivers_ != 0) return false;
    dead_ = true;
    return true;
}

// ---- Drovane --------------------------------------------------------------------------------

std::shared_ptr<Queue> Drovane::ensure(std::string_view name) {
    if (auto found = find(name)) return found;
    auto fresh = std::make_shared<Queue>();  // allocated outside the lock
    std::unique_lock lock(mu_);
    return queues_.try_emplace(std::string(name), std::move(fresh)).first->second;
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

void Drovane::remove_quietly(std::string_view name, const Queue* queue) noexcept {
    try {
        remove(name, queue);
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to undo, see below
        // Only a failing lock can get here; an empty queue left registered is harmless (the
        // next receive that empties it tries again).
    }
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
        for (;;) {
            auto queue = ensure(name);
            if (queue->push(message)) return {};
            stale_retries_.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        return std::unexpected(from_exception());
    }
}

std::expected<std::optional<Bytes>, KError> Drovane::receive(std::string_view name, bool wait,
                                                             Queue::Deadline deadline) {
    try {
        for (;;) {
            // A waiting receive registers the name; a non-waiting one only looks it up, so that
            // polling a name nobody uses leaves the registry unchanged.
            auto queue = wait ? ensure(name) : find(name);
            if (!queue) return std::nullopt;
            auto taken = queue->take(wait, deadline);
            if (taken.outcome == Queue::Outcome::Dead) {
                stale_retries_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (taken.abandoned) remove_quietly(name, queue.get());
            if (taken.outcome == Queue::Outcome::Empty) return std::nullopt;
            return std::optional<Bytes>(std::move(taken.message));
        }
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

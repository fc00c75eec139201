#pragma once
// drovane: named in-process channels. A process-wide registry maps channel names to first-in,
// first-out queues of byte messages. Any thread may send to a name or receive from it, waiting
// or not. A queue is created by the first send or waiting receive on its name. Once it is
// abandoned (no message pending, no receiver waiting) it may leave the registry; a later send
// or receive on the name then starts a new, empty queue. No message is ever lost by that
// removal, and no receiver waits on a removed queue (see the design note in drovane.cpp).
//
// When abandoned channels leave. Not at once: a channel that one sender feeds and one receiver
// drains runs empty between most messages, and removing it each time cost a registry write
// lock, a new queue, a copy of the name and a map node per message, about half the rate of a
// plain queue. Instead the registry removes every abandoned channel at once ("sweeps") when a
// new name is about to be added and the registry holds `sweep mark` names; after the sweep the
// mark is twice the names left, and never below MIN_SWEEP_MARK. So a busy channel stays
// registered while it is in use, each sweep costs at most about one step per name added since
// the previous one, and the registry never holds more than max(MIN_SWEEP_MARK, twice the most
// channels in use at a sweep) names, however many names were ever used (e.g. one reply name
// per request). A swept channel that nobody else holds keeps its storage (map entry, name
// buffer, queue) for the next new name, up to MIN_SWEEP_MARK of them, so a name used once
// costs no allocation in the steady state.
//
// Thread-safety: every operation may be called from any thread at any time. Lock order: the
// registry's lock, then one queue's mutex. A send, and a receive that finds a message or does
// not wait, holds the registry's shared lock while it uses the queue; a sweep, an insertion
// and remove hold its write lock. A receiver waits holding only its queue's mutex (released by
// the wait), never the registry's lock, and is counted as waiting from before it lets the
// registry's lock go, so no sweep removes the queue it waits on.
//
// Errors: operations return std::expected<_, KError> and never throw. No condition of the
// channels themselves produces a KError; it reports failures of the platform (out of memory).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovane/detail/rw_lock.h"
#include "dyn_error/dyn_error.h"

namespace drovane {

// The error of the library: one kind, Msg, holding a text. It has no cause.
class KError {
public:
    enum class Kind : std::uint8_t { Msg };

    static KError msg(std::string text) { return KError(std::move(text)); }

    Kind kind() const { return Kind::Msg; }
    const std::string& message() const { return text_; }

    // "error: " followed by the text.
    std::string display() const;
    // The text itself.
    const std::string& describe() const { return text_; }
    // The kind's name with the text quoted in parentheses: Msg("text").
    std::string debug() const;

private:
    explicit KError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// One message: an owned, move-only byte buffer allocated with malloc, so a receiver can hand it
// to a C caller as it is (release()) and the caller frees it with free(). An empty message owns
// no memory (data() is null).
class Bytes {
public:
    Bytes() noexcept = default;
    // Copies: each throws std::bad_alloc when memory runs out.
    Bytes(const void* data, std::size_t size);
    explicit Bytes(std::string_view text) : Bytes(text.data(), text.size()) {}
    explicit Bytes(const std::string& text) : Bytes(text.data(), text.size()) {}
    explicit Bytes(const std::vector<std::uint8_t>& bytes) : Bytes(bytes.data(), bytes.size()) {}
    // Takes ownership of a malloc'd buffer of `size` bytes (null when size is 0).
    static Bytes adopt(std::uint8_t* data, std::size_t size) noexcept;

    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes();

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint8_t* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    std::string to_string() const { return std::string(view()); }
    // Gives up the buffer: the caller now owns it and frees it with free(). Null when empty.
    std::uint8_t* release() noexcept;

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class Drovane;

// One named channel. Its messages, the number of receivers waiting on it and whether it has
// been removed from the registry ("dead") are all guarded by its one mutex, so the pending
// count is simply the number of queued messages and cannot go wrong.
class Queue {
public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends `message` and wakes one waiting receiver. When the queue is dead the message is
    // left untouched in `message` and the answer is false: the caller must obtain the name's
    // current queue again and retry. Throws std::bad_alloc only.
    bool push(Bytes& message);

    // True when no message is pending and no receiver waits.
    bool is_abandoned() const;
    // True once the queue has left the registry; to anyone holding it, it then stays dead and
    // empty forever (only a queue that nobody else holds is reused by the registry).
    bool is_dead() const;
    std::size_t pending() const;
    std::int32_t receivers() const;

private:
    friend class Drovane;

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Appends and wakes one waiting receiver, if any; on a throw `message` is left as it was.
    // Called with the registry's lock held (shared or write), so the queue cannot be dead.
    void put(Bytes& message);
    // Marks the queue dead when it is abandoned. Called with the registry's write lock held.
    bool kill_if_abandoned();
    // Makes a dead queue that nobody but the registry holds usable again (its storage is kept).
    // Called with the registry's write lock held.
    void revive();
    // Takes the oldest message, if any. Called with mu_ held.
    std::optional<Bytes> pop_locked();
    // For a receiver that counted itself in receivers_ under `lock` (on mu_): waits until a
    // message arrives or the deadline (when given) passes, stops counting itself and takes the
    // oldest message, if any.
    std::optional<Bytes> wait_locked(std::unique_lock<std::mutex>& lock, Deadline deadline);

    mutable std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<Bytes> messages_;
    std::int32_t receivers_ = 0;
    bool dead_ = false;
};

// The registry: channel name (compared byte for byte) to its shared queue. A queue stays alive
// while the registry or any holder of it (a waiting receiver, a caller of ensure or find) still
// holds it.
class Drovane {
public:
    // The registry's size below which no sweep is made.
    static constexpr std::size_t MIN_SWEEP_MARK = 64;

    Drovane() = default;
    Drovane(const Drovane&) = delete;
    Drovane& operator=(const Drovane&) = delete;

    // The queue registered under `name`, created (empty) when absent; creating one may sweep.
    // Throws only when memory or the lock fails.
    std::shared_ptr<Queue> ensure(std::string_view name);
    // The queue registered under `name`, or null; never creates one.
    std::shared_ptr<Queue> find(std::string_view name) const;
    // Removes `name` if it still maps to `queue` and that queue is abandoned, marking the queue
    // dead; otherwise does nothing.
    void remove(std::string_view name, const Queue* queue);
    // Whether `name` is registered, and how many names are (for tests and diagnostics). An
    // abandoned channel may still be registered (see "When abandoned channels leave").
    bool contains(std::string_view name) const;
    std::size_t size() const;

    std::expected<void, KError> send(std::string_view name, Bytes message);
    // Waits until a message arrives; creates the channel when absent.
    std::expected<Bytes, KError> recv(std::string_view name);
    // Never waits; nothing when no message is pending or the name is not registered (which
    // then stays unregistered).
    std::expected<std::optional<Bytes>, KError> recv_nb(std::string_view name);
    // Waits at most `timeout`; nothing when it passes without a message. Creates the channel
    // when absent, like recv.
    std::expected<std::optional<Bytes>, KError> recv_timeout(
        std::string_view name, std::chrono::steady_clock::duration timeout);

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Map = std::unordered_map<std::string, std::shared_ptr<Queue>, NameHash, std::equal_to<>>;

    std::expected<std::optional<Bytes>, KError> receive(std::string_view name, bool wait,
                                                        Queue::Deadline deadline);
    // Takes a message from `queue`, the entry of a name, found under `registry` (shared or
    // write, held); when there is none and `wait` is true, counts itself as a waiting receiver,
    // lets `registry` go and waits.
    template <class RegistryLock>
    static std::optional<Bytes> take_or_wait(RegistryLock& registry,
                                             const std::shared_ptr<Queue>& queue, bool wait,
                                             Queue::Deadline deadline);
    // The entry of `name`, created when absent (sweeping first when the registry has reached
    // its mark) from a spare entry or else new. Called with the write lock held.
    const std::shared_ptr<Queue>& insert_locked(std::string_view name);
    // Removes every abandoned channel, keeps the storage of some as spares and sets the next
    // mark. Called with the write lock held.
    void sweep_locked();

    mutable detail::RwLock mu_;  // writer-preferring; see detail/rw_lock.h
    Map queues_;
    // Guarded by mu_: swept entries kept for reuse (their queues dead, held by nobody else),
    // and the size at which the next insertion sweeps.
    std::vector<Map::node_type> spares_;
    std::size_t sweep_mark_ = MIN_SWEEP_MARK;
};

// The process-wide registry, created empty on first use and never destroyed (so channels keep
// working while other static objects are torn down at exit).
Drovane& CONN();

// The operations on CONN.
std::expected<void, KError> send(std::string_view name, Bytes message);
// Sends a copy of the text's bytes.
std::expected<void, KError> send_string(std::string_view name, std::string_view text);
std::expected<Bytes, KError> recv(std::string_view name);
std::expected<std::optional<Bytes>, KError> recv_nb(std::string_view name);
std::expected<std::optional<Bytes>, KError> recv_timeout(
    std::string_view name, std::chrono::steady_clock::duration timeout);

}  // namespace drovane

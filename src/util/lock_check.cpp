// The lock order check of util::RwLocked and util::Locked (see guarded.h): a per-thread list of
// the ranked locks the thread holds. Empty without QUILM_LOCK_CHECK.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/guarded.h"

#ifdef QUILM_LOCK_CHECK

namespace quilm_core::util::detail {

namespace {

struct Held {
    uint64_t token;
    const void* lock;
    LockRank rank;
};

// Guards are released in any order, so this is a list rather than a stack; it stays short.
thread_local std::vector<Held> tl_held;

// Tokens are unique in the process, so a guard that was (wrongly) moved to another thread can
// never forget an entry of that thread's list.
std::atomic<uint64_t> next_token{1};

[[noreturn]] void order_violated(const LockRank& taking, const Held& held, bool same_lock) {
    // Only the locks' names and levels: nothing of the data they guard.
    std::fprintf(
        stderr, "lock order violated: taking \"%s\" (level %d) while holding \"%s\" (level %d)%s\n",
        taking.name, taking.level, held.rank.name, held.rank.level,
        same_lock ? ", the same lock again" : "");
    std::fflush(stderr);
    std::abort();
}

}  // namespace

uint64_t lock_taking(const void* lock, const LockRank& rank) {
    const Held* highest = nullptr;
    for (const Held& h : tl_held) {
        if (h.lock == lock) order_violated(rank, h, true);
        if (highest == nullptr || h.rank.level > highest->rank.level) highest = &h;
    }
    if (highest != nullptr && rank.level <= highest->rank.level) {
        order_violated(rank, *highest, false);
    }
    const uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
    tl_held.push_back({token, lock, rank});
    return token;
}

void lock_released(uint64_t token) {
    for (auto it = tl_held.end(); it != tl_held.begin();) {
        --it;
        if (it->token == token) {
            tl_held.erase(it);
            return;
        }
    }
}

}  // namespace quilm_core::util::detail

#endif  // QUILM_LOCK_CHECK

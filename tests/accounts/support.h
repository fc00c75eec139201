#pragma once
// Fixtures of the accounts tests: a fresh configuration, a temporary data folder, the events
// channel of the test, and a look at which files a folder holds.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "drovane/drovane.h"
#include "env/virtual_env.h"
#include "error/error.h"
#include "messaging/messaging.h"
#include "ravo/ravo.h"
#include "support/temp_dir.h"

namespace accounts_test {

// A folder of its own for each test, named as the account tests' are.
class TempDir : public quilm_test::TempDir {
public:
    TempDir() : quilm_test::TempDir("quilm-acct") {}
};

inline void write_file(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
}

// Every name under `root`, folders with a trailing slash, paths relative to root.
inline std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_directory()) rel += "/";
        out.insert(rel);
    }
    return out;
}

// Loads a fresh configuration with the test's own events channel, merged with `extra`.
inline void configure(const std::string& events, const ravo::Value& extra) {
    ASSERT_TRUE(quilm_core::config::load_config(":null:"));
    ASSERT_TRUE(quilm_core::config::merge(
        ravo::Value{{"messaging", {{"events", events}, {"reqres_append_mid", false}}}}));
    ASSERT_TRUE(quilm_core::config::merge(extra));
}

// The names of the events waiting on the channel, in order; the channel is left empty.
inline std::vector<std::string> event_names(const std::string& channel) {
    std::vector<std::string> out;
    for (;;) {
        auto got = drovane::recv_nb(channel);
        if (!got || !*got) return out;
        auto v = ravo::parse_value((*got)->to_string());
        out.push_back(v && v->is_object() && v->contains("e") ? (*v)["e"].dump() : "?");
    }
}

// The internal events (their JSON) waiting on the core's input channel of `reqres`, in order;
// the channel is left empty.
inline std::vector<std::string> internal_events(const std::string& reqres) {
    std::vector<std::string> out;
    for (;;) {
        auto got = drovane::recv_nb(reqres + "-core-in");
        if (!got || !*got) return out;
        const std::string text = (*got)->to_string();
        auto body = quilm_core::messaging::open_internal_event(text);
        if (body) out.emplace_back(*body);
    }
}

// Waits until `done` holds, looking every 10 ms, for at most `limit`; whether it holds.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs `op` on its own thread, moving `venv`'s time on whenever it waits; `at_first_wait` runs
// once, while the first wait holds the operation. One that has not ended after a minute fails
// the test and is given an hour of virtual time.
inline quilm_core::Result<void> run_in_virtual_time(
    quilm_core::env::VirtualEnv& venv, std::function<quilm_core::Result<void>()> op,
    const std::function<void()>& at_first_wait = {}) {
    using namespace std::chrono_literals;
    auto done = std::async(std::launch::async, std::move(op));
    const auto limit = std::chrono::steady_clock::now() + 60s;
    bool first = true;
    while (done.wait_for(1ms) != std::future_status::ready) {
        if (venv.waiters() > 0) {
            if (first && at_first_wait) at_first_wait();
            first = false;
            venv.advance(1s);
        }
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "the operation did not end";
            venv.advance(std::chrono::hours(1));
        }
    }
    return done.get();
}

}  // namespace accounts_test

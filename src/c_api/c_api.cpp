// The library's entry: the exported C interface. The channel functions come from drovane.
//
// Every exported function runs its body inside one catch-all guard: nothing the core does may
// end the host process. Failures are reported once each: written to standard output until
// logging is set up, logged afterwards, and stored as the last error text in both cases.

#include <quilm_core.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "lib/lib.h"
#include "util/thread.h"
#include "util/logger.h"
#include "util/utf8.h"

namespace quilm_core::c_api {

namespace {

constexpr const char* kTarget = "quilm_core::c_api";

// LAST_ERR: the text of the last failure, never cleared. Never destroyed, so that host threads
// may still call in while the process exits.
struct LastErr {
    std::shared_mutex lock;
    std::optional<std::string> text;
};

LastErr& last_err() {
    static LastErr* e = new LastErr();
    return *e;
}

// Joins the parts of a message (appending keeps g++ 12's -Wrestrict false positive on chains of
// operator+ away).
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

void report(const std::string& text) {
    if (!util::logger::has_init()) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    } else {
        QLOG_ERROR(kTarget, "{}", text);
    }
    auto& e = last_err();
    std::unique_lock lock(e.lock);
    e.text = text;
}

// Reports without letting anything escape (used inside the catch-all handlers).
void report_quietly(const char* text) noexcept {
    try {
        report(text);
    } catch (...) {
    }
}

std::string zero_byte_error(const std::string& name) {
    std::string out = "zero byte found in the channel name at position ";
    out += std::to_string(name.find('\0'));
    return out;
}

const uint8_t* recv_any(uint8_t nonblock, uint8_t is_event, const char* suffix, size_t* len_out) {
    const bool events = is_event == 1;
    const char* key_path = events ? "messaging.events" : "messaging.reqres";
    auto base = events ? config::get<std::string>({"messaging", "events"})
                       : config::get<std::string>({"messaging", "reqres"});
    if (!base) {
        report(join({"quilmc_recv() -- problem grabbing address (", key_path, ") from config: ",
                     base.error().display()}));
        *len_out = 1;
        return nullptr;
    }
    std::string suffix_part;
    if (suffix != nullptr) {
        const std::string_view text(suffix);
        if (auto bad = util::utf8_error(text)) {
            report(join({"quilmc_recv() -- bad suffix given: ", *bad}));
            *len_out = 1;
            return nullptr;
        }
        if (!text.empty()) {
            suffix_part.push_back(':');
            suffix_part.append(text);
        }
    }
    std::string channel = std::move(*base);
    if (!events) channel += "-core-out";
    channel += suffix_part;
    if (channel.find('\0') != std::string::npos) {
        report(join({"quilmc_recv() -- bad channel passed: ", zero_byte_error(channel)}));
        *len_out = 1;
        return nullptr;
    }
    return nonblock == 1 ? drovane_recv_nb(channel.c_str(), len_out)
                         : drovane_recv(channel.c_str(), len_out);
}

int32_t start(const char* config_json, uint8_t threaded) {
    if (config_json == nullptr) return -1;
    const std::string_view text(config_json);
    if (auto bad = util::utf8_error(text)) {
        report(join({"quilmc_start() -- error: parsing config: ", *bad}));
        return -3;
    }
    if (!lib::claim_core()) {
        report("quilmc_start() -- error: a core is already running");
        return -3;
    }
    if (auto r = lib::init(std::string(text)); !r) {
        lib::release_core();
        report(join({"quilmc_start() -- error: init(): ", r.error().display()}));
        return -3;
    }
    lib::MainThread main = lib::start();
    if (threaded != 0) {
        main.thread.detach();
        return 0;
    }
    main.thread.join();
    if (main.crashed->load()) {
        report("quilmc_start() -- error: start().join(): Any");
        return -4;
    }
    return 0;
}

int32_t send(const uint8_t* msg, size_t len) {
    auto base = config::get<std::string>({"messaging", "reqres"});
    if (!base) {
        report(join({"quilmc_send() -- problem grabbing address (messaging.reqres) from config: ",
                     base.error().display()}));
        return -5;
    }
    std::string channel = std::move(*base);
    channel += "-core-in";
    if (channel.find('\0') != std::string::npos) {
        report(join({"quilmc_send() -- bad channel passed: ", zero_byte_error(channel)}));
        return -6;
    }
    return drovane_send(channel.c_str(), msg, len);
}

}  // namespace

}  // namespace quilm_core::c_api

using namespace quilm_core;

extern "C" {

QUILM_EXPORT int32_t quilmc_start(const char* config_json, uint8_t threaded) QUILM_NOEXCEPT {
    try {
        return c_api::start(config_json, threaded);
    } catch (...) {
        c_api::report_quietly("quilmc_start() -- panic: Any");
        return -5;
    }
}

QUILM_EXPORT int32_t quilmc_send(const uint8_t* msg, size_t len) QUILM_NOEXCEPT {
    try {
        return c_api::send(msg, len);
    } catch (...) {
        c_api::report_quietly("quilmc_send() -- panic: Any");
        return -5;
    }
}

QUILM_EXPORT const uint8_t* quilmc_recv(uint8_t nonblock, const char* suffix,
                                        size_t* len_out) QUILM_NOEXCEPT {
    if (len_out == nullptr) return nullptr;
    try {
        return c_api::recv_any(nonblock, 0, suffix, len_out);
    } catch (...) {
        c_api::report_quietly("quilmc_recv() -- panic: Any");
        *len_out = 1;
        return nullptr;
    }
}

QUILM_EXPORT const uint8_t* quilmc_recv_event(uint8_t nonblock, size_t* len_out) QUILM_NOEXCEPT {
    if (len_out == nullptr) return nullptr;
    try {
        return c_api::recv_any(nonblock, 1, nullptr, len_out);
    } catch (...) {
        c_api::report_quietly("quilmc_recv() -- panic: Any");
        *len_out = 1;
        return nullptr;
    }
}

QUILM_EXPORT int32_t quilmc_free(const uint8_t* msg, size_t len) QUILM_NOEXCEPT {
    drovane_free(const_cast<uint8_t*>(msg), len);
    return 0;
}

QUILM_EXPORT char* quilmc_lasterr(void) QUILM_NOEXCEPT {
    try {
        auto& e = c_api::last_err();
        std::shared_lock lock(e.lock);
        if (!e.text) return nullptr;
        std::string_view text = *e.text;
        if (text.find('\0') != std::string_view::npos) {
            text = "quilmc_lasterr() -- cannot grab last error (perhaps the string has a null?)";
        }
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        return copy;
    } catch (...) {
        return nullptr;
    }
}

QUILM_EXPORT int32_t quilmc_free_err(char* err) QUILM_NOEXCEPT {
    std::free(err);
    return 0;
}

}  // extern "C"

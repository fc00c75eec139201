// The library's entry: the exported C interface. The channel functions come from drovane.
//
// Every exported function runs its body inside one catch-all guard: nothing the core does may
// end the host process. Every failing return is reported once: written to standard output until
// logging is set up, logged afterwards, and stored as the last error text in both cases. The
// texts name the call and the cause, never the caller's bytes.

#include <quilm_core.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/keys.h"
#include "lib/lib.h"
#include "unicode/utf8.h"
#include "util/logger.h"
#include "util/thread.h"

namespace quilm_core::c_api {

namespace {

constexpr const char* TARGET = "quilm_core::c_api";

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
        QLOG_ERROR(TARGET, "{}", text);
    }
    auto& e = last_err();
    std::unique_lock lock(e.lock);
    e.text = text;
}

// Reports without letting anything escape (used inside the catch-all handlers).
void report_quietly(const char* text) noexcept {
    try {
        report(text);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // The report itself failed (no memory, no logger): nothing is left to tell, and nothing
        // may escape to the host.
    }
}

std::string zero_byte_error(const std::string& name) {
    std::string out = "zero byte found in the channel name at position ";
    out += std::to_string(name.find('\0'));
    return out;
}

const uint8_t* recv_any(uint8_t nonblock, uint8_t is_event, const char* suffix, size_t* len_out) {
    const bool events = is_event == 1;
    const config::Key<std::string>& key =
        events ? config::MESSAGING_EVENTS : config::MESSAGING_REQRES;
    auto base = config::get(key);
    if (!base) {
        report(join({"quilmc_recv() -- problem grabbing address (", key.entry.path,
                     ") from config: ", base.error().display()}));
        *len_out = 1;
        return nullptr;
    }
    std::string suffix_part;
    if (suffix != nullptr) {
        const std::string_view text(suffix);
        if (auto bad = unicode::utf8_error(text)) {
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
    // Only 1 means "do not wait": a host passing any other true value gets the blocking receive.
    const uint8_t* got = nonblock == 1 ? drovane_recv_nb(channel.c_str(), len_out)
                                       : drovane_recv(channel.c_str(), len_out);
    if (got == nullptr && *len_out == 1) {
        // The channels have printed their own line with the cause.
        report("quilmc_recv() -- problem receiving from the channel");
    }
    return got;
}

int32_t start(const char* config_json, uint8_t threaded) {
    if (config_json == nullptr) {
        report("quilmc_start() -- error: no config given (null)");
        return QUILMC_ERR_NULL;
    }
    const std::string_view text(config_json);
    if (auto bad = unicode::utf8_error(text)) {
        report(join({"quilmc_start() -- error: parsing config: ", *bad}));
        return QUILMC_ERR_REFUSED;
    }
    if (!lib::claim_core()) {
        report("quilmc_start() -- error: a core is already running");
        return QUILMC_ERR_REFUSED;
    }
    if (auto r = lib::init(std::string(text)); !r) {
        lib::release_core();
        report(join({"quilmc_start() -- error: init(): ", r.error().display()}));
        return QUILMC_ERR_REFUSED;
    }
    lib::MainThread main = lib::start();
    // Any value but 0 is threaded: C hosts pass whatever their "true" is.
    if (threaded != 0) {
        main.thread.detach();
        return QUILMC_OK;
    }
    main.thread.join();
    if (main.crashed->load()) {
        report("quilmc_start() -- error: start().join(): Any");
        return QUILMC_ERR_FAILED;
    }
    return QUILMC_OK;
}

int32_t send(const uint8_t* msg, size_t len) {
    auto base = config::get(config::MESSAGING_REQRES);
    if (!base) {
        report(
            join({"quilmc_send() -- problem grabbing address (",
                  config::MESSAGING_REQRES.entry.path, ") from config: ", base.error().display()}));
        return QUILMC_ERR_INTERNAL;
    }
    std::string channel = std::move(*base);
    channel += "-core-in";
    if (channel.find('\0') != std::string::npos) {
        report(join({"quilmc_send() -- bad channel passed: ", zero_byte_error(channel)}));
        return QUILMC_ERR_ZERO_BYTE;
    }
    // The channels' codes are this interface's own (same values, same meanings); the channels
    // print their cause themselves, so the stored text only says which step failed.
    const int32_t sent = drovane_send(channel.c_str(), msg, len);
    switch (sent) {
        case QUILMC_OK:
            break;
        case QUILMC_ERR_NULL:
            report("quilmc_send() -- no message given (null)");
            break;
        case QUILMC_ERR_REFUSED:
            report("quilmc_send() -- bad channel passed: not valid UTF-8");
            break;
        default:
            report("quilmc_send() -- problem sending to the channel");
            break;
    }
    return sent;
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
        return QUILMC_ERR_INTERNAL;
    }
}

QUILM_EXPORT int32_t quilmc_send(const uint8_t* msg, size_t len) QUILM_NOEXCEPT {
    try {
        return c_api::send(msg, len);
    } catch (...) {
        c_api::report_quietly("quilmc_send() -- panic: Any");
        return QUILMC_ERR_INTERNAL;
    }
}

QUILM_EXPORT const uint8_t* quilmc_recv(uint8_t nonblock, const char* suffix,
                                        size_t* len_out) QUILM_NOEXCEPT {
    if (len_out == nullptr) {
        c_api::report_quietly("quilmc_recv() -- no length pointer given (null)");
        return nullptr;
    }
    try {
        return c_api::recv_any(nonblock, 0, suffix, len_out);
    } catch (...) {
        c_api::report_quietly("quilmc_recv() -- panic: Any");
        *len_out = 1;
        return nullptr;
    }
}

QUILM_EXPORT const uint8_t* quilmc_recv_event(uint8_t nonblock, size_t* len_out) QUILM_NOEXCEPT {
    if (len_out == nullptr) {
        c_api::report_quietly("quilmc_recv() -- no length pointer given (null)");
        return nullptr;
    }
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
    return QUILMC_OK;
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
    return QUILMC_OK;
}

}  // extern "C"

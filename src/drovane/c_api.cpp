// The exported C functions of the channels. Each runs its whole body under a guard that
// catches everything: no exception may reach the C caller.

// The public C header in include/ (not the sibling drovane/drovane.h).
#include <drovane.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "drovane/detail/utf8.h"
#include "drovane/drovane.h"

namespace {

// The address returned for an empty message: non-null, owning nothing.
std::uint8_t empty_message[1];

// Writes one line to standard output without allocating, so it can be used in a handler.
void say(const char* prefix, std::string_view first, std::string_view second = {}) noexcept {
    std::fputs(prefix, stdout);
    for (std::string_view part : {first, second}) {
        if (!part.empty()) std::fwrite(part.data(), 1, part.size(), stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void say_exception(const char* prefix) noexcept {
    // The display text of the KError the exception stands for.
    try {
        throw;
    } catch (const std::exception& e) {
        say(prefix, "error: ", e.what());
    } catch (...) {
        say(prefix, "error: ", "unknown failure");
    }
}

using Received = std::expected<std::optional<drovane::Bytes>, drovane::KError>;

template <class Receive>
std::uint8_t* receive(const char* prefix, const char* channel, std::size_t* len_out,
                      Receive&& op) noexcept {
    if (len_out == nullptr) return nullptr;
    *len_out = 0;
    if (channel == nullptr) return nullptr;
    try {
        const std::string_view name(channel);
        if (auto bad = drovane::detail::check_utf8(name)) {
            say(prefix, bad->describe());
            *len_out = 1;
            return nullptr;
        }
        Received got = op(name);
        if (!got) {
            say(prefix, got.error().display());
            *len_out = 1;
            return nullptr;
        }
        std::optional<drovane::Bytes>& slot = *got;
        if (!slot) return nullptr;
        drovane::Bytes& message = *slot;
        if (message.empty()) return empty_message;
        const std::size_t size = message.size();
        std::uint8_t* buffer = message.release();
        *len_out = size;
        return buffer;
    } catch (...) {
        say_exception(prefix);
        *len_out = 1;
        return nullptr;
    }
}

}  // namespace

extern "C" {

DROVANE_EXPORT int32_t drovane_send(const char* channel, const uint8_t* data,
                                    size_t len) DROVANE_NOEXCEPT {
    static constexpr const char* prefix = "drovane: send: error: ";
    if (channel == nullptr || data == nullptr) return -1;
    try {
        const std::string_view name(channel);
        if (auto bad = drovane::detail::check_utf8(name)) {
            say(prefix, bad->describe());
            return -3;
        }
        auto sent = drovane::send(name, drovane::Bytes(data, len));
        if (!sent) {
            say(prefix, sent.error().display());
            return -4;
        }
        return 0;
    } catch (...) {
        say_exception(prefix);
        return -4;
    }
}

DROVANE_EXPORT uint8_t* drovane_recv(const char* channel, size_t* len_out) DROVANE_NOEXCEPT {
    return receive("drovane: recv: error: ", channel, len_out, [](std::string_view name) {
        auto got = drovane::recv(name);
        if (!got) return Received(std::unexpect, std::move(got.error()));
        return Received(std::in_place, std::move(*got));
    });
}

DROVANE_EXPORT uint8_t* drovane_recv_nb(const char* channel, size_t* len_out) DROVANE_NOEXCEPT {
    return receive("drovane: recv_nb: error: ", channel, len_out,
                   [](std::string_view name) { return drovane::recv_nb(name); });
}

DROVANE_EXPORT int32_t drovane_free(uint8_t* ptr, size_t len) DROVANE_NOEXCEPT {
    if (ptr == nullptr || len == 0 || ptr == empty_message) return 0;
    std::free(ptr);
    return 0;
}

}  // extern "C"

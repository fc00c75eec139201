#pragma once
// messaging: the core's side of the message protocol. It owns the two records the core writes
// (the reply `Response` and the event `Event`), the messenger that puts texts on the named
// channels, the two ways of raising an event (`ui_event` to the host, `app_event` to the core
// itself) and the shutdown text of the main loop (`stop`). The main loop itself lives in
// messaging/main_loop.h.
//
// Channels, all named from the configuration at the moment they are used:
//   core input   `messaging.reqres` + "-core-in"    requests, internal events, the shutdown text
//   core output  `messaging.reqres` + "-core-out"   replies that carry their "id"
//   reply of one message: core output + ":" + id   replies without "id"
//   events       `messaging.events`                 events to the host
//
// Internal events travel on the core input channel, which the host can write too. So that the
// host cannot forge them, `app_event` puts a random token made once per process between the
// "::ev" prefix and the event's JSON, and only texts carrying that token are opened as internal
// events (`open_internal_event`).
//
// Thread-safety: everything here may be called from any thread at once. A Messenger's channel
// names never change after it is made; `running` belongs to the main loop's thread alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "error/error.h"
#include "ravo/ravo.h"

namespace quilm_core::messaging {

// The text that ends the main loop when it arrives on the core input channel.
inline constexpr std::string_view SHUTDOWN_TEXT = "quilm:internal:msg:shutdown";
// The prefix of every internal event on the core input channel.
inline constexpr std::string_view EVENT_PREFIX = "::ev";

// The reply to one request. Written compact, keys in the order id, e, d; "id" left out when
// absent.
struct Response {
    std::optional<std::string> id;
    int64_t e = 0;  // 0 success, 1 error
    ravo::Value d;
};
Result<std::string> write_response(const Response& response);

// One event: its name and its data. Written compact as {"e":...,"d":...}.
struct Event {
    std::string e;
    ravo::Value d;
};
Result<std::string> write_event(const Event& event);
// Reads an event from an object with both keys ("e" a string, "d" any value; other keys are
// ignored; "e" or "d" given twice is an error) or from a two-element array [name, data].
// Failures are json errors ("missing field `d`", "invalid type: ..., expected struct Event").
Result<Event> read_event(std::string_view text);

class Messenger {
public:
    // Reads `messaging.reqres` (logging and falling back to "inproc://quilm" when it is
    // missing). Never fails.
    static Messenger make();
    // A messenger on an explicit base address (tests, tools).
    explicit Messenger(const std::string& address);

    // Sends an event to the host: reads `messaging.events` at each call (no default).
    static Result<void> event(std::string_view name, ravo::Value data);

    // To the core output channel.
    Result<void> send(const std::string& text) const;
    // To the core output channel followed by ":" and the suffix.
    Result<void> send_suffix(std::string_view suffix, const std::string& text) const;
    // To the core's own input channel.
    Result<void> send_rev(const std::string& text) const;

    const std::string& channel_in() const { return channel_in_; }
    const std::string& channel_out() const { return channel_out_; }

    // Set false by the main loop when the shutdown text arrives.
    bool running = true;

private:
    std::string channel_in_;
    std::string channel_out_;
};

// Raises an event to the host (logs "messaging::ui_event() -- <name>" at info level).
Result<void> ui_event_value(std::string_view name, ravo::Value data);
// Sends an event to the core itself, on its input channel, with the process's event token.
Result<void> app_event_value(std::string_view name, ravo::Value data);

namespace detail {
template <class T>
Result<ravo::Value> event_data(const T& data) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return ravo::Value(nullptr);
    } else {
        auto value = ravo::to_value(data);
        if (!value) return fail(QError(std::move(value).error()));
        return std::move(*value);
    }
}
}  // namespace detail

// Generic over the data: anything ravo can write as JSON, or nullptr for null.
template <class T>
Result<void> ui_event(std::string_view name, const T& data) {
    auto value = QTRY(detail::event_data(data));
    return ui_event_value(name, std::move(value));
}
template <class T>
Result<void> app_event(std::string_view name, const T& data) {
    auto value = QTRY(detail::event_data(data));
    return app_event_value(name, std::move(value));
}

// Sends the shutdown text to the core's own input channel (a messenger made from the
// configuration).
Result<void> stop();

// True when a message of the core input channel claims to be an internal event (begins with
// "::ev").
inline bool is_internal_event(std::string_view text) {
    return text.starts_with(EVENT_PREFIX);
}

// The event JSON of an internal event whose token is this process's own (compared in constant
// time). A text without the right token is refused with a json error that shows neither the
// text nor the token.
Result<std::string_view> open_internal_event(std::string_view text);

}  // namespace quilm_core::messaging

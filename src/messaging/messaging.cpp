/*
 * Turns replies and events into JSON texts, reads events back, and puts texts on the named
 * channels. Everything sent ends in send_to, which turns a channel failure into a QError. An event
 * for the host goes through Messenger::event to the events channel; one for the core itself gets
 * the prefix and the process's token in app_event_value and returns on the input channel, where
 * open_internal_event checks both before the JSON is used. That token is the only state shared
 * between calls.
 */
#include "messaging/messaging.h"

#include <sodium.h>

#include <array>
#include <mutex>

#include "config/keys.h"
#include "drovane/drovane.h"
#include "util/logger.h"

namespace quilm_core::messaging {

namespace {

constexpr const char* TARGET = "quilm_core::messaging";
constexpr size_t TOKEN_BYTES = 16;
// Each byte becomes two hex characters, so 16 bytes make 32. The sender and the opener both rely
// on this fixed length, as no separator follows the token.
constexpr size_t TOKEN_CHARS = TOKEN_BYTES * 2;

// A channel failure, carried inside QError::Boxed.
class ChannelError final : public dyn_error::Error {
public:
    explicit ChannelError(drovane::KError e) : e_(std::move(e)) {}
    std::string display() const override { return e_.display(); }
    std::string describe() const override { return e_.describe(); }
    std::string debug() const override { return "KError(" + e_.debug() + ")"; }

private:
    drovane::KError e_;
};

// The channel's own error is boxed whole, so its display, describe and debug texts stay available
// to whoever receives the QError.
Result<void> send_to(std::string_view channel, std::string_view text) {
    auto sent = drovane::send_string(channel, text);
    if (!sent) return fail(QError::boxed(dyn_error::make<ChannelError>(std::move(sent).error())));
    return {};
}

Result<std::string> json_text(const ravo::Value& v) {
    auto text = ravo::stringify(v);
    if (!text) return fail(QError(std::move(text).error()));
    return std::move(*text);
}

QError event_error(std::string text) {
    return QError(ravo::JSONError::parse(std::move(text)));
}

// The process's event token: 32 lower-case hex characters from libsodium's random source, made
// once and never destroyed (dispatch threads may still open events while the process exits).
const std::string& event_token() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together; the others wait for it. So all threads see the same token.
    static const std::string* token = [] {
        // Idempotent; randombytes_buf reads the system's random source in any case.
        if (sodium_init() < 0) {
            // Never happens on Linux; randombytes_buf still reads the system's source.
        }
        std::array<unsigned char, TOKEN_BYTES> raw{};
        randombytes_buf(raw.data(), raw.size());
        // One character more than the token, for the terminating zero that sodium_bin2hex writes.
        // The string below is made with an explicit length and leaves it out.
        std::array<char, TOKEN_CHARS + 1> hex{};
        sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
        sodium_memzero(raw.data(), raw.size());
        return new std::string(hex.data(), TOKEN_CHARS);
    }();
    return *token;
}

// Keys of the top-level object that appear more than once, for the two keys the reader knows.
std::optional<std::string> duplicate_event_key(std::string_view text) {
    // An nlohmann object holds one value per key, so a repeated key can only be noticed while the
    // text is being parsed. The callback does that and the parsed result is dropped.
    bool seen_e = false;
    bool seen_d = false;
    std::optional<std::string> duplicate;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 means the keys of the outermost object. In {"e":"x","d":{"e":1,"e":2}} the inner
        // pair is at depth 2 and is not counted.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            !duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            bool* seen = key == "e" ? &seen_e : key == "d" ? &seen_d : nullptr;
            if (seen) {
                // The first repeat wins, since the callback ignores further keys once it is set:
                // {"e":"a","d":1,"d":2} gives "d".
                if (*seen) duplicate = key;
                *seen = true;
            }
        }
        return true;
    };
    // With exceptions off, malformed text yields a discarded value instead of a throw.
    const auto parsed = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
    (void)parsed;
    return duplicate;
}

}  // namespace

// The text is put together by hand, which fixes the key order. An id "7" with e 0 and null data
// gives {"id":"7","e":0,"d":null}. If a part cannot be written, QTRY returns its error and the
// partial text is lost.
Result<std::string> write_response(const Response& response) {
    std::string out = "{";
    if (response.id) {
        out += "\"id\":";
        // The id goes through the JSON writer too, so quotes or control characters in it are
        // escaped and cannot break the reply.
        out += QTRY(json_text(ravo::Value(*response.id)));
        out += ",";
    }
    out += "\"e\":";
    out += std::to_string(response.e);
    out += ",\"d\":";
    out += QTRY(json_text(response.d));
    out += "}";
    return out;
}

Result<std::string> write_event(const Event& event) {
    std::string out = "{\"e\":";
    out += QTRY(json_text(ravo::Value(event.e)));
    out += ",\"d\":";
    out += QTRY(json_text(event.d));
    out += "}";
    return out;
}

// Checks run in a fixed order, which decides the error when several things are wrong: the outer
// shape, repeated keys, then "e", then "d". {"e":1} is therefore refused for the type of "e", not
// for the missing "d".
Result<Event> read_event(std::string_view text) {
    auto parsed = ravo::parse_value(text);
    if (!parsed) return fail(QError(std::move(parsed).error()));
    ravo::Value& v = *parsed;
    if (v.is_array()) {
        if (v.size() != 2) {
            return fail(event_error("invalid length " + std::to_string(v.size()) +
                                    ", expected struct Event with 2 elements"));
        }
        if (!v[0].is_string()) return fail(event_error(ravo::invalid_type(v[0], "a string")));
        return Event{v[0].get<std::string>(), std::move(v[1])};
    }
    if (!v.is_object()) return fail(event_error(ravo::invalid_type(v, "struct Event")));
    // Works on the original text, at the price of a second parse for objects only. The array form
    // has no keys to repeat.
    if (auto dup = duplicate_event_key(text))
        return fail(event_error("duplicate field `" + *dup + "`"));
    auto e = v.find("e");
    if (e == v.end()) return fail(event_error("missing field `e`"));
    if (!e->is_string()) return fail(event_error(ravo::invalid_type(*e, "a string")));
    auto d = v.find("d");
    if (d == v.end()) return fail(event_error("missing field `d`"));
    return Event{e->get<std::string>(), std::move(*d)};
}

Messenger::Messenger(const std::string& address)
    : channel_in_(address + "-core-in"), channel_out_(address + "-core-out") {}

Messenger Messenger::make() {
    auto address = config::get(config::MESSAGING_REQRES);
    if (!address) {
        QLOG_ERROR(TARGET,
                   "messaging: problem grabbing address ({}) from config, using default: {}",
                   config::MESSAGING_REQRES.entry.path, address.error().display());
        return Messenger(std::string(config::MESSAGING_REQRES.fallback));
    }
    return Messenger(*address);
}

// The channel is looked up first, so without one the call fails before the data is written as
// JSON. The log shows the size of the text, not its content.
Result<void> Messenger::event(std::string_view name, ravo::Value data) {
    auto channel = config::get(config::MESSAGING_EVENTS);
    if (!channel) return fail(QError(std::move(channel).error()));
    auto text = QTRY(write_event(Event{std::string(name), std::move(data)}));
    QLOG_DEBUG(TARGET, "messaging: event: {} ({})", *channel, text.size());
    return send_to(*channel, text);
}

Result<void> Messenger::send(const std::string& text) const {
    QLOG_DEBUG(TARGET, "messaging: send: {} ({})", channel_out_, text.size());
    return send_to(channel_out_, text);
}

Result<void> Messenger::send_suffix(std::string_view suffix, const std::string& text) const {
    QLOG_DEBUG(TARGET, "messaging: send_suffix: {}:{} ({})", channel_out_, suffix, text.size());
    std::string channel = channel_out_;
    channel += ':';
    channel += suffix;
    return send_to(channel, text);
}

Result<void> Messenger::send_rev(const std::string& text) const {
    QLOG_DEBUG(TARGET, "messaging: send_rev: {}", text.size());
    return send_to(channel_in_, text);
}

Result<void> ui_event_value(std::string_view name, ravo::Value data) {
    QLOG_INFO(TARGET, "messaging::ui_event() -- {}", name);
    return Messenger::event(name, std::move(data));
}

// The message is prefix, token and JSON with nothing between them: 4 + 32 characters, then the
// text. open_internal_event cuts at the same places, so the two must change together.
Result<void> app_event_value(std::string_view name, ravo::Value data) {
    Messenger messenger = Messenger::make();
    auto text = QTRY(write_event(Event{std::string(name), std::move(data)}));
    std::string message;
    message.reserve(EVENT_PREFIX.size() + TOKEN_CHARS + text.size());
    message += EVENT_PREFIX;
    message += event_token();
    message += text;
    return messenger.send_rev(message);
}

Result<void> stop() {
    return Messenger::make().send_rev(std::string(SHUTDOWN_TEXT));
}

Result<std::string_view> open_internal_event(std::string_view text) {
    if (!is_internal_event(text)) return fail(event_error("not an internal event"));
    std::string_view rest = text.substr(EVENT_PREFIX.size());
    const std::string& token = event_token();
    // The length is tested first because sodium_memcmp reads 32 characters whatever the text
    // holds.
    if (rest.size() < TOKEN_CHARS || sodium_memcmp(rest.data(), token.data(), TOKEN_CHARS) != 0) {
        return fail(event_error("internal event without the core's token"));
    }
    // This is a view into the caller's text and is valid only as long as that text. The JSON in it
    // has not been parsed yet.
    return rest.substr(TOKEN_CHARS);
}

}  // namespace quilm_core::messaging

#pragma once
// A small, dependency-free base for errors that are carried around as opaque, owned objects
// ("boxed" errors): errors of SQLite, the HTTP client, text decoding, the platform's I/O and
// the like. Each separate library and the core box such errors the same way, so one library's
// boxed error can move into another's without being converted.
//
// Thread-safety: every implementation is immutable after construction, so a boxed error can be
// moved to and read from any thread.

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dyn_error {

class Error {
public:
    virtual ~Error() = default;
    // The text shown to people (and nested into JSON error texts).
    virtual std::string display() const = 0;
    // The short description; most errors use their display text.
    virtual std::string describe() const { return display(); }
    // The developer form: the kind's name with its payload.
    virtual std::string debug() const = 0;
};

using Box = std::unique_ptr<Error>;

// Quotes a text the way debug forms show texts: in double quotes, with escapes.
std::string debug_quote(std::string_view text);

// An error that is just a message, with a kind name for its debug form.
class Message final : public Error {
public:
    Message(std::string kind, std::string message)
        : kind_(std::move(kind)), message_(std::move(message)) {}
    std::string display() const override { return message_; }
    std::string debug() const override { return kind_ + "(" + debug_quote(message_) + ")"; }
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
    std::string message_;
};

// An I/O error of the platform. An operating-system error displays as its description followed
// by " (os error N)"; other I/O errors display their message.
class IoError final : public Error {
public:
    static IoError from_errno(int code) { return IoError(code, {}); }
    static IoError last_os_error() { return from_errno(errno); }
    static IoError custom(std::string message) { return IoError(std::nullopt, std::move(message)); }

    std::string display() const override;
    std::string debug() const override;
    std::optional<int> os_code() const { return code_; }

private:
    IoError(std::optional<int> code, std::string message)
        : code_(code), message_(std::move(message)) {}
    std::optional<int> code_;
    std::string message_;
};

template <class E, class... Args>
Box make(Args&&... args) {
    return std::make_unique<E>(std::forward<Args>(args)...);
}

// Any error type with display() and debug() (a library's own error, held by value), boxed whole:
// its texts are its own.
template <class E>
class Held final : public Error {
public:
    explicit Held(E error) : error_(std::move(error)) {}
    std::string display() const override { return error_.display(); }
    std::string debug() const override { return error_.debug(); }

private:
    E error_;
};

template <class E>
Box box(E error) {
    return std::make_unique<Held<E>>(std::move(error));
}

// The texts of the error types of the libraries all have one shape: each kind has a name (its
// debug form) and the start of its display text, followed by what the error holds (its detail).
// A library keeps a table of KindText rows in the order of its kind enum, and its display() and
// debug() hand the row of the kind and the detail to format_display / format_debug.
struct KindText {
    std::string_view name;     // "Msg": the debug form is the name, then the detail's in ()
    std::string_view display;  // "error: ": the display text is this, then the detail's
};

// What an error holds, as its texts show it. It refers to the error's own members or to texts
// of static storage; it is made and used within one call of display() or debug().
class Detail {
public:
    // Nothing: display "try again", debug "TryAgain".
    static Detail none() { return Detail(Form::None); }
    // A text: shown as it is, quoted in the debug form: Msg("text").
    static Detail text(std::string_view text) {
        Detail d(Form::Text);
        d.text_ = text;
        return d;
    }
    // Texts given for both forms, such as an error held by its display text and debug form.
    static Detail shown(std::string_view display, std::string_view debug) {
        Detail d(Form::Shown);
        d.text_ = display;
        d.debug_ = debug;
        return d;
    }
    // An error held inside this one (of any type with display() and debug()), shown by its
    // display text and debug form. A missing one shows as empty texts.
    template <class E>
    static Detail of(const E* e) {
        Detail d(Form::Held);
        d.held_ = e;
        d.display_of_ = [](const void* p) { return static_cast<const E*>(p)->display(); };
        d.debug_of_ = [](const void* p) { return static_cast<const E*>(p)->debug(); };
        return d;
    }
    // A boxed error shown by its short description instead of its display text.
    static Detail described(const Error* e) {
        Detail d = of(e);
        d.display_of_ = [](const void* p) { return static_cast<const Error*>(p)->describe(); };
        return d;
    }
    // A status code and a text: display " (Reason Phrase): text" after the kind's own text,
    // debug Api(404, "text").
    static Detail status(unsigned code, std::string_view text) {
        Detail d(Form::Status);
        d.code_ = code;
        d.text_ = text;
        return d;
    }

private:
    enum class Form : unsigned char { None, Text, Shown, Held, Status };
    explicit Detail(Form form) : form_(form) {}
    friend std::string format_display(const KindText& kind, const Detail& detail);
    friend std::string format_debug(const KindText& kind, const Detail& detail);

    Form form_;
    std::string_view text_;
    std::string_view debug_;
    const void* held_ = nullptr;
    std::string (*display_of_)(const void*) = nullptr;
    std::string (*debug_of_)(const void*) = nullptr;
    unsigned code_ = 0;
};

std::string format_display(const KindText& kind, const Detail& detail);
std::string format_debug(const KindText& kind, const Detail& detail);

}  // namespace dyn_error

namespace dyn_error {
// The reason phrase of an HTTP status code as the IANA registry gives it, or "unknown".
const char* http_reason(unsigned code);
}  // namespace dyn_error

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

}  // namespace dyn_error

namespace dyn_error {
// The reason phrase of an HTTP status code as the IANA registry gives it, or "unknown".
const char* http_reason(unsigned code);
}  // namespace dyn_error

#pragma once
// error::QError: the one error type of the core. Every operation returns Result<T>, holding a
// value or a QError. The display text of a QError is a JSON object with sorted keys; it is what
// the host sees in error replies and what log lines show.
//
// A QError is moved, never copied; every payload can be moved to and read from another thread.
// Errors raised at a known place are wrapped with a Site (a source path and line that are part
// of the wire format, written as named constants at their sites).

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dyn_error/dyn_error.h"
#include "ravo/json_error.h"

namespace quilm_core::error {

// Where an error was wrapped: a source path such as "src/dispatch" and a line.
struct Site {
    const char* file;
    uint32_t line;
};

class QError {
public:
    enum class Kind {
        Wrapped,
        Boxed,
        Msg,
        BadValue,
        MissingField,
        MissingData,
        MissingCommand,
        NotFound,
        PermissionDenied,
        Validation,
        ConnectionRequired,
        Crypto,
        JSON,
        Brenz,
        Grivol,
        Migrate,
        Io,
        Api,
        Http,
        ParseError,
        TryAgain,
        NotImplemented
    };
    using ValidationErrors = std::vector<std::pair<std::string, std::string>>;

    // Wrapping: a fresh shared handle of the inner error, named "<unimplemented>".
    static QError wrap(QError inner, Site site);

    static QError boxed(dyn_error::Box inner);
    static QError boxed_message(std::string kind, std::string message) {
        return boxed(dyn_error::make<dyn_error::Message>(std::move(kind), std::move(message)));
    }
    static QError msg(std::string t) { return QError(Kind::Msg, Text{std::move(t)}); }
    static QError bad_value(std::string t) { return QError(Kind::BadValue, Text{std::move(t)}); }
    static QError missing_field(std::string t) {
        return QError(Kind::MissingField, Text{std::move(t)});
    }
    static QError missing_data(std::string t) {
        return QError(Kind::MissingData, Text{std::move(t)});
    }
    static QError missing_command(std::string t) {
        return QError(Kind::MissingCommand, Text{std::move(t)});
    }
    static QError not_found(std::string t) { return QError(Kind::NotFound, Text{std::move(t)}); }
    static QError permission_denied(std::string t) {
        return QError(Kind::PermissionDenied, Text{std::move(t)});
    }
    static QError parse_error(std::string t) {
        return QError(Kind::ParseError, Text{std::move(t)});
    }
    static QError validation(std::string subtype, ValidationErrors errors) {
        return QError(Kind::Validation, Validation{std::move(subtype), std::move(errors)});
    }
    static QError connection_required() {
        return QError(Kind::ConnectionRequired, std::monostate{});
    }
    static QError try_again() { return QError(Kind::TryAgain, std::monostate{}); }
    static QError not_implemented() { return QError(Kind::NotImplemented, std::monostate{}); }
    static QError api(uint16_t status, nlohmann::json body) {
        return QError(Kind::Api, Status{status, std::move(body)});
    }
    static QError http(uint16_t status, nlohmann::json body) {
        return QError(Kind::Http, Status{status, std::move(body)});
    }
    // QError::JSON holding the error as it is (no conversion of the boxed kind).
    static QError json(ravo::JSONError e) { return QError(Kind::JSON, std::move(e)); }
    // Bytes that are not UTF-8 where they are turned into text in memory.
    static QError utf8(std::string description) {
        return boxed_message("Utf8Error", std::move(description));
    }

    // A library's error, converted where that library is called (by a to_qerror beside its
    // callers, see below): the library gives the kind and the wire word ("crypto_error", ...),
    // and the error, boxed whole (dyn_error::box), gives the display text and the debug form.
    enum class Library { Crypto, Brenz, Grivol, Migrate };
    static QError library(Library library, dyn_error::Box error);

    // Conversions of the errors of the layers below this one (implicit, so that a result of
    // their error types converts when it is passed on).
    QError(ravo::JSONError e);  // boxed kind -> Boxed of the same inner error; others -> JSON
    QError(dyn_error::IoError e) : QError(Kind::Io, std::move(e)) {}

    QError(QError&&) noexcept;
    QError& operator=(QError&&) noexcept;
    ~QError();
    QError(const QError&) = delete;
    QError& operator=(const QError&) = delete;

    Kind kind() const { return kind_; }

    // Removes every unshared wrapping layer.
    static QError shed(QError e);

    // The JSON value of the display text, and the text itself (compact, sorted keys).
    nlohmann::json to_json() const;
    std::string display() const;
    std::string debug() const;

    // Payload access. Each returns null / a neutral value when the kind has no such payload.
    const std::string* text() const;      // the text kinds
    const QError* wrapped_inner() const;  // Wrapped
    Site site() const;                    // Wrapped
    uint16_t status() const;              // Api, Http (0 otherwise)
    const nlohmann::json* body() const;   // Api, Http
    const ravo::JSONError* json_error() const;
    const dyn_error::Error* boxed_inner() const;  // Boxed
    const dyn_error::IoError* io() const;         // Io

private:
    struct Text {
        std::string text;
    };
    struct Wrapped {
        std::string name;
        std::string file;
        uint32_t line;
        std::shared_ptr<QError> inner;
    };
    struct Validation {
        std::string subtype;
        ValidationErrors errors;
    };
    struct Status {
        uint16_t status;
        nlohmann::json body;
    };
    // dyn_error::Box: the inner error of Boxed, and the library's error of the library kinds.
    using Payload = std::variant<std::monostate, Text, Wrapped, Validation, Status, dyn_error::Box,
                                 ravo::JSONError, dyn_error::IoError>;

    QError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The "type" member of a kind's JSON text ("generic", "missing_field", ...).
const char* type_word(QError::Kind kind);

}  // namespace quilm_core::error

namespace quilm_core {

template <class T>
using Result = std::expected<T, error::QError>;

using error::QError;

inline std::unexpected<QError> fail(QError e) {
    return std::unexpected<QError>(std::move(e));
}

// The error of a failed result as QTRY passes it on. A library's error goes through the
// to_qerror that its callers declare beside its type (in the library's namespace, where
// argument-dependent lookup finds it; a plain function is the better match); any other error
// passes as it is, for the enclosing function's error type to take.
template <class E>
E&& to_qerror(E&& e) {
    return std::forward<E>(e);
}

}  // namespace quilm_core

// Propagation: evaluates a result; on failure returns its error (a library's through its
// to_qerror, any other converted to the enclosing function's error type), else yields the value
// (nothing for a Result<void>).
#define QTRY(expr) QTRY_WITH_(expr, QTRY_NAME_(qtry_result_, __COUNTER__))

// As QTRY, wrapping the error at a site on the way out.
#define QTRY_AT(expr, site) QTRY_AT_WITH_(expr, site, QTRY_NAME_(qtry_result_, __COUNTER__))

// Each use gets a name of its own, so that one QTRY can stand inside another.
#define QTRY_NAME_(a, b) QTRY_NAME2_(a, b)
#define QTRY_NAME2_(a, b) a##b
// `r` names the variable that holds the result; a name takes no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
// The using-declaration leaves argument-dependent lookup on, which finds a library's to_qerror.
#define QTRY_WITH_(expr, r)                                              \
    __extension__({                                                      \
        using ::quilm_core::to_qerror;                                   \
        auto&& r = (expr);                                               \
        if (!r) return std::unexpected(to_qerror(std::move(r).error())); \
        std::move(r).value();                                            \
    })
#define QTRY_AT_WITH_(expr, site, r)                                                  \
    __extension__({                                                                   \
        using ::quilm_core::to_qerror;                                                \
        auto&& r = (expr);                                                            \
        if (!r)                                                                       \
            return std::unexpected(::quilm_core::error::QError::wrap(                 \
                ::quilm_core::error::QError(to_qerror(std::move(r).error())), site)); \
        std::move(r).value();                                                         \
    })
// NOLINTEND(bugprone-macro-parentheses)

/*
 * Builds errors from their sources, peels off wrapping layers and renders them as JSON or debug
 * text. An error is a kind plus a variant payload, and the two must agree: the rendering code
 * picks a branch by kind and then takes the matching payload out with std::get, which throws on a
 * mismatch. display() is the text of to_json(), and a wrapped error calls display() on its inner
 * error, so rendering recurses once for each layer. debug() takes a separate path, straight from
 * the payload, and keeps details that the JSON leaves out.
 */
#include "error/error.h"

#include "ravo/json_or_string.h"
#include "ravo/ravo.h"

namespace quilm_core::error {

namespace {

// Indexed by the numeric value of Kind in debug(), so the entries must stand in the order of the
// enum: Kind::NotFound is 7 and finds the eighth name. A kind added to the enum needs its name at
// the same position here, or later kinds print a wrong name or read past the end.
const char* const KIND_NAMES[] = {"Wrapped",
                                  "Boxed",
                                  "Msg",
                                  "BadValue",
                                  "MissingField",
                                  "MissingData",
                                  "MissingCommand",
                                  "NotFound",
                                  "PermissionDenied",
                                  "Validation",
                                  "ConnectionRequired",
                                  "Crypto",
                                  "JSON",
                                  "Brenz",
                                  "Grivol",
                                  "Migrate",
                                  "Io",
                                  "Api",
                                  "Http",
                                  "ParseError",
                                  "TryAgain",
                                  "NotImplemented"};

// Merges several lambdas into one visitor for std::visit. A lambda naming the exact payload type
// is preferred to a generic one, so the const auto& lambda takes only the alternatives that have
// none of their own.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The display text of the payload, which becomes "message" (through json_or_string).
std::string payload_text(const std::monostate&) {
    return {};
}

}  // namespace

// A moved-from error keeps its kind and its payload alternative, but the contents are gone: a
// moved-from Wrapped has a null inner, for instance.
QError::QError(QError&&) noexcept = default;
QError& QError::operator=(QError&&) noexcept = default;
QError::~QError() = default;

// The box becomes the payload in each case; only the kind differs, and with it the wire word.
// Since boxed_inner() looks at the kind first, it returns null for the four library kinds though
// they hold a box too.
QError QError::library(Library library, dyn_error::Box error) {
    switch (library) {
        case Library::Crypto:
            return QError(Kind::Crypto, std::move(error));
        case Library::Brenz:
            return QError(Kind::Brenz, std::move(error));
        case Library::Grivol:
            return QError(Kind::Grivol, std::move(error));
        case Library::Migrate:
            return QError(Kind::Migrate, std::move(error));
    }
    // Reached only by a value outside the enum; the error is then kept as a plain boxed one.
    return QError(Kind::Boxed, std::move(error));
}

// Boxed and Msg share one word, so a reader of the JSON can't tell them apart; debug() can.
const char* type_word(QError::Kind kind) {
    switch (kind) {
        case QError::Kind::Wrapped:
            return "wrapped";
        case QError::Kind::Boxed:
        case QError::Kind::Msg:
            return "generic";
        case QError::Kind::BadValue:
            return "bad_value";
        case QError::Kind::MissingField:
            return "missing_field";
        case QError::Kind::MissingData:
            return "missing_data";
        case QError::Kind::MissingCommand:
            return "missing_command";
        case QError::Kind::NotFound:
            return "not_found";
        case QError::Kind::PermissionDenied:
            return "permission_denied";
        case QError::Kind::Validation:
            return "validation";
        case QError::Kind::ConnectionRequired:
            return "connection_required";
        case QError::Kind::Crypto:
            return "crypto_error";
        case QError::Kind::JSON:
            return "json_error";
        case QError::Kind::Brenz:
            return "brenz_error";
        case QError::Kind::Grivol:
            return "grivoy_error";
        case QError::Kind::Migrate:
            return "migrate_error";
        case QError::Kind::Io:
            return "io_error";
        case QError::Kind::Api:
            return "api";
        case QError::Kind::Http:
            return "http";
        case QError::Kind::ParseError:
            return "parse_error";
        case QError::Kind::TryAgain:
            return "try_again";
        case QError::Kind::NotImplemented:
            return "not_implemented";
    }
    return "generic";
}

// The kind of e is read before e is moved from. A boxed error gives up its inner error, so it
// renders as "generic", while QError::json would keep the same error under Kind::JSON.
QError::QError(ravo::JSONError e) : kind_(Kind::JSON), payload_(std::monostate{}) {
    if (e.kind() == ravo::JSONError::Kind::Boxed) {
        kind_ = Kind::Boxed;
        payload_ = std::move(e).take_inner();
    } else {
        payload_ = std::move(e);
    }
}

// The site's file is copied into a string, so the pointer need not outlive this call. The name
// shows only in debug().
QError QError::wrap(QError inner, Site site) {
    return QError(Kind::Wrapped, Wrapped{"<unimplemented>", site.file, site.line,
                                         std::make_shared<QError>(std::move(inner))});
}

QError QError::boxed(dyn_error::Box inner) {
    return QError(Kind::Boxed, std::move(inner));
}

// Peels from the outside in: a Msg wrapped twice, each layer with one owner, takes two rounds and
// comes back as the bare Msg. A null inner ends the loop as well, leaving that wrapper in place.
QError QError::shed(QError e) {
    while (e.kind_ == Kind::Wrapped) {
        auto& w = std::get<Wrapped>(e.payload_);
        // The wrapper is normally the only owner of its inner error; a shared inner error stays
        // wrapped, since taking it out would take it from its other owner too.
        if (!w.inner || w.inner.use_count() != 1) break;
        // Moved to a local first, because w.inner lives inside e: assigning to e directly would
        // replace the payload that owns the source while it is being read.
        QError inner = std::move(*w.inner);
        e = std::move(inner);
    }
    return e;
}

nlohmann::json QError::to_json() const {
    using nlohmann::json;
    json out = json::object();
    switch (kind_) {
        case Kind::Wrapped: {
            const auto& w = std::get<Wrapped>(payload_);
            // This shape has "err" and no "type"; the inner error's own type sits inside "err". A
            // missing inner error gives JSON null.
            out["err"] = w.inner ? ravo::json_or_string(w.inner->display()) : json();
            out["file"] = w.file;
            out["line"] = w.line;
            out["wrapped"] = true;
            return out;
        }
        case Kind::Validation: {
            const auto& v = std::get<Validation>(payload_);
            json errors = json::array();
            // Pairs go into an array rather than an object, so their order and repeated field
            // names survive: ("name", "too short") becomes ["name","too short"].
            for (const auto& [field, message] : v.errors)
                errors.push_back(json::array({field, message}));
            out["errors"] = std::move(errors);
            out["subtype"] = v.subtype;
            out["type"] = "validation";
            return out;
        }
        case Kind::Api:
        case Kind::Http: {
            const auto& s = std::get<Status>(payload_);
            // The body goes in as the JSON value it already is, without json_or_string. The number
            // of the status is not written, only its reason text; status() and debug() give the
            // number.
            out["message"] = s.body;
            out["subtype"] = dyn_error::http_reason(s.status);
            out["type"] = type_word(kind_);
            return out;
        }
        case Kind::ConnectionRequired:
        case Kind::TryAgain:
        case Kind::NotImplemented:
            out["type"] = type_word(kind_);
            return out;
        default:
            break;
    }
    // The kinds with Wrapped, Validation and Status payloads have returned above, but std::visit
    // must compile for every alternative, and without these lambdas the generic one would call a
    // display() those structs lack. It serves JSONError and IoError.
    std::string text = std::visit(
        Overload{[](const std::monostate& m) { return payload_text(m); },
                 [](const Text& t) { return t.text; }, [](const Wrapped&) { return std::string(); },
                 [](const Validation&) { return std::string(); },
                 [](const Status&) { return std::string(); },
                 [](const dyn_error::Box& b) { return b ? b->display() : std::string(); },
                 [](const auto& e) { return e.display(); }},
        payload_);
    out["message"] = ravo::json_or_string(text);
    out["type"] = type_word(kind_);
    return out;
}

std::string QError::display() const {
    auto text = ravo::stringify(to_json());
    // Every member is built from valid text; a payload that still cannot be written (bytes
    // that are not UTF-8 inside a message) falls back to a plain description of the kind.
    if (!text) return std::string("{\"type\":\"") + type_word(kind_) + "\"}";
    return std::move(*text);
}

std::string QError::debug() const {
    std::string name = KIND_NAMES[static_cast<int>(kind_)];
    auto q = [](const std::string& s) { return dyn_error::debug_quote(s); };
    // Kinds without a payload print the bare name; the others add their contents in parentheses,
    // and Wrapped nests the debug text of its inner error.
    return std::visit(
        Overload{
            [&](const std::monostate&) { return name; },
            [&](const Text& t) { return name + "(" + q(t.text) + ")"; },
            [&](const Wrapped& w) {
                return name + "(" + q(w.name) + ", " + q(w.file) + ", " + std::to_string(w.line) +
                       ", " + (w.inner ? w.inner->debug() : std::string("None")) + ")";
            },
            [&](const Validation& v) {
                // Appended piece by piece: g++ 12 warns falsely on chains of `"(" + s`.
                std::string out = name;
                out += '(';
                out += q(v.subtype);
                out += ", [";
                // Two errors come out as (field, message), (field, message), each part quoted; an
                // empty list leaves just [].
                for (size_t i = 0; i < v.errors.size(); ++i) {
                    if (i) out += ", ";
                    out += '(';
                    out += q(v.errors[i].first);
                    out += ", ";
                    out += q(v.errors[i].second);
                    out += ')';
                }
                out += "])";
                return out;
            },
            [&](const Status& s) {
                return name + "(" + std::to_string(s.status) + ", " + s.body.dump() + ")";
            },
            [&](const dyn_error::Box& b) { return name + "(" + (b ? b->debug() : "None") + ")"; },
            [&](const auto& e) { return name + "(" + e.debug() + ")"; }},
        payload_);
}

// Decided by the payload, not the kind. The pointer refers into this error and is good only until
// the error is moved from, assigned to or destroyed.
const std::string* QError::text() const {
    if (auto* t = std::get_if<Text>(&payload_)) return &t->text;
    return nullptr;
}

const QError* QError::wrapped_inner() const {
    if (auto* w = std::get_if<Wrapped>(&payload_)) return w->inner.get();
    return nullptr;
}

// The file pointer borrows this error's string, so the Site must not be used after the error is
// gone or changed.
Site QError::site() const {
    if (auto* w = std::get_if<Wrapped>(&payload_)) return Site{w->file.c_str(), w->line};
    return Site{"", 0};
}

uint16_t QError::status() const {
    if (auto* s = std::get_if<Status>(&payload_)) return s->status;
    return 0;
}

const nlohmann::json* QError::body() const {
    if (auto* s = std::get_if<Status>(&payload_)) return &s->body;
    return nullptr;
}

const ravo::JSONError* QError::json_error() const {
    return std::get_if<ravo::JSONError>(&payload_);
}

const dyn_error::Error* QError::boxed_inner() const {
    // The library kinds also carry a box, so the payload type alone would not single out Boxed.
    if (kind_ != Kind::Boxed) return nullptr;
    if (auto* b = std::get_if<dyn_error::Box>(&payload_)) return b->get();
    return nullptr;
}

const dyn_error::IoError* QError::io() const {
    return std::get_if<dyn_error::IoError>(&payload_);
}

}  // namespace quilm_core::error

/*
 * Sends requests to the configured endpoint through one http client and turns each outcome into a
 * body text or a QError. An ordinary call runs prepare, the client's perform and then end_text.
 * call_into takes the same path but feeds the body to a caller's sink, while call_start opens an
 * upload whose outcome reaches end_text later. fetch stands apart: it takes a whole address and
 * hands back the status instead of mapping it to an error. The held authorization is the one
 * member that changes after construction, so writers take its lock exclusively and readers share
 * it.
 */
#include "api/api.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "config/keys.h"
#include "ravo/json_or_string.h"
#include "unicode/utf8.h"
#include "util/logger.h"

namespace quilm_core::api {

namespace {

constexpr const char* TARGET = "quilm_core::api";
constexpr const char* CLIENT_VERSION = "0.1.1";

// Error locations (part of the wire format when `wrap_errors` is set).
constexpr error::Site NO_ANSWER_IO{"src/api", 203};
constexpr error::Site NO_ANSWER_OTHER{"src/api", 204};
constexpr error::Site BODY_UNREADABLE{"src/api", 210};
constexpr error::Site STATUS{"src/api", 224};
constexpr error::Site PARSE{"src/api", 240};

// How much of a body that fails to parse the warning shows.
constexpr size_t BODY_PREFIX = 24;

bool is_success(uint16_t status) {
    return status >= 200 && status <= 299;
}

// The reason phrase may be empty, and then the number stands alone with no trailing space.
std::string status_text(const http::Response& res) {
    std::string s = std::to_string(res.status);
    if (!res.reason.empty()) s += " " + res.reason;
    return s;
}

// The text of a returned error for the debug line: the server's body of an API error is left
// out (it is written at trace level only).
std::string loggable(const QError& e) {
    // Nested wraps are followed to the error at the core. A wrapped error with no inner one ends
    // the walk, so the pointer is never null.
    const QError* inner = &e;
    while (inner->kind() == QError::Kind::Wrapped && inner->wrapped_inner())
        inner = inner->wrapped_inner();
    if (inner->kind() != QError::Kind::Api) return e.display();
    const nlohmann::json* body = inner->body();
    // A string body counts its own bytes, any other JSON value the length of its dump, and a
    // missing body 0; the string "not found" is thus shown as "<9 bytes>".
    const size_t size = body && body->is_string() ? body->get_ref<const std::string&>().size()
                                                  : (body ? body->dump().size() : 0);
    QError shown = QError::api(inner->status(), "<" + std::to_string(size) + " bytes>");
    // However many wraps were passed, one is put back, with the outermost location.
    if (e.kind() == QError::Kind::Wrapped) shown = QError::wrap(std::move(shown), e.site());
    return shown.display();
}

Result<std::string> endpoint() {
    auto e = config::get(config::API_ENDPOINT);
    if (!e) return fail(QError(std::move(e).error()));
    return std::move(*e);
}

// A short start of a body for a log line: cut at a character boundary, quoted and escaped.
std::string body_prefix(const std::string& body) {
    // Steps back while the first byte left out is a UTF-8 continuation byte. With a three-byte
    // character at bytes 22 to 24, n goes 24, 23, 22 and the whole character is dropped. The test
    // against the size keeps the index in range when the body fits entirely.
    size_t n = std::min(body.size(), BODY_PREFIX);
    while (n > 0 && n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
    std::string cut = body.substr(0, n);
    auto quoted = ravo::stringify(ravo::Value(cut));
    std::string out = quoted ? *quoted : std::string("\"\"");
    if (n < body.size()) out += "...";
    return out;
}

}  // namespace

Duration call_timeout() {
    return std::chrono::seconds(config::positive_or_default(config::API_CALL_TIMEOUT));
}

QError client_error(const http::Failure& failure) {
    if (failure.kind == http::Failure::Kind::Io) {
        // The os error number is kept when there is one, so callers can tell a time-out from a
        // refusal; 0 means that only the message is known.
        if (failure.os_error != 0) return QError(dyn_error::IoError::from_errno(failure.os_error));
        return QError(dyn_error::IoError::custom(failure.message));
    }
    return QError::boxed_message("HttpError", failure.message);
}

Result<void> OpenRequest::write(std::string_view bytes) {
    auto w = upload_.write(bytes);
    if (!w) return fail(client_error(w.error()));
    return {};
}

// ---- Api ----

Api::Api() : Api(http::ClientOptions{}) {}

Api::Api(http::ClientOptions options) : client_(std::make_unique<http::Client>(options)) {}

Api::~Api() = default;

void Api::set_auth(std::string username, std::string auth) {
    http::SecretString credentials(std::move(username));
    credentials.append(":");
    credentials.append(http::SecretString(std::move(auth)).view());
    constexpr std::string_view BASIC = "Basic ";
    // The encoded length counts the closing zero byte. For "ann" and "k1" the credentials are the
    // 6 bytes "ann:k1", len is 8 + 1 = 9, the buffer takes 6 + 9 = 15 bytes and the shrink leaves
    // 14.
    const size_t len =
        sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL);
    auto value = http::SecretString::zeros(BASIC.size() + len);
    std::memcpy(value.data(), BASIC.data(), BASIC.size());
    sodium_bin2base64(value.data() + BASIC.size(), len,
                      reinterpret_cast<const unsigned char*>(credentials.data()),
                      credentials.size(), sodium_base64_VARIANT_ORIGINAL);
    value.shrink(BASIC.size() + len - 1);  // the encoder's closing zero byte
    // Taken only once the value is complete, so requests being prepared wait for a move and not
    // for the encoding.
    std::unique_lock lock(auth_lock_);
    auth_ = std::move(value);
}

void Api::clear_auth() {
    std::unique_lock lock(auth_lock_);
    auth_.reset();
}

bool Api::has_auth() const {
    std::shared_lock lock(auth_lock_);
    return auth_.has_value();
}

// Returns by value because the copy must be made while the shared lock is held. A request that has
// its copy keeps it, even if clear_auth runs before the request is sent.
std::optional<http::SecretString> Api::auth_copy() const {
    std::shared_lock lock(auth_lock_);
    return auth_;
}

void Api::set_auth_headers(Headers& headers) const {
    auto value = auth_copy();
    if (value) headers.set("Authorization", std::move(*value));
}

void Api::set_standard_headers(Headers& headers) const {
    set_auth_headers(headers);
    if (!headers.contains("Content-Type")) headers.set("Content-Type", "application/json");
    if (auto version = config::get(config::API_CLIENT_VERSION_STRING))
        headers.set("X-Quilm-Client", *version + "/" + CLIENT_VERSION);
}

Result<std::string> Api::build_url(std::string_view resource) {
    auto base = endpoint();
    if (!base) return fail(std::move(base).error());
    return *base + std::string(resource);
}

QError Api::parse_failure(const std::string& body, ravo::JSONError error) {
    QLOG_WARN(TARGET, "api::call() -- JSON parse error: {} bytes: {}", body.size(),
              body_prefix(body));
    // Other kinds of read error are recast as Parse with their text kept, so a caller sees one
    // kind for every body that does not fit the expected type.
    if (error.kind() != ravo::JSONError::Kind::Parse)
        error = ravo::JSONError::parse(error.display());
    return QError::wrap(QError::json(std::move(error)), PARSE);
}

Result<http::Request> Api::prepare(Method method, std::string_view resource, ApiReq req) const {
    QLOG_DEBUG(TARGET, "api::call() -- req: {} {}", http::method_text(method), resource);
    auto base = endpoint();
    if (!base) return fail(std::move(base).error());
    auto body = ravo::stringify(req.data);
    if (!body) return fail(QError::json(std::move(body).error()));
    set_standard_headers(req.headers);

    http::Request r;
    r.method = method;
    r.url = *base + std::string(resource);
    r.headers = std::move(req.headers);
    // Get and Head carry no body, yet their data was turned into text above, so data that cannot
    // be written as JSON fails them too. For the other methods, data left at its default goes out
    // as the JSON text null.
    if (method != Method::Get && method != Method::Head) r.body = std::move(*body);
    r.read_timeout = req.timeout;
    r.total_timeout = req.total.value_or(call_timeout());
    r.cancelled = std::move(req.cancelled);
    // Taken from the endpoint alone, not from the joined address: resource is appended without a
    // separator and could therefore change the host.
    r.credential_origin = http::origin_of(*base).value_or("");
    return r;
}

// Errors from prepare come back without a location, as no request has gone out; those found by
// end_text are wrapped with one.
Result<std::string> Api::call_text(Method method, std::string_view resource, ApiReq req) {
    http::Request r = QTRY(prepare(method, resource, std::move(req)));
    return end_text(client_->perform(std::move(r)), CallInfo{method, std::string(resource)});
}

Result<uint64_t> Api::call_into(Method method, std::string_view resource, ApiReq req,
                                const std::function<Result<void>(std::string_view)>& sink) {
    http::Request r = QTRY(prepare(method, resource, std::move(req)));
    r.max_body_size = STREAMED_ERROR_CAP;
    uint64_t received = 0;
    unicode::Utf8Stream utf8;
    std::optional<QError> sink_error;
    // The lambda refers to locals of this call, so it must not outlive perform.
    r.body_sink = [&](std::string_view piece) {
        received += piece.size();
        utf8.update(piece);
        if (auto taken = sink(piece); !taken) {
            sink_error.emplace(std::move(taken).error());
            return false;
        }
        return true;
    };
    http::Outcome outcome = client_->perform(std::move(r));
    // Looked at before the outcome, so that the sink's own error is returned and not what the
    // client reports for a transfer that was stopped. This path skips end_text and its log lines.
    if (sink_error) return fail(std::move(*sink_error));
    const CallInfo info{method, std::string(resource)};
    // A success's body went to the sink: what end_text judges is its size and whether it was
    // UTF-8; an error answer's body is in the response, as for call_text.
    if (outcome && is_success(outcome->status) && !outcome->body_error) {
        // The verdict is asked for after the last piece, since a character may be split between
        // two pieces.
        if (auto bad = utf8.finish()) {
            // Stored as a body error, the fault leaves end_text under BODY_UNREADABLE with the
            // same text as for a body held whole.
            outcome->body_error =
                http::Failure{http::Failure::Kind::Other, "answer is not UTF-8: " + *bad};
        }
    }
    auto ended = end_text(std::move(outcome), info, received);
    if (!ended) return fail(std::move(ended).error());
    return received;
}

Result<std::string> Api::end_text(http::Outcome outcome, const CallInfo& info) {
    return end_text(std::move(outcome), info, std::nullopt);
}

// Judges in a fixed order: no answer, then the status, then the body. A 502 with a broken body is
// therefore still an API error with status 502 and the text "<unknown>", while a 200 with a broken
// body fails as BODY_UNREADABLE.
Result<std::string> Api::end_text(http::Outcome outcome, const CallInfo& info,
                                  std::optional<uint64_t> streamed) {
    auto failed = [](QError e) {
        QLOG_DEBUG(TARGET, "api::call() -- call error: {}", loggable(e));
        QLOG_TRACE(TARGET, "  api::call() -- call error: {}", e.display());
        return fail(std::move(e));
    };
    if (!outcome) {
        const auto& f = outcome.error();
        return failed(QError::wrap(
            client_error(f), f.kind == http::Failure::Kind::Io ? NO_ANSWER_IO : NO_ANSWER_OTHER));
    }
    http::Response& res = *outcome;
    std::optional<std::string> unreadable;
    // A streamed success is not checked here: its bytes are not in the response, and call_into has
    // already put its verdict in body_error.
    if (res.body_error)
        unreadable = res.body_error->message;
    else if (auto bad =
                 streamed && is_success(res.status) ? std::nullopt : unicode::utf8_error(res.body))
        unreadable = "answer is not UTF-8: " + *bad;

    if (!is_success(res.status)) {
        std::string text;
        if (unreadable) {
            QLOG_ERROR(TARGET, "api::call() -- problem grabbing error message: {}", *unreadable);
            text = "<unknown>";
        } else {
            text = std::move(res.body);
        }
        return failed(QError::wrap(QError::api(res.status, ravo::json_or_string(text)), STATUS));
    }
    if (unreadable) {
        // Both branches give an IoError, the first keeping the os error number if there is one. A
        // UTF-8 fault takes the second.
        QError io = res.body_error && res.body_error->kind == http::Failure::Kind::Io
                        ? client_error(*res.body_error)
                        : QError(dyn_error::IoError::custom(*unreadable));
        return failed(QError::wrap(std::move(io), BODY_UNREADABLE));
    }
    QLOG_INFO(TARGET, "api::call() -- res({}): {} {} {}", streamed.value_or(res.body.size()),
              status_text(res), http::method_text(info.method), info.resource);
    QLOG_TRACE(TARGET, "  api::call() -- body: {}", res.body);
    return std::move(res.body);
}

Result<Api::Fetched> Api::fetch(std::string_view url, Duration timeout,
                                std::function<bool(std::string_view)> sink,
                                std::optional<Duration> total,
                                std::function<bool()> cancelled) const {
    // Read only for the credential origin, but a missing endpoint fails the fetch even when url
    // lies elsewhere.
    auto base = endpoint();
    if (!base) return fail(std::move(base).error());
    http::Request r;
    r.method = Method::Get;
    r.url = std::string(url);
    set_auth_headers(r.headers);
    r.read_timeout = timeout;
    if (total) r.total_timeout = *total;
    r.cancelled = std::move(cancelled);
    r.credential_origin = http::origin_of(*base).value_or("");
    r.body_sink = std::move(sink);
    auto out = client_->perform(std::move(r));
    if (!out) return fail(QError::boxed_message("HttpError", out.error().message));
    // Comes before the status is looked at, so a 404 whose body breaks off is returned as an error
    // and its status is lost.
    if (const auto& failed = out->body_error)
        return fail(QError::boxed_message("HttpError", failed->message));
    Fetched f;
    f.status = out->status;
    // An error status is still a successful result, so the caller must check status before using
    // what the sink received.
    if (out->status >= 400) f.error_body = std::move(out->body);
    return f;
}

Result<std::pair<OpenRequest, CallInfo>> Api::call_start(Method method, std::string_view resource,
                                                         ApiReq req) {
    QLOG_DEBUG(TARGET, "api::call_start() -- req: {} {}", http::method_text(method), resource);
    auto base = endpoint();
    if (!base) return fail(std::move(base).error());
    set_standard_headers(req.headers);
    std::string url = *base + std::string(resource);
    // Checked before opening, so that an unusable address is told apart as UrlParseError from the
    // HttpError of a failed open.
    if (!http::origin_of(http::escape_url(url)))
        return fail(
            QError::boxed_message("UrlParseError", "invalid URL: not an http or https address"));

    http::Request r;
    r.method = method;
    r.url = std::move(url);
    r.headers = std::move(req.headers);
    r.read_timeout = req.timeout;
    r.total_timeout = req.total.value_or(call_timeout());
    r.cancelled = std::move(req.cancelled);
    r.credential_origin = http::origin_of(*base).value_or("");
    auto upload = client_->open(r);
    // Every failure to open, a refused connection included, is the client's error here.
    if (!upload) return fail(QError::boxed_message("HttpError", upload.error().message));
    return std::pair<OpenRequest, CallInfo>(OpenRequest(std::move(*upload)),
                                            CallInfo{method, std::string(resource)});
}

}  // namespace quilm_core::api

/*
 * Sends calls to the configured endpoint and hands back the body, either as one text or piece by
 * piece through a sink. Both ways share the same path: send has request build the message,
 * performs it with a client of its own, and check_answer then judges status and body. Failures to
 * reach the server become errors in transport_error, while an answer with a bad status becomes an
 * API error that carries the status. The credentials are the state kept between calls, so set_auth
 * must come before any call that needs them.
 */
#include "migrate/api.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "migrate/log.h"
#include "migrate/util.h"
#include "unicode/utf8.h"

namespace migrate::api {

namespace {

namespace http = quilm_core::http;
using log::Level;
constexpr std::string_view TARGET = "migrate::api";

// Only 200 to 299 count, so a redirect such as 302 is a failure here.
bool is_success(uint16_t status) {
    return status >= 200 && status <= 299;
}

// The error of an answer that is not a success: its status with its body as text, or
// "<unknown>" (logged) when the body cannot be read as text.
MError answer_error(const util::Host& host, http::Response& res,
                    const std::optional<std::string>& unreadable) {
    if (unreadable) {
        host.write(Level::Error, TARGET,
                   "api::call() -- problem grabbing error message: " +
                       MError::io(dyn_error::IoError::custom(*unreadable)).display());
        return MError::api(res.status, "<unknown>");
    }
    // The body is moved out, so the caller must not read res.body afterwards.
    return MError::api(res.status, std::move(res.body));
}

// An answer that is no success, or whose body cannot be read as text (`unreadable` says why),
// fails the call; one that passes is logged with the `size` of its body.
MResult<void> check_answer(const util::Host& host, Method method, std::string_view resource,
                           http::Response& res, const std::optional<std::string>& unreadable,
                           uint64_t size) {
    // The status is judged before the body: a 500 with an unreadable body still reports the 500,
    // with "<unknown>" as its text. Only a successful status with an unreadable body becomes an io
    // error.
    if (!is_success(res.status)) return std::unexpected(answer_error(host, res, unreadable));
    if (unreadable) return std::unexpected(MError::io(dyn_error::IoError::custom(*unreadable)));
    host.write(Level::Info, TARGET,
               fmt::format("api::call() -- res({}): {} {} {} {}", size, res.status, res.reason,
                           http::method_text(method), resource));
    return {};
}

}  // namespace

MError transport_error(const http::Failure& failure) {
    if (failure.kind == http::Failure::Kind::Io) {
        // A system error number of 0 means there is none to translate, so the message is used
        // instead.
        return MError::io(failure.os_error != 0 ? dyn_error::IoError::from_errno(failure.os_error)
                                                : dyn_error::IoError::custom(failure.message));
    }
    return MError::boxed(dyn_error::make<dyn_error::Message>("Transport", failure.message));
}

// Builds an HTTP Basic header value with the fixed user name "user" and `auth` as the password. A
// later call replaces the earlier value, and it never fails.
MResult<void> Api::set_auth(const std::string& auth) {
    SecretString credentials("user:");
    credentials.append(auth);
    // Points into `credentials`, which must not change until the encoding below is done.
    const auto* bytes = reinterpret_cast<const uint8_t*>(credentials.data());
    SecretString value("Basic ");
    value.append(SecretString(quilm_core::codec::base64_encode(
                                  std::span<const uint8_t>(bytes, credentials.size())))
                     .view());
    auth_ = std::move(value);
    return {};
}

// Authorization is set whenever credentials exist, but a Content-Type that the caller chose is
// kept.
void Api::set_standard_headers(Headers& headers) const {
    if (auth_) headers.set("Authorization", *auth_);
    if (!headers.contains("Content-Type")) headers.set("Content-Type", "application/json");
}

// The two parts are joined as they stand, with no slash added between them; one of them must bring
// it.
MResult<std::string> Api::build_url(std::string_view resource) const {
    std::string endpoint = MTRY(host_->config_text({"api", "v6", "endpoint"}));
    return endpoint + std::string(resource);
}

// Returns a request even on failure and reports the error through `ok`, which the caller must test
// before using the request. When both the URL and the body fail, the URL's error is the one
// reported.
http::Request Api::request(Method method, std::string_view resource, ApiReq& req,
                           MResult<void>& ok) const {
    http::Request request;
    auto url = build_url(resource);
    auto body = ravo::stringify(req.data);
    if (!url) {
        ok = std::unexpected(std::move(url).error());
    } else if (!body) {
        ok = std::unexpected(MError::json(std::move(body).error()));
    } else {
        request.url = std::move(*url);
        // The body is sent with every method but GET and HEAD, whose bodies the client never
        // sends.
        request.body = std::move(*body);
    }
    request.method = method;
    // Headers are the only part moved out of `req`; its other fields stay usable, and call_text
    // still reads log_body after the call.
    request.headers = std::move(req.headers);
    set_standard_headers(request.headers);
    request.read_timeout = req.read_timeout;
    request.max_body_size = SMALL_BODY_CAP;
    // The credentials go to the endpoint's origin only, and no redirect is followed with them:
    // a hop could leave the endpoint's path.
    request.credential_origin = http::origin_of(request.url).value_or("");
    return request;
}

MResult<http::Response> Api::send(Method method, std::string_view resource, ApiReq& req,
                                  const std::function<void(http::Request&)>& adjust) const {
    host_->write(Level::Debug, TARGET,
                 fmt::format("api::call() -- req: {} {}", http::method_text(method), resource));
    MResult<void> ready;
    // `this->` is needed because the new variable already hides the method's name in its own
    // initialiser.
    http::Request request = this->request(method, resource, req, ready);
    MTRY(std::move(ready));
    // Runs last, after the defaults are in place, so a caller can override any of them.
    if (adjust) adjust(request);
    http::Client client(http::ClientOptions{.reuse_connections = false, .max_redirects = 0});
    auto outcome = client.perform(std::move(request));
    // Covers a failed transfer only. An answer with an error status passes through and is left to
    // check_answer.
    if (!outcome) return std::unexpected(transport_error(outcome.error()));
    return std::move(*outcome);
}

MResult<std::string> Api::call_text(Method method, std::string_view resource, ApiReq req) const {
    http::Response res = MTRY(send(method, resource, req, {}));
    // Empty means the body is readable; otherwise it says why not. A read error takes precedence
    // over the UTF-8 check, which would be looking at a broken body.
    std::optional<std::string> unreadable;
    if (res.body_error) {
        unreadable = res.body_error->message;
    } else {
        unreadable = quilm_core::unicode::utf8_error(res.body);
    }
    MTRY(check_answer(*host_, method, resource, res, unreadable, res.body.size()));
    // Comes after the check, so only the body of a successful call is logged, and only on request.
    if (req.log_body) host_->write(Level::Trace, TARGET, "  api::call() -- body: " + res.body);
    return std::move(res.body);
}

// The sink gets its pieces before the end of the body has been checked, so after an error the
// caller must treat what it received as unusable.
MResult<uint64_t> Api::call_into(Method method, std::string_view resource, ApiReq req,
                                 const std::function<bool(std::string_view)>& sink) const {
    uint64_t received = 0;
    quilm_core::unicode::Utf8Stream utf8;
    http::Response res = MTRY(send(method, resource, req, [&](http::Request& request) {
        request.body_sink = [&](std::string_view piece) {
            received += piece.size();
            // The pieces are checked as one stream because a character may be split between two of
            // them: the bytes C3 and A9 are one character, but neither is valid alone.
            utf8.update(piece);
            return sink(piece);
        };
        // However long the profile is, it may take its time; a stall still ends the call.
        request.total_timeout = STREAM_TOTAL_TIMEOUT;
    }));

    std::optional<std::string> unreadable;
    if (res.body_error) {
        unreadable = res.body_error->message;
    } else if (!is_success(res.status)) {
        // Once pieces have gone to the sink, the error text cannot be recovered from res.body and
        // the error shows "<unknown>". With nothing received, a 404 whose body is "no such item"
        // keeps that text.
        if (received > 0) {
            unreadable = "the body went to the stream";
        } else {
            unreadable = quilm_core::unicode::utf8_error(res.body);
        }
    } else {
        unreadable = utf8.finish();
    }
    // `received` is passed as the size because the streamed bytes went to the sink.
    MTRY(check_answer(*host_, method, resource, res, unreadable, received));
    return received;
}

}  // namespace migrate::api

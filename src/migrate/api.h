#pragma once
// migrate::api: the client of the older server. Its base address is `api.v6.endpoint`; its
// authorization is Basic with the old auth text ("user:" and the text); its bodies are JSON;
// every call has a read time-out and every failure becomes an MError. Nothing is retried.
//
// Credentials go to the endpoint's own origin (scheme, host and port) only, over the http
// library's credential origin, and no redirect is followed for a call: the older server is never
// asked to redirect, and a hop could leave the endpoint's path. Each call uses a new connection.
//
// An answer is held in memory only where it has no reason to be large: a call's answer read as
// text or JSON, and the text of every error, stop at SMALL_BODY_CAP (past it the call fails). A
// body that may be of any size (the whole profile) goes to the caller piece by piece instead
// (call_into), checked as UTF-8 on its way, never held here.
//
// Logging (target "migrate::api"): the method and resource of each call at debug level, the
// answer's length and status at info level, the body of an answer held in memory at trace level
// only.
//
// Thread-safety: an Api belongs to one thread (the login check and the run each make their own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/secret_string.h"
#include "migrate/crypto/low.h"
#include "migrate/error.h"
#include "migrate/util.h"
#include "ravo/ravo.h"

namespace migrate::api {

using quilm_core::http::Headers;
using quilm_core::http::Method;
using quilm_core::http::SecretString;

// The options of one call: extra headers, a read time-out (10 seconds unless set), the data
// sent as the body (null unless set), and whether the answer's body may reach the trace log (not
// when it holds a signed address).
struct ApiReq {
    Headers headers;
    std::chrono::seconds read_timeout{10};
    ravo::Value data = nullptr;
    bool log_body = true;

    ApiReq&& secret_answer() && {
        log_body = false;
        return std::move(*this);
    }

    ApiReq&& timeout(int64_t seconds) && {
        read_timeout = std::chrono::seconds(seconds);
        return std::move(*this);
    }
};

// The method and resource of one call, for its log line.
struct CallInfo {
    Method method = Method::Get;
    std::string resource;
};

// The most bytes of an answer held in memory: far above a user id, a file address or an error
// text of the older server. A larger one fails the call (Boxed "Transport", "the answer's body
// is larger than 1048576 bytes").
inline constexpr size_t SMALL_BODY_CAP = size_t{1} << 20;

// The most time a streamed body (the profile, an attachment) may take in all: enough for a large
// library on a slow line, while a server that trickles still cannot hold a run for ever. The
// read time-out ends a stall long before.
inline constexpr std::chrono::hours STREAM_TOTAL_TIMEOUT{1};

// How a failure of the HTTP client becomes the migration's error: the network's failures (refused,
// reset, not resolved, read time-out) as Io, everything else as Boxed.
MError transport_error(const quilm_core::http::Failure& failure);

class Api {
public:
    // Reads its endpoint from the host's configuration and logs to its sink; the host must
    // outlive it.
    explicit Api(const util::Host& host) : host_(&host) {}

    // "Basic " and the base64 of "user:" followed by the auth text; replaces an earlier value.
    MResult<void> set_auth(const std::string& auth);
    // The held authorization value, or none.
    const std::optional<SecretString>& auth() const { return auth_; }

    // "Authorization" when a value is held, and "Content-Type: application/json" unless the set
    // has a content type already. Nothing else.
    void set_standard_headers(Headers& headers) const;

    // `api.v6.endpoint` followed directly by `resource`.
    MResult<std::string> build_url(std::string_view resource) const;
    const util::Host& host() const { return *host_; }

    // One call; the 2xx answer's body read as T.
    template <class T>
    MResult<T> call(Method method, std::string_view resource, ApiReq req) const;

    // The body of a 2xx answer as text, after its log lines.
    MResult<std::string> call_text(Method method, std::string_view resource, ApiReq req) const;

    // One call whose 2xx body goes to `sink` piece by piece as it arrives, with no bound on its
    // length and STREAM_TOTAL_TIMEOUT on the call's total time; the number of body bytes. The body
    // must be UTF-8 as a whole, as for call_text: when it is not, or when it breaks off, the call
    // fails after `sink` has had pieces, which the caller then drops. A false from `sink` ends the
    // transfer (an Io error; the sink knows its own cause). The answer's status is known only at
    // the end: the body of an answer that is no success but went to the sink all the same (a status
    // below 400 that is no redirect) fails as Api with the text "<unknown>".
    MResult<uint64_t> call_into(Method method, std::string_view resource, ApiReq req,
                                const std::function<bool(std::string_view)>& sink) const;

private:
    // The request of one call: address, body, headers, read time-out, cap and credential origin.
    // `ok` takes the error of an address or a body that cannot be made.
    quilm_core::http::Request request(Method method, std::string_view resource, ApiReq& req,
                                      MResult<void>& ok) const;
    // One call's request, made by request() and changed by `adjust` (when set), sent after its
    // log line: the answer as it came, or the transport's or the request's error.
    MResult<quilm_core::http::Response> send(
        Method method, std::string_view resource, ApiReq& req,
        const std::function<void(quilm_core::http::Request&)>& adjust) const;

    const util::Host* host_;
    std::optional<SecretString> auth_;
};

template <class T>
MResult<T> Api::call(Method method, std::string_view resource, ApiReq req) const {
    auto body = call_text(method, resource, std::move(req));
    if (!body) return std::unexpected(std::move(body).error());
    auto value = ravo::parse<T>(*body);
    if (!value) return std::unexpected(MError::json(std::move(value).error()));
    return std::move(*value);
}

}  // namespace migrate::api

#pragma once
// api: the client of the sync server. `Api` keeps the authorization of the logged-in user and
// makes every call of the core to the server: it builds the address from `api.endpoint`, puts
// the standard headers on the request ("Authorization", "Content-Type", "X-Quilm-Client"), sends
// the request's data as compact JSON text, waits for the answer on the calling thread and maps
// it to a value or a QError. Nothing is retried.
//
// The endpoint and the client version are read from the configuration at every call, so a
// change takes effect with the next request. The authorization is sent only to the endpoint's
// own origin (scheme, host and port): never to another one, not even on a redirect.
//
// The HTTP work (TLS, redirects, the credential origin, connection reuse, the body size cap, the
// time-outs and the cancel) is the http library's; see http/http.h for its guarantees.
//
// Every call has two time-outs: the read time-out bounds each wait for data (a stall), the total
// one the whole call, so a server that trickles its answer cannot hold the caller. A call that
// names no total gets the one of an ordinary call, `api.call_timeout` seconds (30 by default),
// read at the call; the long poll, the first full load and the attachment transfers set their
// own. A call may also carry a cancel, asked while it runs: the sync workers end their calls
// with it as soon as they are told to stop.
//
// The authorization value is a http::SecretString from the moment it is built: held, copied
// onto a request and turned into a header line, every copy is wiped when dropped.
//
// Thread-safety: one Api is shared (std::shared_ptr) by the dispatch threads and the sync
// workers, which call it at the same time. The authorization value is the only shared state; it
// is copied under its reader-writer lock when a request is prepared, and no lock is held while a
// request travels. An ApiReq and an OpenRequest belong to one thread.
//
// Logging (target "quilm_core::api"): response bodies and the authorization never reach a level
// above trace; the error of an answer is logged at debug level without the server's body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "http/http.h"
#include "ravo/ravo.h"

namespace quilm_core::api {

using http::Headers;
using http::Method;
using Duration = std::chrono::nanoseconds;

// The total time-out of an ordinary call: `api.call_timeout` seconds, 30 when the key is
// missing, not a whole number or zero.
Duration call_timeout();

// One request's own settings, consumed by the call that sends it. A default-made request has
// no headers, a read time-out of 10 seconds, the total time-out of an ordinary call, no cancel
// and null data.
struct ApiReq {
    Headers headers;
    // The read time-out: the longest wait for data.
    Duration timeout = std::chrono::seconds(10);
    // The most time the whole call may take (an upload: from its open to its answer); none: the
    // ordinary call's (call_timeout()). Running out is QError::Io with ETIMEDOUT.
    std::optional<Duration> total;
    // Asked on the calling thread at least every tenth of a second while the call runs; true
    // ends it at once (QError::Boxed "HttpError", "the call was cancelled"). Empty: never.
    std::function<bool()> cancelled;
    ravo::Value data = nullptr;

    // Sets the header `name` to the single value, replacing what the request held under it.
    ApiReq& header(std::string_view name, std::string value) & {
        headers.set(name, std::move(value));
        return *this;
    }
    ApiReq&& header(std::string_view name, std::string value) && {
        headers.set(name, std::move(value));
        return std::move(*this);
    }
};

// What `call_end` needs of the request that `call_start` opened (for its log line).
struct CallInfo {
    Method method = Method::Get;
    std::string resource;
};

// A request whose head has been sent and whose body the caller writes in pieces (chunked
// transfer coding). Finished once; the outcome goes to Api::call_end.
class OpenRequest {
public:
    explicit OpenRequest(http::Upload upload) : upload_(std::move(upload)) {}
    // A failure of the connection: QError::Io for a network failure, else QError::Boxed.
    Result<void> write(std::string_view bytes);
    http::Outcome finish() { return upload_.finish(); }

private:
    http::Upload upload_;
};

// The error kinds of a client failure: QError::Io for the network (refused, reset, not
// resolved, read or total time-out, the last two with the os error ETIMEDOUT), QError::Boxed
// otherwise (a cancelled call among them).
QError client_error(const http::Failure& failure);

// The percent-encoders of ids in paths and queries (http/http.h says what each keeps).
using http::encode_query_value;
using http::encode_segment;

class Api {
public:
    Api();
    explicit Api(http::ClientOptions options);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // "Basic " and the base64 of "user name:auth text" (joined as they are) becomes the held
    // authorization; clear_auth forgets it. Both arguments are wiped.
    void set_auth(std::string username, std::string auth);
    void clear_auth();
    bool has_auth() const;

    // Puts "Authorization" on `headers` when a value is held (replacing the caller's).
    void set_auth_headers(Headers& headers) const;
    // "Authorization" (when held), "Content-Type: application/json" (unless the set has a
    // content type in any letter case) and "X-Quilm-Client: <api.client_version_string>/0.1.1"
    // (when that key is a text).
    void set_standard_headers(Headers& headers) const;

    // `api.endpoint` followed directly by `resource`; the configuration's error otherwise.
    static Result<std::string> build_url(std::string_view resource);

    // One call: the 2xx answer's body read as T (ravo::Reader<T>), or the mapped error.
    template <class T>
    Result<T> call(Method method, std::string_view resource, ApiReq req);
    template <class T>
    Result<T> get(std::string_view resource, ApiReq req) {
        return call<T>(Method::Get, resource, std::move(req));
    }
    template <class T>
    Result<T> post(std::string_view resource, ApiReq req) {
        return call<T>(Method::Post, resource, std::move(req));
    }
    template <class T>
    Result<T> put(std::string_view resource, ApiReq req) {
        return call<T>(Method::Put, resource, std::move(req));
    }

    // A streamed call: opens the request and sends its head (the request's data is not used).
    // None of its errors carries a location.
    Result<std::pair<OpenRequest, CallInfo>> call_start(Method method, std::string_view resource,
                                                        ApiReq req);
    // Maps the outcome of a finished OpenRequest exactly as `call` maps its answer.
    template <class T>
    Result<T> call_end(http::Outcome outcome, const CallInfo& info);

    // A GET of an address the server handed out (an attachment's bytes), with the read
    // time-out, the total one (none: the http client's default, http::DEFAULT_TOTAL_TIMEOUT) and
    // the cancel. It carries none of the standard headers but "Authorization", and that one only
    // when the address lies on the endpoint's own origin (each redirect hop is judged alike).
    // The body of an answer below 400 goes to `sink` in pieces (false ends the transfer); the
    // body of a status of 400 or above comes back whole in `error_body`, unchecked. A failure
    // of the transfer is QError::Boxed with the client's message.
    struct Fetched {
        uint16_t status = 0;
        std::string error_body;
    };
    Result<Fetched> fetch(std::string_view url, Duration timeout,
                          std::function<bool(std::string_view)> sink,
                          std::optional<Duration> total = std::nullopt,
                          std::function<bool()> cancelled = {}) const;

    // The text forms behind the templates: the 2xx body after the "res" log lines.
    Result<std::string> call_text(Method method, std::string_view resource, ApiReq req);
    Result<std::string> end_text(http::Outcome outcome, const CallInfo& info);

    // A call whose 2xx body is never held whole, for answers that grow with the account: it
    // goes to `sink` piece by piece as it arrives (a failure of the sink ends the call and is
    // returned as it stands). Otherwise the call is `call_text`'s: the same headers, time-outs,
    // cancel, log lines and errors, a body that is not UTF-8 failing the same way (once the sink
    // has had it all, so the caller uses nothing of it before the call has succeeded). The body
    // of an error answer is kept, up to STREAMED_ERROR_CAP bytes (a larger one is a client
    // error, "the answer's body is larger than ..."). Returns the size of the body.
    static constexpr size_t STREAMED_ERROR_CAP = size_t{1} << 20;
    Result<uint64_t> call_into(Method method, std::string_view resource, ApiReq req,
                               const std::function<Result<void>(std::string_view)>& sink);

private:
    // The request of a call: address, standard headers, body, time-outs, cancel.
    Result<http::Request> prepare(Method method, std::string_view resource, ApiReq req) const;
    // `streamed`: the size of a body that went to a sink (it is not in the response).
    Result<std::string> end_text(http::Outcome outcome, const CallInfo& info,
                                 std::optional<uint64_t> streamed);
    template <class T>
    static Result<T> read_result(const std::string& body);
    // Logs the warning for a body that is not the expected JSON and builds the error.
    static QError parse_failure(const std::string& body, ravo::JSONError error);
    std::optional<http::SecretString> auth_copy() const;

    mutable std::shared_mutex auth_lock_;
    std::optional<http::SecretString> auth_;
    std::unique_ptr<http::Client> client_;
};

template <class T>
Result<T> Api::read_result(const std::string& body) {
    auto value = ravo::parse<T>(body);
    if (!value) return fail(parse_failure(body, std::move(value).error()));
    return std::move(*value);
}

template <class T>
Result<T> Api::call(Method method, std::string_view resource, ApiReq req) {
    auto body = call_text(method, resource, std::move(req));
    if (!body) return fail(std::move(body).error());
    return read_result<T>(*body);
}

template <class T>
Result<T> Api::call_end(http::Outcome outcome, const CallInfo& info) {
    auto body = end_text(std::move(outcome), info);
    if (!body) return fail(std::move(body).error());
    return read_result<T>(*body);
}

}  // namespace quilm_core::api

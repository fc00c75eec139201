#pragma once
// migrate::api: the client of the older server. Its base address is `api.v6.endpoint`; its
// authorization is Basic with the old auth text ("user:" and the text); its bodies are JSON;
// every call has a read time-out and every failure becomes an MError. Nothing is retried.
//
// Credentials go to the endpoint's own origin (scheme, host and port) only, over the http
// library's credential origin, and no redirect is followed for a call: the older server is never
// asked to redirect, and a hop could leave the endpoint's path. Each call uses a new connection.
//
// Logging (target "migrate::api"): the method and resource of each call at debug level, the
// answer's length and status at info level, its body at trace level only.
//
// Thread-safety: an Api belongs to one thread (the login check and the run each make their own).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/secret_string.h"
#include "migrate/error.h"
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

// How a failure of the HTTP client becomes the migration's error: the network's failures (refused,
// reset, not resolved, read time-out) as Io, everything else as Boxed.
MError transport_error(const quilm_core::http::Failure& failure);

class Api {
public:
    Api() = default;

    // "Basic " and the base64 of "user:" followed by the auth text; replaces an earlier value.
    MResult<void> set_auth(const std::string& auth);
    // The held authorization value, or none.
    const std::optional<SecretString>& auth() const { return auth_; }

    // "Authorization" when a value is held, and "Content-Type: application/json" unless the set
    // has a content type already. Nothing else.
    void set_standard_headers(Headers& headers) const;

    // `api.v6.endpoint` followed directly by `resource`.
    static MResult<std::string> build_url(std::string_view resource);

    // One call; the 2xx answer's body read as T.
    template <class T>
    MResult<T> call(Method method, std::string_view resource, ApiReq req) const;

    // The body of a 2xx answer as text, after its log lines.
    MResult<std::string> call_text(Method method, std::string_view resource, ApiReq req) const;

private:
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

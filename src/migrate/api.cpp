#include "migrate/api.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "codec/codec.h"
#include "migrate/log.h"
#include "migrate/util.h"
#include "unicode/utf8.h"

namespace migrate::api {

namespace {

namespace http = quilm_core::http;
using log::Level;
constexpr std::string_view kTarget = "migrate::api";

bool is_success(uint16_t status) {
    return status >= 200 && status <= 299;
}

}  // namespace

MError transport_error(const http::Failure& failure) {
    if (failure.kind == http::Failure::Kind::Io) {
        return MError::io(failure.os_error != 0 ? dyn_error::IoError::from_errno(failure.os_error)
                                                : dyn_error::IoError::custom(failure.message));
    }
    return MError::boxed(dyn_error::make<dyn_error::Message>("Transport", failure.message));
}

MResult<void> Api::set_auth(const std::string& auth) {
    SecretString credentials("user:");
    credentials.append(auth);
    const auto* bytes = reinterpret_cast<const uint8_t*>(credentials.data());
    SecretString value("Basic ");
    value.append(SecretString(quilm_core::codec::base64_encode(
                                  std::span<const uint8_t>(bytes, credentials.size())))
                     .view());
    auth_ = std::move(value);
    return {};
}

void Api::set_standard_headers(Headers& headers) const {
    if (auth_) headers.set("Authorization", *auth_);
    if (!headers.contains("Content-Type")) headers.set("Content-Type", "application/json");
}

MResult<std::string> Api::build_url(std::string_view resource) {
    std::string endpoint = MTRY(util::config_text({"api", "v6", "endpoint"}));
    return endpoint + std::string(resource);
}

MResult<std::string> Api::call_text(Method method, std::string_view resource, ApiReq req) const {
    const char* method_name = http::method_text(method);
    log::write(Level::Debug, kTarget,
               fmt::format("api::call() -- req: {} {}", method_name, resource));
    http::Request request;
    request.url = MTRY(build_url(resource));
    // The body is sent with every method but GET and HEAD, whose bodies the client never sends.
    request.body = MTRY(ravo::stringify(req.data));
    request.method = method;
    request.headers = std::move(req.headers);
    set_standard_headers(request.headers);
    request.read_timeout = req.read_timeout;
    const bool log_body = req.log_body;
    // The credentials go to the endpoint's origin only, and no redirect is followed with them:
    // a hop could leave the endpoint's path.
    request.credential_origin = http::origin_of(request.url).value_or("");
    http::Client client(http::ClientOptions{.reuse_connections = false, .max_redirects = 0});
    auto outcome = client.perform(std::move(request));
    if (!outcome) return std::unexpected(transport_error(outcome.error()));
    http::Response& res = *outcome;

    std::optional<std::string> unreadable;
    if (res.body_error) {
        unreadable = res.body_error->message;
    } else {
        unreadable = quilm_core::unicode::utf8_error(res.body);
    }
    if (!is_success(res.status)) {
        if (unreadable) {
            log::write(Level::Error, kTarget,
                       "api::call() -- problem grabbing error message: " +
                           MError::io(dyn_error::IoError::custom(*unreadable)).display());
            return std::unexpected(MError::api(res.status, "<unknown>"));
        }
        return std::unexpected(MError::api(res.status, std::move(res.body)));
    }
    if (unreadable) return std::unexpected(MError::io(dyn_error::IoError::custom(*unreadable)));
    log::write(Level::Info, kTarget,
               fmt::format("api::call() -- res({}): {} {} {} {}", res.body.size(), res.status,
                           res.reason, method_name, resource));
    if (log_body) log::write(Level::Trace, kTarget, "  api::call() -- body: " + res.body);
    return std::move(res.body);
}

}  // namespace migrate::api

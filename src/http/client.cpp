// Whole requests: easy handles from a small pool (a handle keeps its connections, so a kept
// handle means a kept-alive connection), and redirects followed here, hop by hop, so that the
// decision to send credentials is made for every address a request reaches.

#include <curl/curl.h>

#include <mutex>
#include <utility>
#include <vector>

#include "http/detail/transfer.h"
#include "http/http.h"

namespace quilm_core::http {

using namespace detail;

namespace {

// Whether a request may go over a kept connection. libcurl sends a request again, on a new
// connection and without telling, when a kept one closes before any answer came; the server
// may have read and acted on it by then. Only requests that change nothing may be repeated.
bool rides_kept_connection(Method method) {
    return method == Method::Get || method == Method::Head;
}

}  // namespace

struct Client::Impl {
    ClientOptions options;
    std::mutex lock;
    std::vector<CURL*> idle;

    CURL* acquire() {
        if (options.reuse_connections) {
            std::lock_guard g(lock);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* h) {
        if (options.reuse_connections) {
            std::lock_guard g(lock);
            if (idle.size() < options.max_idle_handles) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

    // One hop: the request as given to `url`, no redirect followed.
    Outcome hop(CURL* h, const Request& r, Method method, const std::optional<std::string>& body,
                const std::string& url, std::optional<std::string>& location) {
        location.reset();
        curl_easy_reset(h);
        Transfer t;
        common_options(h, url, t, r);
        t.sink = &r.body_sink;
        if (!options.reuse_connections) {
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        } else if (!rides_kept_connection(method)) {
            // A connection of its own; once answered it may serve later GETs.
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        }
        const bool with_body = body.has_value() && method != Method::Get && method != Method::Head;
        switch (method) {
            case Method::Get:
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
                break;
            case Method::Head:
                curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
                break;
            case Method::Post:
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                break;
            default:
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text(method));
                break;
        }
        if (with_body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else if (method == Method::Post) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
        auto list = header_list(r.headers, sends_auth(url, r.credential_origin), with_body);
        if (!list) return std::unexpected(std::move(list).error());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->get());

        const CURLcode rc = curl_easy_perform(h);
        Outcome out = std::unexpected(Failure{});
        if (failed_whole(rc, t)) {
            out = std::unexpected(failure_of(h, rc, t));
        } else {
            Response res{t.status, std::move(t.reason), std::move(t.body), std::nullopt};
            if (rc != CURLE_OK) res.body_error = failure_of(h, rc, t);
            char* loc = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc)
                location = loc;
            out = std::move(res);
        }
        // Nothing of this call (headers, buffers, callback data) may stay pointed to by the
        // handle, which keeps its connections; the next hop resets it whole.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        return out;
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = options;
}

Client::~Client() {
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

Outcome Client::perform(Request request) {
    CURL* h = impl_->acquire();
    if (!h) return std::unexpected(Failure{Failure::Kind::Other, "cannot make an HTTP handle", 0});
    std::string url = escape_url(request.url);
    Method method = request.method;
    std::optional<std::string> body = std::move(request.body);
    Outcome out = std::unexpected(Failure{Failure::Kind::Other, "too many redirects", 0});
    for (int hops = 0;; ++hops) {
        std::optional<std::string> location;
        Outcome o = impl_->hop(h, request, method, body, url, location);
        if (!o || !is_redirect(o->status) || o->body_error) {
            out = std::move(o);
            break;
        }
        if (location && request.foreign_address && !origin_of(*location)) {
            out = std::unexpected(Failure{Failure::Kind::Other,
                                          "redirect to an address that is not http or https", 0});
            break;
        }
        if (!location || !origin_of(*location)) {
            out = std::move(o);  // nowhere (or nowhere we go) to follow: the 3xx is the answer
            break;
        }
        if (hops >= impl_->options.max_redirects) break;
        url = std::move(*location);
        if ((o->status == 303 && method != Method::Head) ||
            ((o->status == 301 || o->status == 302) && method == Method::Post)) {
            method = Method::Get;
            body.reset();
        }
    }
    impl_->release(h);
    return out;
}

}  // namespace quilm_core::http

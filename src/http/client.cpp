// Whole requests: handles from a small pool (each an easy handle on a multi handle of its own,
// which keeps its connections, so a kept handle means a kept-alive connection), and redirects
// followed here, hop by hop, so that the decision to send credentials is made for every address
// a request reaches. Each hop is driven here on its multi handle, in rounds of at most a tenth of
// a second, so that the call's deadline and its cancel end it whatever the server does.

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

// An easy handle and the multi handle it runs on, whose cache holds its kept connections.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    explicit operator bool() const { return easy && multi; }
    void cleanup() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }
};

struct Client::Impl {
    ClientOptions options;
    std::mutex lock;
    std::vector<Handle> idle;

    Handle acquire() {
        if (options.reuse_connections) {
            std::lock_guard g(lock);
            if (!idle.empty()) {
                Handle h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        Handle h{curl_easy_init(), curl_multi_init()};
        if (!h) h.cleanup();
        return h;
    }

    void release(Handle h) {
        if (options.reuse_connections) {
            std::lock_guard g(lock);
            if (idle.size() < options.max_idle_handles) {
                idle.push_back(h);
                return;
            }
        }
        h.cleanup();
    }

    // One hop: the request as given to `url`, no redirect followed, ending by `deadline`.
    Outcome hop(Handle handle, const Request& r, Method method,
                const std::optional<std::string>& body, const std::string& url,
                Clock::time_point deadline, std::optional<std::string>& location) {
        location.reset();
        CURL* h = handle.easy;
        curl_easy_reset(h);
        Transfer t;
        common_options(h, url, t, r);
        t.deadline = deadline;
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

        CURLcode rc = CURLE_OK;
        if (curl_multi_add_handle(handle.multi, h) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
        } else {
            bool done = false;
            drive(handle.multi, t, done, rc, [] { return false; });
            // Ends the transfer when it was cut short; its connection is then closed.
            curl_multi_remove_handle(handle.multi, h);
        }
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
    for (Handle& h : impl_->idle) h.cleanup();
}

Outcome Client::perform(Request request) {
    // One deadline for the whole call, every hop included.
    const Clock::time_point deadline = deadline_of(request);
    Handle h = impl_->acquire();
    if (!h) return std::unexpected(Failure{Failure::Kind::Other, "cannot make an HTTP handle", 0});
    std::string url = escape_url(request.url);
    Method method = request.method;
    std::optional<std::string> body = std::move(request.body);
    Outcome out = std::unexpected(Failure{Failure::Kind::Other, "too many redirects", 0});
    for (int hops = 0;; ++hops) {
        std::optional<std::string> location;
        Outcome o = impl_->hop(h, request, method, body, url, deadline, location);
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

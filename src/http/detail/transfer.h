#pragma once
// Private to src/http: what whole requests (client.cpp) and streamed ones (upload.cpp) share on
// libcurl: the state of one transfer and its callbacks, the options every handle gets, the
// header list, and how a libcurl result becomes a Failure.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace quilm_core::http::detail {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string s);
void global_init();
bool is_redirect(uint16_t status);
// Whether a hop to `url` may carry "Authorization".
bool sends_auth(const std::string& url, const std::string& credential_origin);

// What one transfer collects: the head of the last answer and its body, when data last moved
// (for the read time-out), and what ends it early: its deadline and its caller's cancel.
struct Transfer {
    std::chrono::nanoseconds stall_limit{};
    std::chrono::nanoseconds connect_limit{};
    Clock::time_point last_activity = Clock::now();
    bool connected = false;
    bool stalled = false;
    // The end of the total time-out (max: none) and the limit it came from, for the message.
    Clock::time_point deadline = Clock::time_point::max();
    std::chrono::nanoseconds total_limit{};
    // A copy: the request of a streamed body ends before its transfer does.
    std::function<bool()> cancelled;
    bool expired = false;
    bool was_cancelled = false;
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    uint16_t status = 0;
    std::string reason;
    bool head_done = false;
    bool has_location = false;
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool sink_refused = false;
    std::string body;
    size_t max_body = DEFAULT_MAX_BODY_SIZE;
    bool too_large = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Streamed bodies only.
    std::string_view pending;
    bool eof = false;
    bool paused = false;
};

// How long the next wait for the network may be, in milliseconds: a tenth of a second, less
// when the deadline is nearer.
int poll_ms(const Transfer& t);

// The read callback of a streamed body: hands out `pending`, pauses when it is empty.
size_t on_read(char* buffer, size_t size, size_t count, void* user);

// Options shared by whole and streamed requests; `t` collects the answer (its sink is left to
// the caller). The deadline is the caller's too: a whole request sets one for all its hops.
void common_options(CURL* h, const std::string& url, Transfer& t, const Request& r);

// The deadline of a call of `r` starting now.
Clock::time_point deadline_of(const Request& r);

// Whether the transfer must end now: its caller cancelled it, or its deadline has passed. Sets
// the flag that says which.
bool must_end(Transfer& t);

// Runs the transfer of the one easy handle on `multi` until it ends (`done` set, `result` its
// libcurl result) or `ready` holds, waiting at most a tenth of a second at a time so that a
// cancel or the deadline is seen within that time. A transfer ended that way has the result
// CURLE_ABORTED_BY_CALLBACK and is still on `multi`.
template <class Pred>
void drive(CURLM* multi, Transfer& t, bool& done, CURLcode& result, Pred ready) {
    while (!done) {
        if (must_end(t)) {
            done = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            return;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE) {
                done = true;
                result = m->data.result;
            }
        }
        if (mc != CURLM_OK && !done) {
            done = true;
            result = CURLE_SEND_ERROR;
        }
        if (done || ready()) return;
        curl_multi_poll(multi, nullptr, 0, poll_ms(t), nullptr);
    }
}

// A libcurl header list whose lines are wiped before it is released.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(HeaderList&& other) noexcept;
    HeaderList& operator=(HeaderList&& other) noexcept;
    ~HeaderList();
    // Adds a copy of `line`; false when libcurl had no memory for it.
    bool append(const SecretString& line);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// The header lines libcurl sends. Framing headers are the client's own; "Authorization" only
// when this hop may carry credentials.
std::expected<HeaderList, Failure> header_list(const Headers& headers, bool send_auth,
                                               bool has_body);

// The failure a transfer ended with.
Failure failure_of(CURL* h, CURLcode rc, const Transfer& t);

// Whether the transfer ended in a failure even though a head arrived (the body was too large,
// or the caller cancelled): such a call gives no Response.
inline bool failed_whole(CURLcode rc, const Transfer& t) {
    return rc != CURLE_OK && (!t.head_done || t.too_large || t.was_cancelled);
}

}  // namespace quilm_core::http::detail

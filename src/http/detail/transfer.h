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

// What one transfer collects: the head of the last answer and its body, and when data last
// moved, for the read time-out.
struct Transfer {
    std::chrono::nanoseconds stall_limit{};
    std::chrono::nanoseconds connect_limit{};
    Clock::time_point last_activity = Clock::now();
    bool connected = false;
    bool stalled = false;
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    uint16_t status = 0;
    std::string reason;
    bool head_done = false;
    bool has_location = false;
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool sink_refused = false;
    std::string body;
    size_t max_body = kDefaultMaxBodySize;
    bool too_large = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Streamed bodies only.
    std::string_view pending;
    bool eof = false;
    bool paused = false;
};

// The read callback of a streamed body: hands out `pending`, pauses when it is empty.
size_t on_read(char* buffer, size_t size, size_t count, void* user);

// Options shared by whole and streamed requests; `t` collects the answer (its sink is left to
// the caller).
void common_options(CURL* h, const std::string& url, Transfer& t, const Request& r);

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

// Whether the transfer ended in a failure even though a head arrived (the body was too large):
// such a call gives no Response.
inline bool failed_whole(CURLcode rc, const Transfer& t) {
    return rc != CURLE_OK && (!t.head_done || t.too_large);
}

}  // namespace quilm_core::http::detail

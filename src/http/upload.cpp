// Streamed requests: a body sent in chunks as the caller hands them over. Each Upload drives an
// easy handle and a multi handle of its own, pausing the body until the next piece comes; its
// connection is new and dies with it. Its deadline runs from the open, and its cancel is asked
// while one of its calls drives the transfer.
//
// Pieces are gathered up to GATHER bytes before they go out as one chunk: every round of
// resuming and pausing the handle costs more than copying a small piece, and callers that read a
// file in pieces of a few KiB would otherwise spend most of an upload's time on those rounds.

#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "http/detail/transfer.h"
#include "http/http.h"

namespace quilm_core::http {

using namespace detail;

namespace {
constexpr size_t GATHER = size_t{64} * 1024;
}  // namespace

struct Upload::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Transfer t;
    HeaderList headers;
    bool done = false;
    bool finished = false;
    CURLcode result = CURLE_OK;

    ~Impl() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    // Runs the transfer until `ready` holds or it has ended; one cut short by its deadline or
    // its cancel leaves the multi handle at once, which closes its connection.
    template <class Pred>
    void drive(Pred ready) {
        detail::drive(multi, t, done, result, ready);
        if (done && (t.expired || t.was_cancelled)) curl_multi_remove_handle(multi, easy);
    }

    bool answered() const { return done && !failed_whole(result, t); }

    // Hands the gathered bytes to the connection and waits until they are taken.
    std::expected<void, Failure> send_gathered() {
        if (gathered.empty() || done) {
            gathered.clear();
            return {};
        }
        t.pending = gathered;
        t.paused = false;
        // Time the caller spent between pieces is not the server's stall.
        t.last_activity = Clock::now();
        curl_easy_pause(easy, CURLPAUSE_CONT);
        drive([&] { return t.pending.empty() && t.paused; });
        t.pending = {};
        gathered.clear();
        if (done && !answered()) return std::unexpected(failure_of(easy, result, t));
        return {};
    }

    // The caller's pieces not yet sent; never more than GATHER bytes.
    std::string gathered;
};

Upload::Upload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Upload::~Upload() = default;
Upload::Upload(Upload&&) noexcept = default;
Upload& Upload::operator=(Upload&&) noexcept = default;

std::expected<void, Failure> Upload::write(std::string_view bytes) {
    Impl& u = *impl_;
    if (u.finished)
        return std::unexpected(Failure{Failure::Kind::Other, "request already finished", 0});
    if (u.done) {
        if (u.answered()) return {};
        return std::unexpected(failure_of(u.easy, u.result, u.t));
    }
    while (!bytes.empty()) {
        const size_t n = std::min(bytes.size(), GATHER - u.gathered.size());
        u.gathered.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (u.gathered.size() < GATHER) break;
        if (auto sent = u.send_gathered(); !sent) return sent;
    }
    return {};
}

Outcome Upload::finish() {
    Impl& u = *impl_;
    if (u.finished)
        return std::unexpected(Failure{Failure::Kind::Other, "request already finished", 0});
    u.finished = true;
    if (auto sent = u.send_gathered(); !sent) return std::unexpected(std::move(sent).error());
    if (!u.done) {
        u.t.eof = true;
        u.t.paused = false;
        u.t.last_activity = Clock::now();
        curl_easy_pause(u.easy, CURLPAUSE_CONT);
        u.drive([] { return false; });
    }
    if (failed_whole(u.result, u.t)) return std::unexpected(failure_of(u.easy, u.result, u.t));
    Response res{u.t.status, std::move(u.t.reason), std::move(u.t.body), std::nullopt};
    if (u.result != CURLE_OK) res.body_error = failure_of(u.easy, u.result, u.t);
    return res;
}

std::expected<Upload, Failure> Client::open(const Request& request) {
    auto impl = std::make_unique<Upload::Impl>();
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    if (!impl->easy || !impl->multi)
        return std::unexpected(Failure{Failure::Kind::Other, "cannot make an HTTP handle", 0});
    const std::string url = escape_url(request.url);
    CURL* h = impl->easy;
    // No body sink: `request` ends with this call, and the answer of an upload is short.
    common_options(h, url, impl->t, request);
    // From the open on: the time the caller takes between pieces counts too.
    impl->t.deadline = deadline_of(request);
    // No length: HTTP/1.1 chunked coding, one chunk per 64 KiB gathered (the last one shorter).
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // Room for a whole gathered chunk and its framing in one read.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(2 * GATHER));
    if (request.method != Method::Put)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text(request.method));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &impl->t);
    auto list = header_list(request.headers, sends_auth(url, request.credential_origin), true);
    if (!list) return std::unexpected(std::move(list).error());
    impl->headers = std::move(*list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl->headers.get());
    if (curl_multi_add_handle(impl->multi, h) != CURLM_OK)
        return std::unexpected(Failure{Failure::Kind::Other, "cannot start the HTTP request", 0});
    // Connect and send the head: the first call for body bytes comes after it.
    Upload::Impl& u = *impl;
    u.drive([&] { return u.t.paused; });
    if (u.done && !u.answered()) return std::unexpected(failure_of(h, u.result, u.t));
    return Upload(std::move(impl));
}

}  // namespace quilm_core::http

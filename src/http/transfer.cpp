// The libcurl side shared by whole and streamed requests: one transfer's callbacks, the options
// every handle gets, the header list (wiped before release) and the mapping of results to
// Failures.

#include "http/detail/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quilm_core::http {

namespace {

struct TrustFile {
    std::mutex lock;
    std::optional<std::string> path;
};

// Never destroyed: requests of threads still running at exit may read it.
TrustFile& trust_file_store() {
    static TrustFile* store = new TrustFile();
    return *store;
}

}  // namespace

void set_trust_file(std::optional<std::string> path) {
    TrustFile& t = trust_file_store();
    const std::lock_guard lock(t.lock);
    t.path = std::move(path);
}

}  // namespace quilm_core::http

namespace quilm_core::http::detail {

namespace {

// The trust file for a request: the one set_trust_file gave, else the one SSL_CERT_FILE names;
// empty for the system's. libcurl reads no SSL_CERT_FILE of its own.
std::string trust_file() {
    TrustFile& t = trust_file_store();
    {
        const std::lock_guard lock(t.lock);
        if (t.path) return *t.path;
    }
    // The core never writes the environment, so reading it races with nothing of ours.
    const char* env = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
    return env ? env : "";
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sends_auth(const std::string& url, const std::string& credential_origin) {
    if (credential_origin.empty()) return false;
    auto o = origin_of(url);
    return o && *o == credential_origin;
}

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer head (an interim 1xx one may come first): "HTTP/1.1 404 Not Found".
        t->status = 0;
        t->reason.clear();
        t->head_done = false;
        t->has_location = false;
        t->body.clear();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        const size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            unsigned code = 0;
            size_t i = 0;
            for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]));
                 ++i)
                code = code * 10 + static_cast<unsigned>(rest[i] - '0');
            t->status = static_cast<uint16_t>(code);
            if (i < rest.size() && rest[i] == ' ') t->reason = std::string(rest.substr(i + 1));
        }
    } else if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
        t->has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        if (t->status >= 200) t->head_done = true;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const size_t n = size * count;
    const bool followed =
        t->has_location && (t->status == 301 || t->status == 302 || t->status == 303 ||
                            t->status == 307 || t->status == 308);
    if (t->sink && *t->sink && t->status < 400 && !followed) {
        if (!(*t->sink)(std::string_view(data, n))) {
            t->sink_refused = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the body never grows past the limit.
    if (n > t->max_body - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// The connection stands (new or reused, TLS included): from here on the read time-out counts.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Called at least once a second while a transfer runs: ends it when nothing has moved for the
// read time-out. (libcurl's own low-speed limit averages over several seconds, so a body sent
// just before a silent server would stretch the time-out.)
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (!t->connected || down != t->seen_down || up != t->seen_up) {
        t->seen_down = down;
        t->seen_up = up;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= t->stall_limit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

bool is_io(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:  // the time-outs; a cancel is told apart before
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

bool bad_header_text(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool bad_header_name(std::string_view s) {
    if (s.empty()) return true;
    for (char c : s)
        if (c <= ' ' || c == ':' || c == 0x7f) return true;
    return false;
}

void free_lines(curl_slist* list) {
    for (curl_slist* n = list; n; n = n->next)
        if (n->data) wipe(Wiped::HeaderLine, n->data, std::strlen(n->data));
    curl_slist_free_all(list);
}

}  // namespace

Clock::time_point deadline_of(const Request& r) {
    if (r.total_timeout.count() <= 0) return Clock::time_point::max();
    const auto now = Clock::now();
    // A limit too large to add is no limit.
    if (r.total_timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(r.total_timeout);
}

bool must_end(Transfer& t) {
    if (t.cancelled && t.cancelled()) {
        t.was_cancelled = true;
        return true;
    }
    if (t.deadline != Clock::time_point::max() && Clock::now() >= t.deadline) {
        t.expired = true;
        return true;
    }
    return false;
}

int poll_ms(const Transfer& t) {
    constexpr int SLICE_MS = 100;
    if (t.deadline == Clock::time_point::max()) return SLICE_MS;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, SLICE_MS));
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t room = size * count;
    if (!t->pending.empty()) {
        t->last_activity = Clock::now();
        const size_t n = std::min(room, t->pending.size());
        std::memcpy(buffer, t->pending.data(), n);
        t->pending.remove_prefix(n);
        return n;
    }
    if (t->eof) return 0;
    t->paused = true;
    return CURL_READFUNC_PAUSE;
}

Failure failure_of(CURL* h, CURLcode rc, const Transfer& t) {
    Failure f;
    f.kind = is_io(rc) ? Failure::Kind::Io : Failure::Kind::Other;
    if (t.was_cancelled) {
        f.kind = Failure::Kind::Other;
        f.message = "the call was cancelled";
        f.cancelled = true;
        return f;
    }
    if (t.expired) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.total_limit).count();
        f.kind = Failure::Kind::Io;
        f.os_error = ETIMEDOUT;
        f.message = "timed out: the call took longer than " + std::to_string(ms) + " ms";
        return f;
    }
    if (t.too_large) {
        f.kind = Failure::Kind::Other;
        f.message = "the answer's body is larger than " + std::to_string(t.max_body) + " bytes";
        f.too_large = true;
        return f;
    }
    if (t.sink_refused) {
        f.kind = Failure::Kind::Other;
        f.message = "the body was refused by its receiver";
        return f;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && !t.connected && !t.stalled) {
        // libcurl's connect limit: the connection (or its TLS handshake) never stood.
        const auto limit = t.connect_limit.count() > 0
                               ? t.connect_limit
                               : std::chrono::nanoseconds(std::chrono::seconds(300));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        f.kind = Failure::Kind::Io;
        f.os_error = ETIMEDOUT;
        f.message = "timed out: no connection to the server within " + std::to_string(ms) + " ms";
        return f;
    }
    if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.stall_limit).count();
        f.kind = Failure::Kind::Io;
        f.os_error = ETIMEDOUT;
        f.message = "timed out: no data from the server for " + std::to_string(ms) + " ms";
        return f;
    }
    long os = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
    if (f.kind == Failure::Kind::Io) f.os_error = static_cast<int>(os);
    f.message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == '\r'))
        f.message.pop_back();
    return f;
}

HeaderList::HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}

HeaderList& HeaderList::operator=(HeaderList&& other) noexcept {
    if (this != &other) {
        free_lines(list_);
        list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
}

HeaderList::~HeaderList() {
    free_lines(list_);
}

bool HeaderList::append(const SecretString& line) {
    // libcurl copies the line; that copy is wiped on release like the rest of the list.
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
}

std::expected<HeaderList, Failure> header_list(const Headers& headers, bool send_auth,
                                               bool has_body) {
    HeaderList out;
    const auto no_memory = [] {
        return std::unexpected(Failure{Failure::Kind::Other, "out of memory for the headers", 0});
    };
    for (const auto& [name, values] : headers.entries()) {
        if (bad_header_name(name))
            return std::unexpected(Failure{Failure::Kind::Other, "invalid header name", 0});
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
        if (iequals(name, "Authorization") && !send_auth) continue;
        for (const auto& v : values) {
            if (bad_header_text(v.view()))
                return std::unexpected(
                    Failure{Failure::Kind::Other, "header " + name + " holds a line break", 0});
            // "Name;" is libcurl's way of sending a header with an empty value.
            SecretString line(name);
            line.append(v.empty() ? ";" : ": ");
            line.append(v.view());
            if (!out.append(line)) return no_memory();
        }
    }
    // No default "Accept: */*"; no "Expect: 100-continue" wait before a body.
    if (!headers.contains("Accept") && !out.append("Accept:")) return no_memory();
    if (has_body && !out.append("Expect:")) return no_memory();
    return out;
}

void common_options(CURL* h, const std::string& url, Transfer& t, const Request& r) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // libcurl keeps its own copy of the name.
    if (const std::string ca = trust_file(); !ca.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    t.max_body = r.max_body_size;
    // The read time-out: no byte moving for that long ends the transfer.
    t.stall_limit = r.read_timeout;
    t.total_limit = r.total_timeout;
    t.cancelled = r.cancelled;
    if (r.connect_timeout.count() > 0) {
        t.connect_limit = r.connect_timeout;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(r.connect_timeout).count();
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    if (r.foreign_address) curl_easy_setopt(h, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    t.last_activity = Clock::now();
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

}  // namespace quilm_core::http::detail

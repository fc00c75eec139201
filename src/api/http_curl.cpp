// The HTTP client on libcurl. Whole requests use easy handles from a small pool (a handle keeps
// its connections, so a kept handle means a kept-alive connection); redirects are followed here,
// hop by hop, so that the decision to send credentials is made for every address a request
// reaches. Streamed requests drive their own multi handle, pausing the body until the caller
// hands over the next piece.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/http.h"

namespace quilm_core::api::http {

namespace {

// Compares without regard to ASCII case. The length check comes first because std::equal reads as
// many characters of b as a has; the cast to unsigned char is needed since tolower is undefined
// for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs libcurl's global set-up once per process, however many threads arrive together. Both the
// Client constructor and the URL parser call it, since either may be the first to touch libcurl.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// What one transfer collects: the head of the last answer and its body, and when data last
// moved, for the read time-out.
struct Transfer {
    // Set from the request's read time-out by common_options; on_progress measures silence against
    // it.
    std::chrono::nanoseconds stall_limit{};
    Clock::time_point last_activity = Clock::now();
    // Until this is set, on_progress keeps renewing last_activity, so time spent resolving,
    // connecting and in the TLS handshake does not count as silence.
    bool connected = false;
    bool stalled = false;
    // Byte counters as on_progress last saw them; a difference from the current ones means data
    // moved in between.
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    uint16_t status = 0;
    std::string reason;
    // True once the blank line after a final (200 or higher) head has arrived. It divides a
    // request that failed outright from an answer whose body broke off.
    bool head_done = false;
    bool has_location = false;
    // Borrowed from the request, which must outlive the transfer. Streamed uploads leave it null,
    // so their answer is gathered in body.
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool sink_refused = false;
    std::string body;
    // libcurl keeps the address of this buffer, and of the Transfer itself for the callbacks, so a
    // Transfer must stay where it is while its handle may still use it.
    char errbuf[CURL_ERROR_SIZE] = {};
    // Streamed bodies only.
    std::string_view pending;
    // Set by Upload::finish: once pending runs out, on_read reports the end of the body instead of
    // pausing.
    bool eof = false;
    // Raised by on_read when it has nothing to hand over. The streamed side waits for this flag to
    // learn that libcurl wants the next piece.
    bool paused = false;
};

// libcurl hands over one complete header line per call, the blank line that ends a head included.
// Any return value other than the line's size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer head (an interim 1xx one may come first): "HTTP/1.1 404 Not Found".
        t->status = 0;
        // What an earlier head left is cleared, so that after "100 Continue" and then "200 OK" the
        // status and reason are those of the 200.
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
            // For "HTTP/1.1 404 Not Found" rest is "404 Not Found": the loop stops at i = 3 with
            // code 404, and the space there makes the reason "Not Found". With no text after the
            // code the reason stays empty. Three digits give at most 999, which fits the 16-bit
            // status.
            for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]));
                 ++i)
                code = code * 10 + static_cast<unsigned>(rest[i] - '0');
            t->status = static_cast<uint16_t>(code);
            if (i < rest.size() && rest[i] == ' ') t->reason = std::string(rest.substr(i + 1));
        }
    } else if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
        // Only the presence matters here, for on_body; the target itself is read from libcurl
        // after the transfer.
        t->has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        // The blank line after a 1xx head does not count, as the real answer is still to come.
        if (t->status >= 200) t->head_done = true;
    }
    return n;
}

// Sends body bytes either to the request's sink or into t->body. Header lines arrive before the
// body, so status and has_location are already settled here.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const size_t n = size * count;
    // The body of a redirect that may be followed must not reach the sink, which would otherwise
    // get it ahead of the final answer's bytes. It is gathered instead, and is returned if the
    // redirect turns out to be the answer.
    const bool followed =
        t->has_location && (t->status == 301 || t->status == 302 || t->status == 303 ||
                            t->status == 307 || t->status == 308);
    // Bodies of answers from 400 up are gathered too, so the caller finds the error text in the
    // response and the sink sees none of it.
    if (t->sink && *t->sink && t->status < 400 && !followed) {
        if (!(*t->sink)(std::string_view(data, n))) {
            t->sink_refused = true;
            // Taking fewer bytes than offered makes libcurl end the transfer with a write error;
            // sink_refused lets failure_of name the real cause.
            return 0;
        }
        return n;
    }
    t->body.append(data, n);
    return n;
}

// Feeds a streamed body from the piece that Upload::write lent. With room for 16 bytes and 40
// pending, successive calls copy 16, 16 and 8, and the next one pauses.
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
    // Zero tells libcurl the body is complete. It is tested after pending, so bytes still waiting
    // are sent before the end is reported.
    if (t->eof) return 0;
    t->paused = true;
    // libcurl does not ask again until curl_easy_pause resumes the transfer, which write and
    // finish do.
    return CURL_READFUNC_PAUSE;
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
    // Movement in either direction restarts the clock, so a long upload is not cut off because the
    // server has yet to answer.
    if (!t->connected || down != t->seen_down || up != t->seen_up) {
        t->seen_down = down;
        t->seen_up = up;
        t->last_activity = now;
        return 0;
    }
    // last_activity is also renewed by the header, body and read callbacks. Returning non-zero
    // makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, and stalled marks the reason.
    if (now - t->last_activity >= t->stall_limit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Sorts libcurl's codes into trouble with the connection and the rest. A certificate that fails
// verification, for example, falls to the default and is not reported as Io.
bool is_io(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:  // only the read time-out aborts
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

// Turns a failed transfer into the caller's error, most specific cause first: a refusing sink,
// then silence, then libcurl's own text. The handle must still be alive, as the system error
// number is read from it.
Failure failure_of(CURL* h, CURLcode rc, const Transfer& t) {
    Failure f;
    f.kind = is_io(rc) ? Failure::Kind::Io : Failure::Kind::Other;
    if (t.sink_refused) {
        f.kind = Failure::Kind::Other;
        f.message = "the body was refused by its receiver";
        return f;
    }
    if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.stall_limit).count();
        f.kind = Failure::Kind::Io;
        // The abort comes from on_progress and not from a socket call, so the error number is
        // filled in by hand.
        f.os_error = ETIMEDOUT;
        f.message = "timed out: no data from the server for " + std::to_string(ms) + " ms";
        return f;
    }
    // libcurl writes a long through this pointer; an int would be too small on platforms where the
    // two differ.
    long os = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
    if (f.kind == Failure::Kind::Io) f.os_error = static_cast<int>(os);
    // The buffer holds the more detailed text but may be empty for some failures; the general text
    // for the code then stands in.
    f.message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == '\r'))
        f.message.pop_back();
    return f;
}

bool bad_header_text(std::string_view s) {
    // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
    // view would end before it. A NUL in a value would also cut the line short when it is passed
    // on as a C string.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// An empty name, a space, a control character or a colon would change where the name ends in the
// line sent.
bool bad_header_name(std::string_view s) {
    if (s.empty()) return true;
    for (char c : s)
        if (c <= ' ' || c == ':' || c == 0x7f) return true;
    return false;
}

// The header lines libcurl sends. Framing headers are the client's own; "Authorization" only
// when this hop may carry credentials.
std::expected<curl_slist*, Failure> header_list(const Headers& headers, bool send_auth,
                                                bool has_body) {
    // On success the list passes to the caller, who must free it; the error paths free what has
    // been built so far.
    curl_slist* list = nullptr;
    // curl_slist_append copies the text, so the temporary strings passed in may go at once.
    auto append = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& [name, values] : headers.entries()) {
        // Names are checked before the filters below, so a malformed name fails the request and is
        // not quietly skipped.
        if (bad_header_name(name)) {
            curl_slist_free_all(list);
            return std::unexpected(Failure{Failure::Kind::Other, "invalid header name", 0});
        }
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
        if (iequals(name, "Authorization") && !send_auth) continue;
        for (const auto& v : values) {
            if (bad_header_text(v)) {
                curl_slist_free_all(list);
                return std::unexpected(
                    Failure{Failure::Kind::Other, "header " + name + " holds a line break", 0});
            }
            // "Name;" is libcurl's way of sending a header with an empty value.
            append(v.empty() ? name + ";" : name + ": " + v);
        }
    }
    // No default "Accept: */*"; no "Expect: 100-continue" wait before a body.
    if (!headers.contains("Accept")) append("Accept:");
    // A name with a colon and nothing after it tells libcurl to leave out the header it would add
    // itself.
    if (has_body) append("Expect:");
    return list;
}

// Options shared by whole and streamed requests.
void common_options(CURL* h, const std::string& url, Transfer& t,
                    std::chrono::nanoseconds timeout) {
    // libcurl copies string options such as this one, so url need not outlive the call. The error
    // buffer and callback data further down are kept by address.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The streamed side depends on this version: its chunked coding belongs to HTTP/1.1. The
    // reason text read by on_header is also absent from HTTP/2.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
    // For a streamed request no one follows a redirect either: the 3xx comes back from
    // Upload::finish as the answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest version accepted; newer ones may still be negotiated.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // libcurl reads no SSL_CERT_FILE of its own; start-up puts the configured trust file there.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // The read time-out: no byte moving for that long ends the transfer.
    t.stall_limit = timeout;
    t.last_activity = Clock::now();
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // Progress calls are off by default; without this on_progress would not run and the read
    // time-out would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// Credentials go out only if scheme, host and port all match. The comparison is of plain text, so
// credential_origin must be in the form origin_of returns, port included. A move from https to
// http on the same host already fails the match.
bool sends_auth(const std::string& url, const std::string& credential_origin) {
    if (credential_origin.empty()) return false;
    auto o = origin_of(url);
    return o && *o == credential_origin;
}

// Other 3xx codes, such as 304, are answers in their own right. on_body tests the same five codes,
// and the two lists must stay in step.
bool is_redirect(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl uses the header list without copying it, so the guard must live until the transfer is
// over. Freeing a null list does nothing.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
};

}  // namespace

const char* method_text(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
        case Method::Patch:
            return "PATCH";
    }
    // Reached only by a value outside the enumeration.
    return "GET";
}

// ---- Headers ----

void Headers::set(std::string_view name, std::string value) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (iequals(it->first, name)) {
            // Leaves one value but keeps the entry's place and its first spelling: with "Accept"
            // holding two values, set("accept", "c") gives "Accept" with just "c".
            it->second.assign(1, std::move(value));
            // Any later duplicates of the name (from add) go.
            entries_.erase(std::remove_if(it + 1, entries_.end(),
                                          [&](const Entry& e) { return iequals(e.first, name); }),
                           entries_.end());
            return;
        }
    }
    entries_.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

// Gathers values under the spelling first used for the name; header_list later writes one line per
// value.
void Headers::add(std::string_view name, std::string value) {
    for (auto& e : entries_) {
        if (iequals(e.first, name)) {
            e.second.push_back(std::move(value));
            return;
        }
    }
    entries_.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

void Headers::remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return iequals(e.first, name); }),
                   entries_.end());
}

bool Headers::contains(std::string_view name) const {
    return get(name) != nullptr;
}

// The pointer leads into entries_, so a later set, add or remove may invalidate it. Null means the
// name is absent, whereas a header with an empty value still gives a list.
const std::vector<std::string>* Headers::get(std::string_view name) const {
    for (const auto& e : entries_)
        if (iequals(e.first, name)) return &e.second;
    return nullptr;
}

// ---- addresses ----

namespace {

// Reduces an address to scheme, host and port, or to nothing if it does not parse or is neither
// http nor https.
std::optional<std::string> parse_origin(std::string_view url) {
    global_init();
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    const std::string text(url);
    // With no flags libcurl guesses no scheme, so a text without one is rejected.
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            // Lower case and a filled-in port give equal origins equal text: scheme "HTTPS" with
            // host "Host" and no port becomes https, host and 443. The port query needs
            // CURLU_DEFAULT_PORT for this, since a missing port is otherwise an error.
            std::string s = lower(scheme);
            if (s == "http" || s == "https") out = s + "://" + lower(host) + ":" + port;
        }
        // Any of the three may still be null if an earlier query failed; curl_free accepts that.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
    // Every call reads the endpoint's origin and that of its address, mostly the same few
    // texts; libcurl's parser costs more than the rest of a call's preparation together.
    struct Entry {
        std::string url;
        std::optional<std::string> origin;
    };
    constexpr size_t kEntries = 16;
    // Each thread has its own cache, so no lock is needed. Failed parses are kept as well, as an
    // empty origin.
    thread_local std::vector<Entry> cache;
    thread_local size_t next = 0;
    for (const auto& e : cache)
        if (e.url == url) return e.origin;
    Entry e{std::string(url), parse_origin(url)};
    // Copied before the entry is moved into the cache.
    std::optional<std::string> out = e.origin;
    if (cache.size() < kEntries) {
        cache.push_back(std::move(e));
    } else {
        // Once 16 entries are held the oldest is replaced: the 17th distinct text takes slot 0,
        // the 18th slot 1, and after slot 15 the turn returns to 0.
        cache[next] = std::move(e);
        next = (next + 1) % kEntries;
    }
    return out;
}

// Percent-encodes bytes that may not stand in an address. A '%' is left alone, so parts already
// encoded are not encoded twice.
std::string escape_url(std::string_view url) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        const bool escape = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' ||
                            c == '`' || c == '{' || c == '}';
        if (escape) {
            out += '%';
            // High half first: a space, 0x20, becomes "%20", and a two-byte UTF-8 letter C3 A9
            // becomes "%C3%A9".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// ---- whole requests ----

struct Client::Impl {
    ClientOptions options;
    std::mutex lock;
    // Owned by the client and guarded by lock. A handle in use is not listed here, so no two
    // requests share one.
    std::vector<CURL*> idle;

    CURL* acquire() {
        if (options.reuse_connections) {
            std::lock_guard g(lock);
            if (!idle.empty()) {
                // The most recently returned handle is taken, as its connection is the likeliest
                // to be still open.
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // The limit on handles applies to idle ones; when none is free, another is made. The
        // result may be null, which perform checks.
        return curl_easy_init();
    }

    void release(CURL* h) {
        if (options.reuse_connections) {
            std::lock_guard g(lock);
            // Beyond the limit the handle is closed below, after the lock has been let go, so
            // closing connections does not hold up other threads.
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
        // Clears the options of the previous hop or request but keeps the handle's open
        // connections.
        curl_easy_reset(h);
        Transfer t;
        t.sink = &r.body_sink;
        common_options(h, url, t, r.read_timeout);
        if (!options.reuse_connections) {
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        }
        // A body given with GET or HEAD is not sent.
        const bool with_body = body.has_value() && method != Method::Get && method != Method::Head;
        switch (method) {
            case Method::Get:
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
                break;
            case Method::Head:
                // Besides choosing HEAD, this tells libcurl to expect no body, whatever length the
                // answer announces.
                curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
                break;
            case Method::Post:
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                break;
            default:
                // Changes just the method word; the body, if there is one, is attached below
                // through the POST options.
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text(method));
                break;
        }
        if (with_body) {
            // The bytes are not copied, so body must stay unchanged until the transfer ends. The
            // explicit size allows NUL bytes in it.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else if (method == Method::Post) {
            // Without these a POST with no body would make libcurl fetch one through its read
            // callback, by default from standard input.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
        // Judged against this hop's address, so a redirect to another origin drops "Authorization"
        // and one back to the first regains it.
        auto list = header_list(r.headers, sends_auth(url, r.credential_origin), with_body);
        if (!list) return std::unexpected(std::move(list).error());
        SlistGuard guard{*list};
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, guard.list);

        const CURLcode rc = curl_easy_perform(h);
        Outcome out = std::unexpected(Failure{});
        // A connection lost before the head is complete gives a Failure; one lost halfway through
        // the body of a 200 gives a Response with the part received and body_error set.
        if (rc != CURLE_OK && !t.head_done) {
            out = std::unexpected(failure_of(h, rc, t));
        } else {
            Response res{t.status, std::move(t.reason), std::move(t.body), std::nullopt};
            if (rc != CURLE_OK) res.body_error = failure_of(h, rc, t);
            char* loc = nullptr;
            // libcurl has already resolved a relative Location against the current address. The
            // text belongs to the handle, hence the copy.
            if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc)
                location = loc;
            out = std::move(res);
        }
        // Nothing of this call (headers, buffers, callback data) may stay pointed to by the
        // handle, which keeps its connections; the next hop resets it whole.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        // The buffer lies in the local Transfer, which ends with this function.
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

// Closes the idle handles only, so calls to perform must have returned before the client is
// destroyed.
Client::~Client() {
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

Outcome Client::perform(Request request) {
    CURL* h = impl_->acquire();
    if (!h) return std::unexpected(Failure{Failure::Kind::Other, "cannot make an HTTP handle", 0});
    std::string url = escape_url(request.url);
    Method method = request.method;
    // Held apart from the request so that a redirect which turns into GET can drop it.
    std::optional<std::string> body = std::move(request.body);
    // This result stands if the loop ends at the redirect limit.
    Outcome out = std::unexpected(Failure{Failure::Kind::Other, "too many redirects", 0});
    for (int hops = 0;; ++hops) {
        std::optional<std::string> location;
        Outcome o = impl_->hop(h, request, method, body, url, location);
        if (!o || !is_redirect(o->status) || o->body_error) {
            out = std::move(o);
            break;
        }
        if (!location || !origin_of(*location)) {
            out = std::move(o);  // nowhere (or nowhere we go) to follow: the 3xx is the answer
            break;
        }
        // With max_redirects of 2 the redirects at hops 0 and 1 are followed, so three requests go
        // out, and a third redirect ends in the error. With 0 the first one does.
        if (hops >= impl_->options.max_redirects) break;
        url = std::move(*location);
        // A 303 turns everything but HEAD into GET; 301 and 302 do so for POST alone. A 307 or 308
        // repeats the method with its body.
        if ((o->status == 303 && method != Method::Head) ||
            ((o->status == 301 || o->status == 302) && method == Method::Post)) {
            method = Method::Get;
            body.reset();
        }
    }
    impl_->release(h);
    return out;
}

// ---- streamed requests ----

struct Upload::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // libcurl holds pointers into this member; as Impl lives on the heap, moving an Upload leaves
    // them valid.
    Transfer t;
    SlistGuard headers;
    std::chrono::nanoseconds timeout{};
    // The transfer has ended, well or badly; finished, by contrast, records that the caller has
    // called finish.
    bool done = false;
    bool finished = false;
    CURLcode result = CURLE_OK;

    // The easy handle must leave the multi handle before either is cleaned up. The header list is
    // a member and so is freed after this body, when no handle uses it any more.
    ~Impl() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    // Runs the transfer until `ready` holds or it has ended.
    template <class Pred>
    void drive(Pred ready) {
        while (!done) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg == CURLMSG_DONE) {
                    done = true;
                    result = m->data.result;
                }
            }
            // A failure of the multi handle itself yields no message for the transfer, so a code
            // is set that is_io counts as a connection error.
            if (mc != CURLM_OK && !done) {
                done = true;
                result = CURLE_SEND_ERROR;
            }
            // Checked after libcurl has run, since its callbacks are what change the state ready
            // looks at.
            if (done || ready()) return;
            // Sleeps until a socket is active, at most 100 ms, so the loop keeps coming back to
            // libcurl and the read time-out is noticed during silence.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }

    // A server may answer and close before it has read the whole body; a complete head then counts
    // as an answer despite the transfer error.
    bool answered() const { return done && (result == CURLE_OK || t.head_done); }
};

Upload::Upload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs for deleting it.
Upload::~Upload() = default;
Upload::Upload(Upload&&) noexcept = default;
Upload& Upload::operator=(Upload&&) noexcept = default;

std::expected<void, Failure> Upload::write(std::string_view bytes) {
    Impl& u = *impl_;
    if (u.finished)
        return std::unexpected(Failure{Failure::Kind::Other, "request already finished", 0});
    if (u.done) {
        // The answer came early: the piece is dropped without an error, and finish delivers the
        // response.
        if (u.answered()) return {};
        return std::unexpected(failure_of(u.easy, u.result, u.t));
    }
    if (bytes.empty()) return {};
    // Lent, not copied: write returns once libcurl has taken the bytes or the transfer has ended,
    // and the caller may then reuse the buffer.
    u.t.pending = bytes;
    // Cleared before resuming; a flag left from the previous pause would let drive return before
    // libcurl asked for more.
    u.t.paused = false;
    // Time the caller spent between pieces is not the server's stall.
    u.t.last_activity = Clock::now();
    curl_easy_pause(u.easy, CURLPAUSE_CONT);
    u.drive([&] { return u.t.pending.empty() && u.t.paused; });
    // If the transfer ended early some bytes may be left, and the view must not outlive the
    // caller's buffer.
    u.t.pending = {};
    if (u.done && !u.answered()) return std::unexpected(failure_of(u.easy, u.result, u.t));
    return {};
}

Outcome Upload::finish() {
    Impl& u = *impl_;
    if (u.finished)
        return std::unexpected(Failure{Failure::Kind::Other, "request already finished", 0});
    // Set before anything can fail, so a second call is refused whatever the first one gave.
    u.finished = true;
    if (!u.done) {
        u.t.eof = true;
        u.t.paused = false;
        u.t.last_activity = Clock::now();
        curl_easy_pause(u.easy, CURLPAUSE_CONT);
        // Waits for the end of the transfer itself, since no further piece will come.
        u.drive([] { return false; });
    }
    if (u.result != CURLE_OK && !u.t.head_done)
        return std::unexpected(failure_of(u.easy, u.result, u.t));
    Response res{u.t.status, std::move(u.t.reason), std::move(u.t.body), std::nullopt};
    if (u.result != CURLE_OK) res.body_error = failure_of(u.easy, u.result, u.t);
    return res;
}

std::expected<Upload, Failure> Client::open(Request request) {
    // Owns both handles from the start, so each early return below cleans up. They do not come
    // from the client's pool.
    auto impl = std::make_unique<Upload::Impl>();
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    if (!impl->easy || !impl->multi)
        return std::unexpected(Failure{Failure::Kind::Other, "cannot make an HTTP handle", 0});
    impl->timeout = request.read_timeout;
    const std::string url = escape_url(request.url);
    CURL* h = impl->easy;
    common_options(h, url, impl->t, request.read_timeout);
    // No length: HTTP/1.1 chunked coding, one chunk per piece the caller writes.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // An upload is a PUT unless told otherwise.
    if (request.method != Method::Put)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text(request.method));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &impl->t);
    auto list = header_list(request.headers, sends_auth(url, request.credential_origin), true);
    if (!list) return std::unexpected(std::move(list).error());
    impl->headers.list = *list;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl->headers.list);
    if (curl_multi_add_handle(impl->multi, h) != CURLM_OK)
        return std::unexpected(Failure{Failure::Kind::Other, "cannot start the HTTP request", 0});
    // Connect and send the head: the first call for body bytes comes after it.
    Upload::Impl& u = *impl;
    // Returns when on_read first finds nothing to send. Failure to connect therefore shows up here
    // and not at the first write, while an early answer still yields an Upload whose finish
    // returns it.
    u.drive([&] { return u.t.paused; });
    if (u.done && !u.answered()) return std::unexpected(failure_of(h, u.result, u.t));
    return Upload(std::move(impl));
}

}  // namespace quilm_core::api::http

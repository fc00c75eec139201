#pragma once
// http: the one HTTP/1.1 client of the core and of the libraries beside it (plain TCP or TLS),
// behind a small interface so that nothing else sees the library that does the work (libcurl).
// It depends on nothing of the core: its failures are its own `Failure`, and every caller maps
// them to its own errors.
//
// What it guarantees:
// - TLS 1.2 at least; certificates are verified and the host name is matched; the trust file is
//   the one given to set_trust_file, else the one named by SSL_CERT_FILE when that is set, else
//   the system's.
// - The read time-out bounds every wait for data from the server (a stall); the total time-out
//   bounds the whole call, from its start to the last byte of the answer (redirect hops, the
//   connection and a streamed body included), so a server that trickles cannot hold a call.
// - A call can be cancelled from another thread: its `Request::cancelled` is asked at least every
//   tenth of a second while it runs, and a true ends it at once, nothing more being sent or read.
// - The "Authorization" header goes only to `credential_origin`: a request or a redirect hop to
//   any other scheme, host or port is sent without it. Redirects are followed here, hop by hop,
//   so that this is decided for every address a request reaches.
// - A request is never sent twice. Nothing is retried, and only GET and HEAD ride a kept-alive
//   connection: when a kept connection turns out closed after the server has read a request,
//   libcurl sends the request again on a new one without telling, which is harmless only for a
//   request that changes nothing. PUT and DELETE are idempotent by the letter of HTTP, but the
//   sync server records a change for each, and a repeated DELETE would report a success as 404,
//   so every request but GET and HEAD goes out on a new connection of its own.
// - A body kept in memory stops at `Request::max_body_size` (the call then fails, kind Other);
//   a body handed to `Request::body_sink` is not limited.
// - Header values are SecretStrings, wiped when dropped, and so are the header lines given to
//   libcurl, before they are released. (libcurl's own send buffer is beyond reach.)
// - No proxy from the environment is used.
//
// Thread-safety: a Client may be used by any number of threads at once. An Upload belongs to the
// thread that opened it. `Request::cancelled` runs on the thread of the call; what it reads may
// be set by any other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/secret_string.h"

namespace quilm_core::http {

enum class Method { Get, Head, Post, Put, Delete, Patch };

// "GET", "POST", ...
const char* method_text(Method method);

// A header set: names compared without regard to letter case, each name with one or more raw
// values, kept in the order they were first set. Any value may be a credential (Authorization,
// a cookie, a key), so every value is a SecretString.
class Headers {
public:
    using Entry = std::pair<std::string, std::vector<SecretString>>;

    // Sets `name` to the single value, replacing whatever the set held under that name.
    void set(std::string_view name, SecretString value);
    // Adds a value under `name`, after those it already has.
    void add(std::string_view name, SecretString value);
    void remove(std::string_view name);
    bool contains(std::string_view name) const;
    // The values under `name`, or null.
    const std::vector<SecretString>* get(std::string_view name) const;
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

// A failure of the client before or while an answer arrives. `Io` is a failure of the network
// (refused, reset, name not resolved, read or total time-out); `Other` is everything else (an
// address that cannot be used, a TLS failure, a malformed answer, a cancelled call).
struct Failure {
    enum class Kind { Io, Other };
    Kind kind = Kind::Other;
    std::string message;
    // The platform's error number when it gave one (ECONNREFUSED, ECONNRESET; ETIMEDOUT for the
    // read and the total time-out), else 0.
    int os_error = 0;
    // Set when the failure is a body past `Request::max_body_size`.
    bool too_large = false;
    // Set when `Request::cancelled` ended the call.
    bool cancelled = false;
};

struct Response {
    uint16_t status = 0;
    std::string reason;  // the reason phrase as received (may be empty)
    std::string body;    // bytes, not checked
    // Set when the head arrived but reading the body failed; `body` then holds what came.
    std::optional<Failure> body_error;
};

using Outcome = std::expected<Response, Failure>;

// What a body kept in memory may grow to by default: far above the largest answer of the sync
// server (a full list of a large account), far below what would hurt a phone.
inline constexpr size_t DEFAULT_MAX_BODY_SIZE = size_t{64} << 20;  // 64 MiB

// The total time-out of a request that sets none of its own: a bound for every call, far above
// what an ordinary one needs; callers set their own.
inline constexpr std::chrono::nanoseconds DEFAULT_TOTAL_TIMEOUT = std::chrono::minutes(10);

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    // Sent with a Content-Length; never for GET and HEAD.
    std::optional<std::string> body;
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
    // The most time the whole call may take, from its start to the end of the answer's body
    // (every redirect hop, the connection, a streamed body and a body sink included); zero: no
    // such bound. Running out is a failure of kind Io with ETIMEDOUT; when the head had come, the
    // answer is returned with that failure as its `body_error`, as for the read time-out.
    std::chrono::nanoseconds total_timeout = DEFAULT_TOTAL_TIMEOUT;
    // Whether the caller wants the call ended: asked on the calling thread when the call starts
    // and at least every tenth of a second while it runs (for an Upload, while one of its calls
    // runs). True ends the call at once, its connection closed, with a failure of kind Other
    // that has `cancelled` set; no answer is returned, not even a head that had come. Empty:
    // never.
    std::function<bool()> cancelled;
    // The most time for name resolution, the connection and the TLS handshake; zero leaves
    // libcurl's own limit (300 s). Running out is a failure of kind Io, like the read time-out.
    std::chrono::nanoseconds connect_timeout{0};
    // The origin ("https://host:443") that may receive "Authorization"; empty: none may.
    std::string credential_origin;
    // When set, the body of the last answer goes here piece by piece instead of into
    // Response::body, for a status below 400 that is not a redirect being followed; false from
    // the sink ends the transfer (a failure of kind Other).
    std::function<bool(std::string_view)> body_sink;
    // The most bytes of a body kept in Response::body (redirect and error answers included); a
    // larger one ends the call with a failure of kind Other. Not applied to `body_sink`.
    size_t max_body_size = DEFAULT_MAX_BODY_SIZE;
    // For addresses that come from outside (a web page to clip): a user name or password in the
    // address or in a redirect's location is refused instead of sent, and a redirect whose
    // location is not an http or https address fails (kind Other) instead of being the answer.
    bool foreign_address = false;
};

// A request whose body is written in pieces (chunked transfer coding). Its head has been sent
// when `Client::open` returns; `write` gathers pieces and hands them to the connection as one
// chunk once 64 KiB have come (so a failure of the connection may show only at a later write or
// at `finish`), and `finish` sends what is left, ends the body and waits for the answer. No
// redirect is followed. It always has a new connection of its own, closed with it, so it cannot be
// sent twice either.
class Upload {
public:
    struct Impl;
    explicit Upload(std::unique_ptr<Impl> impl);
    ~Upload();
    Upload(Upload&&) noexcept;
    Upload& operator=(Upload&&) noexcept;

    // Takes one piece (of any size). Once the server has answered early, further pieces are
    // dropped and succeed; the answer comes from `finish`.
    std::expected<void, Failure> write(std::string_view bytes);
    // Ends the body and gives the answer; a second call gives a failure.
    Outcome finish();

private:
    std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
    // Keep connections open between requests (a small pool of idle handles); only GET and HEAD
    // are sent over a kept one.
    bool reuse_connections = true;
    size_t max_idle_handles = 8;
    // Redirect hops followed by `perform` before it gives up.
    int max_redirects = 10;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One whole request; 301, 302, 303, 307 and 308 answers with a location are followed (303,
    // and 301/302 to a POST, continue as GET without a body), and the last answer is returned.
    Outcome perform(Request request);

    // Opens a streamed request (see Upload). Headers carrying a length are not sent.
    std::expected<Upload, Failure> open(const Request& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The origin of an absolute http or https address: lower-case scheme and host with the port
// always written ("http://127.0.0.1:80"), or none when the address cannot be read.
std::optional<std::string> origin_of(std::string_view url);

// Percent-encodes the characters that may not stand in an address as given (space, quotation
// mark, angle brackets, grave accent, braces, control characters, DEL and every byte >= 0x80);
// everything else is kept, "%" included.
std::string escape_url(std::string_view url);

// One percent-encoded path segment: everything outside the path-segment characters of
// RFC 3986 (letters, digits, "-._~", "!$&'()*+,;=", ":" and "@") is percent-encoded as UTF-8
// bytes, and the segments "." and ".." are encoded whole. Hex and decimal ids are unchanged.
std::string encode_segment(std::string_view text);
// A value in a query: as encode_segment, but "&", "=", "+", ";" and "#" are encoded too, so the
// value cannot end its parameter.
std::string encode_query_value(std::string_view text);

// The trust file of every https request started from now on, in place of the one SSL_CERT_FILE
// names; the empty text means the system's, none goes back to SSL_CERT_FILE. Process-wide, like
// the environment it stands in for, and safe to call while requests run: start-up sets it
// instead of writing the environment, which other threads read.
void set_trust_file(std::optional<std::string> path);

}  // namespace quilm_core::http

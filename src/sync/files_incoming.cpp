// The download pass of files:incoming: each pending attachment fetched from the address the
// server hands out, through a temporary file that replaces the attachment only when complete.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "config/keys.h"
#include "env/env.h"
#include "http/http.h"
#include "messaging/messaging.h"
#include "notes/files.h"
#include "ravo/json_or_string.h"
#include "sync/detail/file_workers.h"
#include "sync/detail/queue.h"
#include "util/logger.h"

namespace quilm_core::sync::files::incoming {

namespace {

constexpr std::string_view TARGET = "quilm_core::sync::files::incoming";

QError no_db(error::Site site) {
    return QError::wrap(QError::missing_field("self.db"), site);
}

QError io_error(int code) {
    return QError(dyn_error::IoError::from_errno(code));
}

// Where the path of an address begins and ends ("" when it has none), the authority skipped.
// Only used once the address has been read as an http or https one.
std::string_view path_of(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    const size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos || rest[end] != '/') return {};
    rest.remove_prefix(end);
    return rest.substr(0, rest.find_first_of("?#"));
}

// A path that could name something above where it seems to lie once the server resolves it.
bool climbs(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return true;
    for (size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E'))
            return true;
    }
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view segment = path.substr(at, next - at);
        if (segment == "." || segment == "..") return true;
        at = next + 1;
    }
    return false;
}

// A descriptor of the temporary file a download goes to; removed unless kept.
class TempFile {
public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        close();
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    // Flushes the content to the disk and renames it over `target`.
    Result<void> put_in_place(const std::string& target) {
        if (::fsync(fd_) != 0) return fail(io_error(errno));
        const int closed = close();
        if (closed != 0) return fail(io_error(closed));
        if (std::rename(path_.c_str(), target.c_str()) != 0) return fail(io_error(errno));
        kept_ = true;
        return {};
    }

private:
    // 0, or the error number of a failed close.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    std::string path_;
    int fd_;
    bool kept_ = false;
};

// What the body sink met that ended the transfer.
struct SinkState {
    int write_errno = 0;
    std::optional<QError> short_write;
    bool stopped = false;
};

QError short_write(size_t got, size_t saved) {
    return QError::wrap(QError::msg("problem downloading file: downloaded " + std::to_string(got) +
                                    " bytes, only saved " + std::to_string(saved) + " wtf wtf lol"),
                        SHORT_WRITE_SITE);
}

// Writes the whole piece; false (with the reason in `state`) when it cannot.
bool write_piece(int fd, std::string_view piece, SinkState& state) {
    size_t saved = 0;
    while (saved < piece.size()) {
        const ssize_t n = ::write(fd, piece.data() + saved, piece.size() - saved);
        if (n < 0) {
            if (errno == EINTR) continue;
            state.write_errno = errno;
            return false;
        }
        if (n == 0) {
            state.short_write = short_write(piece.size(), saved);
            return false;
        }
        saved += static_cast<size_t>(n);
    }
    return true;
}

// A failure of a download, and whether it came from a stop of sync rather than the record.
struct Failed {
    QError error;
    bool stopped = false;
};

std::expected<void, Failed> fetch_into_place(const Syncer& worker, api::Api& api,
                                             const std::string& url, const std::string& target) {
    auto endpoint = config::get(config::API_ENDPOINT);
    if (!endpoint) return std::unexpected(Failed{QError(std::move(endpoint).error())});
    const bool credentials = sends_credentials(url, *endpoint);

    // Its temporary file is no leftover for the start of sync to clear.
    const notes::files::InUse writing(target);
    std::string temp_path = notes::files::temporary_path(target);
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Failed{io_error(errno)});
    TempFile temp(std::move(temp_path), fd);

    SinkState state;
    http::Request request;
    request.method = http::Method::Get;
    request.url = url;
    request.read_timeout = FETCH_TIMEOUT;
    request.total_timeout = transfer_total();
    request.cancelled = worker.stop_check();
    if (credentials) {
        api.set_auth_headers(request.headers);
        request.credential_origin = http::origin_of(http::escape_url(*endpoint)).value_or("");
    }
    request.body_sink = [&](std::string_view piece) {
        if (worker.should_quit()) {
            state.stopped = true;
            return false;
        }
        return write_piece(temp.fd(), piece, state);
    };
    // A client of its own for each file: nothing of one download rides into the next.
    http::Client client(http::ClientOptions{.reuse_connections = false});
    http::Outcome outcome = client.perform(std::move(request));

    if (state.stopped || (!outcome && outcome.error().cancelled)) {
        return std::unexpected(Failed{QError::msg("download stopped: sync is stopping"), true});
    }
    if (state.write_errno != 0) return std::unexpected(Failed{io_error(state.write_errno)});
    if (state.short_write) return std::unexpected(Failed{std::move(*state.short_write)});
    if (!outcome) return std::unexpected(Failed{QError::msg(outcome.error().message)});
    if (const auto& body_error = outcome->body_error; body_error)
        return std::unexpected(Failed{QError::msg(body_error->message)});
    // A redirect that was not followed (to nowhere, or to an address of another kind) is no
    // file either: only a 2xx answer is.
    if (outcome->status < 200 || outcome->status > 299) {
        return std::unexpected(Failed{QError::wrap(
            QError::api(outcome->status, ravo::json_or_string(outcome->body)), STATUS_SITE)});
    }
    if (auto placed = temp.put_in_place(target); !placed) {
        return std::unexpected(Failed{std::move(placed).error()});
    }
    return {};
}

// Downloads one record; a stop of sync comes back marked as such.
std::expected<void, Failed> download(const Syncer& worker, api::Api& api,
                                     const std::string& user_id, const SyncRecord& record) {
    const std::string& note_id = record.item_id;
    auto path = notes::files::file_path(user_id, note_id);
    if (!path) return std::unexpected(Failed{std::move(path).error()});
    const size_t slash = path->rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return std::unexpected(Failed{
            QError::wrap(QError::bad_value("bad file path: \"" + *path + "\""), BAD_PATH_SITE)});
    }
    if (auto made = env::real().create_dir(path->substr(0, slash)); !made) {
        return std::unexpected(Failed{std::move(made).error()});
    }

    auto url = api.call<std::string>(api::Method::Get,
                                     "/notes/" + api::encode_segment(note_id) + "/attachment",
                                     worker.request());
    if (!url) return std::unexpected(Failed{std::move(url).error(), worker.should_quit()});
    if (!http::origin_of(http::escape_url(*url))) {
        return std::unexpected(
            Failed{QError::bad_value("the attachment's address is not an http or https address")});
    }
    QLOG_INFO(TARGET, "FileSyncIncoming.download_file() -- grabbing file at URL {}",
              loggable_url(*url));
    return fetch_into_place(worker, api, *url, *path);
}

}  // namespace

bool sends_credentials(std::string_view url, std::string_view endpoint) {
    const auto url_origin = http::origin_of(http::escape_url(url));
    const auto endpoint_origin = http::origin_of(http::escape_url(endpoint));
    if (!url_origin || !endpoint_origin || *url_origin != *endpoint_origin) return false;
    if (url.find('\\') != std::string_view::npos) return false;
    std::string_view base = path_of(endpoint);
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string_view path = path_of(url);
    if (climbs(path)) return false;
    if (base.empty()) return true;
    return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

std::string loggable_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t host = scheme + 3;
    const size_t authority_end = std::min(url.find('/', host), url.size());
    const size_t at = url.substr(host, authority_end - host).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

Result<void> download_file(const Syncer& worker, api::Api& api, const std::string& user_id,
                           const SyncRecord& record) {
    auto done = download(worker, api, user_id, record);
    if (!done) return fail(std::move(done.error().error));
    return {};
}

Result<void> run_sync(const Syncer& worker, api::Api& api, const SharedDb& db) {
    std::vector<SyncRecord> records;
    {
        auto guard = db->lock();
        std::optional<storage::Storage>& store = *guard;
        if (!store) return fail(no_db(PASS_DB_SITE));
        records = QTRY(queue::find(*store, models::sync_record::SyncType::FileIncoming));
    }
    // A frozen download holds back nothing: it is only left aside.
    std::erase_if(records, [](const SyncRecord& r) { return r.frozen; });

    for (const SyncRecord& record : records) {
        std::optional<std::string> user_id = worker.config()->read()->user_id;
        if (!user_id) {
            return fail(QError::wrap(QError::missing_field("SyncConfig.user_id"), USER_ID_SITE));
        }
        QLOG_INFO(TARGET, "FileSyncIncoming.download_file() -- syncing file for {}",
                  record.item_id);
        auto done = download(worker, api, *user_id, record);
        if (!done) {
            if (done.error().stopped) return fail(std::move(done.error().error));
            auto guard = db->lock();
            std::optional<storage::Storage>& store = *guard;
            if (!store) return fail(no_db(FAILED_DB_SITE));
            QTRY(queue::handle_failed_sync(*store, record));
            return fail(std::move(done.error().error));
        }
        {
            auto guard = db->lock();
            std::optional<storage::Storage>& store = *guard;
            if (!store) return fail(no_db(DELETE_DB_SITE));
            QTRY(store->remove(record));
        }
        QTRY(messaging::ui_event_value("sync:file:downloaded",
                                       ravo::Value{{"note_id", record.item_id}}));
        // A pause, a stop or a newer run ends a long batch between files.
        if (worker.should_quit() || !worker.is_enabled()) return {};
    }
    return {};
}

}  // namespace quilm_core::sync::files::incoming

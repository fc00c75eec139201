// The migration run, the login check, the attachment download and saving, and the deep merge.

#include "migrate/lib.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <utility>

#include "migrate/crypto/mod.h"
#include "migrate/log.h"
#include "migrate/reply.h"
#include "migrate/user.h"
#include "migrate/util.h"
#include "unicode/utf8.h"

namespace migrate {

namespace {

namespace fs = std::filesystem;
namespace http = quilm_core::http;
using log::Level;
using ravo::Value;

constexpr std::string_view TARGET = "migrate";
constexpr auto PROFILE_TIMEOUT = 120;
constexpr auto FILE_TIMEOUT = std::chrono::seconds(120);
// Attempts of one attachment download: the first and five more.
constexpr uint8_t LAST_ATTEMPT = 5;

// One run at a time holds the migration folder.
std::mutex& run_lock() {
    static std::mutex m;
    return m;
}

void info(const util::Host& host, std::string_view line) {
    host.write(Level::Info, TARGET, line);
}
void warn(const util::Host& host, std::string_view line) {
    host.write(Level::Warn, TARGET, line);
}

MError io_error(const std::error_code& ec) {
    return MError::io(dyn_error::IoError::from_errno(ec.value() != 0 ? ec.value() : EIO));
}

// An address as it may be logged: without its query or fragment, which may hold a signature.
std::string_view without_query(std::string_view address) {
    return address.substr(0, address.find_first_of("?#"));
}

// The path of an absolute address (from the first "/" after the authority up to the query),
// "" when it has none.
std::string_view path_of(std::string_view address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::string_view rest = without_query(address.substr(scheme + 3));
    const size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

bool has_dot_segment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string segment(path.substr(start, end - start));
        for (auto& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (segment == "." || segment == ".." || segment.find("%2e") != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

void error_event(const Progress& progress, std::string item_id, std::string msg,
                 std::string_view subtype) {
    progress("error", Value{{"item_id", std::move(item_id)},
                            {"msg", std::move(msg)},
                            {"subtype", subtype},
                            {"type", "decrypt"}});
}

MResult<Value> merged(const Value& record, const Value& decrypted) {
    Value copy = record;
    return deep_merge(copy, decrypted);
}

MError os_error(int code) {
    return MError::io(dyn_error::IoError::from_errno(code != 0 ? code : EIO));
}

// Writes all of `bytes` at the descriptor's offset; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// A file of this run in the migration folder, made the user's alone (0600, whatever the umask)
// under a fresh name that no file there has. `unnamed` takes the name away at once: such a file
// lives only as long as it is open, and nothing of it is left after a crash.
class ScratchFile {
public:
    static MResult<ScratchFile> make(const std::string& folder, std::string_view prefix,
                                     bool unnamed) {
        // Opened by open(2) under a name made here, not by mkstemp: a descriptor made inside the
        // C library is unknown to the thread sanitizer, which then reports its close as a race
        // with whatever another thread last did under the same number.
        for (int attempt = 0; attempt < 16; ++attempt) {
            uint64_t random = 0;
            if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
                return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
            }
            const std::string path =
                (fs::path(folder) / (std::string(prefix) + std::to_string(random))).string();
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
            ScratchFile file(fd, unnamed ? std::string() : path);
            if (unnamed && ::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
            return file;
        }
        return std::unexpected(os_error(EEXIST));
    }
    ScratchFile(ScratchFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), error_(other.error_) {}
    ScratchFile& operator=(ScratchFile&&) = delete;
    ~ScratchFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The file's name; empty for an unnamed one.
    const std::string& path() const { return path_; }
    // Empties the file for a new content.
    bool restart() {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
            error_ = errno;
            return false;
        }
        return true;
    }
    // Appends a piece; false (the cause kept) when it cannot be written.
    bool write(std::string_view piece) {
        if (error_ != 0) return false;
        error_ = write_all(fd_, piece);
        return error_ == 0;
    }
    // The errno of a write or restart that failed, 0 when none did.
    int error() const { return error_; }
    // Back to the first byte, for reading.
    MResult<void> rewind() {
        if (::lseek(fd_, 0, SEEK_SET) != 0)
            return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
        return {};
    }
    MResult<size_t> read(std::span<char> into) {
        for (;;) {
            const ssize_t n = ::read(fd_, into.data(), into.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR)
                return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
        }
    }
    // Closes the file, telling a failure to finish its writes.
    MResult<void> close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0)
            return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
        return {};
    }

private:
    ScratchFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    int error_ = 0;
};

// Where one download puts the attachment's bytes. Each attempt starts it anew, so that what an
// attempt that broke off had written never stays.
class Target {
public:
    virtual ~Target() = default;
    // Empties it for an attempt; false when that fails (local_error() says why).
    virtual bool restart() = 0;
    // Takes the next piece; false when it cannot (local_error() says why).
    virtual bool write(std::string_view piece) = 0;
    // The errno of this device's own failure to keep the bytes, 0 when there was none.
    virtual int local_error() const = 0;
};

class MemoryTarget final : public Target {
public:
    bool restart() override {
        bytes.clear();
        return true;
    }
    bool write(std::string_view piece) override {
        bytes.append(piece);
        return true;
    }
    int local_error() const override { return 0; }
    std::string bytes;
};

class FileTarget final : public Target {
public:
    explicit FileTarget(ScratchFile& file) : file_(file) {}
    bool restart() override { return file_.restart(); }
    bool write(std::string_view piece) override { return file_.write(piece); }
    int local_error() const override { return file_.error(); }

private:
    ScratchFile& file_;
};

// The bytes at an address the older server handed out, into `target`. Only an address under
// the endpoint gets the login's credentials. The body goes to the target piece by piece,
// whatever its size; only an error's text is held in memory (up to api::SMALL_BODY_CAP).
MResult<void> fetch_file(const std::string& address, std::string_view endpoint, const api::Api& api,
                         Target& target) {
    const util::Host& host = api.host();
    auto origin = http::origin_of(address);
    if (!origin) {
        return std::unexpected(MError::boxed(dyn_error::make<dyn_error::Message>(
            "Transport", "the file address is not an http or https address")));
    }
    if (!target.restart()) return std::unexpected(os_error(target.local_error()));
    http::Request request;
    request.url = address;
    request.read_timeout = FILE_TIMEOUT;
    // However large the file is, it may take its time; a stall still ends the call.
    request.total_timeout = api::STREAM_TOTAL_TIMEOUT;
    request.max_body_size = api::SMALL_BODY_CAP;
    uint64_t received = 0;
    request.body_sink = [&target, &received](std::string_view piece) {
        received += piece.size();
        return target.write(piece);
    };
    bool credentials = false;
    if (const auto& auth = api.auth(); auth && under_endpoint(address, endpoint)) {
        request.headers.set("Authorization", *auth);
        request.credential_origin = *origin;
        credentials = true;
    }
    // With credentials no redirect is followed (a hop could leave the endpoint's path); a storage
    // address without them may redirect as it likes.
    http::Client client(
        http::ClientOptions{.reuse_connections = false, .max_redirects = credentials ? 0 : 10});
    auto outcome = client.perform(std::move(request));
    if (target.local_error() != 0) return std::unexpected(os_error(target.local_error()));
    if (!outcome) {
        warn(host, "migrate::download_file() -- download error: " + outcome.error().message);
        return std::unexpected(api::transport_error(outcome.error()));
    }
    http::Response& res = *outcome;
    if (res.body_error)
        return std::unexpected(MError::io(dyn_error::IoError::custom(res.body_error->message)));
    if (res.status >= 200 && res.status <= 299) return {};
    // An answer that is no success but whose body went to the target has no text to tell.
    if (received > 0) return std::unexpected(MError::api(res.status, "<unknown>"));
    if (auto bad = quilm_core::unicode::utf8_error(res.body))
        return std::unexpected(MError::boxed(dyn_error::make<dyn_error::Message>("Utf8", *bad)));
    return std::unexpected(MError::api(res.status, std::move(res.body)));
}

// One attempt of a download from its address request on. `give_up` is set for a failure that
// another attempt cannot mend (the endpoint is not configured, the bytes cannot be kept here).
MResult<void> download_once(const std::string& note_id, const api::Api& api, Target& target,
                            bool& give_up) {
    const util::Host& host = api.host();
    info(host, "migrate::download_file() -- grabbing note file url " + note_id);
    auto address = api.call<std::string>(
        http::Method::Get, "/notes/" + http::encode_segment(note_id) + "/file?disable_redirect=1",
        api::ApiReq{}.secret_answer());
    if (!address) {
        warn(host,
             "migrate::download_file() -- error grabbing file url: " + address.error().display());
        return std::unexpected(std::move(address).error());
    }
    info(host,
         fmt::format("migrate::download_file() -- grabbing file {}", without_query(*address)));
    auto endpoint = host.config_text({"api", "v6", "endpoint"});
    if (!endpoint) {
        give_up = true;
        return std::unexpected(MError::json(std::move(endpoint).error()));
    }
    auto fetched = fetch_file(*address, *endpoint, api, target);
    if (!fetched) {
        give_up = target.local_error() != 0;
        warn(host, "migrate::download_file() -- download error: " + fetched.error().display());
    }
    return fetched;
}

// Up to six attempts in all from `attempt` on (each runs both requests again).
MResult<void> download_into(const std::string& note_id, const api::Api& api, Target& target,
                            uint8_t attempt) {
    for (;; ++attempt) {
        bool give_up = false;
        auto done = download_once(note_id, api, target, give_up);
        if (done || give_up || attempt >= LAST_ATTEMPT) return done;
    }
}

// The migration folder, made when missing: the user's alone, whatever the umask.
MResult<std::string> make_folder(const util::Host& host) {
    std::string folder = MTRY(host.file_folder());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(io_error(ec));
    return folder;
}

// The plaintext of an attachment as standard base64, made as the plaintext comes, in a text
// allocated once for the most the plaintext can be.
class Base64Plain final : public crypto::PlainSink {
public:
    void expect(uint64_t most) override {
        text_.reserve(static_cast<size_t>(crypto::low::Base64Writer::encoded_size(most)));
    }
    void write(crypto::ByteView piece) override { writer_.update(piece, text_); }
    std::string finish() && {
        writer_.finish(text_);
        return std::move(text_);
    }
    // Wipes what was made of a payload that did not open.
    void drop() {
        if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
        text_.clear();
    }

private:
    crypto::low::Base64Writer writer_;
    std::string text_;
};

// An attachment file of the migration folder, read in pieces.
class FileSource final : public crypto::PayloadSource {
public:
    explicit FileSource(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st{};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<uint64_t>(st.st_size);
            ok_ = true;
        }
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    uint64_t size() const override { return size_; }
    crypto::Result<void> read(uint64_t offset, std::span<uint8_t> out) override {
        while (!out.empty()) {
            const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int code = n < 0 ? errno : EIO;
                return std::unexpected(crypto::CryptoError::boxed(
                    dyn_error::make<dyn_error::IoError>(dyn_error::IoError::from_errno(code))));
            }
            offset += static_cast<uint64_t>(n);
            out = out.subspan(static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_;
    uint64_t size_ = 0;
    bool ok_ = false;
};

MResult<MigrateResult> run(const MigrateLogin& login, const Progress& progress,
                           const util::Host& host) {
    // A file left by an earlier run that failed must not become an attachment of this one.
    {
        const std::string folder = MTRY(host.file_folder());
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    MigrateProfile profile = MTRY(get_profile(login.user_id, login.auth, progress, host));
    MigrateProfile decrypted = MTRY(decrypt_profile(login.key, profile, progress, host));
    const std::string folder = MTRY(host.file_folder());
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    return MigrateResult{std::move(decrypted.boards), std::move(decrypted.notes)};
}

}  // namespace

bool under_endpoint(std::string_view address, std::string_view endpoint) {
    const auto origin = http::origin_of(address);
    if (!origin || origin != http::origin_of(endpoint)) return false;
    const std::string_view path = path_of(address);
    std::string_view base = path_of(endpoint);
    if (has_dot_segment(path)) return false;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.empty()) return true;
    return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

MResult<MigrateResult> migrate(const MigrateLogin& login, const Progress& progress,
                               const util::Host& host) {
    std::lock_guard hold(run_lock());
    return run(login, progress, host);
}

MResult<MigrateProfile> get_profile(const std::string& user_id, const std::string& auth,
                                    const Progress& progress, const util::Host& host) {
    api::Api api(host);
    MTRY(api.set_auth(auth));
    info(host, "migrate::get_profile() -- grab profile (/sync/full)");
    // The reply goes to a file of the migration folder as it arrives and is read back from there
    // record by record: it is never whole in memory.
    const std::string folder = MTRY(make_folder(host));
    ScratchFile reply = MTRY(ScratchFile::make(folder, ".profile-", true));
    auto received =
        api.call_into(http::Method::Get, "/sync/full", api::ApiReq{}.timeout(PROFILE_TIMEOUT),
                      [&reply](std::string_view piece) { return reply.write(piece); });
    if (reply.error() != 0) return std::unexpected(os_error(reply.error()));
    if (!received) return std::unexpected(std::move(received).error());
    MTRY(reply.rewind());

    // What each record of this user makes of the profile, in the order of the reply; records of
    // other users, without data or of other types are dropped as they are read.
    struct Kept {
        enum class Kind { NoOwner, Keychain, Board, Note };
        Kind kind;
        std::string type;
        Value data;
    };
    std::vector<Kept> kept;
    reply::Handler handler;
    handler.record = [&kept, &user_id](SyncRecord record) {
        if (!record.data) return;
        Value& data = *record.data;
        auto owner = ravo::get<std::string>({"user_id"}, data);
        if (!owner) {
            kept.push_back({Kept::Kind::NoOwner, std::move(record.type), nullptr});
            return;
        }
        if (*owner != user_id) return;
        if (record.type == "keychain") {
            kept.push_back({Kept::Kind::Keychain, {}, std::move(data)});
        } else if (record.type == "board") {
            kept.push_back({Kept::Kind::Board, {}, std::move(data)});
        } else if (record.type == "note") {
            kept.push_back({Kept::Kind::Note, {}, std::move(data)});
        }
    };
    handler.restart = [&kept] { kept.clear(); };
    MTRY(reply::read_sync_reply([&reply](std::span<char> into) { return reply.read(into); },
                                handler));
    MTRY(reply.close());
    info(host, "migrate::get_profile() -- got profile, processing");
    progress("profile-download", nullptr);

    MigrateProfile profile;
    std::vector<std::string> file_ids;
    uint64_t items = 0;
    for (Kept& k : kept) {
        switch (k.kind) {
            case Kept::Kind::NoOwner:
                progress("error", Value{{"msg", "missing user_id field for " + k.type},
                                        {"type", "missing_data"}});
                break;
            case Kept::Kind::Keychain:
                profile.keychain.push_back(std::move(k.data));
                break;
            case Kept::Kind::Board:
                profile.boards.push_back(std::move(k.data));
                ++items;
                break;
            case Kept::Kind::Note:
                if (k.data.is_object() && k.data.contains("file")) {
                    file_ids.push_back(MTRY(ravo::get<std::string>({"id"}, k.data)));
                    ++items;
                }
                profile.notes.push_back(std::move(k.data));
                ++items;
                break;
        }
    }
    kept.clear();
    progress("profile-items", items);
    progress("files-pre-download", file_ids.size());
    info(host, fmt::format("migrate::get_profile() -- profile processed (got {} items, {} files)",
                           items, file_ids.size()));

    for (const std::string& note_id : file_ids) {
        progress("file-pre-download", Value::array({note_id}));
        if (!util::is_plain_name(note_id)) continue;
        // Each download streams into a file of its own, which takes the note's name only once
        // the download is whole: a download that failed leaves nothing to be read back.
        auto made = ScratchFile::make(folder, ".download-", false);
        if (!made) {
            warn(host, fmt::format(
                           "Migration::get_profile() -- failed to save file to disk (note {}): {}",
                           note_id, made.error().display()));
            return std::unexpected(std::move(made).error());
        }
        ScratchFile& file = *made;
        FileTarget target(file);
        auto downloaded = download_into(note_id, api, target, 0);
        if (!downloaded && target.local_error() == 0) {
            std::error_code ec;
            fs::remove(file.path(), ec);
            const std::string why = downloaded.error().display();
            host.write(Level::Error, TARGET,
                       fmt::format("migrate::get_profile() -- error downloading file (note {}): {}",
                                   note_id, why));
            progress("error", Value{{"msg", why}, {"note_id", note_id}, {"type", "file-download"}});
            continue;
        }
        MResult<void> saved;
        if (downloaded) {
            progress("file-download", note_id);
            info(host,
                 fmt::format("migrate::get_profile() -- got file data, saving (note {})", note_id));
            saved = file.close();
            std::error_code ec;
            if (saved) fs::rename(file.path(), fs::path(folder) / note_id, ec);
            if (ec) saved = std::unexpected(io_error(ec));
        } else {
            // The bytes could not be kept on this device: as for a file that cannot be saved.
            saved = std::unexpected(std::move(downloaded).error());
        }
        if (!saved) {
            std::error_code ec;
            fs::remove(file.path(), ec);
            warn(host, fmt::format(
                           "Migration::get_profile() -- failed to save file to disk (note {}): {}",
                           note_id, saved.error().display()));
            return std::unexpected(std::move(saved).error());
        }
    }
    return profile;
}

MResult<MigrateProfile> decrypt_profile(const Key& key, const MigrateProfile& profile,
                                        const Progress& progress, const util::Host& host) {
    progress("decrypt-start", nullptr);
    MigrateProfile out;
    for (const Value& entry : profile.keychain) {
        auto value = decrypt_val(key, entry);
        if (!value) {
            const std::string id =
                ravo::get_opt<std::string>({"id"}, entry).value_or(std::string("<no id>"));
            warn(host, "migrate::decrypt_profile() -- error decrypting keychain entry: " + id);
            error_event(progress, id, value.error().display(), "keychain");
            continue;
        }
        out.keychain.push_back(MTRY(merged(entry, *value)));
    }

    KeyTable keys;
    for (const Value& board : profile.boards) {
        auto id = ravo::get<std::string>({"id"}, board);
        if (!id) {
            const std::string why = id.error().display();
            warn(host, "migrate::decrypt_profile() -- missing board id? weird: " + why);
            error_event(progress, "<no id>", "board id not present: " + why, "board");
            continue;
        }
        if (auto found = find_key(out.keychain, keys, board)) keys.insert_or_assign(*id, *found);
    }
    for (const Value& board : profile.boards) {
        auto id = ravo::get<std::string>({"id"}, board);
        if (!id) continue;
        auto found = find_key(out.keychain, keys, board);
        if (!found) {
            const std::string why = found.error().display();
            warn(host, fmt::format("migrate::decrypt_profile() -- cannot find key for board {}: {}",
                                   *id, why));
            error_event(progress, *id, "can't find board key: " + why, "board");
            continue;
        }
        keys.insert_or_assign(*id, *found);
        auto value = decrypt_val(*found, board);
        if (!value) {
            const std::string why = value.error().display();
            warn(host, fmt::format("migrate::decrypt_profile() -- cannot decrypt board {}: {}", *id,
                                   why));
            error_event(progress, *id, why, "board");
            continue;
        }
        progress("decrypt-item", "board");
        out.boards.push_back(MTRY(merged(board, *value)));
    }

    for (const Value& note : profile.notes) {
        auto id = ravo::get<std::string>({"id"}, note);
        if (!id) {
            const std::string why = id.error().display();
            warn(host, "migrate::decrypt_profile() -- missing note id? weird: " + why);
            error_event(progress, "<no id>", "note id not present: " + why, "note");
            continue;
        }
        auto found = find_key(out.keychain, keys, note);
        if (!found) {
            const std::string why = found.error().display();
            warn(host, fmt::format("migrate::decrypt_profile() -- cannot find key for note {}: {}",
                                   *id, why));
            error_event(progress, *id, "can't find note key: " + why, "note");
            continue;
        }
        keys.insert_or_assign(*id, *found);
        const Key& note_key = *found;
        auto value = decrypt_val(note_key, note);
        if (!value) {
            const std::string why = value.error().display();
            warn(host,
                 fmt::format("migrate::decrypt_profile() -- cannot decrypt note {}: {}", *id, why));
            error_event(progress, *id, why, "note");
            continue;
        }
        const bool has_file = note.is_object() && note.contains("file");
        if (has_file) {
            auto meta = decrypt_val(note_key, note["file"]);
            if (!meta) {
                const std::string why = meta.error().display();
                warn(host, fmt::format(
                               "migrate::decrypt_profile() -- cannot decrypt note {} file meta: {}",
                               *id, why));
                error_event(progress, *id, "cannot decrypt note file meta: " + why, "note");
            } else {
                MTRY(deep_merge(*value, Value{{"file", std::move(*meta)}}));
            }
        }
        progress("decrypt-item", "note");
        Value result = MTRY(merged(note, *value));
        if (auto content = get_file(*id, note_key, note, host)) {
            progress("decrypt-item", "file");
            // The member is made first and the content moved into it: it is never copied.
            auto set = ravo::set({"file", "filedata"}, result, Value::object());
            if (!set) {
                const std::string why = set.error().display();
                warn(host,
                     fmt::format("migrate::decrypt_profile() -- cannot decrypt note {} file: {}",
                                 *id, why));
                error_event(progress, *id, why, "note-file");
            } else {
                result["file"]["filedata"]["data"] = std::move(*content);
            }
        }
        out.notes.push_back(std::move(result));
    }
    return out;
}

MResult<Key> find_key(const std::vector<Value>& keychain, const KeyTable& keys, const Value& item) {
    const std::string id = MTRY(ravo::get<std::string>({"id"}, item));
    for (const Value& entry : keychain) {
        if (ravo::get_opt<std::string>({"item_id"}, entry) != id) continue;
        if (auto k = ravo::get_opt<Key>({"k"}, entry)) return std::move(*k);
    }
    using Reference = std::map<std::string, std::string>;
    const auto refs = ravo::get_opt<std::vector<Reference>>({"keys"}, item);
    for (const Reference& ref : refs.value_or(std::vector<Reference>{})) {
        const auto wrapped = ref.find("k");
        if (wrapped == ref.end()) continue;
        const auto other = std::find_if(ref.begin(), ref.end(),
                                        [](const auto& member) { return member.first != "k"; });
        if (other == ref.end()) continue;
        const auto other_key = keys.find(other->second);
        if (other_key == keys.end()) continue;
        auto payload = detect_old_format(wrapped->second);
        if (!payload) continue;
        auto plain = crypto::decrypt(other_key->second, *payload);
        if (!plain) continue;
        return Key(std::move(*plain));
    }
    return std::unexpected(MError::not_found("key not found for " + id));
}

std::optional<std::string> get_file(const std::string& note_id, const Key& key, const Value& note,
                                    const util::Host& host) {
    if (!note.is_object() || !note.contains("file")) return std::nullopt;
    if (!util::is_plain_name(note_id)) return std::nullopt;
    auto folder = host.file_folder();
    if (!folder) return std::nullopt;
    FileSource in(fs::path(*folder) / note_id);
    if (!in.ok()) return std::nullopt;
    Base64Plain content;
    if (!crypto::decrypt_stream(key, in, content)) {
        content.drop();
        return std::nullopt;
    }
    return std::move(content).finish();
}

MResult<std::optional<MigrateLogin>> check_login(const std::string& username,
                                                 const std::string& password,
                                                 const util::Host& host) {
    api::Api api(host);
    std::optional<MError> last;
    for (const uint16_t version : {uint16_t{1}, uint16_t{0}}) {
        auto [key, auth] = MTRY(user::generate_auth(username, password, version, host));
        MTRY(api.set_auth(auth));
        auto id = api.call<std::string>(http::Method::Post, "/auth", api::ApiReq{});
        if (id) return MigrateLogin{std::move(*id), std::move(auth), std::move(key)};
        last.emplace(std::move(id).error());
    }
    // A refusal (a status of 4xx) is the answer "no"; anything else means the server could not
    // be asked, which is no login either but is worth a line.
    if (last &&
        !(last->kind() == MError::Kind::Api && last->status() >= 400 && last->status() <= 499)) {
        warn(host,
             "migrate::check_login() -- the older server could not be asked: " + last->display());
    }
    return std::optional<MigrateLogin>();
}

MResult<std::string> download_file(const std::string& note_id, const api::Api& api,
                                   uint8_t attempt) {
    MemoryTarget target;
    MTRY(download_into(note_id, api, target, attempt));
    return std::move(target.bytes);
}

MResult<std::string> save_file(const std::string& name, std::string bytes, const util::Host& host) {
    const std::string folder = MTRY(host.file_folder());
    if (!util::is_plain_name(name))
        return std::unexpected(MError::bad_value("the file name is not a plain name"));
    const fs::path path = fs::path(folder) / name;
    {
        // Made the user's alone (0600, whatever the umask) before any byte goes in.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
        const int code = ::fchmod(fd, 0600) == 0 ? 0 : errno;
        ::close(fd);
        if (code != 0) return std::unexpected(MError::io(dyn_error::IoError::from_errno(code)));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
    return path.string();
}

MResult<Value> deep_merge(Value& target, const Value& source) {
    if (!target.is_object() || !source.is_object())
        return std::unexpected(MError::bad_value("deep_merge() -- bad objects passed"));
    for (const auto& [key, value] : source.items()) {
        if (value.is_object()) {
            Value& member = target[key];
            if (member.is_null()) member = Value::object();
            if (!member.is_object()) {
                return std::unexpected(MError::bad_value(
                    "deep_merge() -- trying to merge an object into a non-object"));
            }
            MTRY(deep_merge(member, value));
        } else {
            target[key] = value;
        }
    }
    return target;
}

}  // namespace migrate

std::expected<migrate::SyncRecord, std::string> ravo::Reader<migrate::SyncRecord>::read(
    const ravo::Value& v) {
    return migrate::reply::record_of(ravo::Value(v));
}

std::expected<migrate::SyncResponse, std::string> ravo::Reader<migrate::SyncResponse>::read(
    const ravo::Value& v) {
    if (!v.is_object()) return std::unexpected(ravo::invalid_type(v, "struct SyncResponse"));
    migrate::SyncResponse out;
    const auto records = v.find("records");
    if (records == v.end()) return out;
    auto list = ravo::Reader<std::vector<migrate::SyncRecord>>::read(*records);
    if (!list) return std::unexpected(std::move(list).error());
    out.records = std::move(*list);
    return out;
}

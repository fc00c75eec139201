/*
 * Runs an HTTP or HTTPS sync service inside the test process, with its accounts, records,
 * attachments and shared spaces held in memory. handle() records a request, lets a matching
 * injected fault take over or wrap the answer, and otherwise passes it to route(). Changes become
 * records in one list, numbered per user by a rising sync id, and GET /sync streams those above
 * the id a client names. Worker threads share this state under lock_, which the methods ending in
 * _locked expect their caller to hold. changed_ wakes long polls, waiting tests and held answers,
 * so code that stores a record notifies it afterwards.
 */
#include "support/sync_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace quilm_test {

namespace {

using nlohmann::json;

std::string lower(std::string s) {
    // The detour through unsigned char is needed because tolower is undefined for negative values,
    // which a plain char above 127 may be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<json> body_json(const httplib::Request& req) {
    // Parsed with exceptions off: bad JSON gives a discarded value, which becomes nullopt here, so
    // the routes can answer 400 without a try block.
    json v = json::parse(req.body, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// "Basic dXNlcjphdXRo" -> ("user", "auth").
std::optional<std::pair<std::string, std::string>> basic_credentials(const std::string& header) {
    if (!header.starts_with("Basic ")) return std::nullopt;
    const std::string b64 = header.substr(6);
    // Base64 text is longer than the bytes it stands for, so its own length is room enough; `len`
    // then cuts the buffer to what was decoded. With no end pointer given, libsodium fails on text
    // it cannot read to the end.
    std::string bin(b64.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(),
                          b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bin.resize(len);
    // Split at the first colon, so the second part may hold more of them: "ann:x:y" gives "ann"
    // and "x:y". Text without a colon is no credentials at all.
    const size_t colon = bin.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(bin.substr(0, colon), bin.substr(colon + 1));
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // What stays as it is are the unreserved characters of a URI. A "/" is not among them, so
        // the note id "a/b" goes into a file URL as "a%2Fb" and remains one segment.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The path of a raw request target, split at "/" and each segment percent-decoded, so that an
// id holding an encoded "/" stays one segment.
std::vector<std::string> path_segments(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    size_t start = path.starts_with('/') ? 1 : 0;
    // The comparison includes the end of the path, so that a closing slash counts as an empty
    // segment: "/spaces/a/" gives "spaces", "a" and "". The number of segments decides the route
    // in space_call_locked(), so that path does not pass for "/spaces/a".
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        std::string segment;
        for (size_t i = start; i < end; ++i) {
            const auto hex = [&](size_t k) {
                return std::isxdigit(static_cast<unsigned char>(path[k])) != 0;
            };
            // Both digits must lie inside this segment. An escape that is cut short or not
            // hexadecimal, such as "%4" or "%zz", is kept letter by letter, so stoi never sees
            // text it would throw on.
            if (path[i] == '%' && i + 2 < end && hex(i + 1) && hex(i + 2)) {
                segment += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                segment += path[i];
            }
        }
        out.push_back(std::move(segment));
        start = end + 1;
    }
    return out;
}

// What each role of a space may do, in the order of the permission list.
const std::vector<std::string>& role_permissions(const std::string& role) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"owner",
         {"edit-space", "delete-space", "set-space-owner", "edit-space-member",
          "delete-space-member", "add-space-invite", "edit-space-invite", "delete-space-invite",
          "add-board", "edit-board", "delete-board", "add-note", "edit-note", "delete-note"}},
        {"admin",
         {"edit-space", "edit-space-member", "delete-space-member", "add-space-invite",
          "edit-space-invite", "delete-space-invite", "add-board", "edit-board", "delete-board",
          "add-note", "edit-note", "delete-note"}},
        {"moderator",
         {"add-board", "edit-board", "delete-board", "add-note", "edit-note", "delete-note"}},
        {"member", {"add-note", "edit-note", "delete-note"}},
        {"guest", {}},
    };
    static const std::vector<std::string> none;
    auto it = table.find(role);
    // Both results are references to statics, so they outlive the call. An unknown or empty role
    // gets the empty list and is thereby allowed nothing.
    return it == table.end() ? none : it->second;
}

bool role_allows(const std::string& role, const std::string& permission) {
    const auto& allowed = role_permissions(role);
    return std::find(allowed.begin(), allowed.end(), permission) != allowed.end();
}

// A role an invite may give: any but the owner's.
bool invitable_role(const json& role) {
    // A JSON value that is not a string equals none of these, so a missing role, a null or a
    // number is refused without a type check.
    return role == "admin" || role == "moderator" || role == "member" || role == "guest";
}

// Gives the empty string when `v` is no object, the key is missing or its value is not a string.
// Callers treat these cases alike, so a number given as an id counts as no id.
std::string text_of(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What names one board, note or file of a shared space: its type and its id.
std::string item_key(const std::string& type, const std::string& item_id) {
    std::string key = type;
    key += '\n';
    key += item_id;
    return key;
}

std::string now_text() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // The reentrant form, since several workers may ask for the time at once.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A user id as a space's "user_id": a JSON integer when it is one.
json user_id_value(const std::string& id) {
    // Eighteen digits fit a 64-bit integer whatever they are, so stoll cannot overflow here. An id
    // that is empty, longer or not all digits stays a string.
    if (!id.empty() && id.size() < 19 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoll(id);
    return id;
}

// The pointer goes into the vector itself, so a caller can change the member in place; adding or
// removing members makes it invalid.
json* find_member(std::vector<json>& members, const std::string& user_id) {
    for (json& m : members)
        if (text_of(m, "user_id") == user_id) return &m;
    return nullptr;
}

void set_role(json& member, const std::string& role) {
    member["role"] = role;
    // Written together with the role, so the list clients read agrees with what role_allows()
    // decides from the role's name.
    member["permissions"] = role_permissions(role);
    member["updated"] = now_text();
}

// Absent ids are left out rather than written as null. When publish_space_locked() stored nothing
// for the caller, "sync_ids" is therefore an empty or shorter list.
json ids_of(std::initializer_list<std::optional<int64_t>> ids) {
    json out = json::array();
    for (const auto& id : ids)
        if (id) out.push_back(*id);
    return out;
}

// The socket inode of the TCP connection with these two ports, from the kernel's table of
// connections ("/proc/net/tcp" and "tcp6": "sl local rem st ... uid timeout inode"), or 0.
unsigned long connection_inode(int local_port, int remote_port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            // The queue sizes form one word and so do the timer fields, which makes the inode the
            // tenth word. A line with fewer words, or with no number there, is passed over.
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            const auto port = [](const std::string& address) {
                const auto colon = address.rfind(':');
                return colon == std::string::npos ? -1
                                                  : static_cast<int>(std::strtol(
                                                        address.c_str() + colon + 1, nullptr, 16));
            };
            // The kernel writes ports in hexadecimal: "0100007F:1F90" is port 8080. Connections
            // that no longer belong to a descriptor are listed with inode 0, which could not be
            // looked up.
            if (port(local) == local_port && port(remote) == remote_port && inode != 0) {
                return inode;
            }
        }
    }
    return 0;
}

// The server library keeps a connection's socket to itself; the socket of this request is the
// descriptor of this process that names the connection with the request's two ports (the client
// of a test may live in the same process, but its connection has the two the other way round).
// Descriptors are told apart by their names alone, so no descriptor another thread may be
// closing is touched.
int connection_socket(const httplib::Request& req) {
    const unsigned long inode = connection_inode(req.local_port, req.remote_port);
    if (inode == 0) return -1;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    // The error code keeps this from throwing: if the directory cannot be read the loop is empty
    // and -1 comes back. Each link has an error code of its own, because a descriptor may be
    // closed by another thread between being listed and being read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string() == wanted) {
            return std::atoi(entry.path().filename().c_str());
        }
    }
    return -1;
}

// Ends the connection of `req` before anything is sent: with `reset` the socket goes with a zero
// linger (so the peer gets an RST), otherwise it is shut down (the peer reads the end of the
// stream). Its descriptor is taken over by /dev/null, where the library's answer goes and whose
// first read ends the connection. The descriptor stays the library's to close, so nothing is
// closed twice.
bool end_connection(const httplib::Request& req, bool reset) {
    const int fd = connection_socket(req);
    if (fd < 0) return false;
    if (reset) {
        // Linger on, with zero seconds. The reset itself goes out when dup3 below drops the
        // socket, so this must be set before it.
        const linger now{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        shutdown(fd, SHUT_RDWR);
    }
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return false;
    // dup3 closes the socket and puts /dev/null in its place in one step. With a separate close,
    // another thread could be given the same number in between, and the library would later write
    // to or close that thread's file.
    const bool replaced = dup3(null_fd, fd, O_CLOEXEC) == fd;
    close(null_fd);
    return replaced;
}

// About the size of each piece a sync answer goes out in.
constexpr size_t PIECE_SIZE = size_t{64} * 1024;

// Where a generated record's note id and sync id go in its template's text. A template holding
// either text itself is dumped per copy instead.
constexpr std::string_view NOTE_ID_MARK = "@quilm-generated-note-id@";
// Both marks are made of characters that a JSON dump leaves unescaped, so they can be found in the
// dumped text exactly as written here.
constexpr std::string_view SYNC_ID_MARK = "@quilm-generated-sync-id@";

// Generated note ids: a fixed creation time (2024-01-01 in milliseconds, 12 digits) and client
// id (52 digits), then the record's number (16 digits).
constexpr std::string_view GENERATED_ID_HEAD =
    "018cc251f400"
    "9e3779b97f4a7c15f39cc0605cedc8341082276bf3a27251f86c";
// The sum of 12, 52 and 16; the assertion below checks that the fixed part fills the first 64.
constexpr size_t GENERATED_ID_SIZE = 80;
static_assert(GENERATED_ID_HEAD.size() == 64);

// Writes generated note id `i` (GENERATED_ID_SIZE characters) to `out`.
void write_generated_id(char* out, size_t i) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::copy(GENERATED_ID_HEAD.begin(), GENERATED_ID_HEAD.end(), out);
    // Fills the last 16 characters from the right, four bits at a time: number 26 ends in "001a".
    // Sixteen hex digits hold a 64-bit number, so two numbers never give the same id.
    for (size_t k = GENERATED_ID_SIZE; k > GENERATED_ID_HEAD.size(); --k) {
        out[k - 1] = HEX[i & 15];
        i >>= 4;
    }
}

}  // namespace

// ---- Recorded ----

bool Recorded::has_header(std::string_view name) const {
    const std::string n = lower(std::string(name));
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return lower(h.first) == n; });
}

// The name is compared without regard to case. When a header is repeated the first one kept in
// `headers` wins, and a missing header gives the empty string, as one without a value does;
// has_header() tells these apart.
std::string Recorded::header(std::string_view name) const {
    const std::string n = lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (lower(k) == n) return v;
    return {};
}

// Lowercased and sorted so that a test can compare with a fixed list. A header sent twice is named
// twice.
std::vector<std::string> Recorded::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(lower(h.first));
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Fault ----

Fault Fault::answer(int status, std::string body, std::string content_type) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

Fault Fault::non_utf8(int status) {
    // A lone continuation byte, an overlong "/" and a byte that never occurs in UTF-8.
    return answer(status, "\"\x80 \xc0\xaf \xff\"");
}

Fault Fault::reset() {
    Fault f;
    f.kind = Kind::Reset;
    return f;
}

Fault Fault::truncated(std::string body, size_t sent, int status) {
    Fault f;
    f.kind = Kind::Truncated;
    f.status = status;
    f.body = std::move(body);
    // Not more than the body holds, because the provider in apply_fault() reads this many bytes
    // from it. A body of 10 with `sent` 50 goes out whole.
    f.sent = std::min(sent, f.body.size());
    f.content_type = "application/json";
    return f;
}

Fault Fault::no_answer() {
    Fault f;
    f.kind = Kind::NoAnswer;
    return f;
}

Fault Fault::lose_answer() {
    Fault f;
    f.kind = Kind::LoseAnswer;
    return f;
}

Fault Fault::late_answer(std::chrono::milliseconds pause) {
    Fault f;
    f.kind = Kind::Late;
    // Here `interval` is the single wait before the answer; for a trickle it is the wait before
    // each byte.
    f.interval = pause;
    return f;
}

Fault Fault::redirect(int status, std::string location) {
    Fault f;
    f.kind = Kind::Redirect;
    f.status = status;
    f.location = std::move(location);
    return f;
}

Fault Fault::trickle(std::string body, std::chrono::milliseconds interval, int status) {
    Fault f;
    f.kind = Kind::Trickle;
    f.status = status;
    f.body = std::move(body);
    f.interval = interval;
    f.content_type = "application/json";
    return f;
}

// ---- SyncServer ----

SyncServer::SyncServer() : SyncServer(Options{}) {}

// Opens nothing: the server object, the log file and the port are made in start().
SyncServer::SyncServer(Options options) : options_(std::move(options)) {}

SyncServer::~SyncServer() {
    // The server's thread and its handlers use this object, so they must have ended before its
    // members are destroyed.
    stop();
}

// The port is known once start() has bound it, so the result names a reachable server from then
// on. A caller can give another host name for the same port.
std::string SyncServer::origin(std::string_view host) const {
    return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port_);
}

bool SyncServer::start() {
    if (options_.tls)
        server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(),
                                                       options_.key_file.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    // Catches a certificate or key that could not be loaded, before anything is bound or started.
    if (!server_->is_valid()) return false;
    if (options_.log) {
        // A log handed in stays the caller's to close. One opened by path is marked as owned, and
        // it is opened for appending, so several servers can add to one file in turn.
        log_ = options_.log;
    } else if (!options_.log_path.empty()) {
        log_ = std::fopen(options_.log_path.c_str(), "a");
        if (!log_) return false;
        own_log_ = true;
    }
    // Held answers and long polls each occupy a worker.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // High enough that the library does not end a kept connection because of the number of
    // requests it has carried.
    server_->set_keep_alive_max_count(1000000);
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(options_.keep_alive_seconds);
    // 256 times 2 to the 20th, that is 268,435,456 bytes. A larger body is turned down by the
    // library and does not reach handle().
    server_->set_payload_max_length(256u << 20);
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The pattern takes any path, so the library chooses nothing. Requests to unknown paths are
    // thereby recorded and open to faults too, and route() answers them with 404.
    server_->Get(".*", h);
    server_->Post(".*", h);
    server_->Put(".*", h);
    server_->Delete(".*", h);
    server_->Patch(".*", h);
    server_->Options(".*", h);
    if (options_.port == 0) {
        // Bound here, before the thread starts, so that port_ is set when start() returns and a
        // failure to bind can still be reported to the caller.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else {
        if (!server_->bind_to_port("127.0.0.1", options_.port)) return false;
        port_ = options_.port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Set before the wait below, because stop() does nothing without it and the timeout path needs
    // stop() to join the thread.
    started_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void SyncServer::stop() {
    // Makes a second call harmless, such as the destructor's after a test has stopped the server
    // itself.
    if (!started_) return;
    {
        // The flag changes under the lock, so a handler cannot test it, find it false and fall
        // asleep just after the notification. Waking the handlers has to come before the join: one
        // held by a fault could otherwise keep its worker for up to a minute.
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    started_ = false;
    // Taken after the join, when no handler can write to the log any more.
    std::lock_guard g(lock_);
    if (own_log_) std::fclose(log_);
    log_ = nullptr;
    own_log_ = false;
}

void SyncServer::set_log(std::FILE* log) {
    std::lock_guard g(lock_);
    if (own_log_) std::fclose(log_);
    own_log_ = false;
    log_ = log;
    // Writes out what was recorded before the log was set, so a log given late still begins with
    // the earlier requests, except those removed by clear_requests(). A null log stops the
    // logging, and the new file is not owned.
    for (const auto& r : requests_) write_log(r);
}

// A copy, since the workers go on adding requests while the test looks at it.
std::vector<Recorded> SyncServer::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

void SyncServer::clear_requests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

bool SyncServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock g(lock_);
    // Counts the requests recorded since the last clear_requests(). They are recorded before they
    // are answered, so one that a fault still holds back is counted. False means that the time ran
    // out first.
    return changed_.wait_for(g, timeout, [&] { return requests_.size() >= count; });
}

void SyncServer::inject(std::string method, std::string path, Fault fault) {
    std::lock_guard g(lock_);
    // Appended to the list, which apply_fault() searches from the front: of two faults for one
    // request the older is used up first.
    faults_.push_back({std::move(method), std::move(path), std::move(fault)});
}

void SyncServer::clear_faults() {
    std::lock_guard g(lock_);
    faults_.clear();
}

void SyncServer::set_poll_hold(std::chrono::milliseconds hold) {
    std::lock_guard g(lock_);
    // A poll already waiting keeps the hold it began with; the new one applies to polls that start
    // waiting later.
    options_.poll_hold = hold;
}

void SyncServer::set_password_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard g(lock_);
    // Read by put_user() under the lock and slept after the change is stored, so other devices can
    // see the new password while the caller still waits.
    password_reply_delay_ = delay;
}

void SyncServer::before_accept_answer(std::function<void()> meanwhile) {
    std::lock_guard g(lock_);
    before_accept_answer_ = std::move(meanwhile);
}

void SyncServer::script_sync_reply(json reply, int batches) {
    std::lock_guard g(lock_);
    // Scripts are used in the order they were added. A positive `batches` is the number of batches
    // the script serves, a negative one serves them without end, and zero is dropped unused.
    sync_scripts_.push_back({std::move(reply), nullptr, batches});
}

void SyncServer::script_sync(SyncJudge judge, int batches) {
    std::lock_guard g(lock_);
    sync_scripts_.push_back({std::nullopt, std::move(judge), batches});
}

void SyncServer::clear_sync_scripts() {
    std::lock_guard g(lock_);
    sync_scripts_.clear();
}

std::optional<SyncServer::SyncScript> SyncServer::next_sync_script() {
    std::lock_guard g(lock_);
    while (!sync_scripts_.empty() && sync_scripts_.front().batches == 0) sync_scripts_.pop_front();
    if (sync_scripts_.empty()) return std::nullopt;
    SyncScript& front = sync_scripts_.front();
    // Copied before the entry may be removed, since `front` dangles after the pop. With 2 batches
    // the first call lowers the count to 1 and the second to 0, which removes the script; a
    // negative count is left alone. The copy also lets post_sync() run the judge without holding
    // the lock.
    SyncScript taken = front;
    if (front.batches > 0 && --front.batches == 0) sync_scripts_.pop_front();
    return taken;
}

std::string SyncServer::add_user(const std::string& username, const std::string& auth, json data) {
    std::lock_guard g(lock_);
    return add_user_locked(username, auth, std::move(data));
}

std::string SyncServer::add_user_locked(const std::string& username, const std::string& auth,
                                        json data) {
    // The counter is never lowered, so the id of a deleted account is not given out again.
    std::string id = std::to_string(next_user_++);
    if (!data.is_object()) data = json::object();
    // Set after the caller's data is taken over, so an "id" or "username" it may contain is
    // replaced by the server's own.
    data["id"] = id;
    data["username"] = username;
    users_[id] = User{id, username, auth, std::move(data), {}};
    return id;
}

std::vector<std::string> SyncServer::usernames() const {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& [id, u] : users_) out.push_back(u.username);
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> SyncServer::user_id(const std::string& username) const {
    std::lock_guard g(lock_);
    for (const auto& [id, u] : users_)
        if (u.username == username) return id;
    return std::nullopt;
}

std::optional<std::string> SyncServer::user_auth(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::nullopt;
    // Returned by value, because the account may be changed or deleted as soon as the lock is
    // released.
    return it->second.auth;
}

std::optional<json> SyncServer::user_data(const std::string& id) const {
    std::lock_guard g(lock_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::nullopt;
    return it->second.data;
}

std::optional<std::string> SyncServer::attachment(const std::string& note_id) const {
    std::lock_guard g(lock_);
    auto it = attachments_.find(note_id);
    if (it == attachments_.end()) return std::nullopt;
    return it->second;
}

void SyncServer::set_attachment(const std::string& note_id, std::string bytes) {
    std::lock_guard g(lock_);
    // Stores the bytes alone. Unlike a PUT through the route, this adds no record, so the
    // account's devices are not told of it.
    attachments_[note_id] = std::move(bytes);
}

void SyncServer::set_file_origin(std::string origin) {
    std::lock_guard g(lock_);
    // While this is not empty, a GET for an attachment answers with a URL at that origin and does
    // not check that the attachment exists.
    file_origin_ = std::move(origin);
}

std::vector<json> SyncServer::records(const std::string& user_id) const {
    std::lock_guard g(lock_);
    std::vector<json> out;
    // Gives stored records alone. Generated notes are kept as ranges of sync ids and have no entry
    // in items_.
    for (const auto& i : items_)
        if (i.user_id == user_id) out.push_back(i.record);
    return out;
}

int64_t SyncServer::last_sync_id(const std::string& user_id) const {
    std::lock_guard g(lock_);
    auto it = last_sync_.find(user_id);
    // The ids taken by generated notes are included, and 0 means that the user has no record yet.
    return it == last_sync_.end() ? 0 : it->second;
}

std::vector<std::string> SyncServer::feedback() const {
    std::lock_guard g(lock_);
    return feedback_;
}

std::optional<json> SyncServer::space(const std::string& space_id) const {
    std::lock_guard g(lock_);
    auto it = spaces_.find(space_id);
    if (it == spaces_.end()) return std::nullopt;
    return space_json_locked(it->second);
}

std::optional<std::string> SyncServer::invite_body(const std::string& space_id,
                                                   const std::string& invite_id) const {
    std::lock_guard g(lock_);
    auto it = spaces_.find(space_id);
    if (it == spaces_.end()) return std::nullopt;
    // Gives the invite's text as the client sent it, where space() gives the parsed form.
    for (const auto& i : it->second.invites)
        if (i.id == invite_id) return i.body;
    return std::nullopt;
}

void SyncServer::hold_until_stopped(std::chrono::milliseconds cap) {
    std::unique_lock g(lock_);
    // The wait lets go of the lock, so other requests are served meanwhile. Notifications about
    // new records merely have the flag tested again and do not end the hold.
    changed_.wait_for(g, cap, [&] { return stopping_; });
}

Recorded Recorded::of(const httplib::Request& req) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
        // The server library files the peer's addresses among the headers.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
            continue;
        r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    // The body has already been decoded by the library, so this header is what still tells that it
    // came in chunks.
    r.chunked =
        lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    return r;
}

void SyncServer::handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r = Recorded::of(req);
    {
        std::lock_guard g(lock_);
        // Logged before `r` is moved into the list. Both steps share one hold of the lock, so the
        // log and requests() have the same order.
        write_log(r);
        requests_.push_back(std::move(r));
    }
    changed_.notify_all();
    // Tried after the recording, so a request that is reset or never answered can still be found
    // in requests().
    if (apply_fault(req, res)) return;
    route(req, res);
}

// The caller holds the lock, which keeps the texts of two requests apart. The body is left out,
// and an empty line ends each request.
void SyncServer::write_log(const Recorded& r) {
    if (!log_) return;
    std::string text = r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) {
        text += k;
        text += ": ";
        text += v;
        text += '\n';
    }
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), log_);
    // Flushed each time, so the log can be read while the server runs.
    std::fflush(log_);
}

bool SyncServer::apply_fault(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> f;
    {
        std::lock_guard g(lock_);
        for (auto& e : faults_) {
            // The first entry that fits and is not used up is taken. A negative `times` has no
            // limit, and an entry that has reached 0 stays in the list but no longer matches, so
            // the next one for the same path gets its turn.
            if ((e.method == "*" || e.method == req.method) &&
                (e.path == "*" || e.path == req.path) && e.fault.times != 0) {
                if (e.fault.times > 0) --e.fault.times;
                // Copied so that the lock can be released: the cases below wait, or call route(),
                // which takes the lock itself.
                f = e.fault;
                break;
            }
        }
    }
    if (!f) return false;
    switch (f->kind) {
        case Fault::Kind::Status:
            res.status = f->status;
            if (!f->content_type.empty()) res.set_header("Content-Type", f->content_type);
            // The body is assigned as it is, without passing through JSON, so the invalid bytes of
            // non_utf8() reach the client unchanged.
            res.body = f->body;
            return true;
        case Fault::Kind::NoAnswer:
            // Keeps this worker until the server stops or a minute has passed. A client still
            // waiting after that gets the 503.
            hold_until_stopped(std::chrono::minutes(1));
            res.status = 503;
            return true;
        case Fault::Kind::Redirect:
            res.status = f->status;
            res.set_header("Location", f->location);
            return true;
        case Fault::Kind::Reset:
            // Not found, it can only be that the library changed how it keeps connections.
            if (!end_connection(req, true))
                std::fputs("sync server: no socket found to reset; answering 503\n", stderr);
            // Goes to /dev/null once the socket has been replaced; it reaches the client when no
            // socket was found.
            res.status = 503;
            return true;
        case Fault::Kind::LoseAnswer:
            // What the route did stands; its answer goes to /dev/null with the connection.
            route(req, res);
            if (!end_connection(req, false)) {
                std::fputs("sync server: no socket found to close; answering 503\n", stderr);
                // Throws away the route's answer, which would otherwise reach the client and undo
                // the point of the fault.
                res = httplib::Response();
                res.status = 503;
            }
            return true;
        case Fault::Kind::Late: {
            route(req, res);
            // Long polls woken by what the route stored answer meanwhile.
            std::unique_lock g(lock_);
            // A timed wait rather than a sleep, so that stop() can end it and the lock is free
            // meanwhile. The answer is ready before the pause, and changes made during it do not
            // alter what the route put into `res`.
            changed_.wait_for(g, f->interval, [&] { return stopping_; });
            return true;
        }
        case Fault::Kind::Truncated: {
            res.status = f->status;
            // Shared with the provider, which the library calls after this function has returned
            // and `f` is gone.
            auto body = std::make_shared<std::string>(f->body);
            const size_t sent = f->sent;
            // The length announced is the whole body's; after `sent` bytes the provider gives
            // up, and the library closes the connection.
            res.set_content_provider(body->size(), f->content_type,
                                     [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                         // With a body of 100 and `sent` 40, the first call has
                                         // offset 0 and writes 40 bytes, and the second has offset
                                         // 40 and gives up. The client was promised 100 and sees
                                         // the connection end early. With `sent` 0 nothing but the
                                         // headers go out.
                                         if (offset >= sent) return false;
                                         return sink.write(body->data() + offset, sent - offset);
                                     });
            return true;
        }
        case Fault::Kind::Trickle: {
            res.status = f->status;
            auto body = std::make_shared<std::string>(f->body);
            const auto interval = f->interval;
            res.set_content_provider(
                body->size(), f->content_type,
                [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                    {
                        std::unique_lock g(lock_);
                        // Waits before each byte, the first included: 10 bytes at 200 ms take
                        // about two seconds. When the server stops, returning false breaks the
                        // answer off instead of finishing it slowly.
                        if (changed_.wait_for(g, interval, [&] { return stopping_; })) return false;
                    }
                    return sink.write(body->data() + offset, 1);
                });
            return true;
        }
    }
    return false;
}

std::optional<std::string> SyncServer::authenticated(const httplib::Request& req) const {
    auto creds = basic_credentials(req.get_header_value("Authorization"));
    if (!creds) return std::nullopt;
    std::lock_guard g(lock_);
    // The name and the secret must both match exactly, including case. The caller gets the id,
    // which stays the same when put_user() changes the name.
    for (const auto& [id, u] : users_)
        if (u.username == creds->first && u.auth == creds->second) return id;
    return std::nullopt;
}

// Looks through the pairs that put_user() has replaced. route() accepts these for GET /sync alone,
// so that a device still holding the old password can read the record that tells it of the change.
std::optional<std::string> SyncServer::retired_credentials(const httplib::Request& req) const {
    auto creds = basic_credentials(req.get_header_value("Authorization"));
    if (!creds) return std::nullopt;
    std::lock_guard g(lock_);
    for (const auto& [id, u] : users_)
        for (const auto& [name, auth] : u.retired)
            if (name == creds->first && auth == creds->second) return id;
    return std::nullopt;
}

int64_t SyncServer::add_record(const std::string& user_id, json record) {
    int64_t id = 0;
    {
        std::lock_guard g(lock_);
        id = add_record_locked(user_id, std::move(record));
    }
    // Notified after the guard's scope has ended, so a woken poll does not run straight into a
    // lock that is still held.
    changed_.notify_all();
    return id;
}

int64_t SyncServer::add_record_locked(const std::string& user_id, json record) {
    // A user without records starts from 0, so the first id is 1. The ids rise as records are
    // appended to items_, and SyncStream::add_stored() relies on that order.
    const int64_t id = ++last_sync_[user_id];
    // Given back under the server's sync id: a client skips its own changes by that id.
    record["id"] = std::to_string(id);
    items_.push_back({id, user_id, std::move(record)});
    return id;
}

// ---- generated notes and streamed sync answers ----

struct SyncServer::NoteTemplates {
    // A template's text as its copies have it: literal pieces around the slots where a copy's
    // note id (in "item_id" and in the data's "id") and sync id go, so that a copy costs no
    // JSON work.
    struct Text {
        std::vector<std::string> literals;  // one more than the slots
        std::vector<bool> note_slot;        // per slot: the note id, else the sync id
    };
    // These copies no longer depend on items_, so a stream can write generated notes without the
    // server's lock.
    std::vector<json> records;               // as stored
    std::vector<std::optional<Text>> texts;  // none: each copy is dumped on its own

    explicit NoteTemplates(std::vector<json> stored) : records(std::move(stored)) {
        for (const json& r : records) texts.push_back(cut(copy_of(r, NOTE_ID_MARK, SYNC_ID_MARK)));
    }

    static json copy_of(const json& record, std::string_view note_id, std::string_view sync_id) {
        json copy = record;
        // Whatever the template's last action was, a copy is a new note to the client. The note id
        // goes in twice, since "item_id" and the data's "id" must agree; "data" has to be an
        // object, which is_template in generate_notes_locked() makes sure of.
        copy["action"] = "add";
        copy["item_id"] = note_id;
        copy["data"]["id"] = note_id;
        copy["id"] = sync_id;
        return copy;
    }

    // The text cut at the marks; none unless they are where copy_of put them and nowhere else.
    static std::optional<Text> cut(const json& marked) {
        // A marked record such as {"data":{"id":N},"id":S,"item_id":N} is cut into four literals
        // with the slots note, sync and note between them. The loop takes whichever mark comes
        // next, so it does not depend on the order of the keys.
        const std::string text = marked.dump();
        Text t;
        int notes = 0;
        int syncs = 0;
        size_t from = 0;
        for (;;) {
            const size_t note = text.find(NOTE_ID_MARK, from);
            const size_t sync = text.find(SYNC_ID_MARK, from);
            // npos is the largest size_t, so the minimum is the mark that was found, and npos when
            // neither was.
            const size_t at = std::min(note, sync);
            if (at == std::string::npos) break;
            t.literals.push_back(text.substr(from, at - from));
            t.note_slot.push_back(at == note);
            ++(at == note ? notes : syncs);
            from = at + (at == note ? NOTE_ID_MARK.size() : SYNC_ID_MARK.size());
        }
        t.literals.push_back(text.substr(from));
        // copy_of() puts in two note marks and one sync mark. Any other number means that the
        // template's own text contains a mark, and filling that in would change its content.
        if (notes != 2 || syncs != 1) return std::nullopt;
        return t;
    }

    // Appends the text of generated record `i` under `sync_id`.
    void append(std::string& out, size_t i, int64_t sync_id) const {
        // The templates take turns: with three of them, record 5 is a copy of template 2.
        const size_t which = i % records.size();
        char note_id[GENERATED_ID_SIZE];
        write_generated_id(note_id, i);
        // A signed 64-bit number needs at most 20 characters, so the conversion cannot run out of
        // room and its error code is not looked at.
        char sync_text[24];
        const auto sync_end =
            std::to_chars(std::begin(sync_text), std::end(sync_text), sync_id).ptr;
        const std::string_view note_view(note_id, GENERATED_ID_SIZE);
        const std::string_view sync_view(sync_text, static_cast<size_t>(sync_end - sync_text));
        const std::optional<Text>& text = texts[which];
        if (!text) {
            out += copy_of(records[which], note_view, sync_view).dump();
            return;
        }
        // Each literal is followed by its slot; the one left over after the last slot closes the
        // record.
        for (size_t k = 0; k < text->note_slot.size(); ++k) {
            out += text->literals[k];
            out += text->note_slot[k] ? note_view : sync_view;
        }
        out += text->literals.back();
    }
};

// Builds one sync answer piece by piece, so that a very large account never has to be held as one
// text. The range of ids and the generated blocks are fixed when the answer begins, while stored
// records are read from the server as the answer reaches them. One response uses it, so it needs
// no lock of its own.
class SyncServer::SyncStream {
public:
    // With `after` 7 and the latest id 10, records 8 to 10 go out and the answer's sync id is 10.
    // With `after` 12 the start is 11, past the end, so no records go out and 12 is given back:
    // the client's position never moves backwards. Taking the minimum before adding one also keeps
    // a huge `after` from overflowing.
    SyncStream(const SyncServer& server, std::string user_id, int64_t after, int64_t last,
               std::vector<GeneratedBlock> blocks)
        : server_(server),
          user_id_(std::move(user_id)),
          next_(std::min(after, last) + 1),
          last_(last),
          reply_id_(std::max(after, last)),
          blocks_(std::move(blocks)) {
        piece_.reserve(PIECE_SIZE + 4096);
    }

    // The next piece of the answer: records until it holds about PIECE_SIZE bytes, the end of
    // the answer after the last. Takes the server's lock while it reads stored records.
    const std::string& next_piece() {
        // The buffer is used again for each piece, so the returned reference is good until the
        // next call.
        piece_.clear();
        if (!began_) {
            piece_ += R"({"records":[)";
            began_ = true;
        }
        while (piece_.size() < PIECE_SIZE && next_ <= last_) {
            while (block_ < blocks_.size() && end_of(blocks_[block_]) <= next_) ++block_;
            // Now the first block that ends after next_, or null when none is left. With stored
            // ids 1 to 3, a block of 1000 from 4 and a stored id 1004, the loop reads stored
            // records below 4, then writes the block, then reads stored records up to the last id.
            const GeneratedBlock* b = block_ < blocks_.size() ? &blocks_[block_] : nullptr;
            if (b && b->first <= next_)
                add_generated(*b);
            else
                add_stored(b ? b->first : last_ + 1);
        }
        // Not reached by a piece that filled up before the last record. The flag stops the ending
        // from being written twice.
        if (next_ > last_ && !finished_) {
            piece_ += R"(],"sync_id":)";
            piece_ += std::to_string(reply_id_);
            piece_ += '}';
            finished_ = true;
        }
        return piece_;
    }
    bool finished() const { return finished_; }

private:
    static int64_t end_of(const GeneratedBlock& b) {
        // One past the block's last sync id: a block from 4 with 1000 notes ends at 1004.
        return b.first + static_cast<int64_t>(b.count);
    }

    void separate() {
        // The flag outlasts a piece, so the first record of the next piece gets its comma too.
        if (any_) piece_ += ',';
        any_ = true;
    }

    void add_generated(const GeneratedBlock& b) {
        const int64_t stop = std::min(end_of(b), last_ + 1);
        // Stops when the piece is full and leaves next_ at the first id not written, from which
        // the next call works out the note's number again: in a block that starts at sync id 4
        // with base 500, id 6 is note 502.
        for (; next_ < stop && piece_.size() < PIECE_SIZE; ++next_) {
            separate();
            b.templates->append(piece_, b.base + static_cast<size_t>(next_ - b.first), next_);
        }
    }

    // The user's stored records from next_ on, below `stop`. A user's records are stored in the
    // order of their ids, so the scan goes on from where the last piece left it.
    void add_stored(int64_t stop) {
        std::lock_guard g(server_.lock_);
        // The list may grow and move in memory between two pieces. That is why cursor_ is an index
        // and the lock is taken anew for each piece.
        const std::vector<SyncItem>& items = server_.items_;
        for (; cursor_ < items.size(); ++cursor_) {
            // Returns before the cursor moves on, so the record it stands at opens the next piece.
            if (piece_.size() >= PIECE_SIZE) return;
            const SyncItem& item = items[cursor_];
            if (item.user_id != user_id_ || item.sync_id < next_) continue;
            // This record belongs after a generated block or is newer than the answer. The cursor
            // stays on it, to be looked at again when `stop` is further on.
            if (item.sync_id >= stop) break;
            separate();
            piece_ += item.record.dump();
            next_ = item.sync_id + 1;
        }
        // No stored record is left below `stop`, so the stream can go on there. Without this step
        // ids that have no record would keep next_piece() looping.
        next_ = stop;
    }

    // A reference, so the stream must not outlive the server; stop() joins the server's thread
    // before the object goes.
    const SyncServer& server_;
    const std::string user_id_;
    int64_t next_;        // the next sync id that goes out
    const int64_t last_;  // the user's latest id when the answer began
    const int64_t reply_id_;
    const std::vector<GeneratedBlock> blocks_;
    size_t block_ = 0;   // the first block not yet out
    size_t cursor_ = 0;  // where the scan of stored records goes on
    bool began_ = false;
    bool any_ = false;
    bool finished_ = false;
    std::string piece_;
};

std::shared_ptr<SyncServer::SyncStream> SyncServer::sync_stream_locked(const std::string& uid,
                                                                       int64_t after) {
    const auto last = last_sync_.find(uid);
    const auto blocks = generated_.find(uid);
    // The blocks are copied, so notes generated later do not get into an answer that has begun. A
    // user without records gets 0 as the latest id and so an empty list.
    return std::make_shared<SyncStream>(
        *this, uid, after, last == last_sync_.end() ? 0 : last->second,
        blocks == generated_.end() ? std::vector<GeneratedBlock>() : blocks->second);
}

void SyncServer::answer_sync(httplib::Response& res, std::shared_ptr<SyncStream> stream) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/json", [stream = std::move(stream)](size_t, httplib::DataSink& sink) {
            // An empty write would end the answer early: the library takes it for the end.
            const std::string& piece = stream->next_piece();
            // A failed write means that the client is gone; false makes the library drop the
            // connection. The shared pointer in the lambda keeps the stream alive until then.
            if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
            if (stream->finished()) sink.done();
            return true;
        });
}

bool SyncServer::generate_notes(const std::string& uid, size_t count) {
    bool made = false;
    {
        std::lock_guard g(lock_);
        made = generate_notes_locked(uid, count);
    }
    changed_.notify_all();
    return made;
}

// Adds `count` notes as one block of sync ids, without making a record for each. False means that
// the user has no stored note to copy; the caller holds the lock and notifies afterwards.
bool SyncServer::generate_notes_locked(const std::string& uid, size_t count) {
    const auto is_template = [&](const SyncItem& i) {
        // The data has to be an object because a copy gets its own "id" written into it.
        if (i.user_id != uid || text_of(i.record, "type") != "note") return false;
        const auto data = i.record.find("data");
        return data != i.record.end() && data->is_object();
    };
    const auto found =
        static_cast<size_t>(std::count_if(items_.begin(), items_.end(), is_template));
    if (found == 0) return false;
    // Asked after the check for templates, so zero notes still fail for a user who has none to
    // copy. No empty block is stored.
    if (count == 0) return true;
    std::vector<GeneratedBlock>& blocks = generated_[uid];
    // Stored records only ever follow, so the same number means the same templates.
    std::shared_ptr<const NoteTemplates> templates;
    if (!blocks.empty() && blocks.back().templates->records.size() == found) {
        // Shares the texts already cut, so many small calls do not parse the same templates again.
        templates = blocks.back().templates;
    } else {
        std::vector<json> stored;
        for (const SyncItem& i : items_)
            if (is_template(i)) stored.push_back(i.record);
        templates = std::make_shared<const NoteTemplates>(std::move(stored));
    }
    // Numbers run on from the block before: after a block with base 0 and 100 notes the next
    // starts at 100. Note ids come from these numbers, so they do not repeat within a user.
    const size_t base = blocks.empty() ? 0 : blocks.back().base + blocks.back().count;
    int64_t& last = last_sync_[uid];
    // The block takes the ids right after the latest one. With the latest at 5 and a count of 100
    // it covers 6 to 105, and the next stored record gets 106.
    blocks.push_back({last + 1, count, base, std::move(templates)});
    last += static_cast<int64_t>(count);
    return true;
}

std::string SyncServer::generated_note_id(size_t i) {
    std::string id(GENERATED_ID_SIZE, '0');
    write_generated_id(id.data(), i);
    return id;
}

size_t SyncServer::generated_count(const std::string& uid) const {
    std::lock_guard g(lock_);
    auto it = generated_.find(uid);
    if (it == generated_.end() || it->second.empty()) return 0;
    // The numbers have no gaps, so the end of the last block is the total.
    return it->second.back().base + it->second.back().count;
}

std::optional<size_t> SyncServer::generated_template(const std::string& uid, size_t i) const {
    std::lock_guard g(lock_);
    auto it = generated_.find(uid);
    if (it == generated_.end()) return std::nullopt;
    // The index is taken within the block's own templates. A later block may have been made from
    // more of them, so the same remainder cannot be used for all blocks.
    for (const GeneratedBlock& b : it->second)
        if (i >= b.base && i - b.base < b.count) return i % b.templates->records.size();
    return std::nullopt;
}

std::vector<json> SyncServer::generated_templates(const std::string& uid) const {
    std::lock_guard g(lock_);
    auto it = generated_.find(uid);
    if (it == generated_.end() || it->second.empty()) return {};
    // Those of the newest block. Earlier blocks used the same list or the beginning of it, so an
    // index from generated_template() fits here for them too.
    return it->second.back().templates->records;
}

void SyncServer::generate_route(const std::string& uid, const httplib::Request& req,
                                httplib::Response& res) {
    // A bound far above any account a test makes, so that sync ids cannot overflow.
    constexpr uint64_t MOST_AT_ONCE = uint64_t{1} << 40;
    auto body = body_json(req);
    const json* count =
        body && body->is_object() && body->contains("count") ? &(*body)["count"] : nullptr;
    // Turns down a missing count, a negative one, a fraction and a text with the same answer. Zero
    // is let through.
    if (!count || !count->is_number_unsigned() || count->get<uint64_t>() > MOST_AT_ONCE)
        return reply_json(res, 400, {{"error", "bad request"}});
    const auto n = count->get<uint64_t>();
    bool made = false;
    int64_t last = 0;
    {
        std::lock_guard g(lock_);
        made = generate_notes_locked(uid, n);
        // Read under the same hold of the lock, so the id in the answer is the last of this call's
        // notes even when other requests add records at the same time.
        if (auto it = last_sync_.find(uid); it != last_sync_.end()) last = it->second;
    }
    changed_.notify_all();
    if (!made) return reply_json(res, 409, {{"error", "no note record to copy"}});
    reply_json(res, 200, {{"generated", n}, {"sync_id", last}});
}

void SyncServer::post_sync(const std::string& uid, const httplib::Request& req,
                           httplib::Response& res) {
    auto body = body_json(req);
    if (!body || !body->is_array()) return reply_json(res, 400, {{"error", "bad request"}});
    for (const json& rec : *body)
        if (!rec.is_object() || !rec.contains("type") || !rec["type"].is_string())
            return reply_json(res, 400, {{"error", "bad request"}});
    // Taken after the whole batch has been checked, so a malformed batch uses up no script and
    // stores nothing.
    const std::optional<SyncScript> script = next_sync_script();
    // A fixed reply stands in for the whole call: the records are not stored, whatever the reply
    // says of them.
    if (script && script->reply) return reply_json(res, 200, *script->reply);
    json success = json::array();
    json failures = json::array();
    json blocked = json::array();
    std::vector<json> accepted;
    for (json rec : *body) {
        // Judged before the lock is taken, so a judge may call the server's own methods. Without a
        // script each record is accepted.
        const SyncVerdict verdict =
            script && script->judge ? script->judge(rec) : SyncVerdict::accept();
        if (verdict.kind == SyncVerdict::Kind::Refuse) {
            if (!verdict.error.is_null()) rec["error"] = verdict.error;
            failures.push_back(std::move(rec));
        } else if (verdict.kind == SyncVerdict::Kind::Block) {
            blocked.push_back(std::move(rec));
        } else {
            accepted.push_back(std::move(rec));
        }
    }
    {
        // The batch under one lock: a long poll answers with all of it or none of it.
        std::lock_guard g(lock_);
        for (json& rec : accepted) {
            // Worked out record by record as the batch is stored, so a space made by one record is
            // already there for the notes that follow it.
            const std::vector<std::string> spaces = record_spaces_locked(rec);
            if (!may_write_locked(uid, rec, spaces)) {
                // A refusal concerns this record alone. The others are stored, and the call still
                // answers 200.
                rec["error"] = {{"code", 403}, {"msg", "permission denied"}};
                failures.push_back(std::move(rec));
                continue;
            }
            if (rec["type"] == "user" && rec.value("item_id", json()) == json(uid) &&
                rec.contains("data") && rec["data"].is_object()) {
                // The account's own record: what GET /users/{id} answers from now on. The
                // server keeps the id and the user name its own.
                User& u = users_[uid];
                json data = rec["data"];
                data.erase("id");
                data.erase("username");
                // Merged key by key: what the record does not mention stays as it was. put_user(),
                // by contrast, replaces the data as a whole.
                u.data.update(data);
            }
            // A list holding the sender's own id, added after the record was stored. Other members
            // of a shared space get the record under ids of their own, which the sender is not
            // told.
            rec["sync_ids"] = {store_record_locked(uid, rec, spaces)};
            success.push_back(std::move(rec));
        }
    }
    changed_.notify_all();
    reply_json(res, 200, {{"success", success}, {"failures", failures}, {"blocked", blocked}});
}

void SyncServer::put_user(const std::string& uid, const httplib::Request& req,
                          httplib::Response& res) {
    auto body = body_json(req);
    // The whole body is checked before the lock is taken, so a bad request cannot leave a
    // half-changed password.
    if (!body || !body->is_object() || !body->contains("auth") || !(*body)["auth"].is_string() ||
        !body->contains("user") || !(*body)["user"].is_object() || !body->contains("keychain") ||
        !(*body)["keychain"].is_array())
        return reply_json(res, 400, {{"error", "bad request"}});
    for (const json& entry : (*body)["keychain"])
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
            return reply_json(res, 400, {{"error", "bad request"}});
    json ids = json::array();
    std::chrono::milliseconds delay{0};
    {
        // The whole change under one lock: a long poll sees all of it or none of it.
        std::lock_guard g(lock_);
        delay = password_reply_delay_;
        User& u = users_[uid];
        // Kept before the new values are set: retired_credentials() accepts this pair for GET
        // /sync from now on.
        u.retired.emplace_back(u.username, u.auth);
        u.auth = (*body)["auth"];
        json data = (*body)["user"];
        // The login name is the one the new credentials were made with.
        if (data.contains("username") && data["username"].is_string())
            u.username = data["username"];
        data["id"] = uid;
        // Written back after u.username is settled, so the data and the login name agree even when
        // the request gave no name.
        data["username"] = u.username;
        u.data = data;
        for (const json& entry : (*body)["keychain"]) {
            // The keychain is stored in place, so that a fresh download gets it re-encrypted.
            for (SyncItem& item : items_) {
                // Changing the data here keeps the record's sync id, so a client that has already
                // read past it would not notice. The new records below are for those clients.
                if (item.user_id == uid && item.record.value("type", json()) == "keychain" &&
                    item.record.value("item_id", json()) == entry["id"])
                    item.record["data"] = entry;
            }
        }
        // Other devices of the user learn of the change from this record and log out; the
        // keychain records after it give them the entries they open after their next login.
        ids.push_back(add_record_locked(uid, {{"type", "user"},
                                              {"action", "change-password"},
                                              {"item_id", uid},
                                              {"user_id", uid},
                                              {"data", std::move(data)}}));
        for (const json& entry : (*body)["keychain"]) {
            ids.push_back(add_record_locked(uid, {{"type", "keychain"},
                                                  {"action", "edit"},
                                                  {"item_id", entry["id"]},
                                                  {"user_id", uid},
                                                  {"data", entry}}));
        }
    }
    changed_.notify_all();
    // Slept without the lock, so other requests can already see the change while this answer is
    // delayed.
    std::this_thread::sleep_for(delay);
    // The id of the password record comes first, then one for each keychain entry in the order of
    // the request.
    reply_json(res, 200, {{"sync_ids", ids}});
}

void SyncServer::route(const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    const std::string& p = req.path;
    std::smatch mt;
    // Compiled once and shared by the workers, which read them without changing them. A captured
    // part cannot hold a "/", so "/users/email/x" does not match the pattern for a single user.
    static const std::regex users_id("^/users/([^/]+)$");
    static const std::regex users_email("^/users/email/([^/]+)$");
    static const std::regex note_attachment("^/notes/([^/]+)/attachment$");
    static const std::regex file_addr("^/files/([^/]+)$");

    // Routes that need no account.
    if (m == "POST" && p == "/users") {
        auto body = body_json(req);
        // Indexing a missing key puts a null there, which is not a string, so one test covers a
        // missing value and one of the wrong type.
        if (!body || !body->is_object() || !(*body)["username"].is_string() ||
            !(*body)["auth"].is_string())
            return reply_json(res, 400, {{"error", "bad request"}});
        json data = body->contains("data") ? (*body)["data"] : json::object();
        if (!data.is_object()) return reply_json(res, 400, {{"error", "bad request"}});
        const std::string username = (*body)["username"];
        // The check and the insertion under one lock: two joins of one name cannot both pass.
        std::lock_guard g(lock_);
        for (const auto& [id, u] : users_)
            if (u.username == username) return reply_json(res, 409, {{"error", "user exists"}});
        const std::string id = add_user_locked(username, (*body)["auth"], std::move(data));
        return reply_json(res, 200, {{"id", id}, {"data", users_[id].data}});
    }
    // Placed before the credentials are read, so a file URL handed out by the attachment route
    // works without them.
    if (m == "GET" && std::regex_match(p, mt, file_addr)) {
        std::lock_guard g(lock_);
        auto it = attachments_.find(mt[1]);
        if (it == attachments_.end()) return reply_json(res, 404, {{"error", "not found"}});
        res.status = 200;
        res.set_content(it->second, "application/octet-stream");
        return;
    }

    auto uid = authenticated(req);
    // The old password is looked at when the current one did not match, and for this route alone.
    // Elsewhere it gets the 401.
    if (!uid && m == "GET" && p == "/sync") uid = retired_credentials(req);
    if (!uid) return reply_json(res, 401, {{"error", "unauthorized"}});

    if (m == "POST" && p == "/auth") return reply_json(res, 200, *uid);
    if (m == "GET" && std::regex_match(p, mt, users_email)) {
        const std::string email = lower(mt[1]);
        std::lock_guard g(lock_);
        for (const auto& [id, u] : users_)
            if (u.data.value("email", std::string()) == email || u.username == email)
                return reply_json(res, 200, u.data);
        // An unknown address is not an error here: the answer is 200 with a JSON null.
        return reply_json(res, 200, nullptr);
    }
    if (m == "POST" && p == "/users/confirmation/resend") return reply_json(res, 200, true);
    if (std::regex_match(p, mt, users_id)) {
        const std::string id = mt[1];
        // Asked before the comparison of ids below, which applies to changes. Methods other than
        // GET, PUT and DELETE run on to the 404 at the end.
        if (m == "GET") {
            std::lock_guard g(lock_);
            auto it = users_.find(id);
            if (it == users_.end()) return reply_json(res, 404, {{"error", "not found"}});
            return reply_json(res, 200, it->second.data);
        }
        // Changing or deleting an account needs its own credentials.
        if (id != *uid) return reply_json(res, 401, {{"error", "unauthorized"}});
        if (m == "PUT") return put_user(id, req, res);
        if (m == "DELETE") {
            std::lock_guard g(lock_);
            users_.erase(id);
            return reply_json(res, 200, true);
        }
    }
    if (m == "POST" && p == "/feedback") {
        // Any body is answered true; the text of one in the client's form is kept.
        auto body = body_json(req);
        if (body && body->is_object() && body->contains("body") && (*body)["body"].is_string()) {
            std::lock_guard g(lock_);
            feedback_.push_back((*body)["body"]);
        }
        return reply_json(res, 200, true);
    }
    if (m == "POST" && p == "/sync") return post_sync(*uid, req, res);
    if (m == "GET" && p == "/sync") {
        int64_t after = 0;
        try {
            // Throws when the parameter is missing, is no number or is too large for 64 bits; each
            // of these is answered with 400.
            after = std::stoll(req.get_param_value("sync_id"));
        } catch (...) {
            return reply_json(res, 400, {{"error", "bad sync_id"}});
        }
        // A request without the parameter does not wait; "0" turns it into a long poll.
        const bool immediate = req.get_param_value("immediate") != "0";
        std::unique_lock g(lock_);
        auto has_new = [&] {
            if (stopping_) return true;
            auto it = last_sync_.find(*uid);
            // Compares ids and does not look for records, so generated notes end the wait too.
            // Stopping the server does as well, and the poll then answers with what there is.
            return it != last_sync_.end() && it->second > after;
        };
        if (!immediate) changed_.wait_for(g, options_.poll_hold, has_new);
        // Made under the same hold of the lock that ended the wait, so the answer's last id
        // includes what woke it. When the hold ran out, the list is empty.
        auto stream = sync_stream_locked(*uid, after);
        g.unlock();
        return answer_sync(res, std::move(stream));
    }
    if (m == "GET" && p == "/sync/full") {
        std::unique_lock g(lock_);
        // From 0, so the records start at id 1, and without a wait.
        auto stream = sync_stream_locked(*uid, 0);
        g.unlock();
        return answer_sync(res, std::move(stream));
    }
    if (m == "POST" && p == "/test/generate-notes") return generate_route(*uid, req, res);
    if (std::regex_match(p, mt, note_attachment)) {
        const std::string note = mt[1];
        if (m == "PUT") {
            {
                std::lock_guard g(lock_);
                // Stored before the record is added, so a device woken by that record finds the
                // bytes already there. The scope ends here because add_record() takes the lock
                // itself.
                attachments_[note] = req.body;
            }
            // A record like any other change of the account's, which its devices' sync reads.
            // Its data is the attachment's clear part, as a device's own upload record holds it.
            const int64_t s = add_record(*uid, {{"type", "file"},
                                                {"action", "edit"},
                                                {"item_id", note},
                                                {"user_id", *uid},
                                                {"data", {{"id", note}, {"body", nullptr}}}});
            return reply_json(res, 200, {{"sync_ids", {s}}});
        }
        if (m == "GET") {
            std::lock_guard g(lock_);
            if (!file_origin_.empty())
                return reply_json(res, 200, file_origin_ + "/files/" + percent_encode(note));
            if (!attachments_.count(note)) return reply_json(res, 404, {{"error", "not found"}});
            return reply_json(res, 200, origin() + "/files/" + percent_encode(note));
        }
    }
    if (p.starts_with("/spaces/")) {
        // Taken from the raw target, because in the decoded path an id such as "a%2Fb" would have
        // become two segments.
        const std::vector<std::string> segments = path_segments(req.target);
        std::pair<int, json> out;
        {
            // The whole call under one lock: a long poll sees all it stores or none of it.
            std::lock_guard g(lock_);
            out = space_call_locked(*uid, segments, req);
        }
        // Notified after refused calls too; the waiting threads test their condition again and go
        // back to sleep.
        changed_.notify_all();
        const bool accepted = m == "POST" && segments.size() == 5 && segments[2] == "invites" &&
                              segments[3] == "accepted" && out.first == 200;
        std::function<void()> meanwhile;
        if (accepted) {
            std::lock_guard g(lock_);
            // Taken out as it is read, so it runs for one accepted invite. It is called without
            // the lock, with the acceptance stored and not yet answered, so it may use the server
            // itself.
            meanwhile = std::exchange(before_accept_answer_, nullptr);
        }
        if (meanwhile) meanwhile();
        return reply_json(res, out.first, out.second);
    }
    reply_json(res, 404, {{"error", "no such route"}});
}

// ---- shared spaces ----

std::vector<std::string> SyncServer::record_spaces_locked(const json& record) const {
    const std::string type = text_of(record, "type");
    const std::string item = text_of(record, "item_id");
    const json data = record.value("data", json());
    if (type == "space") {
        // A space record names its space by "item_id" or, failing that, by the data's "id". The id
        // is returned even when no such space exists, since store_record_locked() may be about to
        // make it.
        std::string id = item.empty() ? text_of(data, "id") : item;
        if (id.empty()) return {};
        return {id};
    }
    if (type != "board" && type != "note" && type != "file") return {};
    // The space that holds the item now: a file is its note's.
    const std::string held_type = type == "file" ? "note" : type;
    std::string before;
    if (auto held = item_space_.find(item_key(held_type, item)); held != item_space_.end()) {
        // The entry can outlive its space, because deleting a space leaves item_space_ alone. Such
        // an item counts as held by nobody.
        if (spaces_.count(held->second)) before = held->second;
    }
    std::vector<std::string> out;
    const std::string named = type == "file" ? std::string() : text_of(data, "space_id");
    // Up to two spaces come back, the named one first. A note held by A whose data names B gives B
    // and A; one that names A, or none, gives A. A space that does not exist is left out, which
    // can make the record a private one.
    if (!named.empty() && spaces_.count(named)) out.push_back(named);
    if (!before.empty() && before != named) out.push_back(before);
    return out;
}

bool SyncServer::may_write_locked(const std::string& uid, const json& record,
                                  const std::vector<std::string>& spaces) const {
    const std::string type = text_of(record, "type");
    const std::string action = text_of(record, "action");
    const std::string named = text_of(record.value("data", json()), "space_id");
    // All the spaces must agree. With none the loop does not run and the write is allowed, as for
    // a private note.
    for (const std::string& id : spaces) {
        auto it = spaces_.find(id);
        if (it == spaces_.end()) continue;  // a space made by this record, or nobody's
        const json* member = nullptr;
        for (const json& m : it->second.members)
            if (text_of(m, "user_id") == uid) member = &m;
        // The sender must belong to each space involved, so a move fails when only one side knows
        // him.
        if (!member) return false;
        std::string permission;
        if (type == "space") {
            permission = action == "delete" ? "delete-space" : "edit-space";
        } else if (type == "file") {
            permission = "edit-note";
        } else if (action == "move-space") {
            // Moving a note from A to B asks for "add-note" in B, the space it names, and
            // "delete-note" in A.
            permission = (id == named ? "add-" : "delete-") + type;
        } else {
            // Any action that is neither "add" nor "delete" counts as an edit, the empty one
            // included.
            permission = (action == "add"      ? "add-"
                          : action == "delete" ? "delete-"
                                               : "edit-") +
                         type;
        }
        if (!role_allows(text_of(*member, "role"), permission)) return false;
    }
    return true;
}

// Stores a record that may_write_locked() has passed, hands it to each member concerned and
// updates the shared space. The result is the sender's own sync id for it.
int64_t SyncServer::store_record_locked(const std::string& uid, const json& record,
                                        const std::vector<std::string>& spaces) {
    const std::string type = text_of(record, "type");
    const std::string action = text_of(record, "action");
    const std::string item = text_of(record, "item_id");
    json stored = record;
    stored.erase("sync_ids");
    // The first "add" for an unknown space makes it, with the sender as its owner. The id is set
    // first because member_json_locked() copies it into the member's entry.
    if (type == "space" && !spaces.empty() && !spaces_.count(spaces[0]) && action == "add") {
        SharedSpace made;
        made.id = spaces[0];
        made.owner = uid;
        made.members.push_back(member_json_locked(made, uid, "owner"));
        spaces_[made.id] = std::move(made);
    }
    // The sender first, then every member of the spaces the record belongs to.
    std::vector<std::string> recipients{uid};
    for (const std::string& id : spaces) {
        auto it = spaces_.find(id);
        if (it == spaces_.end()) continue;
        for (const json& m : it->second.members) {
            const std::string member = text_of(m, "user_id");
            if (std::find(recipients.begin(), recipients.end(), member) == recipients.end())
                recipients.push_back(member);
        }
    }
    int64_t own = 0;
    for (const std::string& r : recipients) {
        const int64_t id = add_record_locked(r, stored);
        // The sender is the first recipient, so this is set. The same record has a different id
        // for each user, because each has a count of his own.
        if (r == uid) own = id;
    }

    if (type == "space") {
        auto it = spaces.empty() ? spaces_.end() : spaces_.find(spaces[0]);
        if (it != spaces_.end()) {
            if (action == "delete") {
                // Erased after the records went out, so the members of the deleted space have been
                // told.
                spaces_.erase(it);
            } else if (stored.contains("data") && stored["data"].is_object()) {
                // From here on publish_space_locked() has data to send; a space whose record
                // carried none is not published until it gets some.
                it->second.stored = stored["data"];
            }
        }
        return own;
    }
    const std::string named = text_of(stored.value("data", json()), "space_id");
    const std::string key = item_key(type, item);
    for (const std::string& id : spaces) {
        auto it = spaces_.find(id);
        if (it == spaces_.end()) continue;
        SharedSpace& space = it->second;
        auto at = space.item_order.find(key);
        // A record stays with the space it names (a file, a delete without data: the one it
        // is in); a delete or a move elsewhere takes it out.
        const bool stays = action != "delete" && (type == "file" || named.empty() || named == id);
        if (!stays) {
            // Absent when the item was never stored in this space, as with a delete sent twice.
            // There is then nothing to remove.
            if (at != space.item_order.end()) {
                space.items.erase(at->second);
                space.item_order.erase(at);
            }
            // A move from A to B is handled in the order B, A. By the time A lets go, the entry
            // already names B, so it may be removed when it still names this space and not
            // otherwise.
            if (auto held = item_space_.find(key); held != item_space_.end() && held->second == id)
                item_space_.erase(held);
        } else if (at != space.item_order.end()) {
            // An edit keeps the item's number, so its place among the space's items does not
            // change.
            space.items[at->second] = stored;
        } else {
            // Numbers rise with first arrival across all spaces. The item is filed under its
            // number, and item_order finds that number again from the type and id.
            const uint64_t order = next_item_order_++;
            space.items.emplace(order, stored);
            space.item_order.emplace(key, order);
            item_space_[key] = id;
        }
    }
    return own;
}

json SyncServer::member_json_locked(const SharedSpace& s, const std::string& uid,
                                    const std::string& role) {
    auto it = users_.find(uid);
    const std::string ts = now_text();
    return {{"id", std::to_string(next_member_++)},
            {"user_id", uid},
            {"space_id", s.id},
            {"username", it == users_.end() ? std::string() : it->second.username},
            {"role", role},
            {"permissions", role_permissions(role)},
            {"created", ts},
            {"updated", ts}};
}

json SyncServer::space_json_locked(const SharedSpace& s) const {
    // Starts from the data the client sent and lays the server's own id, owner, members and
    // invites over it, so a client cannot change these by editing its record. Without such data an
    // object with no keys and a null body is the start.
    json out = s.stored.is_object()
                   ? s.stored
                   : json{{"id", s.id}, {"keys", json::array()}, {"body", nullptr}};
    out["id"] = s.id;
    out["user_id"] = user_id_value(s.owner);
    out["members"] = s.members;
    json invites = json::array();
    for (const auto& i : s.invites) invites.push_back(i.invite);
    out["invites"] = std::move(invites);
    return out;
}

std::optional<int64_t> SyncServer::publish_space_locked(const SharedSpace& s,
                                                        const std::string& caller,
                                                        const std::string& joined) {
    // Without data from a client there is nothing its members could open, so no record is stored
    // and no id comes back.
    if (!s.stored.is_object()) return std::nullopt;
    const json data = space_json_locked(s);
    std::optional<int64_t> own;
    for (const json& m : s.members) {
        const std::string member = text_of(m, "user_id");
        const int64_t id = add_record_locked(member, {{"type", "space"},
                                                      {"action", member == joined ? "add" : "edit"},
                                                      {"item_id", s.id},
                                                      {"user_id", caller},
                                                      {"data", data}});
        // Stays empty when the caller is not a member, as after leaving the space or declining an
        // invite.
        if (member == caller) own = id;
    }
    return own;
}

std::optional<std::string> SyncServer::addressee_locked(const std::string& to_user) const {
    // Both the user name and the data's "email" are tried, without regard to case. No match is not
    // an error for an invite: it stays open in the space, and no record goes out for it.
    const std::string wanted = lower(to_user);
    for (const auto& [id, u] : users_) {
        if (lower(u.username) == wanted || lower(text_of(u.data, "email")) == wanted) return id;
    }
    return std::nullopt;
}

// Answers one call under "/spaces/" as a status and a body, with the lock held by route(). A
// refusal is decided before anything is changed, so a refused call leaves the space as it was.
std::pair<int, json> SyncServer::space_call_locked(const std::string& uid,
                                                   const std::vector<std::string>& segments,
                                                   const httplib::Request& req) {
    const auto refuse = [](int status, const char* why) {
        return std::pair<int, json>{status, {{"error", why}}};
    };
    const std::string& m = req.method;
    const size_t n = segments.size();
    if (n < 3 || segments[0] != "spaces") return refuse(404, "no such route");
    auto found = spaces_.find(segments[1]);
    if (found == spaces_.end()) return refuse(404, "no such space");
    SharedSpace& s = found->second;
    // Points into the member list, so it must not be followed after that list changes. The role is
    // copied for that reason, and later uses test whether the caller was a member.
    const json* me = find_member(s.members, uid);
    const std::string role = me ? text_of(*me, "role") : std::string();
    const auto allowed = [&](const char* permission) {
        return me && role_allows(role, permission);
    };
    const auto find_invite = [&](const std::string& id) {
        return std::find_if(s.invites.begin(), s.invites.end(),
                            [&](const OpenInvite& i) { return i.id == id; });
    };
    const auto invite_record = [&](const char* action, const json& invite) {
        return json{{"type", "invite"},
                    {"action", action},
                    {"item_id", text_of(invite, "id")},
                    {"user_id", uid},
                    {"data", invite}};
    };
    // An invite's body: an object whose "space_id" (when there) is this space's, with a
    // string "to_user" and a role it may give; "id" a string (when `id` is empty) or `id`.
    const auto invite_of = [&](const std::string& id) -> std::optional<json> {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("to_user") || !body["to_user"].is_string() ||
            !invitable_role(body.value("role", json())))
            return std::nullopt;
        if (body.contains("space_id") && body["space_id"] != s.id) return std::nullopt;
        // A new invite must bring its own id. For an edit the id comes from the path: the body may
        // leave it out, but a different one is refused.
        if (id.empty() ? text_of(body, "id").empty()
                       : body.contains("id") && body["id"] != json(id))
            return std::nullopt;
        if (!id.empty()) body["id"] = id;
        return body;
    };

    if (n == 4 && segments[2] == "owner" && m == "PUT") {
        if (!me) return refuse(403, "not a member");
        if (!allowed("set-space-owner")) return refuse(403, "permission denied");
        json* target = find_member(s.members, segments[3]);
        if (!target) return refuse(404, "no such member");
        // Naming the present owner changes no role, but the space is still published and answered.
        // Otherwise the old owner becomes an admin and the space keeps a single owner.
        if (segments[3] != s.owner) {
            if (json* old = find_member(s.members, s.owner)) set_role(*old, "admin");
            set_role(*target, "owner");
            s.owner = segments[3];
        }
        json out = space_json_locked(s);
        out["sync_ids"] = ids_of({publish_space_locked(s, uid)});
        return {200, out};
    }

    if (n == 4 && segments[2] == "members" && (m == "PUT" || m == "DELETE")) {
        if (!me) return refuse(403, "not a member");
        const std::string& target_id = segments[3];
        if (m == "PUT") {
            if (!allowed("edit-space-member")) return refuse(403, "permission denied");
            json* target = find_member(s.members, target_id);
            if (!target) return refuse(404, "no such member");
            const json body = json::parse(req.body, nullptr, false);
            // "owner" is not a role that can be given here, and the owner's own role cannot be
            // changed here either; both go through the owner route above.
            if (!body.is_object() || !invitable_role(body.value("role", json())) ||
                target_id == s.owner)
                return refuse(400, "bad member");
            set_role(*target, body["role"]);
            json out = *target;
            out["sync_ids"] = ids_of({publish_space_locked(s, uid)});
            return {200, out};
        }
        // Members may remove themselves without any permission; removing someone else needs it.
        if (target_id != uid && !allowed("delete-space-member"))
            return refuse(403, "permission denied");
        if (!find_member(s.members, target_id)) return refuse(404, "no such member");
        if (target_id == s.owner) return refuse(400, "the owner cannot be removed");
        // Published after the removal, so the records go to those who remain. The removed user
        // gets none, and one who leaves on his own finds "sync_ids" empty.
        std::erase_if(s.members, [&](const json& e) { return text_of(e, "user_id") == target_id; });
        return {200, {{"sync_ids", ids_of({publish_space_locked(s, uid)})}}};
    }

    if (n == 3 && segments[2] == "invites" && m == "POST") {
        if (!me) return refuse(403, "not a member");
        if (!allowed("add-space-invite")) return refuse(403, "permission denied");
        auto invite = invite_of({});
        if (!invite) return refuse(400, "bad invite");
        const std::string id = text_of(*invite, "id");
        const std::string to_user = text_of(*invite, "to_user");
        // Answered before the list is touched, so an open invite is not replaced by a second POST
        // with its id; changing one is what PUT is for.
        if (find_invite(id) != s.invites.end()) return refuse(409, "invite exists");
        for (const json& member : s.members)
            if (lower(text_of(member, "username")) == lower(to_user))
                return refuse(409, "already a member");
        // The text is kept as it arrived next to the parsed form: invite_body() gives back the
        // first, and records and answers use the second.
        s.invites.push_back({id, req.body, *invite, to_user});
        if (auto to = addressee_locked(to_user))
            add_record_locked(*to, invite_record("add", *invite));
        return {200, {{"sync_ids", ids_of({publish_space_locked(s, uid)})}}};
    }

    if (n == 5 && segments[2] == "invites" && segments[3] == "accepted" && m == "POST") {
        auto at = find_invite(segments[4]);
        if (at == s.invites.end()) return refuse(404, "no such invite");
        // An address that belongs to no account gives nullopt, which equals no user, so such an
        // invite cannot be accepted yet.
        if (addressee_locked(at->to_user) != uid) return refuse(403, "not the invitee");
        // Copied first, since erasing the invite makes `at` invalid while its role and its record
        // are still needed.
        const json invite = at->invite;
        s.invites.erase(at);
        // Someone who is already a member is not entered twice and keeps his present role; the
        // invite is used up all the same.
        if (!me) s.members.push_back(member_json_locked(s, uid, text_of(invite, "role")));
        // The accepting device has the space from the answer and drops the invite itself; its
        // other devices learn both from these records, and every device of the new member gets
        // the space's boards and notes after them.
        const auto space_id = publish_space_locked(s, uid, uid);
        const int64_t invite_id = add_record_locked(uid, invite_record("delete", invite));
        // Sent to the new member alone, since the others had these items when they were written.
        // They follow the space's own record, which a client needs before it can read them.
        for (const auto& [order, item] : s.items) add_record_locked(uid, item);
        json out = space_json_locked(s);
        out["sync_ids"] = ids_of({space_id, invite_id});
        return {200, out};
    }

    if (n == 4 && segments[2] == "invites" && (m == "PUT" || m == "DELETE")) {
        // May be the end of the list. Both branches test this before they use it, but first refuse
        // callers for reasons of their own.
        auto at = find_invite(segments[3]);
        if (m == "PUT") {
            if (!me) return refuse(403, "not a member");
            if (!allowed("edit-space-invite")) return refuse(403, "permission denied");
            if (at == s.invites.end()) return refuse(404, "no such invite");
            auto invite = invite_of(segments[3]);
            if (!invite) return refuse(400, "bad invite");
            // Looked up before the invite is overwritten, because the old address is gone
            // afterwards.
            const auto before = addressee_locked(at->to_user);
            *at = {segments[3], req.body, *invite, text_of(*invite, "to_user")};
            const auto after = addressee_locked(at->to_user);
            // With the same account on both sides that user gets an "edit". If the address moves
            // from one account to another, the first gets a "delete" and the second an "add"; a
            // side without an account gets nothing.
            if (before && before == after) {
                add_record_locked(*after, invite_record("edit", *invite));
            } else {
                if (before) add_record_locked(*before, invite_record("delete", *invite));
                if (after) add_record_locked(*after, invite_record("add", *invite));
            }
            json out = *invite;
            out["sync_ids"] = ids_of({publish_space_locked(s, uid)});
            return {200, out};
        }
        if (at == s.invites.end())
            return refuse(me ? 404 : 403, me ? "no such invite" : "not a member");
        const auto to = addressee_locked(at->to_user);
        // The invited user may decline without being a member. Anyone else needs the permission to
        // delete invites.
        if (to != uid) {
            if (!me) return refuse(403, "not a member");
            if (!allowed("delete-space-invite")) return refuse(403, "permission denied");
        }
        const json invite = at->invite;
        s.invites.erase(at);
        std::optional<int64_t> declined;
        if (to) {
            const int64_t id = add_record_locked(*to, invite_record("delete", invite));
            // Set when the caller is the one invited, because that record is then his own. For a
            // member who withdraws the invite the record belongs to someone else, and his id comes
            // from the published space.
            if (*to == uid) declined = id;
        }
        return {200, {{"sync_ids", ids_of({declined, publish_space_locked(s, uid)})}}};
    }
    return refuse(404, "no such route");
}

}  // namespace quilm_test

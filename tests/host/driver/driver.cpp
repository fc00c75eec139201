// host_driver: runs one black-box scenario against libquilm_core.so in a process of its own,
// loading the library as a host application does (dlopen + dlsym of the C interface).
//
//   host_driver LIBRARY SCENARIO WORK_DIR [SERVER_ORIGIN [DATA]]
//
// With SERVER_ORIGIN the scenario is one of those that talk to the test's sync server; DATA
// names the core's data folder inside WORK_DIR ("data" by default).
//
// Exit code 0 when every check of the scenario held; otherwise the failed check is printed and
// the code is 1. Every wait is bounded by a deadline; nothing sleeps for correctness.
//
// The scenarios are listed by area, each area in a file of its own over driver.h; this file
// holds the steps they share and main().

#include "driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "support/null_on_huge_alloc.h"

namespace driver {

// The state that the steps share. main() fills in the folders and the origin and loads the core
// before it runs the scenario; start() then brings the core up, command() numbers its messages
// from next_mid, and await_event() appends to events_seen. Indices into events_seen stay valid
// because entries are appended and not removed here. None of this is locked, so the steps belong
// on one thread.
quilm_host::Core core;
std::string work_dir;
std::string data_dir;
std::string server_origin;
int next_mid = 1;
std::vector<json> events_seen;

// _Exit runs no destructors or exit handlers and does not flush stdio, so the message is flushed
// by hand first; without that it could be lost when stdout is a pipe.
[[noreturn]] void failed(const char* file, int line, const std::string& what) {
    std::printf("%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

// `extra` is applied as a JSON merge patch: nested objects merge key by key, and a null removes a
// key. {"logging":{"level":"debug"}} thus changes the level and keeps the file "quilm.log", which
// count_in_log() reads.
json base_config(const json& extra) {
    json c = {{"config_file", ":null:"},
              {"data_folder", data_dir},
              {"messaging",
               {{"reqres", BASE}, {"events", BASE + "-events"}, {"reqres_append_mid", false}}},
              {"logging", {{"level", "info"}, {"file", "quilm.log"}}}};
    c.merge_patch(extra);
    return c;
}

int32_t send(const std::string& text) {
    return core.send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Takes the next reply on the suffix, whichever command it answers; matching ids is left to
// command(). A null suffix is spelled out in the failure text, since a null pointer cannot be
// appended to a string.
std::string reply(const char* suffix, Clock::duration within) {
    auto got =
        poll([&](std::string& t) { return core.take_reply(suffix, t); }, Clock::now() + within);
    if (!got)
        failed(__FILE__, __LINE__,
               std::string("no reply in time on suffix ") + (suffix ? suffix : "(none)"));
    return *got;
}

// The event goes to the caller alone and is not stored in events_seen, so a later await_event()
// will not find it.
std::string event(Clock::duration within) {
    auto got = poll([&](std::string& t) { return core.take_event(t); }, Clock::now() + within);
    if (!got) failed(__FILE__, __LINE__, "no event in time");
    return *got;
}

std::optional<std::string> reply_now(const char* suffix) {
    std::string t;
    if (core.take_reply(suffix, t)) return t;
    return std::nullopt;
}

// Tries once without waiting. As with event(), a caller that wants await_event() to see the result
// must append it to events_seen itself.
std::optional<std::string> event_now() {
    std::string t;
    if (core.take_event(t)) return t;
    return std::nullopt;
}

// The ready event must be the first one the core sends, and its text is compared exactly. It is
// taken through event(), so events_seen holds only what came after it.
void start(const json& config) {
    CHECK_EQ(core.start(config.dump().c_str(), 1), 0);
    CHECK_EQ(event(), std::string(R"({"e":"messaging:ready","d":true})"));
}

// Counts occurrences, not lines, and overlapping ones too, since the search resumes one character
// further on: "aa" in "aaa" counts twice. A log that does not exist yet reads as empty and gives
// 0.
size_t count_in_log(const std::string& needle) {
    std::ifstream in(data_dir + "/quilm.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Adds up the counts of all needles, so a line holding two of them counts twice. `needles` must
// not be empty, because the failure text names the first. The whole log is read again each round.
void wait_for_log(const std::vector<std::string>& needles, size_t count, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        size_t n = 0;
        for (const auto& needle : needles) n += count_in_log(needle);
        if (n >= count) return;
        if (Clock::now() > deadline)
            failed(__FILE__, __LINE__, "log lines did not appear: " + needles[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

json server_config(const std::string& token_key, const json& extra) {
    CHECK(!server_origin.empty());
    json c = base_config(
        {{"api", {{"endpoint", server_origin}}},
         {"sync", {{"poll_timeout", 1}, {"enable_incoming", true}, {"enable_outgoing", true}}},
         {"integration_tests", {{"data_folder", data_dir}}}});
    if (!token_key.empty()) c["login_token"] = {{"key", token_key}};
    // Merged last, so `extra` can override everything set above, the token key included.
    c.merge_patch(extra);
    return c;
}

std::string value_file(const std::string& name) {
    return work_dir + "/values/" + name;
}

void put_value(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(work_dir + "/values");
    // The temporary stream closes at the end of this statement, so the text has left its buffer
    // before the check opens the file again.
    std::ofstream(value_file(name), std::ios::binary) << text;
    CHECK(std::ifstream(value_file(name)).good());
}

std::string get_value(const std::string& name) {
    std::ifstream in(value_file(name), std::ios::binary);
    if (!in) failed(__FILE__, __LINE__, "no value " + name + " from an earlier run");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string await_value(const std::string& name, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (!std::filesystem::exists(value_file(name))) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "no value " + name + " in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return get_value(name);
}

// With next_mid at 1, command("user:login", {"alice", "pw"}) sends
// ["1","user:login","alice","pw"]. One command is in flight at a time: the next reply taken must
// carry this id, so a reply left over from an earlier send() fails the check.
json command(const std::string& cmd, json args, Clock::duration within) {
    const std::string mid = std::to_string(next_mid++);
    json message = json::array({mid, cmd});
    for (auto& a : args) message.push_back(std::move(a));
    CHECK_EQ(send(message.dump()), 0);
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so fails the next check instead of throwing.
    const json r = json::parse(reply(nullptr, within), nullptr, false);
    CHECK(r.is_object());
    CHECK_EQ(r.value("id", std::string()), mid);
    return r;
}

json ok(const std::string& cmd, json args, Clock::duration within) {
    const json r = command(cmd, std::move(args), within);
    if (r["e"] != 0) failed(__FILE__, __LINE__, cmd + " failed: " + r.dump());
    return r["d"];
}

// Only code 1 counts as a refusal; success and every other code end the run.
json refused(const std::string& cmd, json args) {
    const json r = command(cmd, std::move(args));
    if (r["e"] != 1) failed(__FILE__, __LINE__, cmd + " was not refused: " + r.dump());
    CHECK(r["d"].is_object());
    return r["d"];
}

// Looks through the stored events first and takes new ones only when the index reaches the end.
// With three stored and `from` 1, it checks 1 and 2, then takes the next event into 3. Events
// passed over stay stored, so a later call can still find them from a lower index. To accept only
// news, note events_seen.size() before the request that causes the event.
size_t await_event(const std::string& name, size_t from, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    for (size_t i = from;; ++i) {
        while (i >= events_seen.size()) {
            // One deadline covers all the events taken here, so a stream of other events cannot
            // extend the wait.
            auto got = poll([&](std::string& t) { return core.take_event(t); }, deadline);
            if (!got) {
                std::string seen;
                for (const auto& e : events_seen) {
                    seen += ' ';
                    seen += e.value("e", std::string("?"));
                }
                failed(__FILE__, __LINE__,
                       "no event " + name + " in time; seen:" + std::move(seen));
            }
            json e = json::parse(*got, nullptr, false);
            CHECK(e.is_object());
            events_seen.push_back(std::move(e));
        }
        if (events_seen[i].value("e", std::string()) == name) return i;
    }
}

// Each step to a further event gets a full DEADLINE of its own, so events with the other value
// prolong the total wait.
size_t await_connected(bool value, size_t from) {
    for (size_t i = from;; ++i) {
        i = await_event("sync:connected", i);
        if (events_seen[i]["d"] == json(value)) return i;
    }
}

// `next` moves only on a match, to just past it, so repeated calls with the same variable walk
// through the matching updates without returning one twice. Updates skipped on the way are not
// revisited through it.
json await_update(const std::string& type, const std::function<bool(const json&)>& match,
                  size_t& next) {
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        // Bound anew each round, after await_event() has returned: that call may append to
        // events_seen, and a reallocation would leave an older reference dangling.
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) != type || !match(d["data"])) continue;
        next = i + 1;
        return d["data"];
    }
}

void mark(const std::string& name) {
    const auto colon = server_origin.rfind(':');
    CHECK(server_origin.starts_with("http://127.0.0.1:") && colon != std::string::npos);
    const int port = std::stoi(server_origin.substr(colon + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
    const std::string request =
        "GET /mark/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    CHECK(::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()));
    // The answer (or the close) comes after the server has recorded the request.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Zero-filled and read one byte short, so the text stays terminated. A receive timeout makes
    // read() return -1, which the last check turns into a failure.
    char head[16] = {};
    const ssize_t got = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    CHECK(got > 0 && std::string(head).starts_with("HTTP/1.1 "));
}

std::string user_db_name(const std::string& user_id) {
    std::string endpoint;
    for (char c : server_origin)
        if (std::isalnum(static_cast<unsigned char>(c))) endpoint += c;
    return "quilm-user-" + user_id + "-srv-" + endpoint + ".sqlite";
}

json login_as_alice(const std::string& typed) {
    const json user = ok("user:login", {typed, PASSPHRASE});
    // The search starts at index 0, so the event is found whether it reached the host before or
    // after the reply.
    await_event("user:login");
    return user;
}

// Packs up to three bytes into 24 bits and emits four 6-bit digits, with '=' where no byte stood.
// "M" (0x4D) gives digits 19 and 16, hence "TQ==". Empty input gives empty text.
std::string base64(const std::string& bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Through unsigned char first: a negative char would otherwise set all the bits above its
        // own.
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? ALPHABET[n & 63] : '=';
    }
    return out;
}

// 37 is odd, so any 256 consecutive steps produce each byte value once; the sequence begins 11,
// 48, 85. The 3000 bytes divide by three, so their base64 is 4000 characters without padding.
std::string attachment_bytes() {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xff);
    return bytes;
}

json sync_args(const std::string& action, const std::string& type,
               const std::optional<json>& data) {
    json args = {action, type};
    // Only an absent value shortens the array; a JSON null that is present is sent as a third
    // element.
    if (data) args.push_back(*data);
    return args;
}

json sync_model(const std::string& action, const std::string& type, const json& data) {
    return ok("profile:sync:model", sync_args(action, type, data));
}

// Missing fields become empty text, so a record without an item id reads "note/add/".
std::string record_kind(const json& rec) {
    return rec.value("type", std::string()) + "/" + rec.value("action", std::string()) + "/" +
           rec.value("item_id", std::string());
}

// Starts the core itself, so it takes the place of start() in a scenario. `extra` is merged over
// wrap_errors and can change it. Sync is not started; the caller sends "sync:start" when it wants
// it.
std::string join_wrapped(const json& extra) {
    json config = {{"wrap_errors", true}};
    config.merge_patch(extra);
    start(server_config(TOKEN_KEY, config));
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    CHECK(user["id"].is_string());
    return user["id"];
}

// Loads the profile afresh on each call and returns the first item with the title, so titles
// should be unique within the list.
std::string id_titled(const std::string& list, const std::string& title) {
    const json profile = ok("profile:load");
    for (const auto& item : profile[list])
        if (item.value("title", std::string()) == title) return item["id"];
    failed(__FILE__, __LINE__, "no " + list + " titled " + title);
}

std::vector<std::string> found(const json& query) {
    const json r = ok("profile:find-notes", json::array({query}));
    std::vector<std::string> ids;
    for (const auto& n : r["notes"]) ids.push_back(n["id"]);
    // Fails when the total exceeds the notes returned, so a query that may match many must set
    // per_page high enough to get them all at once.
    CHECK_EQ(r["total"], json(ids.size()));
    return ids;
}

// Ids is an alias of a standard vector, so argument-dependent lookup would search only std;
// CHECK_EQ finds this operator because it is used inside namespace driver.
std::ostream& operator<<(std::ostream& os, const Ids& ids) {
    os << '[';
    for (const auto& id : ids) os << ' ' << id;
    return os << " ]";
}

// Expects one id per line and skips blank lines. Sorted because search_finds() passes the result
// to set_difference, which needs sorted ranges.
Ids ids_of(const std::string& name) {
    Ids ids;
    std::istringstream in(get_value(name));
    for (std::string id; std::getline(in, id);)
        if (!id.empty()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void await_sent() {
    const auto deadline = Clock::now() + DEADLINE;
    while (true) {
        size_t left = 0;
        for (const auto& rec : ok("sync:get-pending")) {
            const std::string type = rec.value("type", std::string());
            // The comparison adds 1 for a record that is neither kind of file transfer, and 0
            // otherwise.
            left += type != "file:outgoing" && type != "file:incoming";
        }
        if (left == 0) return;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "changes not sent in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void await_all_sent(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (!ok("sync:get-pending").empty()) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "queue not empty in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Uses command() rather than ok(), because an error reply is expected until the file is here and
// only means trying again. Once it can be read, wrong bytes fail at once.
void await_attachment(const std::string& note_id, const std::string& base64_bytes,
                      Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (true) {
        const json r = command("profile:note:get-file", {note_id});
        if (r["e"] == 0) {
            CHECK_EQ(r["d"], json(base64_bytes));
            return;
        }
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "attachment not downloaded");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void signed_in_and_indexed() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    login_as_alice();
    // Noted before the request, so the event is found even if it precedes the reply, while those
    // already stored do not count.
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
}

}  // namespace driver

namespace {

// Every scenario that needs the test's sync server; a name given twice is the driver's fault.
driver::Scenarios server_scenarios() {
    driver::Scenarios all;
    for (auto&& area :
         {driver::account_scenarios(), driver::note_scenarios(), driver::device_scenarios(),
          driver::bulk_scenarios(), driver::sharing_scenarios(), driver::migration_scenarios(),
          driver::secret_scenarios(), driver::faulty_server_scenarios(),
          driver::trickle_scenarios()}) {
        // emplace() keeps the first entry and reports a repeat, where assignment would silently
        // replace one scenario with another.
        for (const auto& [name, run] : area)
            if (!all.emplace(name, run).second)
                driver::failed(__FILE__, __LINE__, "scenario " + name + " listed twice");
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name counts, so this allows three to five arguments. Exit code 2 marks a wrong
    // call, here or with an unknown scenario.
    if (argc < 4 || argc > 6) {
        std::fputs("usage: host_driver LIBRARY SCENARIO WORK_DIR [SERVER_ORIGIN [DATA]]\n", stderr);
        return 2;
    }
    // A watchdog of its own, in case a wait inside the library never returns.
    ::alarm(90);
    ::unsetenv("QUILM_CONFIG_FILE");
    ::unsetenv("QUILM_LOGLEVEL");
    driver::work_dir = argv[3];
    if (argc > 4) driver::server_origin = argv[4];
    driver::data_dir = driver::work_dir + "/" + (argc > 5 ? argv[5] : "data");
    // Only one table is searched, so a scenario that needs the server is reported as unknown when
    // no origin was given.
    const driver::Scenarios table =
        driver::server_origin.empty() ? driver::interface_scenarios() : server_scenarios();
    auto scenario = table.find(argv[2]);
    if (scenario == table.end()) {
        std::printf("unknown scenario %s\n", argv[2]);
        return 2;
    }
    std::string error;
    if (!driver::core.load(argv[1], error)) {
        std::printf("cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // Returning from the scenario means that its checks held, since failed() ends the process on
    // the spot.
    scenario->second();
    std::printf("scenario %s passed\n", argv[2]);
    std::fflush(stdout);
    // The core's threads are still running, as they are in a host that quits: end the process
    // without tearing down what they use (and without the leak check, which cannot stop a
    // thread parked inside the library).
    std::_Exit(0);
}

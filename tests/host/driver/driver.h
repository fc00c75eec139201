// What the scenarios of host_driver share: the loaded core and the run's folders, the checks,
// the channels' replies and events, the values runs hand each other, and the account and sync
// steps that scenarios of several areas take. Each area's scenarios are a file of their own,
// which lists them for main() (driver.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quilm-host/loader.h"

namespace driver {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A scenario by its name.
using Scenarios = std::map<std::string, std::function<void()>>;

// The areas' scenarios. Those of interface_scenarios run without a server; the others need the
// test's sync server (its origin is the fourth argument).
Scenarios interface_scenarios();
Scenarios account_scenarios();
Scenarios note_scenarios();
Scenarios device_scenarios();
Scenarios bulk_scenarios();
Scenarios sharing_scenarios();
Scenarios migration_scenarios();
Scenarios secret_scenarios();
Scenarios faulty_server_scenarios();
Scenarios trickle_scenarios();

inline constexpr auto DEADLINE = std::chrono::seconds(20);
inline const std::string BASE = "inproc://host";

extern quilm_host::Core core;
extern std::string work_dir;
// The core's data folder: a folder of the work dir, "data" unless the run names another, so
// that two runs on one work dir can be two installations.
extern std::string data_dir;
// The origin of the test's sync server, when the run was given one.
extern std::string server_origin;

[[noreturn]] void failed(const char* file, int line, const std::string& what);

#define CHECK(cond)                                     \
    do {                                                \
        if (!(cond)) failed(__FILE__, __LINE__, #cond); \
    } while (0)

// `a` and `b` are bound by reference: a member of a temporary is taken by value (json::value).
#define CHECK_EQ(a, b)                                                  \
    do {                                                                \
        const auto& check_a_ = (a);                                     \
        const auto& check_b_ = (b);                                     \
        if (!(check_a_ == check_b_)) {                                  \
            std::ostringstream check_s_;                                \
            check_s_ << #a << " == " << #b << "\n  left:  " << check_a_ \
                     << "\n  right: " << check_b_;                      \
            failed(__FILE__, __LINE__, check_s_.str());                 \
        }                                                               \
    } while (0)

json base_config(const json& extra = json::object());
int32_t send(const std::string& text);

// Polls without blocking, backing off, until something arrives or the deadline passes.
template <class Take>
std::optional<std::string> poll(Take take, Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(20);
    std::string text;
    for (;;) {
        if (take(text)) return text;
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

std::string reply(const char* suffix = nullptr, Clock::duration within = DEADLINE);
std::string event(Clock::duration within = DEADLINE);
std::optional<std::string> reply_now(const char* suffix = nullptr);
std::optional<std::string> event_now();
void start(const json& config);
size_t count_in_log(const std::string& needle);
// Waits until the log holds `count` lines that contain one of the needles.
void wait_for_log(const std::vector<std::string>& needles, size_t count,
                  Clock::duration within = DEADLINE);

// ---- against the test's sync server ----
//
// The host test starts one server per test and passes its origin; several runs of the driver
// (one core each, in one or two data folders) may share it. Values one run hands to a later one
// (a user id, a saved-login key, a login token) are files in the work dir.

// Login token keys: standard base64 of 32 bytes. OTHER_TOKEN_KEY is another installation's.
inline const std::string TOKEN_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string OTHER_TOKEN_KEY = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
inline const std::string USERNAME = "alice";
inline const std::string PASSPHRASE = "a long passphrase";
// The text "user:get-login-token" asks the host to send back.
inline const std::string TOKEN_CONSENT =
    "I understand this token contains my account's master key, and my account may be "
    "compromised if the token is misplaced.";
// The second user, and the passphrase an invite to him is sealed under.
inline const std::string BOB = "bob@example.org";
inline const std::string BOB_PASSPHRASE = "bob's own long passphrase";
inline const std::string INVITE_PASSPHRASE = "the words we agreed on";

// The configuration of a core that talks to the test's server: long polls of a second (the
// server holds them for less), both sync directions on, and `token_key` as login_token.key
// (none when empty).
json server_config(const std::string& token_key = TOKEN_KEY, const json& extra = json::object());

std::string value_file(const std::string& name);
// Hands `text` to the later runs of the same test.
void put_value(const std::string& name, const std::string& text);
// What an earlier run handed over under `name`.
std::string get_value(const std::string& name);
// Waits for the value an other run hands over while both run.
std::string await_value(const std::string& name, Clock::duration within = DEADLINE);

// The message id of the next command.
extern int next_mid;

// Sends [mid, cmd, args...] and waits for its reply; the reply as JSON.
json command(const std::string& cmd, json args = json::array(), Clock::duration within = DEADLINE);
// The data of a successful reply.
json ok(const std::string& cmd, json args = json::array(), Clock::duration within = DEADLINE);
// The error of a refused command ({"type","message",...}).
json refused(const std::string& cmd, json args = json::array());

// Every event taken so far, in the order the core sent them.
extern std::vector<json> events_seen;

// The index in events_seen of the first event called `name` at or after `from`, waiting for it.
size_t await_event(const std::string& name, size_t from = 0, Clock::duration within = DEADLINE);
// The index of the next "sync:connected" event at or after `from` with the value `value`.
size_t await_connected(bool value, size_t from);
// The first "sync:update" at or after `next` of type `type` whose data satisfies `match`; its
// data. The index after it goes to `next`.
json await_update(const std::string& type, const std::function<bool(const json&)>& match,
                  size_t& next);

// A request of the driver's own, without credentials, that marks a point in the server's
// record: what the core sent before it arrived first. The server's answer is not looked at.
void mark(const std::string& name);

// The name of the user database of `user_id` on the test's server.
std::string user_db_name(const std::string& user_id);

json login_as_alice(const std::string& typed = USERNAME);

// Standard padded base64, as the host sends an attachment's bytes.
std::string base64(const std::string& bytes);
// A few KB that are no text: every byte value, NULs and invalid UTF-8 included.
std::string attachment_bytes();

// One "profile:sync:model" request; `data` absent leaves the element out.
json sync_args(const std::string& action, const std::string& type, const std::optional<json>& data);
json sync_model(const std::string& action, const std::string& type, const json& data);
// A queued record as "type/action/item_id".
std::string record_kind(const json& rec);

// A logged-in user of a new account whose core runs with wrap_errors on; the user's id.
std::string join_wrapped(const json& extra = json::object());
// The id of the profile's space or board titled `title`.
std::string id_titled(const std::string& list, const std::string& title);

// The ids of the notes a search finds, in its order; checks the total agrees.
std::vector<std::string> found(const json& query);

using Ids = std::vector<std::string>;

std::ostream& operator<<(std::ostream& os, const Ids& ids);

// The ids of the notes handed over under `name`, sorted.
Ids ids_of(const std::string& name);

// Waits until the core has sent every change but attachment transfers.
void await_sent();
// Waits until the queue is empty, attachments included.
void await_all_sent(Clock::duration within = DEADLINE);
// Waits until the note's attachment can be read here (downloaded), then checks its bytes, given
// as their base64 text.
void await_attachment(const std::string& note_id, const std::string& base64_bytes,
                      Clock::duration within = DEADLINE);

// Devices of one user move attachments too, and log at debug level, so that the test can check
// that no secret or clear text reaches the log even there.
inline const json DEVICE_CONFIG = {
    {"wrap_errors", true},
    {"logging", {{"level", "debug"}}},
    {"sync", {{"enable_files_outgoing", true}, {"enable_files_incoming", true}}}};

// A device of alice's: signed in, sync started, the profile searchable.
void signed_in_and_indexed();
// The scenario "devices_setup": the account on device a, its user id and default space handed
// over; others build their accounts on it.
void devices_setup();

}  // namespace driver

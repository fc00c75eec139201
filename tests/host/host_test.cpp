// Black-box tests through the C interface. Each scenario runs in a fresh process (host_driver,
// which loads libquilm_core.so with dlopen), so that every one starts from an empty process:
// the core can start only once at a time and its configuration is process-wide.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_fixture.h"
#include "support/bytes.h"
#include "support/old_server.h"
#include "support/python.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"

namespace {

using host_test::DriverRun;
using host_test::eventually;
using host_test::expect_scenario_passed;
using host_test::HostServer;
using host_test::read_file;
using host_test::run_driver;
using host_test::Scenario;
using host_test::tail_of;

const Scenario SCENARIOS[] = {
    {"return_codes",
     {"quilmc_send() -- problem grabbing address (messaging.reqres) from config: ",
      "quilmc_start() -- error: parsing config: ",
      "config::load_config() -- error opening config file: "}},
    {"non_json_config", {"quilm::init() -- problem parsing runtime config: json: parse error: "}},
    {"threaded_two"},
    {"threaded_start_failing_later"},
    {"blocked_receive_outlives_shutdown", {"main::start() -- shutting down"}},
    {"ready_and_ping"},
    {"append_mid"},
    {"wrap_errors_off"},
    {"wrap_errors_on"},
    {"bad_requests_get_no_reply"},
    {"concurrent_requests"},
    {"finish_order"},
    {"blocking_start_and_shutdown", {"main::start() -- shutting down"}},
    {"forged_internal_event", {"internal event without the core's token"}},
};

class Host : public ::testing::TestWithParam<Scenario> {};

TEST_P(Host, Scenario) {
    const Scenario& s = GetParam();
    const quilm_test::TempDir dir("quilm-host");
    ASSERT_FALSE(dir.path().empty());
    expect_scenario_passed(s, run_driver(s.name, dir.path()));
}

// The client id as the sqlite3 command line reads it from the key/value database.
std::string client_id_in(const std::filesystem::path& db) {
    std::string out =
        quilm_test::run_command("sqlite3 -readonly " + quilm_test::shell_quote(db.string()) +
                                " \"SELECT value FROM brenz_kv WHERE key = 'client_id'\" 2>&1")
            .output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool is_client_id(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Two starts of the core, each in a process of its own, on one data folder: the installation
// keeps one client id, and each start sets that one (the id every new model id carries).
TEST(HostKv, ClientIdSurvivesARestart) {
    if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the sqlite3 command line is not installed (scripts/setup installs it)";
    }
    const quilm_test::TempDir dir("quilm-host");
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path db = dir.at("data/quilm-kv.sqlite");
    std::vector<std::string> seen;
    for (int start = 0; start < 2; ++start) {
        const DriverRun run = run_driver("kv_start", dir.path());
        const std::string tail = tail_of(run.output);
        ASSERT_FALSE(run.timed_out) << tail;
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << tail;
        const std::string id = client_id_in(db);
        EXPECT_TRUE(is_client_id(id)) << "start " << start << ": " << id;
        EXPECT_NE(run.output.find("model -- set_client_id(): " + id), std::string::npos)
            << "start " << start << " did not set " << id << "\n"
            << tail;
        seen.push_back(id);
    }
    EXPECT_EQ(seen[0], seen[1]);
}

// ---- scenarios with a sync server ----

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

bool is_auth_text(const std::string& auth) {
    return auth.size() == 322 && auth.starts_with("000601000c") &&
           std::all_of(auth.begin(), auth.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What SQLite says of the database file's integrity ("ok" when sound).
std::string integrity_of(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + path;
    }
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (!out.empty()) out += '\n';
            out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
    } else {
        out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

#define RUN_OR_STOP(...)               \
    do {                               \
        if (!run(__VA_ARGS__)) return; \
    } while (0)

// The harness itself: the origin reaches the driver and the core, the driver reaches the
// server, and the server writes what it gets to its log.
TEST_F(HostServer, DriverAndCoreReachTheServer) {
    RUN_OR_STOP("server_answers");
    ASSERT_FALSE(requests_to("GET", "/mark/driver").empty());
    const std::string log = read_file(dir_ / "server.log");
    EXPECT_NE(log.find("GET /mark/driver\n"), std::string::npos) << log;
}

// A join, the default profile and the first sync; the server keeps the account as sent.
TEST_F(HostServer, JoinSyncsTheDefaultProfile) {
    RUN_OR_STOP("join", "a");
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"alice"});
    const auto id = server_->user_id("alice");
    ASSERT_TRUE(id.has_value());
    const auto joins = requests_to("POST", "/users");
    ASSERT_EQ(joins.size(), 1u);
    const auto body = nlohmann::json::parse(joins[0].body);
    EXPECT_EQ(body["username"], "alice");
    ASSERT_TRUE(body["auth"].is_string());
    EXPECT_TRUE(is_auth_text(body["auth"])) << body["auth"];
    EXPECT_EQ(server_->user_auth(*id), body["auth"].get<std::string>());

    // The stored default spaces open with nothing but the name and the passphrase, read by an
    // independent reader of the database and the payload format.
    SKIP_WITHOUT_PYTHON3();
    const std::string db = user_db("a");
    const auto opened = quilm_test::run_python_script(
        "tests/host/open_space.py",
        quilm_test::shell_quote(db) + " ALICE " + quilm_test::shell_quote("a long passphrase"),
        true);
    EXPECT_EQ(opened.output, "Personal\nWork\nHome\n");
}

// A second installation logs in (the name typed in capitals) with the credentials join made.
TEST_F(HostServer, SecondCoreLogsInAsTheSameUser) {
    RUN_OR_STOP("join", "a");
    server_->clear_requests();
    RUN_OR_STOP("login_second", "b");
    const auto id = server_->user_id("alice");
    ASSERT_TRUE(id.has_value());
    const std::string auth = server_->user_auth(*id).value_or("");
    EXPECT_TRUE(is_auth_text(auth)) << auth;
    const auto logins = requests_to("POST", "/auth");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].header("Authorization"), "Basic " + base64("alice:" + auth));
    // And the server's own log shows it as it came.
    const std::string logged = read_file(dir_ / "server.log");
    EXPECT_NE(logged.find("Authorization: Basic " + base64("alice:" + auth)), std::string::npos);
}

TEST_F(HostServer, SavedLoginsAndTokens) {
    RUN_OR_STOP("join", "a");
    RUN_OR_STOP("login_from_saved", "a");
    RUN_OR_STOP("login_from_token", "c");
    RUN_OR_STOP("token_other_key", "d");
    RUN_OR_STOP("token_key_missing", "e");
}

TEST_F(HostServer, LogoutSendsNoCredentials) {
    RUN_OR_STOP("join", "a");
    RUN_OR_STOP("logout", "b");
    const auto after = after_mark("after-logout");
    EXPECT_FALSE(after.empty());
    for (const auto& r : after)
        EXPECT_FALSE(r.has_header("Authorization")) << r.method << " " << r.target;
}

TEST_F(HostServer, WipeUserData) {
    RUN_OR_STOP("wipe_user_data", "w");
}

TEST_F(HostServer, WipeAppData) {
    RUN_OR_STOP("wipe_app_data", "w");
}

TEST_F(HostServer, LoginRefusesAnIdThatWouldNameAFile) {
    server_->inject("POST", "/auth", quilm_test::Fault::answer(200, R"("../x")"));
    RUN_OR_STOP("auth_strange_id", "x");
}

// ---- changes the host sends through the sync path ----

TEST_F(HostServer, SyncModelRefusesWhatTheHostMayNotSend) {
    RUN_OR_STOP("sync_model_refusals", "r");
}

// The attachment lies in its file encrypted so that the name and the passphrase alone open it,
// through the keychain entry of the note's space and the note's own key reference: read by an
// independent reader of the database and the payload format.
TEST_F(HostServer, NoteWithAttachmentOpensWithTheUsersCredentials) {
    RUN_OR_STOP("note_with_attachment", "n");
    SKIP_WITHOUT_PYTHON3();
    const std::string user = value("user_id");
    const std::string note = value("note_id");
    ASSERT_FALSE(user.empty() || note.empty());
    const auto data = dir_ / "n";
    const std::string db = (data / ("quilm-user-" + user + "-srv-http127001" +
                                    std::to_string(server_->port()) + ".sqlite"))
                               .string();
    const std::string file = (data / "files" / ("u_" + user + ".n_" + note + ".enc")).string();
    const auto opened = quilm_test::run_python_script(
        "tests/host/open_attachment.py",
        quilm_test::shell_quote(db) + " alice " + quilm_test::shell_quote("a long passphrase") +
            " " + quilm_test::shell_quote(note) + " " + quilm_test::shell_quote(file),
        true);
    EXPECT_EQ(opened.exit_code, 0) << opened.output;
    EXPECT_EQ(opened.output, value("attachment_hex") + "\n");
}

TEST_F(HostServer, SearchFollowsEachNoteChange) {
    RUN_OR_STOP("search_follows_changes", "s");
}

TEST_F(HostServer, BoardMoveTakesItsNotes) {
    RUN_OR_STOP("board_move_takes_notes", "m");
}

INSTANTIATE_TEST_SUITE_P(CInterface, Host, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                             return std::string(p.param.name);
                         });

// Two devices of one user, each a core in its own process, stay in step through the server:
// what one writes, the other receives as it happens, decrypted and searchable. Neither core's
// log (written at debug level) holds a credential, a request body or a clear text.
TEST_F(HostServer, TwoDevicesReceiveEachOthersChanges) {
    ASSERT_TRUE(run("devices_setup", "a"));
    EXPECT_TRUE(run_beside("devices_listen", "b", "devices_write", "a"));

    const auto id = server_->user_id("alice");
    ASSERT_TRUE(id.has_value());
    const std::string auth = server_->user_auth(*id).value_or("");
    ASSERT_FALSE(auth.empty());
    // The first bytes of the attachment the scenario writes, as its base64 text begins.
    std::string attachment_start;
    for (int i = 0; i < 12; ++i) attachment_start += static_cast<char>((i * 37 + 11) & 0xff);
    const std::vector<std::string> secrets = {
        "a long passphrase", auth, base64("alice:" + auth), "Authorization", "kestrel", "heron",
        // The start of a request body as the core sends one, and of the attachment.
        R"([{"id")", R"("body":)", base64(attachment_start)};
    for (const char* data : {"a", "b"}) {
        std::ifstream in(dir_ / data / "quilm.log", std::ios::binary);
        ASSERT_TRUE(in.good()) << data;
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_NE(log.find("DEBUG"), std::string::npos) << data;
        for (const auto& secret : secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << data << ": " << secret;
    }
}

// The host hears when the server stops answering and when it answers again.
TEST_F(HostServer, ConnectedFollowsTheServer) {
    std::thread fault = when_value("connected", [&] {
        server_->inject("GET", "/sync",
                        quilm_test::Fault::answer(500, R"({"error":"down"})").take(2));
    });
    EXPECT_TRUE(run("connected_follows_server", "c"));
    fault.join();
}

// Refused changes count up, freeze and hold back what follows; the host unfreezes one (then
// accepted) and deletes another, which never reaches the server.
TEST_F(HostServer, RefusedChangesFreezeAndTheHostUnfreezesOrDeletesThem) {
    server_->script_sync(
        [this](const nlohmann::json& record) {
            const std::string board = value("refuse_board");
            const auto& data = record.value("data", nlohmann::json::object());
            const bool in_board = !board.empty() && record.value("type", "") == "note" &&
                                  data.is_object() &&
                                  data.value("board_id", nlohmann::json()) == board;
            if (in_board && value("accepted") != record.value("item_id", ""))
                return quilm_test::SyncVerdict::refuse(400, "not in this board");
            return quilm_test::SyncVerdict::accept();
        },
        1000);
    ASSERT_TRUE(run("outgoing_failures", "f"));
    std::istringstream names(value("notes"));
    std::string x, y, z, last;
    names >> x >> y >> z >> last;
    // The refused one went out first once accepted, the one behind it after it, the deleted one
    // never.
    EXPECT_EQ(stored_notes(), (std::vector<std::string>{x, y, last}));
}

// A core killed with SIGKILL in the middle of sync loses nothing and applies nothing twice.
// Killed while its first batch of changes is at the server (stored there, the answer never
// read), its database is sound and, started again, it sends what was not acknowledged; a
// second device receives every change once. A listening device killed while a batch of changes
// arrives (at its first "sync:update", or at a moment of chance), started again, has them all.
TEST_F(HostServer, KilledCoreLosesNothing) {
    ASSERT_TRUE(run("devices_setup", "a"));
    // The first batch holding a note is held until the core is dead, then stored.
    std::atomic<bool> held{false};
    server_->script_sync(
        [&](const nlohmann::json& record) {
            if (record.value("type", "") == "note" && !held.exchange(true)) {
                put_value("server_holds", "1");
                await_value("killed");
            }
            return quilm_test::SyncVerdict::accept();
        },
        1000);
    const bool killed = run_killed("crash_outgoing", "a");
    put_value("killed", "1");
    ASSERT_TRUE(killed);
    server_->clear_sync_scripts();
    EXPECT_EQ(integrity_of(user_db("a")), "ok");
    RUN_OR_STOP("crash_outgoing_resume", "a");
    EXPECT_EQ(integrity_of(user_db("a")), "ok");
    RUN_OR_STOP("crash_receive", "b");

    const std::pair<const char*, const char*> rows[] = {{"crash_incoming_at_first_update", "first"},
                                                        {"crash_incoming_by_chance", "second"}};
    for (const auto& [scenario, word] : rows) {
        SCOPED_TRACE(scenario);
        for (const char* name : {"k_ready", "a_writing", "batch_ids"})
            std::filesystem::remove(value_path(name));
        put_value("batch_word", word);
        const std::string data = std::string("k-") + scenario;
        bool k_killed = false;
        std::thread k([&] { k_killed = run_killed(scenario, data); });
        const bool wrote = run("crash_write_batch", "a");
        k.join();
        ASSERT_TRUE(k_killed && wrote);
        EXPECT_EQ(integrity_of(user_db(data)), "ok");
        RUN_OR_STOP("crash_receive", data);
        EXPECT_EQ(integrity_of(user_db(data)), "ok");
    }
}

}  // namespace

namespace {

// ---- the password change and the account's deletion ----

// A password change on device a reaches the server in one PUT, wipes a, logs b out, and the new
// passphrase alone opens the account on both and on the server's records.
TEST_F(HostServer, PasswordChangeReachesEveryDevice) {
    ASSERT_TRUE(run("pw_setup", "a"));
    const std::string id = server_->user_id("alice").value_or("");
    const std::string old_auth = server_->user_auth(id).value_or("");
    ASSERT_TRUE(run_beside("pw_listen", "b", "pw_change", "a"));

    const std::string new_auth = server_->user_auth(id).value_or("");
    EXPECT_TRUE(is_auth_text(new_auth)) << new_auth;
    EXPECT_NE(new_auth, old_auth);
    const auto requests = server_->requests();
    const auto put = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
        return r.method == "PUT" && r.path == "/users/" + id;
    });
    ASSERT_NE(put, requests.end());
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [&](const auto& r) { return r.method == "PUT" && r.path == put->path; }),
        1);
    const auto body = nlohmann::json::parse(put->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << put->body;
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"auth", "keychain", "user"}));
    EXPECT_EQ(body["auth"], new_auth);
    EXPECT_EQ(put->header("Authorization"), "Basic " + base64("alice:" + old_auth));
    // The check of the new credentials that follows it carries them.
    const auto check = std::find_if(put + 1, requests.end(), [](const auto& r) {
        return r.method == "POST" && r.path == "/auth";
    });
    ASSERT_NE(check, requests.end());
    EXPECT_EQ(check->header("Authorization"), "Basic " + base64("alice:" + new_auth));

    // The server's records open with the new passphrase alone.
    SKIP_WITHOUT_PYTHON3();
    const auto records_file = dir_ / "server-records.json";
    std::ofstream(records_file) << nlohmann::json(server_->records(id)).dump();
    const auto opened =
        quilm_test::run_python_script("tests/host/open_server_note.py",
                                      quilm_test::shell_quote(records_file.string()) + " alice " +
                                          quilm_test::shell_quote("an even longer passphrase") +
                                          " " + quilm_test::shell_quote(value("plain_id")),
                                      true);
    EXPECT_EQ(opened.exit_code, 0) << opened.output;
    EXPECT_EQ(opened.output, "plain words\n");
}

// Refused changes send nothing; a change that fails after the server took it still wipes.
TEST_F(HostServer, PasswordChangeRefusals) {
    std::thread fault = when_value("break_auth", [&] {
        server_->inject("POST", "/auth",
                        quilm_test::Fault::answer(401, R"({"error":"no"})").once());
        put_value("auth_broken", "1");
    });
    EXPECT_TRUE(run("pw_refusals", "r"));
    fault.join();
    const std::string id = server_->user_id("alice").value_or("");
    EXPECT_EQ(requests_to("PUT", "/users/" + id).size(), 1u);
    for (const auto& r : after_mark("connected")) EXPECT_NE(r.method, "PUT");
}

TEST_F(HostServer, DeleteAccount) {
    RUN_OR_STOP("delete_account", "d");
    const std::string id = value("deleted_id");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(requests_to("DELETE", "/users/" + id).size(), 1u);
    EXPECT_TRUE(server_->usernames().empty());
}

TEST_F(HostServer, PasswordChangeRacingLoadsAndStarts) {
    RUN_OR_STOP("pw_race", "x");
}

// ---- export and import ----

// An export imported into the same account changes nothing or only edits; imported into a new
// account it is added under new ids, once, and a second device of that account receives all of
// it through sync, equal to the export (texts, tags, boards, attachments byte-equal).
// Ten thousand notes and more go through each step: the sanitizer builds need minutes.
TEST_F(HostServer, ExportImportedIntoAnotherAccountArrivesEqual) {
    constexpr std::chrono::seconds kWithin(600);
    RUN_OR_STOP("export_make", "a", kWithin);
    RUN_OR_STOP("import_new", "c", kWithin);
    RUN_OR_STOP("import_check", "d", kWithin);
}

}  // namespace

namespace {

// ---- two users sharing a space ----

// Alice invites Bob into a space, sealed to his public key under a passphrase; the server keeps
// the invite without its message and cannot open it, not even with the fallback wording. Bob's
// core receives it by sync, joins with the passphrase, reads Alice's note and adds one that
// reaches her. His decline of a second invite, cut off at the server, fails and leaves it open.
TEST_F(HostServer, TwoUsersShareASpaceThroughAnInvite) {
    std::thread cut = when_value("shed_invite", [&] {
        server_->inject("DELETE", value("shed_invite"), quilm_test::Fault::reset());
        put_value("decline_cut", "1");
    });
    const bool shared = run_beside("share_bob", "bob", "share_alice", "alice");
    cut.join();
    ASSERT_TRUE(shared);

    const std::string garden = value("garden_id");
    const auto posted = requests_to("POST", "/spaces/" + garden + "/invites");
    ASSERT_EQ(posted.size(), 1u);
    const std::string body = posted[0].body;
    EXPECT_EQ(body.find("\"message\""), std::string::npos) << body;
    const std::string shed_invite = value("shed_invite");
    EXPECT_FALSE(requests_to("DELETE", shed_invite).empty());
    const auto slash = shed_invite.find("/invites/");
    EXPECT_TRUE(
        server_->invite_body(shed_invite.substr(8, slash - 8), shed_invite.substr(slash + 9)))
        << "the declined invite stays open";

    SKIP_WITHOUT_PYTHON3();
    const auto invite_file = dir_ / "posted-invite.json";
    std::ofstream(invite_file, std::ios::binary) << body;
    const std::string invite_arg = quilm_test::shell_quote("@" + invite_file.string());
    const std::string secret = value("bob_privkey");
    const struct {
        const char* what;
        std::string args;
        int exit_code;
    } opens[] = {
        {"the fallback wording", "", 1},
        {"the passphrase alone",
         " --passphrase " + quilm_test::shell_quote("the words we agreed on"), 1},
        {"the fallback wording and Bob's key", " --secret-key " + quilm_test::shell_quote(secret),
         1},
        {"the passphrase and Bob's key",
         " --passphrase " + quilm_test::shell_quote("the words we agreed on") + " --secret-key " +
             quilm_test::shell_quote(secret),
         0},
    };
    std::string space_key;
    for (const auto& o : opens) {
        SCOPED_TRACE(o.what);
        const auto r =
            quilm_test::run_python_script("tests/models/open_invite.py", invite_arg + o.args);
        EXPECT_EQ(r.exit_code, o.exit_code) << r.output;
        if (o.exit_code == 0) space_key = r.output;
    }
    ASSERT_EQ(space_key.size(), 44u) << space_key;
    // The key itself never travelled in clear: not in the invite's body, not in any request.
    EXPECT_EQ(body.find(space_key), std::string::npos);
    for (const auto& r : server_->requests())
        EXPECT_EQ(r.body.find(space_key), std::string::npos) << r.method << " " << r.path;
    const std::string log = read_file(dir_ / "server.log");
    EXPECT_EQ(log.find(space_key), std::string::npos);
}

// ---- joining with migration ----

// The older server (in this process) serves an old profile sealed by Python's own cryptography;
// a new account is joined with it, and a second device of that account receives it through the
// new server. The storage host of the old attachments never sees a credential.
TEST_F(HostServer, JoinWithMigrationCarriesTheOldProfileOver) {
    SKIP_WITHOUT_PYTHON3();
    const auto old_dir = dir_ / "old";
    const auto made = quilm_test::run_python_script(
        "tests/host/make_migration_profile.py", quilm_test::shell_quote(old_dir.string()), true);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const auto login = nlohmann::json::parse(read_file(old_dir / "login.json"));
    quilm_test::OldServer::Options options;
    options.user_id = login["user_id"];
    options.accepted_auth = login["v1_auth"];
    options.sync_full = nlohmann::json::parse(read_file(old_dir / "sync_full.json"));
    for (const auto& f : std::filesystem::directory_iterator(old_dir / "files"))
        options.files[f.path().filename().string()] = read_file(f.path());
    quilm_test::OldServer old_server(std::move(options));
    ASSERT_TRUE(old_server.start());
    put_value("old_endpoint", old_server.endpoint());
    put_value("old_login", login.dump());
    put_value("old_plain", read_file(old_dir / "plain.json"));

    RUN_OR_STOP("migrate_join", "a");
    EXPECT_FALSE(old_server.storage_requests().empty());
    for (const auto& r : old_server.storage_requests())
        EXPECT_FALSE(r.has_header("Authorization")) << r.target;
    // Nothing was made on the new server by the refused join.
    EXPECT_EQ(server_->usernames(), std::vector<std::string>{"mia"});
    // The new server holds the three migrated notes (beside nothing else: the new account had
    // no other note).
    size_t notes = 0;
    for (const auto& r : server_->records(server_->user_id("mia").value_or("")))
        if (r.value("type", std::string()) == "note") ++notes;
    EXPECT_EQ(notes, 3u);
    RUN_OR_STOP("migrate_second", "b");
    old_server.stop();
}

}  // namespace

namespace {

// ---- secrets kept out of logs and error texts ----

std::string hex(const std::string& bytes) {
    return quilm_test::to_hex(quilm_test::bytes_of(bytes));
}

// The URL-safe unpadded form of a standard base64 text.
std::string base64_url(std::string text) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// A session at debug level on device a (join, notes whose title, text and "password" field are
// markers, an attachment, a token and a saved login, a passphrase change, an export) while
// device b receives it all and follows the change, both also sending requests that are refused
// while they carry markers: no passphrase, auth value, Basic credential, key, token, clear text
// or attachment byte reaches either core's log files, its standard output, or an error reply.
TEST_F(HostServer, NoSecretReachesALogOrAnErrorReply) {
    const std::string passphrase = "passphrase-marker-3f9a61c2-kingfisher-over-the-weir";
    const std::string new_passphrase = "passphrase-marker-b84d2e61-osprey-above-the-lake";
    constexpr std::chrono::seconds kWithin(120);
    ASSERT_TRUE(run_beside("secrets_listen", "b", "secrets_session", "a", kWithin));

    std::string attachment = "attachment-marker-c3d58a2e-bytes-of-the-sealed-map-";
    for (int i = 0; i < 4000; ++i) attachment += static_cast<char>((i * 53 + 7) & 0xff);
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"passphrase", passphrase},
        {"new passphrase", new_passphrase},
        {"refused passphrase", "passphrase-marker-6b1e0f7a-not-the-right-one"},
        {"title", "title-marker-5d0c7e94-the-lantern-room"},
        {"text", "text-marker-a17f3b08-meet-at-the-north-gate-at-dawn"},
        {"password field", "password-field-marker-9e42c6d1-correct-horse-battery"},
        {"attachment's title", "title-marker-0c6e2b57-the-sealed-map"},
        {"attachment's note text", "text-marker-e4b9a310-the-map-is-under-the-floor"},
        {"refused token", "token-marker-27d4c8f0-not-a-real-token"},
        {"attachment bytes", attachment.substr(0, 26)},
        {"attachment bytes, base64", base64(attachment.substr(0, 48))},
        {"attachment's binary bytes", attachment.substr(51, 32)},
        {"attachment bytes, hex", hex(attachment.substr(0, 24))},
        {"login token", value("token")},
        {"login token after the change", value("token_new")},
    };
    // The saved login's key comes as its JSON text.
    const auto saved_key = nlohmann::json::parse(value("saved_key"), nullptr, false);
    ASSERT_TRUE(saved_key.is_string()) << value("saved_key");
    secrets.emplace_back("saved login key", saved_key.get<std::string>());
    const std::string id = server_->user_id("alice").value_or("");
    ASSERT_FALSE(id.empty());
    const auto joins = requests_to("POST", "/users");
    ASSERT_EQ(joins.size(), 1u);
    const std::string old_auth = nlohmann::json::parse(joins[0].body).value("auth", "");
    const std::string new_auth = server_->user_auth(id).value_or("");
    ASSERT_TRUE(is_auth_text(old_auth) && is_auth_text(new_auth) && old_auth != new_auth);
    secrets.emplace_back("auth value", old_auth);
    secrets.emplace_back("auth value after the change", new_auth);
    // Every credential the server got, whole and without its scheme.
    size_t credentials = 0;
    for (const auto& r : server_->requests()) {
        const std::string header = r.header("Authorization");
        if (header.empty()) continue;
        ++credentials;
        secrets.emplace_back("Authorization of " + r.method + " " + r.path, header);
        if (header.starts_with("Basic "))
            secrets.emplace_back("Basic value of " + r.method + " " + r.path, header.substr(6));
    }
    EXPECT_GT(credentials, 0u);
    for (const auto& [what, text] : secrets) ASSERT_GE(text.size(), 16u) << what;

    // The user keys of both passphrases, the private key, every space key and note key, from
    // the server's records by an independent reader.
    SKIP_WITHOUT_PYTHON3();
    const auto records_file = dir_ / "server-records.json";
    std::ofstream(records_file) << nlohmann::json(server_->records(id)).dump();
    const auto derived = quilm_test::run_python_script(
        "tests/host/derive_keys.py", quilm_test::shell_quote(records_file.string()) + " alice " +
                                         quilm_test::shell_quote(passphrase) + " " +
                                         quilm_test::shell_quote(new_passphrase));
    ASSERT_EQ(derived.exit_code, 0) << derived.output;
    std::istringstream lines(derived.output);
    size_t keys = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.size() == 44) {
            ++keys;
            secrets.emplace_back("key, base64", line);
            secrets.emplace_back("key, URL-safe base64", base64_url(line));
        } else {
            secrets.emplace_back("key, hex", line);
        }
    }
    // Two user keys, the private key, three space keys and the two notes' keys at least.
    EXPECT_GE(keys, 8u) << derived.output;

    std::vector<std::pair<std::string, std::string>> sources;
    for (const char* data : {"a", "b"}) {
        size_t logs = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / data)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || !name.starts_with("quilm.log")) continue;
            ++logs;
            sources.emplace_back(std::string(data) + "/" + name, read_file(e.path()));
            EXPECT_NE(sources.back().second.find("DEBUG"), std::string::npos) << name;
        }
        EXPECT_GT(logs, 0u) << data;
        sources.emplace_back(std::string("output of ") + data,
                             read_file(dir_ / ("driver-output-" + std::string(data) + ".txt")));
        const std::string errors = value(std::string("errors-") + data);
        const auto list = nlohmann::json::parse(errors, nullptr, false);
        EXPECT_TRUE(list.is_array() && !list.empty()) << data << ": " << errors;
        sources.emplace_back(std::string("error replies of ") + data, errors);
    }
    for (const auto& [where, text] : sources) {
        for (const auto& [what, secret] : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << where;
    }
}

}  // namespace

namespace {

// ---- sync under a misbehaving server ----

using quilm_test::Fault;

// How long two devices may take to sign in and write what a scenario starts with (the sanitizer
// builds are slow).
constexpr std::chrono::seconds kDevicesSetUp(120);

// The last record the server stored of each note of `user_id`, by note id.
std::map<std::string, nlohmann::json> last_note_records(const quilm_test::SyncServer& server,
                                                        const std::string& user_id) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& r : server.records(user_id))
        if (r.value("type", std::string()) == "note") out[r.value("item_id", "")] = r;
    return out;
}

// A device's own change and the echo of an older one: the fault on the POST /sync that carries
// v1, what is done to the note while the answer is out (by device a: "edit", "delete"; by device
// b: "other"), and what both end with: the server's last accepted change (the index of its text,
// or "gone").
struct EchoCase {
    const char* name;
    Fault fault;
    const char* second;
    const char* wanted;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.name;
}

// Late enough that a's long poll brings the echo (and b's change) before the answer, wherever in
// its cycle the poll is.
const auto LATE = std::chrono::milliseconds(2500);
const auto LATER_THAN_B = std::chrono::seconds(6);

const EchoCase ECHO_CASES[] = {
    {"LostAnswerThenEdit", Fault::lose_answer(), "edit", "2"},
    {"LostAnswerThenDelete", Fault::lose_answer(), "delete", "gone"},
    // a sends v1 again, after b's change: the server accepts v1 last.
    {"LostAnswerThenOtherDeviceEdits", Fault::lose_answer(), "other", "1"},
    {"EchoFirstThenEdit", Fault::late_answer(LATE), "edit", "2"},
    {"EchoFirstThenDelete", Fault::late_answer(LATE), "delete", "gone"},
    // b's change, accepted after v1, reaches a before its answer.
    {"EchoFirstThenOtherDeviceEdits", Fault::late_answer(LATER_THAN_B), "other", "2"},
};

class HostServerEcho : public HostServer, public ::testing::WithParamInterface<EchoCase> {};

// Device a edits a note (v1); the server holds that batch until a has edited the note again
// (v2) or deleted it, then stores v1 and loses its answer, or answers late so that v1's echo
// reaches a first; or device b edits the note once it has v1, its change stored after v1 (and
// before a sends v1 again when the answer was lost). A device's own newest change outlives the
// echo of its older one, and both devices end with the change the server accepted last (the note
// with its text, sealed as the server's last record of it, or gone) and stay so.
TEST_P(HostServerEcho, DevicesEndWithTheLastAcceptedChange) {
    const EchoCase& c = GetParam();
    ASSERT_TRUE(run("devices_setup", "a"));
    put_value("second", c.second);
    put_value("wanted", c.wanted);
    const bool resent_after_b =
        std::string(c.second) == "other" && c.fault.kind == Fault::Kind::LoseAnswer;
    std::atomic<bool> held{false};
    std::mutex v1_lock;
    std::string v1_record;  // the queue id of a's v1 record, as a sends it
    server_->script_sync(
        [&](const nlohmann::json& record) {
            if (record.value("type", "") != "note" || value("armed").empty() ||
                record.value("item_id", "") != value("note_id"))
                return quilm_test::SyncVerdict::accept();
            const std::string id = record.value("id", "");
            if (!held.exchange(true)) {
                {
                    std::lock_guard g(v1_lock);
                    v1_record = id;
                }
                put_value("v1_at_server", "1");
                await_value("v2_written");
            } else if (resent_after_b) {
                std::unique_lock g(v1_lock);
                const bool again = id == v1_record;
                g.unlock();
                if (again) await_value("b_sent");
            }
            return quilm_test::SyncVerdict::accept();
        },
        1000);
    std::thread arm([&] {
        if (!eventually([&] { return !value("note_id").empty(); }, kDevicesSetUp)) return;
        server_->inject("POST", "/sync", Fault(c.fault).once());
        put_value("armed", "1");
    });
    const bool both = run_beside("echo_listen", "b", "echo_write", "a");
    arm.join();
    ASSERT_TRUE(both);
    EXPECT_TRUE(held);

    // The server's last record of the note, and each device holds exactly that one.
    const auto last = last_note_records(*server_, server_->user_id("alice").value_or(""));
    const auto it = last.find(value("note_id"));
    ASSERT_NE(it, last.end());
    const bool gone = std::string(c.wanted) == "gone";
    EXPECT_EQ(it->second.value("action", ""), gone ? "delete" : "edit");
    const nlohmann::json body =
        gone ? nlohmann::json() : it->second["data"].value("body", nlohmann::json());
    EXPECT_EQ(nlohmann::json::parse(value("a_body"), nullptr, false), body);
    EXPECT_EQ(nlohmann::json::parse(value("b_body"), nullptr, false), body);
}

INSTANTIATE_TEST_SUITE_P(Sync, HostServerEcho, ::testing::ValuesIn(ECHO_CASES),
                         [](const ::testing::TestParamInfo<EchoCase>& p) {
                             return std::string(p.param.name);
                         });

// Both devices add, edit and delete notes of a shared set, interleaved, while the server loses
// answers, answers late, fails and resets at random on POST and GET /sync. The run is seeded
// (QUILM_BURST_SEED=<seed> runs another sequence). Once the faults are cleared and sync has
// settled, both hold the same notes with the same texts, each sealed as the server's last record of
// that note, their searches find exactly those, and every note whose last record is a delete is
// gone.
TEST_F(HostServer, SeededBurstOfChangesUnderFaultsConverges) {
    const char* given = std::getenv("QUILM_BURST_SEED");
    // A fixed seed by default, so that every run tries the same sequence; set another to explore.
    const uint32_t seed = given ? static_cast<uint32_t>(std::stoul(given)) : 20261227u;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUILM_BURST_SEED=" + std::to_string(seed) +
                 " repeats it)");
    ASSERT_TRUE(run("devices_setup", "a"));
    put_value("seed", std::to_string(seed));

    std::atomic<bool> runs_over{false};
    std::vector<std::string> faults_put;
    std::thread faults([&] {
        const bool go = eventually([&] { return !value("burst_go").empty(); }, kDevicesSetUp);
        std::mt19937 rng(seed);
        const auto both_done = [&] {
            return std::filesystem::exists(value_path("burst_done_a")) &&
                   std::filesystem::exists(value_path("burst_done_b"));
        };
        // Each route's count of requests when its fault was put: the next fault waits until
        // that one has met its request and one more request went by, so that about every other
        // request meets one.
        std::map<std::string, size_t> armed_at;
        while (go && !runs_over && !both_done()) {
            const std::string method = rng() % 2 ? "POST" : "GET";
            const auto late = std::chrono::milliseconds(300 + rng() % 1200);
            const auto kind = static_cast<size_t>(rng() % 4);
            const size_t seen = requests_to(method, "/sync").size();
            const auto armed = armed_at.find(method);
            if (armed == armed_at.end() || seen >= armed->second + 2) {
                const Fault fault = kind == 0   ? Fault::lose_answer()
                                    : kind == 1 ? Fault::late_answer(late)
                                    : kind == 2 ? Fault::answer(500, R"({"error":"down"})")
                                                : Fault::reset();
                static const char* const NAMES[] = {"lost answer", "late answer", "500", "reset"};
                faults_put.push_back(method + " " + NAMES[kind]);
                server_->inject(method, "/sync", Fault(fault).once());
                armed_at[method] = seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
        }
        server_->clear_faults();
        put_value("faults_cleared", "1");
    });
    constexpr std::chrono::seconds kWithin(180);
    const bool both = run_beside("burst_b", "b", "burst_a", "a", kWithin);
    runs_over = true;
    faults.join();
    ASSERT_TRUE(both);
    std::string put_list;
    for (const auto& f : faults_put) put_list += "\n  " + f;
    SCOPED_TRACE(std::to_string(faults_put.size()) + " faults put:" + put_list);
    EXPECT_FALSE(faults_put.empty()) << "the burst met no fault";

    const auto on_a = nlohmann::json::parse(value("burst_notes_a"), nullptr, false);
    const auto on_b = nlohmann::json::parse(value("burst_notes_b"), nullptr, false);
    ASSERT_TRUE(on_a.is_object() && on_b.is_object());
    const auto last = last_note_records(*server_, server_->user_id("alice").value_or(""));
    std::vector<std::string> live;
    for (const auto& [id, r] : last)
        if (r.value("action", "") != "delete") live.push_back(id);

    // Every note any of the three knows, where they differ.
    std::set<std::string> ids(live.begin(), live.end());
    for (const auto* device : {&on_a, &on_b})
        for (const auto& [id, n] : (*device)["notes"].items()) ids.insert(id);
    std::string differences;
    const auto shown = [](const nlohmann::json& notes, const std::string& id) {
        return notes.contains(id) ? notes[id].value("text", std::string("?")) : std::string("-");
    };
    for (const std::string& id : ids) {
        const auto at = last.find(id);
        const bool gone = at == last.end() || at->second.value("action", "") == "delete";
        const nlohmann::json body =
            gone ? nlohmann::json()
                 : at->second.value("data", nlohmann::json()).value("body", nlohmann::json());
        bool same = true;
        for (const auto* device : {&on_a, &on_b}) {
            const auto& notes = (*device)["notes"];
            same = same &&
                   (gone ? !notes.contains(id) : notes.contains(id) && notes[id]["body"] == body);
        }
        if (!same)
            differences += "\n  " + id + ": server " +
                           (at == last.end() ? std::string("-") : at->second.value("action", "")) +
                           ", a \"" + shown(on_a["notes"], id) + "\", b \"" +
                           shown(on_b["notes"], id) + "\"";
    }
    EXPECT_EQ(differences, "") << "notes that differ (id: the server's last action, each "
                                  "device's text)";
    for (const auto* device : {&on_a, &on_b}) {
        const auto got = (*device)["found"].get<std::vector<std::string>>();
        std::vector<std::string> extra, missing;
        std::set_difference(got.begin(), got.end(), live.begin(), live.end(),
                            std::back_inserter(extra));
        std::set_difference(live.begin(), live.end(), got.begin(), got.end(),
                            std::back_inserter(missing));
        EXPECT_TRUE(extra.empty() && missing.empty())
            << (device == &on_a ? "a" : "b") << "'s search finds " << extra.size()
            << " notes it should not and misses " << missing.size();
    }
}

// Device b writes notes one after another while device a starts sync, the first batch of them
// stored while a loads and indexes its profile: every one of them reaches a's search without a
// restart.
TEST_F(HostServer, NotesArrivingWhileSyncStartsAreSearchable) {
    ASSERT_TRUE(run("start_setup", "a"));
    std::atomic<bool> held{false};
    server_->script_sync(
        [&](const nlohmann::json& record) {
            if (record.value("type", "") == "note" && !value("a_logged_in").empty() &&
                !held.exchange(true)) {
                put_value("b_batch_held", "1");
                await_value("a_loaded");
            }
            return quilm_test::SyncVerdict::accept();
        },
        1000);
    EXPECT_TRUE(run_beside("start_write", "b", "start_read", "a"));
    EXPECT_TRUE(held);
}

// A note deleted before its attachment went out holds back no later upload: the next note's
// attachment reaches the server (byte-equal to the sealed file of the device), the deleted
// one's never does.
TEST_F(HostServer, UploadsGoOnPastANoteDeletedBeforeItsUpload) {
    RUN_OR_STOP("upload_queue_held", "u");
    RUN_OR_STOP("upload_resume", "u");
    const std::string kept = value("kept_file_note");
    const auto file = dir_ / "u" / "files" / ("u_" + value("user_id") + ".n_" + kept + ".enc");
    const std::string sealed = read_file(file);
    ASSERT_FALSE(sealed.empty()) << file;
    EXPECT_EQ(server_->attachment(kept), sealed);
    EXPECT_EQ(server_->attachment(value("deleted_file_note")), std::nullopt);
}

// A guest accepts an invite while the owner writes notes in the space, the server answering the
// accept at once or late (the space's records, and several batches of her new notes, then reach
// the guest before the answer, and so before he holds the space's key): he finds every one of
// her notes there without a restart.
struct AcceptCase {
    const char* name;
    bool late;
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class HostServerAccept : public HostServer, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(HostServerAccept, GuestFindsEveryNoteTheOwnerWritesWhileHeJoins) {
    std::thread arm = when_value("accept_path", [&] {
        if (GetParam().late)
            server_->inject("POST", value("accept_path"),
                            Fault::late_answer(std::chrono::seconds(4)).once());
        put_value("accept_ready", "1");
    });
    EXPECT_TRUE(run_beside("invite_guest", "bob", "invite_owner", "alice"));
    arm.join();
    EXPECT_EQ(requests_to("POST", value("accept_path")).size(), 1u);
}

const AcceptCase ACCEPT_CASES[] = {{"AnsweredAtOnce", false}, {"AnsweredLate", true}};

INSTANTIATE_TEST_SUITE_P(Sync, HostServerAccept, ::testing::ValuesIn(ACCEPT_CASES),
                         [](const ::testing::TestParamInfo<AcceptCase>& p) {
                             return std::string(p.param.name);
                         });

// While the server holds a POST /sync without answering, the host still saves (an edit of the
// note in flight, a new note) and reads "sync:status", each answered within a few seconds; once
// the server answers again, both notes reach it.
TEST_F(HostServer, HostSavesWhileAnOutgoingRequestIsHeld) {
    std::thread hold = when_value("hold", [&] {
        const size_t before = requests_to("POST", "/sync").size();
        server_->inject("POST", "/sync", Fault::no_answer());
        put_value("holding", "1");
        if (eventually([&] { return requests_to("POST", "/sync").size() > before; }))
            put_value("post_held", "1");
        await_value("saved");
        server_->clear_faults();
    });
    const bool saved = run("save_while_held", "h");
    hold.join();
    ASSERT_TRUE(saved);
    std::istringstream held(value("held_notes"));
    std::string first, second;
    held >> first >> second;
    const auto stored = stored_notes();
    for (const std::string& id : {first, second})
        EXPECT_NE(std::find(stored.begin(), stored.end(), id), stored.end()) << id;
}

}  // namespace

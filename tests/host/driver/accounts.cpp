// Accounts: a new one and its first sync, logins (typed name, saved login, login token), a
// logout, the wipes of user and app data, a strange id from the server; then the password
// change on two devices, its refusals and races, and the account's deletion.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver.h"

namespace driver {

namespace {

// Every entry under `dir`, relative, folders with a trailing slash.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory()) name += "/";
        out.insert(name);
    }
    return out;
}

std::string show(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += ' ';
        out += n;
    }
    return out;
}

void write_file(const std::string& path, const std::string& text = "x") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The harness itself: the origin reaches the core's configuration, the server answers the
// driver, and an account command gets an answer, whatever the core makes of it today.
void server_answers() {
    mark("driver");
    start(server_config());
    CHECK_EQ(ok("app:api:get-endpoint"), json(server_origin));
    const json r = command("user:join", {USERNAME, PASSPHRASE});
    CHECK(r["e"] == 0 || r["e"] == 1);
}

// A new account, then its first sync. Leaves the user id, a saved login and a login token for
// the later runs.
void join() {
    start(server_config());
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    CHECK(user.is_object());
    CHECK(user["id"].is_string());
    const std::string id = user["id"];
    CHECK_EQ(user.value("username", std::string()), USERNAME);
    CHECK(user["pubkey"].is_string());
    CHECK(user["privkey"].is_string());
    CHECK(user["settings"].is_object() && user["settings"]["default_space"].is_string());
    CHECK_EQ(events_seen[await_event("user:login")]["d"], json(nullptr));
    put_value("user_id", id);
    CHECK(std::filesystem::is_regular_file(data_dir + "/" + user_db_name(id)));

    // The default profile waits in the outgoing queue, each space's key entry before it.
    const json pending = ok("sync:get-pending");
    CHECK(pending.is_array());
    std::vector<std::string> kinds;
    for (const auto& rec : pending)
        kinds.push_back(rec.value("type", std::string()) + "/" +
                        rec.value("action", std::string()));
    const std::vector<std::string> want = {"keychain/add", "space/add", "keychain/add", "space/add",
                                           "keychain/add", "space/add", "board/add",    "board/add",
                                           "board/add",    "user/edit"};
    if (kinds != want) {
        std::string got;
        for (const auto& k : kinds) {
            got += ' ';
            got += k;
        }
        failed(__FILE__, __LINE__, "pending records:" + got);
    }

    // No search before sync starts.
    const json personal_only = {{"space_id", user["settings"]["default_space"]}};
    CHECK_EQ(refused("profile:find-notes", {personal_only}).value("type", json()),
             json("missing_field"));
    CHECK_EQ(refused("profile:find-tags", {personal_only}).value("type", json()),
             json("missing_field"));

    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    const size_t loaded = await_event("profile:loaded", before);
    const size_t indexed = await_event("profile:indexed", before);
    CHECK(loaded < indexed);
    CHECK_EQ(events_seen[loaded]["d"], json(nullptr));
    CHECK_EQ(events_seen[indexed]["d"], json(nullptr));
    CHECK_EQ(events_seen[await_event("sync:connected", before)]["d"], json(true));

    const json profile = ok("profile:load");
    CHECK(profile.is_object());
    std::set<std::string> keys;
    for (const auto& [k, v] : profile.items()) keys.insert(k);
    CHECK(keys == std::set<std::string>({"boards", "invites", "spaces", "user"}));
    std::set<std::string> spaces;
    for (const auto& s : profile["spaces"]) spaces.insert(s.value("title", std::string()));
    CHECK(spaces == std::set<std::string>({"Personal", "Work", "Home"}));
    std::set<std::string> boards;
    for (const auto& b : profile["boards"]) boards.insert(b.value("title", std::string()));
    CHECK(boards == std::set<std::string>({"Bookmarks", "Photos", "Passwords"}));

    CHECK_EQ(ok("profile:get-notes", {json::array()}), json::array());
    CHECK_EQ(ok("profile:find-notes", {personal_only}),
             json({{"notes", json::array()}, {"tags", json::array()}, {"total", 0}}));
    CHECK_EQ(ok("profile:find-tags", {personal_only}), json({{"tags", json::array()}}));

    const json saved = ok("user:save-login");
    CHECK(saved.is_object() && saved.size() == 2);
    CHECK_EQ(saved["user_id"], json(id));
    CHECK(saved.contains("key"));
    put_value("saved_key", saved["key"].dump());

    const json token = ok("user:get-login-token", {TOKEN_CONSENT});
    CHECK(token.is_string() && !token.get<std::string>().empty());
    put_value("token", token.get<std::string>());
}

// A second installation logs in to the account that join made; the name typed in capitals.
void login_second() {
    start(server_config());
    const json user = login_as_alice("ALICE");
    CHECK_EQ(user["id"], json(get_value("user_id")));
    CHECK_EQ(user.value("username", std::string()), USERNAME);
}

// A new process on join's data folder opens the saved login with its key.
void login_from_saved() {
    start(server_config());
    const std::string id = get_value("user_id");
    const json user = ok("user:login-from-saved", {id, json::parse(get_value("saved_key"))});
    CHECK_EQ(user["id"], json(id));
    await_event("user:login");
}

void login_from_token() {
    start(server_config());
    const json user = ok("user:login-from-token", {get_value("token")});
    CHECK_EQ(user["id"], json(get_value("user_id")));
    await_event("user:login");
}

// A token opens only under the key it was made with.
void token_other_key() {
    start(server_config(OTHER_TOKEN_KEY));
    CHECK_EQ(refused("user:login-from-token", {get_value("token")}).value("type", json()),
             json("crypto_error"));
}

// Without login_token.key every token command says which setting is missing.
void token_key_missing() {
    start(server_config(""));
    login_as_alice();
    const std::pair<std::string, json> cases[] = {
        {"user:get-login-token", {TOKEN_CONSENT}},
        {"user:save-login", json::array()},
        {"user:login-from-token", {get_value("token")}},
        {"user:login-from-saved", {get_value("user_id"), json::parse(get_value("saved_key"))}},
    };
    for (const auto& [cmd, args] : cases) {
        const json e = refused(cmd, args);
        if (e.value("message", std::string()).find("login_token.key") == std::string::npos)
            failed(__FILE__, __LINE__, cmd + " does not name login_token.key: " + e.dump());
    }
}

// After a logout the core sends no credentials: the test checks what the server got after the
// mark "after-logout".
void logout() {
    start(server_config());
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("sync:connected", before);
    CHECK_EQ(ok("user:logout"), json::object());
    CHECK_EQ(events_seen[await_event("user:logout", before)]["d"], json(nullptr));
    mark("after-logout");
    // A request of the core's own after the logout (its answer does not matter here), then time
    // for a sync worker that should have stopped to show itself.
    command("user:find-by-email", {"alice@example.com"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mark("end");
}

// Files of the data folder that are not the user's, made before the core starts.
const std::string OTHER_USER = "999";

void make_wipe_fixture() {
    write_file(data_dir + "/a.txt");
    write_file(data_dir + "/log");
    write_file(data_dir + "/quilm");
    write_file(data_dir + "/quilm-notes.txt");
    write_file(data_dir + "/" + user_db_name(OTHER_USER));
    write_file(data_dir + "/files/u_" + OTHER_USER + ".n_n1.enc");
}

// Joins and gives the new user an attachment file; the user's id.
std::string join_with_attachment() {
    start(server_config());
    const std::string id = ok("user:join", {USERNAME, PASSPHRASE})["id"];
    await_event("user:login");
    write_file(data_dir + "/files/u_" + id + ".n_n2.enc");
    CHECK(std::filesystem::is_regular_file(data_dir + "/" + user_db_name(id)));
    return id;
}

void wipe_user_data() {
    make_wipe_fixture();
    join_with_attachment();
    CHECK_EQ(ok("app:wipe-user-data"), json::object());
    // The user's database and attachments go; every other file stays.
    const std::set<std::string> want = {"a.txt",
                                        "log",
                                        "quilm",
                                        "quilm-notes.txt",
                                        "quilm-kv.sqlite",
                                        "quilm.log",
                                        user_db_name(OTHER_USER),
                                        "files/",
                                        "files/u_" + OTHER_USER + ".n_n1.enc"};
    const auto got = entries(data_dir);
    if (got != want) failed(__FILE__, __LINE__, "left:" + show(got) + "\nwanted:" + show(want));
}

void wipe_app_data() {
    make_wipe_fixture();
    join_with_attachment();
    CHECK_EQ(ok("app:wipe-app-data"), json::object());
    // Every "quilm-" file goes (the key/value database is made again, empty) and every
    // attachment; other names and the folders stay.
    const std::set<std::string> want = {"a.txt",           "log",       "quilm",
                                        "quilm-kv.sqlite", "quilm.log", "files/"};
    const auto got = entries(data_dir);
    if (got != want) failed(__FILE__, __LINE__, "left:" + show(got) + "\nwanted:" + show(want));
}

// The server (a fault of the test) answers the login with the id "../x": refused before the id
// names any file.
void auth_strange_id() {
    start(server_config());
    CHECK_EQ(refused("user:login", {USERNAME, PASSPHRASE}).value("type", json()),
             json("bad_value"));
    std::set<std::string> got;
    for (const auto& name : entries(data_dir))
        if (!name.ends_with("/")) got.insert(name);
    const std::set<std::string> want = {"quilm-kv.sqlite", "quilm.log"};
    if (got != want) failed(__FILE__, __LINE__, "files:" + show(got));
}

// ---- the password change and the account's deletion ----
//
// "pw_setup" makes the account on device a with two notes, one with an attachment; then
// "pw_listen" (device b) and "pw_change" (device a) run at the same time: a changes the password
// (the current name typed in capitals) and is wiped; b hears of it and is logged out; both log
// in again with the new password and read every note and the attachment; the old one is refused.

const std::string NEW_PASSPHRASE = "an even longer passphrase";

void pw_setup() {
    devices_setup();
    const std::string space = get_value("space_id");
    const std::string uid = get_value("user_id");
    const json plain =
        sync_model("add", "note", {{"space_id", space}, {"user_id", uid}, {"text", "plain words"}});
    const json with_file = sync_model(
        "add", "note",
        {{"space_id", space},
         {"user_id", uid},
         {"text", "words with a file"},
         {"file", {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}}}});
    // The upload too.
    await_all_sent();
    put_value("plain_id", plain["id"]);
    put_value("file_id", with_file["id"]);
}

// Signed in with `passphrase` and sync started: every note of pw_setup, and the attachment.
void reads_everything(const std::string& passphrase) {
    ok("user:login", {USERNAME, passphrase});
    await_event("user:login");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
    const std::string space = get_value("space_id");
    const Ids want = [] {
        Ids ids = {get_value("plain_id"), get_value("file_id")};
        std::sort(ids.begin(), ids.end());
        return ids;
    }();
    const auto deadline = Clock::now() + DEADLINE;
    while (true) {
        Ids got = found({{"space_id", space}, {"text", "words"}});
        std::sort(got.begin(), got.end());
        if (got == want) break;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "notes not readable in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    await_attachment(get_value("file_id"), base64(attachment_bytes()));
}

// Logged out, the old passphrase no longer opens the account.
void old_passphrase_refused() {
    const size_t before = events_seen.size();
    ok("user:logout", {false});
    await_event("user:logout", before);
    const json r = command("user:login", {USERNAME, PASSPHRASE});
    CHECK_EQ(r["e"], json(1));
}

void pw_change() {
    signed_in_and_indexed();
    await_value("b_ready");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("user:change-password", {"Alice", PASSPHRASE, USERNAME, NEW_PASSPHRASE}),
             json::object());
    await_event("user:logout", before);
    CHECK(!std::filesystem::exists(data_dir + "/" + user_db_name(get_value("user_id"))));
    put_value("a_changed", "1");
    reads_everything(NEW_PASSPHRASE);
    old_passphrase_refused();
}

void pw_listen() {
    signed_in_and_indexed();
    const size_t before = events_seen.size();
    put_value("b_ready", "1");
    const size_t told = await_event("user:change-password:logout", before);
    await_event("user:logout", told + 1);
    await_value("a_changed");
    reads_everything(NEW_PASSPHRASE);
    old_passphrase_refused();
}

// The refusals, on one device: each before anything reaches the server, but the last, which
// fails after the server took the change and still stops sync and wipes.
void pw_refusals() {
    start(server_config(TOKEN_KEY, {{"wrap_errors", false}}));
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    const std::string uid = user["id"];
    // Sync not started: no connection.
    CHECK_EQ(refused("user:change-password", {USERNAME, PASSPHRASE, USERNAME, NEW_PASSPHRASE}),
             json({{"type", "connection_required"}}));
    CHECK_EQ(refused("user:delete-account"), json({{"type", "connection_required"}}));
    size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_connected(true, before);
    mark("connected");
    // A new passphrase that is too short is refused for itself, whatever the current ones.
    const json bad_new =
        refused("user:change-password", {USERNAME, "not the passphrase", USERNAME, "abc"});
    CHECK_EQ(bad_new["type"], json("validation"));
    CHECK_EQ(bad_new["errors"][0][0], json("password"));
    const json wrong_current =
        refused("user:change-password", {USERNAME, "not the passphrase", USERNAME, NEW_PASSPHRASE});
    CHECK_EQ(wrong_current["type"], json("bad_value"));
    CHECK_EQ(wrong_current["message"], json("invalid current username/password given"));
    mark("refused");
    // The server takes the change, then refuses the check of the new credentials.
    put_value("break_auth", "1");
    await_value("auth_broken");
    before = events_seen.size();
    const json r =
        command("user:change-password", {USERNAME, PASSPHRASE, USERNAME, NEW_PASSPHRASE});
    CHECK_EQ(r["e"], json(1));
    await_event("user:logout", before);
    CHECK(!std::filesystem::exists(data_dir + "/" + user_db_name(uid)));
}

// The account goes: DELETE on the server, then the local data, then "user:logout".
void delete_account() {
    const std::string uid = join_wrapped();
    put_value("deleted_id", uid);
    size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_connected(true, before);
    before = events_seen.size();
    CHECK_EQ(ok("user:delete-account"), json::object());
    const size_t cookie = await_event("user:logout:clear-cookie", before);
    await_event("user:logout", cookie + 1);
    CHECK(!std::filesystem::exists(data_dir + "/" + user_db_name(uid)));
    const json login = command("user:login", {USERNAME, PASSPHRASE});
    CHECK_EQ(login["e"], json(1));
}

// Note loads and starts of sync sent all at once with a password change, twice: every one of
// them is answered (whatever the answer), none waits on another for ever.
void pw_race() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    const std::string passphrases[] = {PASSPHRASE, NEW_PASSPHRASE, PASSPHRASE};
    for (int round = 0; round < 2; ++round) {
        size_t before = events_seen.size();
        CHECK_EQ(ok("sync:start"), json::object());
        await_connected(true, before);
        before = events_seen.size();
        std::set<std::string> waiting;
        auto send_one = [&](json message) {
            const std::string mid = "race-" + std::to_string(next_mid++);
            message.insert(message.begin(), mid);
            CHECK_EQ(send(message.dump()), 0);
            waiting.insert(mid);
        };
        std::string change_mid;
        for (int i = 0; i < 12; ++i) {
            send_one({"profile:get-notes", json::array()});
            send_one({"sync:start"});
            if (i == 3) {
                change_mid = "race-" + std::to_string(next_mid);
                send_one({"user:change-password", USERNAME, passphrases[round], USERNAME,
                          passphrases[round + 1]});
            }
        }
        json change;
        while (!waiting.empty()) {
            const json r = json::parse(reply(nullptr, std::chrono::seconds(40)), nullptr, false);
            CHECK(r.is_object() && waiting.contains(r.value("id", std::string())));
            waiting.erase(r["id"].get<std::string>());
            if (r["id"] == json(change_mid)) change = r;
        }
        CHECK_EQ(change["e"], json(0));
        await_event("user:logout", before);
        ok("user:login", {USERNAME, passphrases[round + 1]});
        await_event("user:login");
    }
}

}  // namespace

Scenarios account_scenarios() {
    Scenarios all = {
        {"server_answers", server_answers},
        {"join", join},
        {"login_second", login_second},
        {"login_from_saved", login_from_saved},
        {"login_from_token", login_from_token},
        {"token_other_key", token_other_key},
        {"token_key_missing", token_key_missing},
        {"logout", logout},
        {"wipe_user_data", wipe_user_data},
        {"wipe_app_data", wipe_app_data},
        {"auth_strange_id", auth_strange_id},
        {"pw_setup", pw_setup},
        {"pw_change", pw_change},
        {"pw_listen", pw_listen},
        {"pw_refusals", pw_refusals},
        {"delete_account", delete_account},
        {"pw_race", pw_race},
    };
    return all;
}

}  // namespace driver

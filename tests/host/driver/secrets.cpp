// Secrets kept out of logs and error texts. "secrets_session" (alice, device a, debug log)
// joins, writes notes whose title, text and "password" field are long markers and one with an
// attachment, hands over a login token and a saved login, waits until "secrets_listen" (device
// b) has received everything, changes the passphrase, signs in again with the new one and
// exports. Both also send requests that are refused while they carry a marker. Every error reply
// each one saw is handed over as "errors-<data folder>", for the test to search with the logs.

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver.h"

namespace driver {

namespace {

const std::string SECRET_PASSPHRASE = "passphrase-marker-3f9a61c2-kingfisher-over-the-weir";
const std::string SECRET_NEW_PASSPHRASE = "passphrase-marker-b84d2e61-osprey-above-the-lake";
const std::string SECRET_WRONG_PASSPHRASE = "passphrase-marker-6b1e0f7a-not-the-right-one";
const std::string SECRET_TITLE = "title-marker-5d0c7e94-the-lantern-room";
const std::string SECRET_TEXT = "text-marker-a17f3b08-meet-at-the-north-gate-at-dawn";
const std::string SECRET_FIELD = "password-field-marker-9e42c6d1-correct-horse-battery";
const std::string SECRET_FILE_TITLE = "title-marker-0c6e2b57-the-sealed-map";
const std::string SECRET_FILE_TEXT = "text-marker-e4b9a310-the-map-is-under-the-floor";
const std::string SECRET_TOKEN = "token-marker-27d4c8f0-not-a-real-token";

// An ASCII marker, then bytes of every value.
std::string secret_attachment() {
    std::string bytes = "attachment-marker-c3d58a2e-bytes-of-the-sealed-map-";
    for (int i = 0; i < 4000; ++i) bytes += static_cast<char>((i * 53 + 7) & 0xff);
    return bytes;
}

std::vector<json> errors_kept;

// Sends a request that must be refused; keeps the error reply and hands the list over.
json kept_refusal(const std::string& cmd, json args) {
    const json r = command(cmd, std::move(args));
    if (r["e"] != 1) failed(__FILE__, __LINE__, cmd + " was not refused: " + r.dump());
    errors_kept.push_back(r["d"]);
    put_value("errors-" + std::filesystem::path(data_dir).filename().string(),
              json(errors_kept).dump());
    return r["d"];
}

// Waits until both notes load here with their texts.
void await_secret_notes(const std::string& plain_id, const std::string& file_id) {
    const auto deadline = Clock::now() + DEADLINE;
    while (true) {
        std::map<std::string, std::string> texts;
        for (const auto& n : ok("profile:get-notes", json::array({Ids{plain_id, file_id}})))
            texts[n.value("id", std::string())] = n.value("text", std::string());
        if (texts[plain_id] == SECRET_TEXT && texts[file_id] == SECRET_FILE_TEXT) return;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "notes not readable in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void secrets_signed_in(const std::string& passphrase) {
    ok("user:login", {USERNAME, passphrase});
    await_event("user:login");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
}

void secrets_session() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    const json user = ok("user:join", {USERNAME, SECRET_PASSPHRASE});
    await_event("user:login");
    const std::string uid = user["id"];
    const std::string space = user["settings"]["default_space"];
    CHECK_EQ(ok("sync:start"), json::object());
    put_value("a_joined", "1");

    const json plain = sync_model("add", "note",
                                  {{"space_id", space},
                                   {"user_id", uid},
                                   {"title", SECRET_TITLE},
                                   {"text", SECRET_TEXT},
                                   {"password", SECRET_FIELD}});
    const json with_file = sync_model(
        "add", "note",
        {{"space_id", space},
         {"user_id", uid},
         {"title", SECRET_FILE_TITLE},
         {"text", SECRET_FILE_TEXT},
         {"file", {{"name", "map.bin"}, {"filedata", {{"data", base64(secret_attachment())}}}}}});
    // Notes the reader refuses while they carry markers, and a document the import refuses.
    const json bad_title = {{"space_id", space},
                            {"user_id", uid},
                            {"title", 42},
                            {"text", SECRET_TEXT},
                            {"password", SECRET_FIELD}};
    kept_refusal("profile:sync:model", sync_args("add", "note", bad_title));
    const json bad_password = {{"space_id", space},
                               {"user_id", uid},
                               {"title", SECRET_TITLE},
                               {"password", {{"nested", SECRET_FIELD}}}};
    kept_refusal("profile:sync:model", sync_args("add", "note", bad_password));
    kept_refusal("profile:import", {"restore",
                                    {{"boards", json::array()},
                                     {"files", json::array()},
                                     {"notes",
                                      {{{"id", plain["id"]},
                                        {"space_id", space},
                                        {"user_id", uid},
                                        {"title", SECRET_TITLE},
                                        {"text", SECRET_TEXT},
                                        {"password", SECRET_FIELD},
                                        {"tags", SECRET_TEXT}}}},
                                     {"schema_version", 2},
                                     {"spaces", json::array()}}});
    kept_refusal("user:change-password",
                 {USERNAME, SECRET_WRONG_PASSPHRASE, USERNAME, SECRET_NEW_PASSPHRASE});
    kept_refusal("user:login-from-saved", {uid, base64(std::string(32, 'k'))});
    await_all_sent();
    put_value("plain_id", plain["id"]);
    put_value("file_id", with_file["id"]);
    put_value("token", ok("user:get-login-token", {TOKEN_CONSENT}).get<std::string>());
    put_value("saved_key", ok("user:save-login")["key"].dump());

    // The passphrase changes once device b has everything; this device keeps syncing and
    // hears its own change back, which must not disturb the command.
    await_value("b_has_all");
    const size_t before = events_seen.size();
    CHECK_EQ(
        ok("user:change-password", {USERNAME, SECRET_PASSPHRASE, USERNAME, SECRET_NEW_PASSPHRASE}),
        json::object());
    await_event("user:logout", before);
    put_value("a_changed", "1");
    secrets_signed_in(SECRET_NEW_PASSPHRASE);
    await_secret_notes(plain["id"], with_file["id"]);
    await_attachment(with_file["id"], base64(secret_attachment()));
    put_value("token_new", ok("user:get-login-token", {TOKEN_CONSENT}).get<std::string>());

    // The export holds every secret in clear: it is the host's, and the markers are real.
    const std::string doc = ok("profile:export").dump();
    for (const auto& text :
         {SECRET_TITLE, SECRET_TEXT, SECRET_FIELD, SECRET_FILE_TITLE, base64(secret_attachment())})
        CHECK(doc.find(text) != std::string::npos);
}

void secrets_listen() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    await_value("a_joined");
    kept_refusal("user:login", {USERNAME, SECRET_WRONG_PASSPHRASE});
    kept_refusal("user:login-from-token", {SECRET_TOKEN});
    secrets_signed_in(SECRET_PASSPHRASE);
    const size_t listening = events_seen.size();
    const std::string plain_id = await_value("plain_id");
    const std::string file_id = await_value("file_id");
    await_secret_notes(plain_id, file_id);
    await_attachment(file_id, base64(secret_attachment()));
    put_value("b_has_all", "1");

    const size_t told = await_event("user:change-password:logout", listening);
    await_event("user:logout", told + 1);
    await_value("a_changed");
    kept_refusal("user:login", {USERNAME, SECRET_PASSPHRASE});
    secrets_signed_in(SECRET_NEW_PASSPHRASE);
    await_secret_notes(plain_id, file_id);
    await_attachment(file_id, base64(secret_attachment()));
}

}  // namespace

Scenarios secret_scenarios() {
    Scenarios all = {
        {"secrets_session", secrets_session},
        {"secrets_listen", secrets_listen},
    };
    return all;
}

}  // namespace driver

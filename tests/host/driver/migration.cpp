// Joining with migration. The host test runs the older server and hands over its endpoint
// ("old_endpoint"), the old login ("old_login") and what the migration must give ("old_plain").
// "migrate_join" (device a) asks whether the old login works, joins with migration as "mia" and
// checks the imported profile; "migrate_second" (device b) logs in as "mia" and receives it all
// through sync.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"

namespace driver {

namespace {

const std::string MIGRATED_USER = "mia";

json migrate_config() {
    json extra = DEVICE_CONFIG;
    extra["api"] = {{"v6", {{"endpoint", get_value("old_endpoint")}}}};
    extra["wrap_errors"] = false;
    return server_config(TOKEN_KEY, extra);
}

// The notes of the space found by `word`, by their text.
std::map<std::string, json> notes_with(const std::string& space, const std::string& word) {
    std::map<std::string, json> out;
    const json r = ok("profile:find-notes", {{{"space_id", space}, {"text", word}}});
    for (const auto& n : r["notes"]) out[n.value("text", std::string())] = n;
    return out;
}

// Checks the imported boards and notes against the old profile's plain texts; the attachment
// is read back when `files` is set.
void check_imported(bool files) {
    const json plain = json::parse(get_value("old_plain"));
    const json profile = ok("profile:load");
    const std::string imported = id_titled("spaces", "Imported");
    CHECK_EQ(profile["user"]["settings"]["default_space"], json(imported));
    std::map<std::string, std::string> board_titles;
    for (const auto& b : profile["boards"])
        if (b["space_id"] == imported) board_titles[b["id"]] = b["title"];
    std::vector<std::string> titles;
    for (const auto& [id, title] : board_titles) titles.push_back(title);
    std::sort(titles.begin(), titles.end());
    std::vector<std::string> want_titles = plain["boards"];
    std::sort(want_titles.begin(), want_titles.end());
    CHECK_EQ(json(titles), json(want_titles));
    for (const auto& [old_id, want] : plain["notes"].items()) {
        const std::string text = want["text"];
        const std::string word = text.substr(0, text.find(' '));
        const auto found = notes_with(imported, word);
        CHECK(found.contains(text));
        const json& note = found.at(text);
        CHECK_EQ(note["title"], want["title"]);
        CHECK(note["id"] != json(old_id));
        if (want["board"].is_null()) {
            CHECK(!note.contains("board_id") || note["board_id"].is_null());
        } else {
            CHECK(board_titles.contains(note["board_id"]));
            CHECK_EQ(json(board_titles.at(note["board_id"])), want["board"]);
        }
        if (files && old_id == plain["file_note"].get<std::string>())
            await_attachment(note["id"], plain["file_plain_base64"], std::chrono::seconds(60));
    }
}

void migrate_join() {
    start(migrate_config());
    const json login = json::parse(get_value("old_login"));
    const std::string old_name = login["username"], old_password = login["password"];
    CHECK_EQ(ok("user:can-migrate", {old_name, old_password}), json(true));
    CHECK_EQ(ok("user:can-migrate", {old_name, "not the passphrase"}), json(false));
    CHECK_EQ(refused("user:join-migrate", {old_name, "not the passphrase", "nobody", PASSPHRASE})
                 .value("type", ""),
             "permission_denied");

    const size_t before = events_seen.size();
    const json user = ok("user:join-migrate", {old_name, old_password, MIGRATED_USER, PASSPHRASE});
    CHECK(user["id"].is_string());
    const size_t login_at = await_event("user:login", before);
    std::vector<json> migration;
    for (size_t i = before; i < login_at; ++i)
        if (events_seen[i].value("e", std::string()) == "migration-event")
            migration.push_back(events_seen[i]["d"]);
    const std::string file_note = json::parse(get_value("old_plain"))["file_note"];
    const json want = json::array({
        {{"event", "profile-download"}, {"args", nullptr}},
        {{"event", "profile-items"}, {"args", 6}},
        {{"event", "files-pre-download"}, {"args", 1}},
        {{"event", "file-pre-download"}, {"args", {file_note}}},
        {{"event", "file-download"}, {"args", file_note}},
        {{"event", "decrypt-start"}, {"args", nullptr}},
        {{"event", "decrypt-item"}, {"args", "board"}},
        {{"event", "decrypt-item"}, {"args", "board"}},
        {{"event", "decrypt-item"}, {"args", "note"}},
        {{"event", "decrypt-item"}, {"args", "note"}},
        {{"event", "decrypt-item"}, {"args", "note"}},
        {{"event", "decrypt-item"}, {"args", "file"}},
    });
    CHECK_EQ(json(migration), want);

    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", login_at);
    check_imported(true);
    await_all_sent(std::chrono::seconds(60));
}

void migrate_second() {
    start(migrate_config());
    ok("user:login", {MIGRATED_USER, PASSPHRASE});
    await_event("user:login");
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const json plain = json::parse(get_value("old_plain"));
    // Waits until every migrated note has come.
    while (true) {
        size_t have = 0;
        const json profile = ok("profile:load");
        for (const auto& space : profile["spaces"]) {
            if (space["title"] != "Imported") continue;
            for (const auto& [old_id, want] : plain["notes"].items()) {
                const std::string text = want["text"];
                if (notes_with(space["id"], text.substr(0, text.find(' '))).contains(text)) ++have;
            }
        }
        if (have == plain["notes"].size()) break;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "migrated notes did not arrive");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    check_imported(true);
}

// ---- a migration with a large attachment ----
//
// The host test serves an old profile whose one note carries an attachment of "size" bytes
// ("large_expected", beside "old_endpoint" and "old_login" as for the migration above).
// "migrate_large" (device a) joins with it as "mia", checks how far this process's peak memory
// rose during the join, and hands over the new user's id ("user_id") for the test to open the
// attachment with the new account's credentials.

namespace large_migration {

// The peak of this process's resident memory so far, in bytes.
size_t peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

void join() {
    ::alarm(600);  // the sanitizer builds decrypt and seal a hundred MiB slowly
    start(migrate_config());
    const json login = json::parse(get_value("old_login"));
    const size_t before = peak_memory();
    const json user =
        ok("user:join-migrate", {login["username"], login["password"], MIGRATED_USER, PASSPHRASE},
           std::chrono::minutes(8));
    const size_t grown = peak_memory() - before;
    std::printf("the join's peak memory rose by %zu MiB\n", grown >> 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The migration holds the attachment as base64 text (4/3 of it) and the join decodes it once
    // before the text goes; every further whole copy would pass three times its size.
    const size_t size = json::parse(get_value("large_expected"))["size"];
    if (grown >= size * 3) {
        std::string what = "peak memory rose by ";
        what += std::to_string(grown >> 20);
        what += " MiB";
        failed(__FILE__, __LINE__, what);
    }
#endif
    put_value("user_id", user["id"]);
}

}  // namespace large_migration

}  // namespace

Scenarios migration_scenarios() {
    Scenarios all = {
        {"migrate_join", migrate_join},
        {"migrate_second", migrate_second},
        {"migrate_large", large_migration::join},
    };
    return all;
}

}  // namespace driver

// Export and import. "export_make" (alice, device a) writes notes with tags, a board and
// attachments, adds ten thousand more by importing a document made from one of them, exports the
// whole profile and imports the export back into the same account; "import_new" (carol, device
// c) imports alice's export into a new account; "import_check" (carol, device d) receives it all
// through sync and compares it with the export.
//
// Then accounts of any size, built by the same bulk import.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver.h"

namespace driver {

namespace {

constexpr int EXPORT_NOTES = 200;
constexpr int EXPORT_FILES = 3;
#if defined(__SANITIZE_THREAD__)
// The thread checker makes every step many times slower; a thousand notes still cross chunks
// and sync passes, which is what it looks at.
constexpr int BULK_NOTES = 1000;
#else
constexpr int BULK_NOTES = 10000;
#endif
// Sync of the bulk (uploads, the other device's download and indexing) may take this long.
constexpr auto BULK_DEADLINE = std::chrono::seconds(240);

// The bulk scenarios' own watchdog, in place of the driver's: ten thousand notes take the
// sanitizer builds minutes.
void bulk_watchdog() {
    ::alarm(600);
}

// The document of `count` notes made from `model` (an exported note without attachment), each
// with its own id (the id's leading time part changed, which an import never rewrites), text,
// title and tag; every third one in the model's board when it has one.
json bulk_document(const json& model, const std::string& board_id, int count) {
    json notes = json::array();
    const std::string id = model["id"];
    for (int i = 0; i < count; ++i) {
        json note = model;
        char head[13];
        std::snprintf(head, sizeof head, "%012x", 0x100000 + i);
        note["id"] = std::string(head) + id.substr(12);
        const std::string n = std::to_string(EXPORT_NOTES + EXPORT_FILES + i);
        std::string title = "title ", text = "exported note ", tag = "t";
        title += n;
        text += n;
        tag += std::to_string(i % 5);
        note["title"] = title;
        note["text"] = text;
        note["tags"] = {tag};
        note["board_id"] = i % 3 == 0 ? json(board_id) : json(nullptr);
        notes.push_back(std::move(note));
    }
    return {{"boards", json::array()},
            {"files", json::array()},
            {"notes", std::move(notes)},
            {"schema_version", 2},
            {"spaces", json::array()}};
}

std::string export_attachment(int i) {
    std::string bytes = "attachment ";
    bytes += std::to_string(i);
    for (int k = 0; k < 2000 + i; ++k) bytes += static_cast<char>((k * 31 + i) & 0xff);
    return bytes;
}

// The "profile:import:tally" events at or after `from`, in order.
std::vector<json> tallies_after(size_t from) {
    std::vector<json> out;
    for (size_t i = from; i < events_seen.size(); ++i)
        if (events_seen[i].value("e", std::string()) == "profile:import:tally")
            out.push_back(events_seen[i]["d"]);
    return out;
}

// Takes every event that has come so far.
void drain_events() {
    while (auto e = event_now()) events_seen.push_back(json::parse(*e, nullptr, false));
}

void export_make() {
    bulk_watchdog();
    const std::string uid = join_wrapped(DEVICE_CONFIG);
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string space = id_titled("spaces", "Personal");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", space}, {"title", "Kept"}});
    for (int i = 0; i < EXPORT_NOTES + EXPORT_FILES; ++i) {
        const std::string n = std::to_string(i);
        std::string title = "title ", text = "exported note ", tag = "t", name = "f";
        title += n;
        text += n;
        tag += std::to_string(i % 5);
        name += n;
        json note = {{"user_id", uid},
                     {"space_id", space},
                     {"title", title},
                     {"text", text},
                     {"tags", {tag}}};
        if (i % 3 == 0) note["board_id"] = board["id"];
        if (i >= EXPORT_NOTES) {
            note["file"] = {{"name", name}, {"filedata", {{"data", base64(export_attachment(i))}}}};
        }
        sync_model("add", "note", note);
    }
    const json first = ok("profile:export");
    json model;
    for (const auto& n : first["notes"])
        if (!n.contains("file") || n["file"].is_null()) model = n;
    CHECK(model.is_object());
    const json bulk = bulk_document(model, board["id"], BULK_NOTES);
    const json bulk_added = ok("profile:import", {"restore", bulk}, BULK_DEADLINE);
    CHECK_EQ(bulk_added["actions"].size(), static_cast<size_t>(BULK_NOTES));

    const json doc = ok("profile:export", json::array(), BULK_DEADLINE);
    CHECK_EQ(doc["schema_version"], json(2));
    CHECK_EQ(doc["notes"].size(), static_cast<size_t>(EXPORT_NOTES + EXPORT_FILES + BULK_NOTES));
    CHECK_EQ(doc["files"].size(), static_cast<size_t>(EXPORT_FILES));
    for (const auto& space_out : doc["spaces"]) {
        CHECK_EQ(space_out["body"], json(nullptr));
        CHECK_EQ(space_out["keys"], json::array());
    }
    put_value("export", doc.dump());

    // Into the same account: "restore" finds everything and does nothing; "replace" edits.
    drain_events();
    size_t before = events_seen.size();
    CHECK_EQ(ok("profile:import", {"restore", doc}, BULK_DEADLINE),
             json({{"actions", json::array()}}));
    drain_events();
    CHECK(tallies_after(before).empty());
    const json replaced = ok("profile:import", {"replace", doc}, BULK_DEADLINE);
    CHECK_EQ(replaced["actions"].size(),
             doc["spaces"].size() + doc["boards"].size() + doc["notes"].size());
    for (const auto& a : replaced["actions"]) CHECK_EQ(a["action"], json("edit"));
    await_all_sent(BULK_DEADLINE);
}

// The search of this device, in every space, for the notes of the export, by text; waits
// until `want` of them have come.
std::map<std::string, json> notes_by_text(size_t want) {
    constexpr int PER_PAGE = 1000;
    const auto deadline = Clock::now() + BULK_DEADLINE;
    while (true) {
        std::map<std::string, json> out;
        size_t count = 0;
        const json profile = ok("profile:load");
        for (const auto& space : profile["spaces"]) {
            for (int page = 1;; ++page) {
                const json r = ok("profile:find-notes", {{{"space_id", space["id"]},
                                                          {"text", "exported"},
                                                          {"page", page},
                                                          {"per_page", PER_PAGE}}});
                for (const auto& n : r["notes"]) {
                    out[n.value("text", std::string())] = n;
                    ++count;
                }
                if (r["notes"].size() < static_cast<size_t>(PER_PAGE)) break;
            }
        }
        if (count == want) {
            CHECK_EQ(out.size(), want);
            return out;
        }
        if (Clock::now() > deadline) {
            failed(__FILE__, __LINE__,
                   "found " + std::to_string(count) + " of " + std::to_string(want));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void import_new() {
    bulk_watchdog();
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    ok("user:join", {"carol", PASSPHRASE});
    await_event("user:login");
    CHECK_EQ(ok("sync:start"), json::object());
    const json doc = json::parse(get_value("export"));
    drain_events();
    const size_t before = events_seen.size();
    const json added = ok("profile:import", {"restore", doc}, BULK_DEADLINE);
    const size_t items = doc["spaces"].size() + doc["boards"].size() + doc["notes"].size();
    CHECK_EQ(added["actions"].size(), items);
    for (const auto& a : added["actions"]) CHECK_EQ(a["action"], json("add"));
    // One tally per dispatched item, counting up.
    const auto deadline = Clock::now() + DEADLINE;
    while (tallies_after(before).size() < items) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "tallies missing");
        drain_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto tallies = tallies_after(before);
    for (size_t i = 0; i < tallies.size(); ++i) CHECK_EQ(tallies[i], json(i + 1));
    // Again: everything is found under its rewritten id and skipped.
    CHECK_EQ(ok("profile:import", {"restore", doc}, BULK_DEADLINE),
             json({{"actions", json::array()}}));

    // A document with one bad entry changes nothing, even in mode "full" (looked at once the
    // queue has gone out, so that only the import could change it).
    await_all_sent(BULK_DEADLINE);
    json bad = doc;
    // An attachment entry without an id (one naming no note is only left out).
    bad["files"].push_back({{"data", "AAAA"}});
    const json pending = ok("sync:get-pending");
    const json profile = ok("profile:load");
    const json r = command("profile:import", {"full", bad}, BULK_DEADLINE);
    CHECK_EQ(r["e"], json(1));
    CHECK_EQ(ok("sync:get-pending"), pending);
    CHECK_EQ(ok("profile:load"), profile);
    await_all_sent(BULK_DEADLINE);
}

void import_check() {
    bulk_watchdog();
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    ok("user:login", {"carol", PASSPHRASE});
    await_event("user:login");
    const size_t before = events_seen.size();
    // The start downloads and indexes the whole bulk before it answers.
    CHECK_EQ(ok("sync:start", json::array(), BULK_DEADLINE), json::object());
    await_event("profile:indexed", before);
    const json doc = json::parse(get_value("export"));
    std::map<std::string, json> exported;
    for (const auto& n : doc["notes"]) exported[n.value("text", std::string())] = n;
    std::map<std::string, std::string> exported_files;
    for (const auto& f : doc["files"]) exported_files[f["id"]] = f["data"];
    std::map<std::string, std::string> board_titles;
    for (const auto& b : doc["boards"]) board_titles[b["id"]] = b["title"];

    const auto got = notes_by_text(exported.size());
    std::map<std::string, std::string> boards_here;
    const json profile = ok("profile:load");
    for (const auto& b : profile["boards"]) boards_here[b["id"]] = b["title"];
    for (const auto& [text, want] : exported) {
        CHECK(got.contains(text));
        const json& have = got.at(text);
        CHECK_EQ(have["title"], want["title"]);
        CHECK_EQ(have["tags"], want["tags"]);
        CHECK(have["id"] != want["id"]);
        const bool in_board = want["board_id"].is_string();
        CHECK_EQ(have["board_id"].is_string(), in_board);
        if (in_board) {
            const auto here = boards_here.find(have["board_id"]);
            CHECK(here != boards_here.end());
            CHECK_EQ(here->second, board_titles[want["board_id"]]);
        }
        const auto file = exported_files.find(want["id"]);
        if (file != exported_files.end())
            await_attachment(have["id"], file->second, std::chrono::seconds(60));
    }
}

// ---- accounts of any size ----
//
// "scale_setup" (device a) makes the account with kScaleTemplates notes of about a kibibyte;
// the test then has the server add a block of copies of them (each under its own id, the same
// encrypted body); "scale_after" (device a) writes one note after the block. A new device then
// loads the whole account ("scale_new_device"), or is killed by the test during its first load
// ("scale_killed") and started again; "scale_grow" is a device that already has the account
// while the server adds another block, which reaches it in one large "/sync" reply.
namespace scale {

constexpr int TEMPLATES = 10;
constexpr int IMPORTED = 20'000;
// A first load of a hundred thousand notes, in the sanitizer builds too.
constexpr auto LOAD_DEADLINE = std::chrono::minutes(20);

void watchdog() {
    ::alarm(1800);
}

std::string template_text(int k) {
    std::string text = "common template" + std::to_string(k) + " ";
    while (text.size() < 1000) text += "words of a longer note that a real library holds ";
    return text;
}

void setup() {
    const std::string uid = join_wrapped();
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string space = id_titled("spaces", "Personal");
    for (int k = 0; k < TEMPLATES; ++k) {
        sync_model("add", "note",
                   {{"user_id", uid},
                    {"space_id", space},
                    {"title", "template " + std::to_string(k)},
                    {"text", template_text(k)}});
    }
    await_sent();
    put_value("user_id", uid);
    put_value("space_id", space);
}

// Signs in and starts sync, which first loads whatever the device lacks of the account.
void load_all() {
    watchdog();
    start(server_config());
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start", json::array(), LOAD_DEADLINE), json::object());
    await_event("profile:indexed", before);
}

// One note after the block, with a word no other note has.
void after() {
    load_all();
    const json note = sync_model("add", "note",
                                 {{"user_id", get_value("user_id")},
                                  {"space_id", get_value("space_id")},
                                  {"text", get_value("after_word") + " after the block"}});
    await_sent();
    put_value("after_id", note["id"]);
}

void new_device() {
    load_all();
    const Ids want{get_value("after_id")};
    CHECK_EQ(found({{"space_id", get_value("space_id")}, {"text", get_value("after_word")}}), want);
    // A template's word is found in every copy of it, the first page of them in one answer.
    const json query = {
        {"space_id", get_value("space_id")}, {"text", "template3"}, {"per_page", 5}};
    const json r = ok("profile:find-notes", json::array({query}));
    CHECK_EQ(r["notes"].size(), 5u);
    CHECK_EQ(r["total"].dump(), get_value("template3_total"));
}

// Killed by the test while the first load stores the account.
void killed() {
    watchdog();
    start(server_config());
    login_as_alice();
    CHECK_EQ(send(json::array({"start", "sync:start"}).dump()), 0);
    // Killed once the first load has stored part of the account, while it stores more.
    wait_for_log({"stored a chunk of the reply"}, 2, LOAD_DEADLINE);
    ::kill(::getpid(), SIGKILL);
}

// A device that has the account hears of a block added meanwhile, then of the note after it.
void grow() {
    load_all();
    size_t next = events_seen.size();
    put_value("listening", "1");
    const std::string word = get_value("after_word");
    const auto deadline = Clock::now() + LOAD_DEADLINE;
    for (;;) {
        next = await_event("sync:update", next, LOAD_DEADLINE) + 1;
        const json& d = events_seen[next - 1]["d"];
        if (d.value("type", std::string()) == "note" &&
            d["data"].value("text", std::string()).starts_with(word))
            break;
        CHECK(Clock::now() < deadline);
    }
    CHECK_EQ(found({{"space_id", get_value("space_id")}, {"text", word}}),
             Ids{get_value("after_id")});
}

// Device a imports twenty thousand notes, which go out to the server in batches.
void import_many() {
    watchdog();
    const std::string uid = join_wrapped();
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string space = id_titled("spaces", "Personal");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", space}, {"title", "Kept"}});
    sync_model("add", "note", {{"user_id", uid}, {"space_id", space}, {"text", "the model"}});
    const json doc = ok("profile:export");
    CHECK_EQ(doc["notes"].size(), 1u);
    const json bulk = bulk_document(doc["notes"][0], board["id"], IMPORTED);
    CHECK_EQ(ok("profile:import", {"restore", bulk}, LOAD_DEADLINE)["actions"].size(),
             static_cast<size_t>(IMPORTED));
    await_all_sent(LOAD_DEADLINE);
    put_value("user_id", uid);
    put_value("space_id", space);
}

// Device b finds every imported note.
void import_receive() {
    load_all();
    const json query = {{"space_id", get_value("space_id")}, {"text", "exported"}, {"per_page", 5}};
    const json r = ok("profile:find-notes", json::array({query}));
    if (r["total"] != json(IMPORTED))
        failed(__FILE__, __LINE__, "found " + r.dump().substr(0, 600));
}

}  // namespace scale

}  // namespace

Scenarios bulk_scenarios() {
    Scenarios all = {
        {"export_make", export_make},         {"import_new", import_new},
        {"import_check", import_check},       {"scale_setup", scale::setup},
        {"scale_after", scale::after},        {"scale_new_device", scale::new_device},
        {"scale_killed", scale::killed},      {"scale_grow", scale::grow},
        {"scale_import", scale::import_many}, {"scale_import_receive", scale::import_receive},
    };
    return all;
}

}  // namespace driver

// Sync under a misbehaving server: devices, each a core in its own process, while the test's
// server loses answers, answers late, fails, resets or holds a request. Whatever it does, each
// device keeps its own newest change, the devices end with the server's last accepted change of
// every note, and what arrives at any moment reaches memory (the search) without a restart.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "driver.h"

namespace driver {

namespace {

// A wait on the other device's work, which takes several sync passes and a quiet moment.
constexpr auto OTHER_DEVICE = std::chrono::seconds(60);

// Takes the events that have come so far, without waiting; whether a "sync:update" was among
// them.
bool take_events() {
    bool update = false;
    while (auto e = event_now()) {
        json parsed = json::parse(*e, nullptr, false);
        update =
            update || (parsed.is_object() && parsed.value("e", std::string()) == "sync:update");
        events_seen.push_back(std::move(parsed));
    }
    return update;
}

// Waits until nothing is queued here and no change has arrived for `quiet`.
void settle(Clock::duration quiet = std::chrono::seconds(3),
            Clock::duration within = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + within;
    auto calm_since = Clock::now();
    while (true) {
        if (take_events() || !ok("sync:get-pending").empty()) calm_since = Clock::now();
        if (Clock::now() - calm_since >= quiet) return;
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "sync did not settle in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Waits until `state` shows `want`; the failure shows what it showed last.
void await_state(const std::function<std::string()>& state, const std::string& want,
                 const std::string& what, Clock::duration within = DEADLINE) {
    const auto deadline = Clock::now() + within;
    std::string now;
    while ((now = state()) != want) {
        if (Clock::now() > deadline) {
            std::string text = what;
            text += ":\n  now:    ";
            text += now;
            text += "\n  wanted: ";
            text += want;
            failed(__FILE__, __LINE__, text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The note `id` as stored here; null when it is not.
json note_here(const std::string& id) {
    const json got = ok("profile:get-notes", json::array({Ids{id}}));
    return got.empty() ? json() : got[0];
}

// A note of the shared space: its data for "profile:sync:model" (`id` empty: a new one).
json note_data(const std::string& id, const std::string& title, const std::string& text) {
    json data = {{"space_id", get_value("space_id")},
                 {"user_id", get_value("user_id")},
                 {"title", title},
                 {"text", text}};
    if (!id.empty()) data["id"] = id;
    return data;
}

// The ids a search of the shared space finds, sorted; every page at once.
Ids found_in_space(const json& extra = json::object()) {
    json query = {{"space_id", get_value("space_id")}, {"per_page", 1000}};
    query.merge_patch(extra);
    Ids ids = found(query);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What a search finds of `want` (sorted): how many it finds, and those it misses.
std::string search_finds(const Ids& want, const json& query) {
    Ids got = found(query);
    std::sort(got.begin(), got.end());
    Ids missing;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::ostringstream s;
    s << got.size() << " found";
    if (!missing.empty()) s << ", " << missing.size() << " missing: " << missing;
    return s.str();
}

// "echo_write" (device a) writes a note and, once b listens and the test has armed the server
// (its fault on the next POST /sync, and a script that holds the batches of the note as the case
// needs), edits it (v1); the server stores v1, and its answer is lost or late, so that v1 comes
// back to a as an echo it cannot yet tell from another device's change. While the server holds
// v1's batch, a edits the note again (v2) or deletes it, as "second" says; or ("other") b edits
// it (to v2) once it has v1, and the server stores that after v1 (after a's sending v1 again,
// when the answer was lost). "echo_listen" (device b) listens and makes that edit. Both end with
// the change the server accepted last, as "wanted" says (the index of its text, or "gone"), and
// stay so.
const char* const ECHO_TEXTS[] = {"a wren at the feeder", "a swallow at the feeder",
                                  "a lapwing at the feeder"};
const char* const ECHO_WORDS[] = {"wren", "swallow", "lapwing"};

// The note as this device shows it: its text, and the words of the three texts that find it.
std::string echo_state(const std::string& id) {
    const json n = note_here(id);
    std::string s = n.is_null() ? "gone" : n.value("text", std::string("?"));
    for (const char* word : ECHO_WORDS)
        if (found_in_space({{"text", word}}) == Ids{id}) s += std::string(", found by ") + word;
    return s;
}

std::string echo_wanted() {
    std::string wanted = get_value("wanted");
    if (wanted == "gone") return wanted;
    const size_t i = std::stoul(wanted);
    return std::string(ECHO_TEXTS[i]) + ", found by " + ECHO_WORDS[i];
}

// The sealed body of the note as stored here (JSON), "null" when it is not.
std::string echo_body(const std::string& id) {
    const json n = note_here(id);
    return n.is_null() ? "null" : n.value("body", json()).dump();
}

void echo_write() {
    signed_in_and_indexed();
    await_value("b_ready");
    const std::string id = sync_model("add", "note", note_data("", "echo", ECHO_TEXTS[0]))["id"];
    await_sent();
    put_value("note_id", id);
    await_value("armed");
    sync_model("edit", "note", note_data(id, "echo", ECHO_TEXTS[1]));
    await_value("v1_at_server");
    const std::string second = get_value("second");
    if (second == "delete")
        CHECK_EQ(sync_model("delete", "note", {{"id", id}}), json::object());
    else if (second == "edit")
        sync_model("edit", "note", note_data(id, "echo", ECHO_TEXTS[2]));
    put_value("v2_written", "1");
    if (second == "other") await_value("b_sent", OTHER_DEVICE);
    settle();
    CHECK_EQ(echo_state(id), echo_wanted());
    put_value("a_body", echo_body(id));
    put_value("a_settled", "1");
}

void echo_listen() {
    signed_in_and_indexed();
    await_sent();
    put_value("b_ready", "1");
    const std::string id = await_value("note_id");
    await_state([&] { return note_here(id).is_null() ? "gone" : "held"; }, "held",
                "the note from a");
    if (get_value("second") == "other") {
        await_value("v1_at_server");
        await_state([&] { return echo_state(id); },
                    std::string(ECHO_TEXTS[1]) + ", found by " + ECHO_WORDS[1], "a's v1");
        sync_model("edit", "note", note_data(id, "echo", ECHO_TEXTS[2]));
        await_sent();
        put_value("b_sent", "1");
    }
    await_value("a_settled", OTHER_DEVICE);
    await_state([&] { return echo_state(id); }, echo_wanted(), "the note after a's changes");
    settle();
    CHECK_EQ(echo_state(id), echo_wanted());
    put_value("b_body", echo_body(id));
}

// "burst_a" and "burst_b": both devices add, edit and delete notes of a shared set (30 notes that
// a writes first, and each one's own new ones), one operation after another at seeded random
// moments, while the test puts seeded random faults on POST and GET /sync. Once both are done
// the test clears the faults ("faults_cleared"); each sends what it has left, waits for the
// other to have done so too and for sync to settle, then hands over every note it holds
// ("burst_notes_<device>": id -> text and sealed body) and what its search finds, for the test
// to compare with the other device and with the server's last record of each note.
constexpr int BURST_SHARED = 30;
constexpr int BURST_OPS = 70;

std::string burst_dump() {
    Ids ids = found_in_space();
    const std::string seen = get_value("shared_ids");
    std::istringstream in(seen);
    for (std::string id; std::getline(in, id);)
        if (!id.empty()) ids.push_back(id);
    for (const json& e : events_seen) {
        if (e.value("e", std::string()) != "sync:update") continue;
        if (e["d"].value("type", std::string()) == "note") ids.push_back(e["d"]["item_id"]);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    json notes = json::object();
    for (const json& n : ok("profile:get-notes", json::array({ids})))
        notes[n["id"].get<std::string>()] = {{"text", n.value("text", std::string())},
                                             {"body", n.value("body", json())}};
    return json({{"notes", notes}, {"found", found_in_space()}}).dump();
}

void burst(const std::string& me, const std::string& other) {
    ::alarm(240);
    signed_in_and_indexed();
    Ids mine;
    if (me == "a") {
        std::string ids;
        for (int i = 0; i < BURST_SHARED; ++i) {
            const json n =
                sync_model("add", "note", note_data("", "burst", "shared " + std::to_string(i)));
            mine.push_back(n["id"]);
            ids += mine.back() + "\n";
        }
        await_sent();
        put_value("shared_ids", ids);
        await_value("b_ready");
        put_value("burst_go", "1");
    } else {
        await_sent();
        std::istringstream in(await_value("shared_ids", OTHER_DEVICE));
        for (std::string id; std::getline(in, id);)
            if (!id.empty()) mine.push_back(id);
        await_state(
            [&] { return std::to_string(ok("profile:get-notes", json::array({mine})).size()); },
            std::to_string(BURST_SHARED), "the shared notes from a");
        put_value("b_ready", "1");
        await_value("burst_go");
    }

    static const char* const WORDS[] = {"amber", "birch", "cedar", "dune",  "ember",
                                        "fjord", "grove", "heath", "inlet", "juniper"};
    std::mt19937 rng(static_cast<uint32_t>(std::stoul(get_value("seed"))) +
                     (me == "a" ? 0u : 7919u));
    for (int op = 0; op < BURST_OPS; ++op) {
        const auto pick = static_cast<uint32_t>(rng() % 100);
        const std::string text = me + " op " + std::to_string(op) + " " + WORDS[rng() % 10];
        if (pick < 15) {
            mine.push_back(sync_model("add", "note", note_data("", "burst", text))["id"]);
        } else {
            const std::string& id = mine[rng() % mine.size()];
            // The other device may have deleted it already: a refusal is an answer too.
            const json r =
                pick < 80
                    ? command("profile:sync:model", {"edit", "note", note_data(id, "burst", text)})
                    : command("profile:sync:model", {"delete", "note", json{{"id", id}}});
            CHECK(r["e"] == 0 || r["e"] == 1);
        }
        take_events();
        // Spread over several sync passes, each meeting the faults of its moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    }
    put_value("burst_done_" + me, "1");
    await_value("faults_cleared", OTHER_DEVICE);
    await_all_sent(OTHER_DEVICE);
    put_value("burst_sent_" + me, "1");
    await_value("burst_sent_" + other, OTHER_DEVICE);
    settle();
    put_value("burst_notes_" + me, burst_dump());
}

// "start_setup" makes the account on device a with notes enough that indexing them takes a
// while. Then "start_write" (device b) writes 65 notes one after another while "start_read"
// (device a) starts sync: a logs in; once the test's server holds b's first batch of them
// ("b_batch_held"), a runs "sync:start" and, when the profile is loaded ("a_loaded"), the server
// stores that batch, so that it reaches a while a indexes its notes; the others follow during
// and after the start. Once b has sent them all, a holds every one and its search finds every
// one by its word, without a restart.
constexpr int START_NOTES = 65;

void start_setup() {
    devices_setup();
    std::string filler;
    for (int i = 0; filler.size() < 40000; ++i) filler += "spruce" + std::to_string(i) + " ";
    for (int i = 0; i < 100; ++i)
        sync_model("add", "note", note_data("", "filler", std::to_string(i) + " " + filler));
    await_sent();
}

void start_write() {
    signed_in_and_indexed();
    await_sent();
    await_value("a_logged_in");
    std::string ids;
    for (int i = 0; i < START_NOTES; ++i) {
        ids += sync_model("add", "note", note_data("", "start", "larch " + std::to_string(i)))["id"]
                   .get<std::string>() +
               "\n";
        // Spread over a's start: b's batches reach a while it loads and indexes, and after.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    await_sent();
    put_value("start_ids", ids);
}

void start_read() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    login_as_alice();
    put_value("a_logged_in", "1");
    await_value("b_batch_held");
    // Sent by hand: the load is told (and the server let go) while the start still runs.
    const std::string mid = std::to_string(next_mid++);
    CHECK_EQ(send(json::array({mid, "sync:start"}).dump()), 0);
    const size_t loaded = await_event("profile:loaded", events_seen.size());
    put_value("a_loaded", "1");
    const json started = json::parse(reply(), nullptr, false);
    CHECK_EQ(started, json({{"id", mid}, {"e", 0}, {"d", json::object()}}));
    await_event("profile:indexed", loaded);
    await_value("start_ids", OTHER_DEVICE);
    const Ids want = ids_of("start_ids");
    CHECK_EQ(want.size(), static_cast<size_t>(START_NOTES));
    await_state([&] { return std::to_string(ok("profile:get-notes", json::array({want})).size()); },
                std::to_string(START_NOTES), "b's notes stored here");
    const json query = {{"space_id", get_value("space_id")}, {"text", "larch"}, {"per_page", 1000}};
    await_state([&] { return search_finds(want, query); }, std::to_string(START_NOTES) + " found",
                "b's notes found by their word");
}

// "upload_queue_held" (device u, attachments not sent): a note with an attachment, deleted
// before its upload went out, then another note with an attachment. "upload_resume" (device u
// again, attachments sent): the second one's attachment is uploaded, and the queue empties.
// The note ids go to "deleted_file_note" and "kept_file_note".
void upload_queue_held() {
    start(server_config(TOKEN_KEY, {{"sync", {{"enable_files_outgoing", false}}}}));
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    put_value("user_id", user["id"]);
    put_value("space_id", user["settings"]["default_space"]);
    CHECK_EQ(ok("sync:start"), json::object());
    const auto with_file = [&](const std::string& text) {
        json data = note_data("", "with a file", text);
        data["file"] = {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}};
        return sync_model("add", "note", data)["id"].get<std::string>();
    };
    const std::string gone = with_file("deleted before its upload");
    await_sent();
    CHECK_EQ(sync_model("delete", "note", {{"id", gone}}), json::object());
    const std::string kept = with_file("uploaded after the deleted one");
    await_sent();
    bool queued = false;
    for (const auto& rec : ok("sync:get-pending"))
        queued = queued || record_kind(rec) == "file:outgoing/add/" + kept;
    CHECK(queued);
    put_value("deleted_file_note", gone);
    put_value("kept_file_note", kept);
}

void upload_resume() {
    start(server_config(TOKEN_KEY, {{"sync", {{"enable_files_outgoing", true}}}}));
    login_as_alice();
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    const std::string kept = get_value("kept_file_note");
    for (size_t i = before;; ++i) {
        i = await_event("sync:file:uploaded", i);
        if (events_seen[i]["d"].value("note_id", std::string()) == kept) break;
    }
    await_all_sent();
}

// "invite_owner" (alice) makes a space, invites "invite_guest" (bob) into it and writes 40
// notes there one after another; bob accepts the invite once she is writing (the test may make
// the server's answer to the accept late, so that the space's records reach bob first). Once
// she has sent them all, bob holds every one and his search in the space finds every one,
// without a restart.
constexpr int INVITE_NOTES = 40;

void invite_owner() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    const std::string uid = user["id"];
    const json garden = sync_model("add", "space", {{"title", "Shared garden"}, {"user_id", uid}});
    const std::string gid = garden["id"];
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    const json sent = ok("profile:space:send-invite", {{{"space_id", gid},
                                                        {"to_user", BOB},
                                                        {"role", "member"},
                                                        {"title", "Come to the garden"},
                                                        {"their_pubkey", await_value("bob_pubkey")},
                                                        {"passphrase", INVITE_PASSPHRASE}}});
    put_value("garden_id", gid);
    put_value("accept_path", "/spaces/" + gid + "/invites/accepted/" +
                                 sent["invites"][0]["id"].get<std::string>());
    std::string ids;
    for (int i = 0; i < INVITE_NOTES; ++i) {
        const json n = sync_model("add", "note",
                                  {{"space_id", gid},
                                   {"user_id", uid},
                                   {"title", "from alice"},
                                   {"text", "bean row " + std::to_string(i)}});
        ids += n["id"].get<std::string>() + "\n";
        if (i == 2) put_value("owner_writing", "1");
        // Spread over bob's accept: her batches reach him while he joins.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    await_sent();
    put_value("owner_ids", ids);
}

void invite_guest() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    const json user = ok("user:join", {BOB, BOB_PASSPHRASE});
    await_event("user:login");
    size_t next = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("bob_pubkey", user["pubkey"]);
    const json invite = await_update("invite", [](const json&) { return true; }, next);
    await_value("owner_writing");
    const std::string garden = get_value("garden_id");
    const json joined = ok("profile:accept-invite", {invite, INVITE_PASSPHRASE});
    CHECK_EQ(joined["id"], json(garden));
    await_value("owner_ids", OTHER_DEVICE);
    const Ids want = ids_of("owner_ids");
    CHECK_EQ(want.size(), static_cast<size_t>(INVITE_NOTES));
    await_state([&] { return std::to_string(ok("profile:get-notes", json::array({want})).size()); },
                std::to_string(INVITE_NOTES), "alice's notes stored here");
    const json query = {{"space_id", garden}, {"text", "bean"}, {"per_page", 1000}};
    await_state([&] { return search_finds(want, query); }, std::to_string(INVITE_NOTES) + " found",
                "alice's notes found in the shared space");
}

// "save_while_held": once the test holds every POST /sync without an answer ("holding") and
// the server has the one with a new note ("post_held"), the host still saves (an edit of the
// note in flight and a new note) and reads "sync:status", each answered within a few seconds.
// Then ("saved") the test lets the server answer again, and both notes go out.
void save_while_held() {
    put_value("user_id", join_wrapped());
    put_value("space_id", id_titled("spaces", "Personal"));
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("hold", "1");
    await_value("holding");
    const std::string first = sync_model("add", "note", note_data("", "held", "in flight"))["id"];
    await_value("post_held");
    constexpr auto FEW = std::chrono::seconds(5);
    ok("profile:sync:model", {"edit", "note", note_data(first, "held", "edited in flight")}, FEW);
    const std::string second = ok(
        "profile:sync:model", {"add", "note", note_data("", "held", "saved meanwhile")}, FEW)["id"];
    CHECK_EQ(ok("sync:status", json::array(), FEW), json(true));
    put_value("held_notes", first + " " + second);
    put_value("saved", "1");
    await_sent();
}

}  // namespace

Scenarios faulty_server_scenarios() {
    Scenarios all = {
        {"echo_write", echo_write},           {"echo_listen", echo_listen},
        {"burst_a", [] { burst("a", "b"); }}, {"burst_b", [] { burst("b", "a"); }},
        {"start_setup", start_setup},         {"start_write", start_write},
        {"start_read", start_read},           {"upload_queue_held", upload_queue_held},
        {"upload_resume", upload_resume},     {"invite_owner", invite_owner},
        {"invite_guest", invite_guest},       {"save_while_held", save_while_held},
    };
    return all;
}

}  // namespace driver

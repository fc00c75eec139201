// Two devices of one user. "devices_setup" makes the account on device a; then "devices_listen"
// (device b) and "devices_write" (device a) run at the same time, each in its own process: b
// signs in and waits; a writes a note, which b receives as it happens, decrypted; b edits it, and
// a receives the edit the same way; a moves it to another space, and b finds it there; then b
// deletes it, and a sees it go with its attachment. Each checks the other's change in its own
// search.
//
// Then the server failing and refusing, and a device killed while it sends or receives.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "driver.h"

namespace driver {

void devices_setup() {
    start(server_config(TOKEN_KEY, DEVICE_CONFIG));
    const json user = ok("user:join", {USERNAME, PASSPHRASE});
    await_event("user:login");
    const std::string uid = user["id"];
    const std::string space = user["settings"]["default_space"];
    CHECK_EQ(ok("sync:start"), json::object());
    await_sent();
    put_value("user_id", uid);
    put_value("space_id", space);
}

namespace {

// The data of the first "sync:update" at or after `from` for the note `id` (any note when
// empty) whose data holds `text`; the index after it goes to `next`.
json await_note_update(const std::string& id, const std::string& text, size_t& next) {
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) != "note") continue;
        if (!id.empty() && d.value("item_id", std::string()) != id) continue;
        if (d["data"].value("text", std::string()) != text) continue;
        next = i + 1;
        return d;
    }
}

void devices_listen() {
    signed_in_and_indexed();
    const std::string space = get_value("space_id");
    size_t next = events_seen.size();
    put_value("b_ready", "1");

    const json added = await_note_update("", "kestrel over the field", next);
    const std::string id = added["item_id"];
    CHECK_EQ(added["action"], json("add"));
    CHECK_EQ(added["data"]["title"], json("from a"));
    CHECK(found({{"space_id", space}, {"text", "kestrel"}}) == Ids{id});
    // Its attachment follows: uploaded by a, announced by the server, downloaded here.
    await_attachment(id, base64(attachment_bytes()));

    sync_model("edit", "note",
               {{"id", id},
                {"space_id", space},
                {"user_id", get_value("user_id")},
                {"title", "from a"},
                {"text", "a heron now"}});
    await_sent();
    CHECK(found({{"space_id", space}, {"text", "heron"}}) == Ids{id});
    put_value("b_done", id);

    // a moves the note to another space: it arrives here with the new space, still readable,
    // and the search finds it there and no longer in the old one.
    const std::string home = id_titled("spaces", "Home");
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) != "note" || d.value("item_id", std::string()) != id)
            continue;
        if (d["data"].value("space_id", std::string()) != home) continue;
        CHECK_EQ(d["data"]["text"], json("a heron now"));
        next = i + 1;
        break;
    }
    CHECK(found({{"space_id", home}, {"text", "heron"}}) == Ids{id});
    CHECK(found({{"space_id", space}, {"text", "heron"}}).empty());
    const json moved = ok("profile:get-notes", json::array({Ids{id}}));
    CHECK_EQ(moved.size(), 1u);
    CHECK_EQ(moved[0]["space_id"], json(home));

    // Then the note goes, with its attachment.
    sync_model("delete", "note", {{"id", id}});
    await_sent();
    CHECK(found({{"space_id", home}, {"text", "heron"}}).empty());
}

void devices_write() {
    signed_in_and_indexed();
    const std::string space = get_value("space_id");
    await_value("b_ready");
    size_t next = events_seen.size();
    const json note = sync_model(
        "add", "note",
        {{"space_id", space},
         {"user_id", get_value("user_id")},
         {"title", "from a"},
         {"text", "kestrel over the field"},
         {"file", {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}}}});
    const std::string id = note["id"];
    const json edited = await_note_update(id, "a heron now", next);
    CHECK_EQ(edited["action"], json("edit"));
    CHECK(found({{"space_id", space}, {"text", "heron"}}) == Ids{id});
    CHECK(found({{"space_id", space}, {"text", "kestrel"}}).empty());
    CHECK_EQ(await_value("b_done"), id);
    const std::string file = data_dir + "/files/u_" + get_value("user_id") + ".n_" + id + ".enc";
    CHECK(std::filesystem::exists(file));
    const std::string home = id_titled("spaces", "Home");
    CHECK_EQ(sync_model("move-space", "note", {{"id", id}, {"space_id", home}}), json::object());
    CHECK(found({{"space_id", home}, {"text", "heron"}}) == Ids{id});

    // b's delete arrives: the note leaves the search, and its attachment the disk.
    for (size_t i = next;; ++i) {
        i = await_event("sync:update", i);
        const json& d = events_seen[i]["d"];
        if (d.value("type", std::string()) == "note" &&
            d.value("action", std::string()) == "delete" && d.value("item_id", std::string()) == id)
            break;
    }
    CHECK(found({{"space_id", home}, {"text", "heron"}}).empty());
    CHECK(!std::filesystem::exists(file));
}

// ---- the server failing, refusing, and the core killed ----

// The host hears "sync:connected" true once the server answers, false when it fails (the test
// makes GET /sync answer 500 once "connected" is handed over), and true again when it answers.
void connected_follows_server() {
    join_wrapped();
    CHECK_EQ(ok("sync:start"), json::object());
    const size_t up = await_connected(true, 0);
    put_value("connected", "1");
    const size_t down = await_connected(false, up + 1);
    await_connected(true, down + 1);
    // The changes made meanwhile still go out.
    await_sent();
}

// The "sync:outgoing:failure" of the refused records, with "sync:outgoing:complete" right after
// it, both at or after `from`; the index after them goes to `next`.
json await_refusal(size_t from, size_t& next) {
    const size_t at = await_event("sync:outgoing:failure", from);
    CHECK_EQ(await_event("sync:outgoing:complete", at + 1), at + 1);
    next = at + 2;
    return events_seen[at]["d"];
}

// The queued record of the note `item_id`.
json pending_of(const std::string& item_id) {
    for (const auto& rec : ok("sync:get-pending"))
        if (rec.value("item_id", std::string()) == item_id) return rec;
    failed(__FILE__, __LINE__, "no queued record for " + item_id);
}

// The test's server refuses every note of the board handed over as "refuse_board" unless its id
// is listed in "accepted". A refused note fails on every pass, counting up until it freezes; a
// frozen record holds back what was queued after it; unfrozen and accepted, both go out. A note
// refused again is taken out of the queue by the host and never reaches the server.
void outgoing_failures() {
    const std::string uid = join_wrapped();
    const std::string space = id_titled("spaces", "Work");
    CHECK_EQ(ok("sync:start"), json::object());
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", space}, {"title", "Refused"}});
    put_value("refuse_board", board["id"]);
    await_sent();

    size_t next = events_seen.size();
    const auto note_in = [&](const std::string& text, const json& board_id) {
        return sync_model("add", "note",
                          {{"user_id", uid},
                           {"space_id", space},
                           {"board_id", board_id},
                           {"text", text}})["id"]
            .get<std::string>();
    };
    const std::string x = note_in("refused at first", board["id"]);
    for (uint32_t failures = 1; failures <= 5; ++failures) {
        const json refused_now = await_refusal(next, next);
        CHECK(refused_now.is_array() && refused_now.size() == 1);
        CHECK_EQ(refused_now[0]["item_id"], json(x));
        const json rec = pending_of(x);
        CHECK_EQ(rec["errcount"], json(std::min(failures, 4u)));
        CHECK_EQ(rec["frozen"], json(failures == 5));
    }
    // Queued behind the frozen record, it waits.
    const std::string y = note_in("queued behind", nullptr);
    const json behind = pending_of(y);
    CHECK_EQ(behind["blocked"], json(true));
    put_value("accepted", x);
    CHECK_EQ(ok("sync:unfreeze-item", {pending_of(x)["id"]}), json::object());
    await_sent();

    const std::string z = note_in("refused for good", board["id"]);
    const json refused_z = await_refusal(next, next);
    CHECK_EQ(refused_z.size(), 1u);
    CHECK_EQ(refused_z[0]["item_id"], json(z));
    CHECK_EQ(ok("sync:delete-item", {pending_of(z)["id"]}), json::object());
    const std::string last = note_in("after the deleted one", nullptr);
    await_sent();
    put_value("notes", x + " " + y + " " + z + " " + last);
}

// Device a writes notes while its first batch is held by the server (the test's script), and is
// killed once the server has it; the ids of every note written go to "crash_ids".
void crash_outgoing() {
    signed_in_and_indexed();
    const std::string space = get_value("space_id");
    const std::string uid = get_value("user_id");
    std::string ids;
    for (int i = 0; i < 30; ++i) {
        const json note = sync_model(
            "add", "note",
            {{"space_id", space}, {"user_id", uid}, {"text", "crash note " + std::to_string(i)}});
        ids += note["id"].get<std::string>() + "\n";
    }
    put_value("crash_ids", ids);
    await_value("server_holds");
    ::kill(::getpid(), SIGKILL);
}

// Every note handed over under `name`, each once, with its text ("<word> note <i>"), found by
// the search of this device (waiting for them to arrive).
void expect_notes(const std::string& name, const std::string& word) {
    const Ids want = ids_of(name);
    CHECK_EQ(want.size(), 30u);
    const auto deadline = Clock::now() + DEADLINE;
    Ids got;
    while (true) {
        got = found({{"space_id", get_value("space_id")}, {"text", word}});
        std::sort(got.begin(), got.end());
        if (got == want) break;
        if (Clock::now() > deadline) {
            std::ostringstream s;
            s << word << " notes: got " << got << "\nwanted " << want;
            failed(__FILE__, __LINE__, s.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::set<std::string> texts;
    for (const auto& n : ok("profile:get-notes", json::array({want})))
        texts.insert(n.value("text", std::string()));
    CHECK_EQ(texts.size(), 30u);
    for (int i = 0; i < 30; ++i) CHECK(texts.contains(word + " note " + std::to_string(i)));
}

// The killed device a, started again: what was not acknowledged goes out again, nothing twice.
void crash_outgoing_resume() {
    signed_in_and_indexed();
    await_sent();
    expect_notes("crash_ids", "crash");
}

// A device that signs in, receives everything and checks it.
void crash_receive() {
    signed_in_and_indexed();
    expect_notes("crash_ids", "crash");
    if (std::filesystem::exists(value_file("batch_ids")))
        expect_notes("batch_ids", get_value("batch_word"));
}

// Device a writes a batch of 30 notes ("<batch_word> note <i>") once device k listens.
void crash_write_batch() {
    signed_in_and_indexed();
    await_value("k_ready");
    put_value("a_writing", "1");
    std::string ids;
    for (int i = 0; i < 30; ++i) {
        const json note =
            sync_model("add", "note",
                       {{"space_id", get_value("space_id")},
                        {"user_id", get_value("user_id")},
                        {"text", get_value("batch_word") + " note " + std::to_string(i)}});
        ids += note["id"].get<std::string>() + "\n";
    }
    await_sent();
    put_value("batch_ids", ids);
}

// Device k, signed in and listening, is killed while a's batch arrives: at its first
// "sync:update" of the batch (the reply stored, the changes half applied in memory), or at a
// moment of chance after a starts writing (while a reply is asked for, read, stored or applied).
void crash_incoming(bool at_first_update) {
    signed_in_and_indexed();
    size_t next = events_seen.size();
    put_value("k_ready", "1");
    if (at_first_update) {
        for (size_t i = next;; i = next) {
            next = await_event("sync:update", i) + 1;
            const json& d = events_seen[next - 1]["d"];
            if (d.value("type", std::string()) == "note" &&
                d["data"].value("text", std::string()).starts_with(get_value("batch_word")))
                break;
        }
    } else {
        await_value("a_writing");
        std::random_device chance;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + chance() % 400));
    }
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

Scenarios device_scenarios() {
    Scenarios all = {
        {"devices_setup", devices_setup},
        {"devices_listen", devices_listen},
        {"devices_write", devices_write},
        {"connected_follows_server", connected_follows_server},
        {"outgoing_failures", outgoing_failures},
        {"crash_outgoing", crash_outgoing},
        {"crash_outgoing_resume", crash_outgoing_resume},
        {"crash_receive", crash_receive},
        {"crash_write_batch", crash_write_batch},
        {"crash_incoming_at_first_update", [] { crash_incoming(true); }},
        {"crash_incoming_by_chance", [] { crash_incoming(false); }},
    };
    return all;
}

}  // namespace driver

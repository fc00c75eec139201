// Changes the host sends through the sync path: what it may not send, a note with an
// attachment, the search following each change, a board moved with its notes.
//
// These scenarios run with wrap_errors on, so that a refusal shows where the core wrapped it.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"
#include "support/bytes.h"

namespace driver {

namespace {

std::string hex(const std::string& bytes) {
    return quilm_test::to_hex(quilm_test::bytes_of(bytes));
}

// Whether `key` is a member name anywhere inside `v`.
bool has_key_anywhere(const json& v, const std::string& key) {
    if (v.is_object()) {
        for (const auto& [k, child] : v.items())
            if (k == key || has_key_anywhere(child, key)) return true;
    } else if (v.is_array()) {
        for (const auto& child : v)
            if (has_key_anywhere(child, key)) return true;
    }
    return false;
}

// A refusal as the host reads it with wrap_errors on: the innermost error, and the place of
// the outermost wrap ("" and 0 when the error came unwrapped).
struct Refusal {
    json err;
    std::string file;
    int line = 0;
};

Refusal refusal_of(const json& d) {
    Refusal r{d, "", 0};
    if (d.value("wrapped", false)) {
        r.file = d.value("file", std::string());
        r.line = d.value("line", 0);
    }
    while (r.err.is_object() && r.err.value("wrapped", false)) r.err = json(r.err["err"]);
    return r;
}

// The records queued after the first `from` ones.
json pending_after(size_t from) {
    const json all = ok("sync:get-pending");
    CHECK(all.is_array() && all.size() >= from);
    return json(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()));
}

void expect_records(const json& got, const std::vector<std::string>& want, int line) {
    std::vector<std::string> kinds;
    for (const auto& rec : got) kinds.push_back(record_kind(rec));
    if (kinds != want) {
        std::string text = "queued:";
        for (const auto& k : kinds) text += " " + k;
        text += "\nwanted:";
        for (const auto& k : want) text += " " + k;
        failed(__FILE__, line, text);
    }
}

// Starts sync with the outgoing worker off, so that what a change queues stays in the queue to
// be read, and waits until the profile is searchable.
std::string join_and_index() {
    const std::string uid = join_wrapped({{"sync", {{"enable_outgoing", false}}}});
    const size_t before = events_seen.size();
    CHECK_EQ(ok("sync:start"), json::object());
    await_event("profile:indexed", before);
    return uid;
}

// Everything the host may not send through the sync path is refused with its own text and
// place, and nothing of it reaches the outgoing queue.
void sync_model_refusals() {
    const std::string uid = join_wrapped();
    const json pending_before = ok("sync:get-pending");

    struct Case {
        std::string action;
        std::string type;
        std::optional<json> data;
        std::string kind;
        // Ending in "*": the message starts with the rest. Empty: not looked at.
        std::string message;
        std::string file;
        int line;
    };
    const std::string model = "src/sync/sync_model";
    const json id_only = {{"id", "x"}};
    const json move_data = {{"id", "x"}, {"space_id", "y"}};
    const std::pair<std::string, std::string> types[] = {{"user", "User"},
                                                         {"keychain", "Keychain"},
                                                         {"space", "Space"},
                                                         {"board", "Board"},
                                                         {"note", "Note"},
                                                         {"file", "File"},
                                                         {"file:incoming", "FileIncoming"},
                                                         {"file:outgoing", "FileOutgoing"},
                                                         {"invite", "Invite"}};
    std::vector<Case> cases;
    const std::set<std::string> no_direct_write = {"keychain", "file", "file:incoming",
                                                   "file:outgoing", "invite"};
    const std::set<std::string> no_direct_delete = {"user", "keychain", "file:incoming",
                                                    "file:outgoing", "invite"};
    for (const auto& [type, name] : types) {
        if (no_direct_write.contains(type)) {
            for (const char* action : {"add", "edit"})
                cases.push_back({action, type, id_only, "bad_value",
                                 "cannot direct sync an item of type " + name, model, 341});
        }
        if (no_direct_delete.contains(type))
            cases.push_back({"delete", type, id_only, "bad_value",
                             "cannot direct sync an item of type " + name, model, 382});
        if (type != "board" && type != "note")
            cases.push_back({"move-space", type, move_data, "bad_value",
                             "cannot MoveSpace item of type " + name, model, 429});
        cases.push_back({"change-password", type, id_only, "bad_value",
                         "unimplemented sync action ChangePassword", model, 435});
    }
    const json user_edit = {{"settings", json::object()}};
    const json space_without_id = {{"user_id", uid}, {"title", "No id"}};
    const std::vector<Case> others = {
        {"add", "user", user_edit, "bad_value", "can only perform `edit` sync on item of type User",
         model, 258},
        {"add", "note", json(nullptr), "missing_field", "sync_record.data", model, 250},
        {"edit", "space", std::nullopt, "missing_field", "sync_record.data", model, 250},
        {"frobnicate", "note", id_only, "bad_value", "bad sync action: *", "src/dispatch", 233},
        {"delete", "board", json{{"id", "nope"}}, "not_found", "that boards model wasn't found",
         model, 358},
        {"delete", "note", json{{"id", "nope"}}, "not_found", "that notes model wasn't found",
         model, 358},
        {"edit", "space", space_without_id, "permission_denied",
         "user " + uid + " cannot EditSpace on space <no id> (space is missing)",
         "src/models/space", 178},
        // Reads of the data that fail give the reader's own error, unwrapped.
        {"delete", "board", json::object(), "json_error", "", "", 0},
        {"delete", "note", json{{"ID", "x"}}, "json_error", "", "", 0},
        {"move-space", "note", id_only, "json_error", "", "", 0},
        {"add", "frobnicate", id_only, "json_error", "", "", 0},
    };
    cases.insert(cases.end(), others.begin(), others.end());

    // Every case runs, and every mismatch is told, before the queue is compared.
    std::string mismatches;
    for (const auto& c : cases) {
        const json args = sync_args(c.action, c.type, c.data);
        const json r = command("profile:sync:model", args);
        const Refusal got = r["e"] == 1 ? refusal_of(r["d"]) : Refusal{r, "", 0};
        const std::string message = got.err.value("message", std::string());
        bool message_ok = c.message.empty() || message == c.message;
        if (c.message.ends_with("*"))
            message_ok = message.starts_with(c.message.substr(0, c.message.size() - 1));
        if (r["e"] != 1 || got.err.value("type", std::string()) != c.kind || !message_ok ||
            got.file != c.file || got.line != c.line) {
            mismatches += "\n" + args.dump() + "\n  got:    " + got.err.dump() + " at " + got.file +
                          " " + std::to_string(got.line) + "\n  wanted: " + c.kind + " \"" +
                          c.message + "\" at " + c.file + " " + std::to_string(c.line);
        }
    }
    CHECK_EQ(ok("sync:get-pending"), pending_before);
    if (!mismatches.empty()) failed(__FILE__, __LINE__, "refusals differ:" + mismatches);
}

// A space, a board in it and a note on the board with an attachment, as a host makes them.
// Hands the user id, the note id and the attachment's bytes (hex) to the test, which opens
// the attachment file with an independent reader.
void note_with_attachment() {
    const std::string uid = join_wrapped();
    const size_t queued = ok("sync:get-pending").size();

    const json space = sync_model("add", "space", {{"user_id", uid}, {"title", "Trips"}});
    const std::string sid = space["id"];
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", sid}, {"title", "Plans"}});
    const std::string bid = board["id"];
    CHECK_EQ(board["space_id"], json(sid));

    const std::string bytes = attachment_bytes();
    const std::string encoded = base64(bytes);
    const json note =
        sync_model("add", "note",
                   {{"user_id", uid},
                    {"space_id", sid},
                    {"board_id", bid},
                    {"title", "Tickets"},
                    {"text", "the train leaves at nine"},
                    {"file", {{"name", "a.bin"}, {"filedata", {{"data", encoded}}}}}});
    CHECK(note["id"].is_string());
    const std::string nid = note["id"];
    CHECK(note["body"].is_string());
    CHECK_EQ(note["has_file"], json(true));
    CHECK_EQ(note["space_id"], json(sid));
    CHECK_EQ(note["board_id"], json(bid));
    CHECK(!has_key_anywhere(note, "filedata"));
    CHECK(note.dump().find(encoded.substr(0, 64)) == std::string::npos);
    // The note's key is wrapped for its space and its board.
    std::set<std::string> parents;
    for (const auto& ref : note["keys"]) {
        CHECK(ref["k"].is_string());
        parents.insert(ref.contains("s") ? "s:" + ref["s"].get<std::string>()
                                         : "b:" + ref.value("b", std::string()));
    }
    CHECK(parents == std::set<std::string>({"s:" + sid, "b:" + bid}));

    const json tail = pending_after(queued);
    CHECK_EQ(tail.size(), 5u);
    CHECK_EQ(tail[0].value("type", std::string()), "keychain");
    CHECK_EQ(tail[0]["data"].value("item_id", std::string()), sid);
    CHECK_EQ(tail[0]["data"].value("type", std::string()), "space");
    expect_records(
        json(std::vector<json>(tail.begin() + 1, tail.end())),
        {"space/add/" + sid, "board/add/" + bid, "note/add/" + nid, "file:outgoing/add/" + nid},
        __LINE__);
    CHECK_EQ(tail[0].value("action", std::string()), "add");
    // The upload record carries no content; the content is only in the encrypted file.
    CHECK_EQ(tail[4]["data"], json({{"body", nullptr}, {"id", nid}}));
    CHECK(!has_key_anywhere(tail, "filedata"));
    CHECK(tail.dump().find(encoded.substr(0, 64)) == std::string::npos);

    const std::string file = data_dir + "/files/u_" + uid + ".n_" + nid + ".enc";
    CHECK(std::filesystem::is_regular_file(file));
    CHECK(std::filesystem::file_size(file) > bytes.size());

    CHECK_EQ(ok("profile:note:get-file", {nid}), json(encoded));
    put_value("user_id", uid);
    put_value("note_id", nid);
    put_value("attachment_hex", hex(bytes));
}

// The search answers from the change the reply reports, with no wait: a note found when added,
// changed by an edit, filtered anew by board, tags and attachment, found in the space it moved
// to only, and gone once deleted, its attachment with it.
void search_follows_changes() {
    const std::string uid = join_and_index();
    const std::string home = id_titled("spaces", "Personal");
    const std::string work = id_titled("spaces", "Work");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", home}, {"title", "Animals"}});
    const std::string bid = board["id"];

    const json added = sync_model("add", "note",
                                  {{"user_id", uid},
                                   {"space_id", home},
                                   {"title", "Sighting"},
                                   {"text", "a blue whale off the coast"},
                                   {"tags", {"sea"}}});
    const std::string nid = added["id"];
    const json in_home = {{"space_id", home}};
    auto query = [&](const json& extra) {
        json q = in_home;
        q.merge_patch(extra);
        return q;
    };
    CHECK_EQ(found(query({{"text", "whale"}})), Ids{nid});
    CHECK_EQ(found(query({{"tags", {"sea"}}})), Ids{nid});
    CHECK_EQ(found(query({{"has_file", false}})), Ids{nid});
    CHECK_EQ(found(query({{"boards", json::array({bid})}})), Ids{});

    const json edited = sync_model(
        "edit", "note",
        {{"id", nid},
         {"user_id", uid},
         {"space_id", home},
         {"board_id", bid},
         {"text", "a red fox in the garden"},
         {"tags", {"land", "garden"}},
         {"file", {{"name", "fox.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}}}});
    CHECK_EQ(edited["id"], json(nid));
    CHECK_EQ(edited["has_file"], json(true));
    CHECK_EQ(found(query({{"text", "whale"}})), Ids{});
    CHECK_EQ(found(query({{"text", "fox"}})), Ids{nid});
    CHECK_EQ(found(query({{"tags", {"sea"}}})), Ids{});
    CHECK_EQ(found(query({{"tags", {"land", "garden"}}})), Ids{nid});
    CHECK_EQ(found(query({{"boards", json::array({bid})}})), Ids{nid});
    CHECK_EQ(found(query({{"has_file", true}})), Ids{nid});
    CHECK_EQ(found(query({{"has_file", false}})), Ids{});
    CHECK_EQ(ok("profile:find-tags", {query({{"text", "fox"}})}),
             json({{"tags", json::array({json::array({"garden", 1}), json::array({"land", 1})})}}));
    const std::string file = data_dir + "/files/u_" + uid + ".n_" + nid + ".enc";
    CHECK(std::filesystem::is_regular_file(file));

    CHECK_EQ(sync_model("move-space", "note", {{"id", nid}, {"space_id", work}}), json::object());
    CHECK_EQ(found(query({{"text", "fox"}})), Ids{});
    CHECK_EQ(found({{"space_id", work}, {"text", "fox"}}), Ids{nid});
    CHECK_EQ(found({{"space_id", work}, {"has_file", true}}), Ids{nid});
    const json moved = ok("profile:get-notes", json::array({json::array({nid})}));
    CHECK_EQ(moved.size(), 1u);
    CHECK_EQ(moved[0]["space_id"], json(work));
    CHECK_EQ(moved[0].value("text", std::string()), "a red fox in the garden");

    const size_t queued = ok("sync:get-pending").size();
    CHECK_EQ(sync_model("delete", "note", {{"id", nid}}), json::object());
    CHECK_EQ(found({{"space_id", work}, {"text", "fox"}}), Ids{});
    CHECK_EQ(found({{"space_id", work}}), Ids{});
    CHECK_EQ(ok("profile:get-notes", json::array({json::array({nid})})), json::array());
    CHECK(!std::filesystem::exists(file));
    // The attachment's upload, still queued, left the queue with the note.
    for (const auto& rec : ok("sync:get-pending"))
        CHECK(record_kind(rec) != "file:outgoing/add/" + nid);
    const json tail = pending_after(queued - 1);
    std::multiset<std::string> kinds;
    for (const auto& rec : tail) kinds.insert(record_kind(rec));
    CHECK(kinds == std::multiset<std::string>({"file/delete/" + nid, "note/delete/" + nid}));
    for (const auto& rec : tail) CHECK_EQ(rec["data"], json({{"id", nid}}));
}

// A board moved to another space takes its notes along: one move record for the board, then
// one per note, and every note's space and key follow the board.
void board_move_takes_notes() {
    const std::string uid = join_and_index();
    const std::string from = id_titled("spaces", "Work");
    const std::string to = id_titled("spaces", "Home");
    const json board =
        sync_model("add", "board", {{"user_id", uid}, {"space_id", from}, {"title", "Moving"}});
    const std::string bid = board["id"];
    Ids notes;
    for (const char* text : {"boxes", "keys to the van", "new address"}) {
        const json n =
            sync_model("add", "note",
                       {{"user_id", uid}, {"space_id", from}, {"board_id", bid}, {"text", text}});
        notes.push_back(n["id"]);
    }
    const Ids sorted_notes = [&] {
        Ids s = notes;
        std::sort(s.begin(), s.end());
        return s;
    }();
    auto sorted = [](Ids ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    CHECK_EQ(sorted(found({{"space_id", from}, {"boards", json::array({bid})}})), sorted_notes);

    const size_t queued = ok("sync:get-pending").size();
    CHECK_EQ(sync_model("move-space", "board", {{"id", bid}, {"space_id", to}}), json::object());
    const json tail = pending_after(queued);
    CHECK_EQ(tail.size(), 4u);
    CHECK_EQ(record_kind(tail[0]), "board/move-space/" + bid);
    Ids moved;
    for (size_t i = 1; i < tail.size(); ++i) {
        CHECK_EQ(tail[i].value("type", std::string()), "note");
        CHECK_EQ(tail[i].value("action", std::string()), "move-space");
        moved.push_back(tail[i]["item_id"]);
    }
    CHECK_EQ(sorted(moved), sorted_notes);
    for (const auto& rec : tail) CHECK_EQ(rec["data"]["space_id"], json(to));

    CHECK_EQ(sorted(found({{"space_id", to}, {"boards", json::array({bid})}})), sorted_notes);
    CHECK_EQ(found({{"space_id", from}, {"boards", json::array({bid})}}), Ids{});
    CHECK_EQ(found({{"space_id", from}}), Ids{});
    CHECK_EQ(found({{"space_id", to}, {"text", "van"}}), Ids{notes[1]});
    const json loaded = ok("profile:get-notes", json::array({notes}));
    CHECK_EQ(loaded.size(), 3u);
    std::set<std::string> texts;
    for (const auto& n : loaded) {
        texts.insert(n.value("text", std::string()));
        CHECK_EQ(n["space_id"], json(to));
        CHECK_EQ(n["board_id"], json(bid));
        // Wrapped for the new space, no longer for the old one.
        bool for_new = false;
        for (const auto& ref : n["keys"]) {
            CHECK(ref.value("s", std::string()) != from);
            for_new = for_new || ref.value("s", std::string()) == to;
        }
        CHECK(for_new);
    }
    // Still opened with the keys the move gave them.
    CHECK(texts == std::set<std::string>({"boxes", "keys to the van", "new address"}));
    bool listed = false;
    const json profile = ok("profile:load");
    for (const auto& b : profile["boards"]) {
        if (b.value("id", std::string()) != bid) continue;
        CHECK_EQ(b["space_id"], json(to));
        CHECK_EQ(b.value("title", std::string()), "Moving");
        listed = true;
    }
    CHECK(listed);
}

}  // namespace

Scenarios note_scenarios() {
    Scenarios all = {
        {"sync_model_refusals", sync_model_refusals},
        {"note_with_attachment", note_with_attachment},
        {"search_follows_changes", search_follows_changes},
        {"board_move_takes_notes", board_move_takes_notes},
    };
    return all;
}

}  // namespace driver

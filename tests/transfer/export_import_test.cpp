// The profile's export and import: the document's exact form and readers, an export that leaves
// out what it cannot read and lists it, and imports into the same account and into another one
// (ids rewritten, spaces and boards followed, attachments carried, an id met again only after
// its chunk is stored), a bad document refused before anything changes, an attachment entry of
// no note ignored, and the tally events.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "accounts/accounts.h"
#include "codec/codec.h"
#include "config/config.h"
#include "models/board.h"
#include "models/model.h"
#include "models/note.h"
#include "models/space.h"
#include "models/space_member.h"
#include "notes/notes.h"
#include "profile/export.h"
#include "support/logged_in.h"
#include "support/sqlite_rows.h"
#include "sync/attachment_folder.h"
#include "sync/detail/queue.h"
#include "sync/sync_model.h"
#include "transfer/commands.h"
#include "transfer/transfer.h"

namespace {

namespace sync_model = quilm_core::sync::sync_model;
using quilm_core::QError;
using quilm_core::Result;
using quilm_core::models::board::Board;
using quilm_core::models::file::FileData;
using quilm_core::models::note::Note;
using quilm_core::models::space::Space;
using quilm_core::models::sync_record::SyncAction;
using quilm_core::models::sync_record::SyncRecord;
using quilm_core::models::sync_record::SyncType;
using quilm_core::profile::Export;
using quilm_core::profile::ImportMode;
using quilm_core::profile::Skipped;
using quilm_core::transfer::export_profile;
using quilm_core::transfer::import_profile;
using ravo::Value;
using Bytes = std::vector<uint8_t>;

constexpr const char* ENDPOINT = "https://quilm.example";
constexpr const char* OTHER_USER = "8";
// SHA-256 of "https://quilm.example/8" (sha256sum): the import client id of user 8 there.
constexpr const char* CID_OF_OTHER =
    "5d01408f77c283e8d66d4e53c530c902ab80ee799c38193a011d32b914f1e646";
// SHA-256 of "https://quilm.example/7": the import client id of the fixture's own user.
constexpr const char* CID_OF_OWN =
    "30c5b7d86cc3b6babd560e829e14d19edbaf7dd7245fd417d7b70f9b5bbe64ba";

std::string text_of(const Value& v) {
    auto t = ravo::stringify(v);
    return t ? *t : "<not text>";
}

template <class T>
Value json_of(const T& record) {
    auto v = ravo::to_value(record);
    EXPECT_TRUE(v);
    return v ? *v : Value();
}

// An id with its 64 middle digits replaced, computed here on the text.
std::string with_client_id(const std::string& id, const std::string& cid) {
    return id.substr(0, 12) + cid + id.substr(76);
}

class ProfileIO : public quilm_test::LoggedIn {
public:
    // Open to the tables of cases below.
    using LoggedIn::db;
    using LoggedIn::quilm_;
    using LoggedIn::USER_ID;

protected:
    void SetUp() override {
        LoggedIn::SetUp();
        files_.make();
        ASSERT_TRUE(quilm_core::config::merge(Value{{"api", {{"endpoint", ENDPOINT}}}}));
    }

public:
    Result<Value> send(SyncAction action, SyncType type, Value data) {
        SyncRecord record;
        record.action = action;
        record.type = type;
        record.data = std::move(data);
        return sync_model::dispatch(quilm_, record);
    }

protected:
    // The data of a note in the space that carries ATTACHED as its attachment.
    Value attached_note(const char* title, const char* text, const char* file_name) const {
        return {{"space_id", space_},
                {"user_id", 0},
                {"title", title},
                {"text", text},
                {"file",
                 {{"name", file_name},
                  {"filedata", {{"data", quilm_core::codec::base64_encode(ATTACHED)}}}}}};
    }

    // The account's content: a space of the user's own with a member and an invite, a board in
    // it, a note on the board carrying an attachment and a note without one beside it.
    void fill() {
        Space s;
        s.user_id = USER_ID;
        s.title = "home";
        s.color = "#408080";
        quilm_core::models::space_member::SpaceMember m;
        m.id = 1;
        m.user_id = "9";
        m.role = lib_permissions::gen::Role::Admin;
        s.members.push_back(m);
        quilm_core::models::invite::Invite inv;
        inv.id = "1";
        inv.from_user_id = USER_ID;
        inv.from_username = "someone";
        inv.to_user = "friend@example.com";
        inv.role = lib_permissions::gen::Role::Guest;
        inv.title = "home";
        s.invites.push_back(inv);
        auto saved = sync_model::save_model(SyncAction::Add, *quilm_, s, false);
        ASSERT_TRUE(saved) << saved.error().display();
        space_ = *s.id;

        Board b;
        b.space_id = space_;
        b.user_id = USER_ID;
        b.title = "a board";
        auto board = sync_model::save_model(SyncAction::Add, *quilm_, b, false);
        ASSERT_TRUE(board) << board.error().display();
        board_ = *b.id;

        Value with_file = attached_note("with attachment", "secret words", "a.bin");
        with_file["board_id"] = board_;
        auto n1 = send(SyncAction::Add, SyncType::Note, with_file);
        ASSERT_TRUE(n1) << n1.error().display();
        with_file_ = (*n1)["id"].get<std::string>();

        Value plain = {{"space_id", space_}, {"user_id", 0}, {"title", "plain"}, {"text", "words"}};
        auto n2 = send(SyncAction::Add, SyncType::Note, plain);
        ASSERT_TRUE(n2) << n2.error().display();
        plain_ = (*n2)["id"].get<std::string>();
        (void)host_events();
    }

    // fill(), then plain notes in the space up to NOTES, the last of them with an attachment:
    // a document longer than two of the import's chunks, with an attachment in the last.
    static constexpr size_t NOTES = 600;
    void fill_many() {
        ASSERT_NO_FATAL_FAILURE(fill());
        for (size_t i = 2; i + 1 < NOTES; ++i) {
            Note n;
            n.space_id = space_;
            n.user_id = std::string(USER_ID);
            n.title = fmt::format("note {}", i);
            n.text = fmt::format("text {}", i);
            auto saved = sync_model::save_model(SyncAction::Add, *quilm_, n, true);
            ASSERT_TRUE(saved) << saved.error().display();
        }
        auto n =
            send(SyncAction::Add, SyncType::Note, attached_note("last", "last words", "b.bin"));
        ASSERT_TRUE(n) << n.error().display();
        last_file_ = (*n)["id"].get<std::string>();
        (void)host_events();
    }

    // The queue without the keychain's records: "type action item_id", oldest first.
    std::vector<std::string> item_queue() {
        auto all = queue();
        std::erase_if(all, [](const std::string& r) { return r.starts_with("keychain "); });
        return all;
    }

    // What an import of `doc` into user 8 adds, in order, for its space, its board and its
    // first `notes` notes: the actions and the queue.
    struct Added {
        std::vector<std::string> actions;
        std::vector<std::string> queue;
    };
    static Added added_for_other(const Export& doc, size_t notes) {
        Added out;
        auto add = [&](const char* type, const std::string& id) {
            const std::string rewritten = with_client_id(id, CID_OF_OTHER);
            out.actions.push_back(std::string("add ") + type + " " + rewritten);
            out.queue.push_back(std::string(type) + " add " + rewritten);
        };
        add("space", *doc.spaces[0].id);
        add("board", *doc.boards[0].id);
        for (size_t i = 0; i < notes; ++i) {
            add("note", *doc.notes[i].id);
            for (const auto& f : doc.files) {
                if (f.id == doc.notes[i].id) {
                    out.queue.push_back("file:outgoing add " + with_client_id(*f.id, CID_OF_OTHER));
                }
            }
        }
        return out;
    }
    static std::vector<int64_t> one_to(size_t n) {
        std::vector<int64_t> out;
        for (size_t i = 1; i <= n; ++i) out.push_back(static_cast<int64_t>(i));
        return out;
    }

    // Another account on this core: user 8 with an empty profile and user database.
    void become_other_user() {
        {
            auto user = quilm_->user.write();
            user->id = OTHER_USER;
            user->key = quilm_test::key_of(0x76);
        }
        *quilm_->user_id.write() = OTHER_USER;
        quilm_->profile.write()->clear();
        auto fresh =
            quilm_core::storage::Storage::open(":memory:", quilm_core::schema::get_schema());
        ASSERT_TRUE(fresh) << fresh.error().display();
        *quilm_->db->lock() = std::move(*fresh);
    }

    Export exported() {
        auto doc = export_profile(quilm_);
        EXPECT_TRUE(doc) << doc.error().display();
        return doc ? std::move(*doc) : Export{};
    }

    // Every stored document of the user database (the queue included) and the attachment files.
    std::string snapshot() {
        std::string out;
        for (const char* table : {"sync", "keychain", "spaces", "boards", "notes"}) {
            auto docs = db().all_documents(table, std::nullopt);
            EXPECT_TRUE(docs);
            for (const auto& d : docs.value_or(std::vector<Value>{})) {
                out += std::string(table) + " " + d.dump() + "\n";
            }
        }
        for (const auto& name : files_.names()) out += "file " + name + " " + files_.raw(name);
        return out;
    }

    // The data of the "profile:import:tally" events since the last call.
    std::vector<int64_t> tallies() {
        std::vector<int64_t> out;
        for (const auto& text : host_events()) {
            auto e = ravo::parse_value(text);
            if (e && (*e)["e"] == "profile:import:tally") out.push_back((*e)["d"].get<int64_t>());
        }
        return out;
    }

    static std::vector<std::string> actions(const quilm_core::profile::ImportResult& r) {
        std::vector<std::string> out;
        for (const auto& a : r.actions) {
            out.push_back(std::string(json_name(a.action)) + " " + std::string(json_name(a.type)) +
                          " " + a.item_id);
        }
        return out;
    }

    Note stored_note(const std::string& id) {
        auto loaded = quilm_core::notes::load_notes(*quilm_, {id});
        EXPECT_TRUE(loaded && loaded->size() == 1) << id;
        return loaded && loaded->size() == 1 ? std::move(loaded->front()) : Note{};
    }
    Bytes attachment(const std::string& note_id) {
        auto bytes = quilm_core::notes::load_file(*quilm_, stored_note(note_id));
        EXPECT_TRUE(bytes) << bytes.error().display();
        return bytes.value_or(Bytes{});
    }

public:
    const Bytes ATTACHED = {0, 1, 2, 0xfe, 0xff, 'x', 0};
    quilm_test::AttachmentFolder files_;
    std::string space_;
    std::string board_;
    std::string with_file_;
    std::string plain_;
    std::string last_file_;
};

// ---- the document and its readers -------------------------------------------------------------

TEST(ProfileTypes, ImportModeReaderTakesANameOrASingleNullMember) {
    struct Case {
        const char* json;
        std::optional<ImportMode> mode;
        const char* error;
    };
    const Case cases[] = {
        {R"("restore")", ImportMode::Restore, nullptr},
        {R"("replace")", ImportMode::Replace, nullptr},
        {R"("full")", ImportMode::Full, nullptr},
        {R"({"full":null})", ImportMode::Full, nullptr},
        {R"({"replace":null})", ImportMode::Replace, nullptr},
        {R"("Full")", std::nullopt,
         "unknown variant, expected one of `restore`, `replace`, `full`"},
        {R"({"merge":null})", std::nullopt,
         "unknown variant, expected one of `restore`, `replace`, `full`"},
        {R"({"full":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"full":null,"restore":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"(2)", std::nullopt, "invalid type: integer `2`, expected string or map"},
        {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
        {R"(["full"])", std::nullopt, "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto got = ravo::Reader<ImportMode>::read(Value::parse(c.json));
        if (c.mode) {
            ASSERT_TRUE(got) << c.json << ": " << got.error();
            EXPECT_EQ(*got, *c.mode) << c.json;
            // The writer gives the name back.
            EXPECT_EQ(json_of(*got), Value(std::string(json_name(*c.mode))));
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error(), c.error) << c.json;
        }
    }
}

TEST(ProfileTypes, ExportReaderTakesTheObjectOrTheFiveValues) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: read, with schema version 7 and one note
    };
    const char* note = R"({"id":"n","space_id":"s","user_id":1,"title":"t"})";
    const std::string object =
        std::string(R"({"schema_version":7,"spaces":[],"boards":[],"notes":[)") + note +
        R"(],"files":[],"other":true})";
    const std::string array = std::string("[7,[],[],[") + note + "],[]]";
    const Case cases[] = {
        {object.c_str(), nullptr},
        {array.c_str(), nullptr},
        {R"({"schema_version":2,"spaces":[],"boards":[],"notes":[]})", "missing field `files`"},
        {R"({"spaces":[],"boards":[],"notes":[],"files":[]})", "missing field `schema_version`"},
        {R"([2,[],[],[]])", "invalid length 4, expected tuple of 5 elements"},
        {R"("export")", "invalid type: string, expected struct Export"},
        {R"({"schema_version":65536,"spaces":[],"boards":[],"notes":[],"files":[]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"schema_version":-1,"spaces":[],"boards":[],"notes":[],"files":[]})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"schema_version":2,"spaces":[],"boards":[],"notes":[{"id":"n"}],"files":[]})",
         "missing field `space_id`"},
    };
    for (const auto& c : cases) {
        auto got = ravo::Reader<Export>::read(Value::parse(c.json));
        if (!c.error) {
            ASSERT_TRUE(got) << c.json << ": " << got.error();
            EXPECT_EQ(got->schema_version, 7);
            ASSERT_EQ(got->notes.size(), 1u);
            EXPECT_EQ(got->notes[0].title, "t");
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error(), c.error) << c.json;
        }
    }
    // A member given twice in the text is refused, not read as its last value.
    auto twice = quilm_core::models::model::parse<Export>(
        R"({"schema_version":2,"spaces":[],"boards":[],"notes":[],"notes":[],"files":[]})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().display().find("duplicate field `notes`"), std::string::npos)
        << twice.error().display();
}

// ---- export ---------------------------------------------------------------------------------

TEST_F(ProfileIO, EmptyAccountExportsTheBareDocumentAndImportsToNothing) {
    const auto table = quilm_core::transfer::commands();
    auto command = [&](std::string_view name) {
        for (const auto& c : table) {
            if (c.name == name) return c.run;
        }
        ADD_FAILURE() << name;
        return table.front().run;
    };
    auto doc = command("profile:export")(quilm_, Value::array({"1", "profile:export"}));
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(text_of(*doc),
              R"({"boards":[],"files":[],"notes":[],"schema_version":2,"spaces":[]})");

    for (const char* mode : {"restore", "replace", "full"}) {
        auto result =
            command("profile:import")(quilm_, Value::array({"1", "profile:import", mode, *doc}));
        ASSERT_TRUE(result) << mode << ": " << result.error().display();
        EXPECT_EQ(text_of(*result), R"({"actions":[]})") << mode;
    }
    EXPECT_TRUE(tallies().empty());

    // A bad mode or document is refused by the command before anything runs.
    auto bad =
        command("profile:import")(quilm_, Value::array({"1", "profile:import", "merge", *doc}));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("unknown variant"), std::string::npos);
}

TEST_F(ProfileIO, ExportCarriesSpacesBoardsNotesAndAttachmentsInClear) {
    ASSERT_NO_FATAL_FAILURE(fill());
    quilm_test::LogCapture log("trace");
    const Export doc = exported();
    const std::string logged = log.take();

    ASSERT_EQ(doc.spaces.size(), 1u);
    const Value space = json_of(doc.spaces[0]);
    EXPECT_EQ(text_of(space),
              R"({"body":null,"color":"#408080","id":")" + space_ +
                  R"(","invites":[],"keys":[],"members":[],"title":"home","user_id":7})");
    ASSERT_EQ(doc.boards.size(), 1u);
    EXPECT_EQ(text_of(json_of(doc.boards[0])), R"({"body":null,"id":")" + board_ +
                                                   R"(","keys":[],"space_id":")" + space_ +
                                                   R"(","title":"a board","user_id":7})");

    // The notes as stored (keys and body kept) with their private fields opened.
    ASSERT_EQ(doc.notes.size(), 2u);
    std::vector<std::string> ids = {*doc.notes[0].id, *doc.notes[1].id};
    std::vector<std::string> want = {with_file_, plain_};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << "ascending id";
    for (const Note& n : doc.notes) {
        EXPECT_TRUE(n.body.has_value());
        EXPECT_TRUE(n.keys && !n.keys->empty());
        EXPECT_EQ(n.text, *n.id == with_file_ ? "secret words" : "words");
    }

    // One entry for the one note with an attachment: its id and its bytes in base64.
    ASSERT_EQ(doc.files.size(), 1u);
    EXPECT_EQ(text_of(json_of(doc.files[0])), R"({"body":null,"data":")" +
                                                  quilm_core::codec::base64_encode(ATTACHED) +
                                                  R"(","id":")" + with_file_ + R"("})");

    // Nothing of the clear content reaches the log, not even at trace level.
    EXPECT_NE(logged.find("Profile::export() -- running export"), std::string::npos) << logged;
    for (const char* clear : {"secret words", "a board", "with attachment"}) {
        EXPECT_EQ(logged.find(clear), std::string::npos) << clear;
    }
}

// What the export meets that it cannot read, made in an account that fill() made: what it
// breaks and what the export must list as left out for it.
struct Unreadable {
    const char* name;
    std::vector<Skipped> (*breaks)(ProfileIO& t);
};

void PrintTo(const Unreadable& u, std::ostream* os) {
    *os << u.name;
}

// A second space that this device then forgets, with a note in it: the note's id.
std::string note_without_key(ProfileIO& t) {
    Space other;
    other.user_id = ProfileIO::USER_ID;
    other.title = "gone";
    EXPECT_TRUE(sync_model::save_model(SyncAction::Add, *t.quilm_, other, true));
    auto n = t.send(SyncAction::Add, SyncType::Note,
                    Value{{"space_id", *other.id}, {"user_id", 0}, {"title", "lost"}});
    EXPECT_TRUE(n);
    auto profile = t.quilm_->profile.write();
    std::erase_if(profile->spaces, [&](const Space& s) { return s.id == other.id; });
    std::erase_if(profile->keychain.entries, [&](const auto& e) { return e.item_id == *other.id; });
    return n ? (*n)["id"].get<std::string>() : std::string();
}

// Every attachment file of the account removed: what a device has while the download of a
// received note's attachment waits, or with file downloads off.
void remove_attachment_files(ProfileIO& t) {
    for (const auto& name : t.files_.names()) {
        std::filesystem::remove(t.files_.folder() + "/" + name);
    }
}

const Unreadable UNREADABLE[] = {
    {"NoteKeyNotFound",
     [](ProfileIO& t) {
         return std::vector<Skipped>{
             {note_without_key(t), Skipped::Type::Note, Skipped::Reason::NoKey}};
     }},
    {"NoteBodyDoesNotDecrypt",
     [](ProfileIO& t) {
         // The other note's body, sealed under another key.
         auto a = t.db().get_document("notes", t.plain_).value().value();
         auto b = t.db().get_document("notes", t.with_file_).value().value();
         a["body"] = b["body"];
         EXPECT_TRUE(t.db().save_document("notes", a));
         return std::vector<Skipped>{
             {t.plain_, Skipped::Type::Note, Skipped::Reason::Undecryptable}};
     }},
    {"AttachmentDoesNotDecrypt",
     [](ProfileIO& t) {
         for (const auto& name : t.files_.names()) {
             std::ofstream(t.files_.folder() + "/" + name, std::ios::binary) << "not sealed";
         }
         return std::vector<Skipped>{
             {t.with_file_, Skipped::Type::File, Skipped::Reason::Undecryptable}};
     }},
    {"AttachmentNotDownloaded",
     [](ProfileIO& t) {
         remove_attachment_files(t);
         return std::vector<Skipped>{
             {t.with_file_, Skipped::Type::File, Skipped::Reason::NotFound}};
     }},
    {"AttachmentUnreadable",
     [](ProfileIO& t) {
         // A folder where the file should be: found, but no read of it succeeds.
         for (const auto& name : t.files_.names()) {
             const std::string path = t.files_.folder() + "/" + name;
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         }
         return std::vector<Skipped>{
             {t.with_file_, Skipped::Type::File, Skipped::Reason::Unreadable}};
     }},
    {"NoteImportedWithoutItsAttachment",
     [](ProfileIO& t) {
         // The account's own export without its "files", imported in mode "full": the notes come
         // back under rewritten ids, the one that described an attachment without it.
         auto doc = export_profile(t.quilm_);
         EXPECT_TRUE(doc);
         if (!doc) return std::vector<Skipped>{};
         doc->files.clear();
         EXPECT_TRUE(import_profile(t.quilm_, ImportMode::Full, *doc));
         return std::vector<Skipped>{{with_client_id(t.with_file_, CID_OF_OWN), Skipped::Type::File,
                                      Skipped::Reason::NotFound}};
     }},
    {"NotesFirstThenAttachments",
     [](ProfileIO& t) {
         remove_attachment_files(t);
         return std::vector<Skipped>{
             {note_without_key(t), Skipped::Type::Note, Skipped::Reason::NoKey},
             {t.with_file_, Skipped::Type::File, Skipped::Reason::NotFound}};
     }},
};

class ExportLeavesOut : public ProfileIO, public ::testing::WithParamInterface<Unreadable> {};

// The export goes on past what it cannot read: everything else is in the document, what was
// left out is listed with its reason in the reply's "skipped", and a warning names the ids
// without any of the content.
TEST_P(ExportLeavesOut, WhatItCannotReadAndSaysWhat) {
    ASSERT_NO_FATAL_FAILURE(fill());
    const std::vector<Skipped> want = GetParam().breaks(*this);
    ASSERT_FALSE(want.empty());
    quilm_test::LogCapture log("warn");
    auto doc = export_profile(quilm_);
    const std::string logged = log.take();
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->skipped, want);

    auto has_note = [&](const std::string& id) {
        return std::any_of(doc->notes.begin(), doc->notes.end(),
                           [&](const Note& n) { return n.id == id; });
    };
    auto has_file = [&](const std::string& id) {
        return std::any_of(doc->files.begin(), doc->files.end(),
                           [&](const auto& f) { return f.id == id; });
    };
    size_t notes_left_out = 0;
    for (const Skipped& s : want) {
        SCOPED_TRACE(s.id);
        EXPECT_FALSE(has_file(s.id));
        if (s.type == Skipped::Type::Note) {
            EXPECT_FALSE(has_note(s.id));
            ++notes_left_out;
        } else {
            EXPECT_TRUE(has_note(s.id)) << "the note goes without its attachment";
        }
        EXPECT_NE(logged.find(s.id), std::string::npos) << logged;
    }
    EXPECT_EQ(doc->notes.size() + notes_left_out, rows("notes"));
    EXPECT_EQ(doc->spaces.size(), quilm_->profile.read()->spaces.size());
    EXPECT_EQ(doc->boards.size(), 1u);
    EXPECT_NE(logged.find("Profile::export() -- left out of the document: "), std::string::npos)
        << logged;
    for (const char* clear : {"secret words", "with attachment", "lost", "plain"}) {
        EXPECT_EQ(logged.find(clear), std::string::npos) << clear;
    }

    // The reply names each with its type and reason; a document read back has none of it, and
    // is the same to an import.
    const Value reply = json_of(*doc);
    Value listed = Value::array();
    for (const Skipped& s : want) {
        listed.push_back(Value{{"id", s.id},
                               {"reason", std::string(json_name(s.reason))},
                               {"type", std::string(json_name(s.type))}});
    }
    EXPECT_EQ(text_of(reply["skipped"]), text_of(listed));
    auto back = ravo::Reader<Export>::read(reply);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->skipped.empty());
    EXPECT_EQ(text_of(json_of(*back)), text_of([&] {
                  Value v = reply;
                  v.erase("skipped");
                  return v;
              }()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportLeavesOut, ::testing::ValuesIn(UNREADABLE),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A document that left nothing out has no "skipped" at all.
TEST_F(ProfileIO, ExportThatLeavesNothingOutHasNoSkippedMember) {
    ASSERT_NO_FATAL_FAILURE(fill());
    const Export doc = exported();
    EXPECT_TRUE(doc.skipped.empty());
    EXPECT_FALSE(json_of(doc).contains("skipped"));
}

// ---- import ---------------------------------------------------------------------------------

TEST_F(ProfileIO, OwnExportRestoresToNothingAndReplacesInPlace) {
    ASSERT_NO_FATAL_FAILURE(fill());
    const Export doc = exported();
    const std::string before = snapshot();

    auto restored = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(text_of(json_of(*restored)), R"({"actions":[]})");
    EXPECT_TRUE(tallies().empty());
    EXPECT_EQ(snapshot(), before);

    auto replaced = import_profile(quilm_, ImportMode::Replace, doc);
    ASSERT_TRUE(replaced) << replaced.error().display();
    std::vector<std::string> want = {"edit space " + space_, "edit board " + board_};
    for (const Note& n : doc.notes) want.push_back("edit note " + *n.id);
    EXPECT_EQ(actions(*replaced), want);
    EXPECT_EQ(tallies(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(rows("spaces"), 1u);
    EXPECT_EQ(rows("boards"), 1u);
    EXPECT_EQ(rows("notes"), 2u);
    EXPECT_EQ(stored_note(with_file_).board_id, board_);
    EXPECT_EQ(attachment(with_file_), ATTACHED);
    // An action record carries only action, type and item id.
    EXPECT_EQ(
        text_of(json_of(replaced->actions[0])),
        R"({"action":"edit","blocked":false,"body":null,"errcount":0,"frozen":false,"item_id":")" +
            space_ + R"(","type":"space","user_id":0})");
}

TEST_F(ProfileIO, ForeignExportIsAddedUnderRewrittenIdsThenRecognised) {
    ASSERT_NO_FATAL_FAILURE(fill());
    Export doc = exported();
    ASSERT_NO_FATAL_FAILURE(become_other_user());

    const std::string space = with_client_id(space_, CID_OF_OTHER);
    const std::string board = with_client_id(board_, CID_OF_OTHER);
    auto first = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_TRUE(first) << first.error().display();
    std::vector<std::string> want = {"add space " + space, "add board " + board};
    for (const Note& n : doc.notes)
        want.push_back("add note " + with_client_id(*n.id, CID_OF_OTHER));
    EXPECT_EQ(actions(*first), want);
    EXPECT_EQ(tallies(), (std::vector<int64_t>{1, 2, 3, 4}));

    // The board and the notes follow their space and board to the new ids.
    auto stored_board = db().get<Board>("boards", board);
    ASSERT_TRUE(stored_board && *stored_board);
    EXPECT_EQ((*stored_board)->space_id, space);
    const std::string with_file = with_client_id(with_file_, CID_OF_OTHER);
    const std::string plain = with_client_id(plain_, CID_OF_OTHER);
    Note n = stored_note(with_file);
    EXPECT_EQ(n.space_id, space);
    EXPECT_EQ(n.board_id, board);
    EXPECT_EQ(n.text, "secret words");
    EXPECT_TRUE(n.has_file);
    EXPECT_EQ(attachment(with_file), ATTACHED);
    EXPECT_EQ(stored_note(plain).board_id, std::nullopt);
    EXPECT_FALSE(stored_note(plain).has_file);

    // The same document again: everything is found under its rewritten id.
    const std::string after_first = snapshot();
    auto second = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(second->actions.empty());
    EXPECT_TRUE(tallies().empty());
    EXPECT_EQ(snapshot(), after_first);

    // A note new in that board joins the space and board the first run made.
    Note late = doc.notes[0];
    late.id = doc.notes[0].id->substr(0, 76) + "fffe";
    late.title = "late";
    late.file.reset();
    late.has_file = false;
    doc.notes.push_back(late);
    doc.notes.back().board_id = board_;
    auto third = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_TRUE(third) << third.error().display();
    const std::string late_id = with_client_id(*late.id, CID_OF_OTHER);
    EXPECT_EQ(actions(*third), std::vector<std::string>{"add note " + late_id});
    EXPECT_EQ(tallies(), std::vector<int64_t>{1});
    Note stored_late = stored_note(late_id);
    EXPECT_EQ(stored_late.space_id, space);
    EXPECT_EQ(stored_late.board_id, board);

    // Replace edits them all under the rewritten ids.
    auto replaced = import_profile(quilm_, ImportMode::Replace, doc);
    ASSERT_TRUE(replaced) << replaced.error().display();
    std::vector<std::string> edits = {"edit space " + space, "edit board " + board};
    for (const Note& note : doc.notes) {
        edits.push_back("edit note " + with_client_id(*note.id, CID_OF_OTHER));
    }
    EXPECT_EQ(actions(*replaced), edits);
    EXPECT_EQ(rows("notes"), 3u);
}

TEST_F(ProfileIO, FullImportDeletesOwnSpacesThenAddsTheDocumentAgain) {
    ASSERT_NO_FATAL_FAILURE(fill());
    const Export doc = exported();
    // The import client id of user 7 at this endpoint (sha256sum).
    const std::string cid = "30c5b7d86cc3b6babd560e829e14d19edbaf7dd7245fd417d7b70f9b5bbe64ba";

    auto result = import_profile(quilm_, ImportMode::Full, doc);
    ASSERT_TRUE(result) << result.error().display();
    const std::string space = with_client_id(space_, cid);
    const std::string board = with_client_id(board_, cid);
    std::vector<std::string> want = {"delete space " + space_, "add space " + space,
                                     "add board " + board};
    for (const Note& n : doc.notes) want.push_back("add note " + with_client_id(*n.id, cid));
    EXPECT_EQ(actions(*result), want);
    // Deletions are listed but not counted.
    EXPECT_EQ(tallies(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(rows("spaces"), 1u);
    EXPECT_EQ(rows("boards"), 1u);
    EXPECT_EQ(rows("notes"), 2u);
    const std::string with_file = with_client_id(with_file_, cid);
    EXPECT_EQ(stored_note(with_file).board_id, board);
    EXPECT_EQ(attachment(with_file), ATTACHED);
}

// A document of several chunks arrives whole and in order: every note under its rewritten id
// with its text, the queue one record per item (an attachment's upload after its note) in the
// document's order, a tally per item; the attachments of the first and the last chunk in place.
TEST_F(ProfileIO, LargeDocumentImportsEqualAcrossChunks) {
    ASSERT_NO_FATAL_FAILURE(fill_many());
    const Export doc = exported();
    ASSERT_EQ(doc.notes.size(), NOTES);
    ASSERT_NO_FATAL_FAILURE(become_other_user());

    auto result = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_TRUE(result) << result.error().display();
    const Added want = added_for_other(doc, NOTES);
    EXPECT_EQ(actions(*result), want.actions);
    EXPECT_EQ(item_queue(), want.queue);
    EXPECT_EQ(tallies(), one_to(NOTES + 2));

    std::vector<std::string> ids;
    for (const Note& n : doc.notes) ids.push_back(with_client_id(*n.id, CID_OF_OTHER));
    auto opened = quilm_core::notes::load_notes(*quilm_, ids);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_EQ(opened->size(), NOTES);
    for (size_t i = 0; i < NOTES; ++i) {
        EXPECT_EQ((*opened)[i].id, ids[i]) << i;
        EXPECT_EQ((*opened)[i].text, doc.notes[i].text) << i;
        EXPECT_EQ((*opened)[i].title, doc.notes[i].title) << i;
    }
    EXPECT_EQ(attachment(with_client_id(with_file_, CID_OF_OTHER)), ATTACHED);
    EXPECT_EQ(attachment(with_client_id(last_file_, CID_OF_OTHER)), ATTACHED);
}

// What an import leaves in the user database, apart from what is new at every save (sealed
// bodies and wrapped keys, the queued records' own ids) and the keychain's own entries: the
// documents of the model tables, their index rows, and the queue in its order as it is sent (a
// batch's add refers to its stored item where a single save's carries a copy).
std::string stored_state(quilm_core::storage::Storage& db) {
    struct Mask {
        static void sealed(Value& v) {
            if (v.is_array()) {
                for (Value& item : v) sealed(item);
                return;
            }
            if (!v.is_object()) return;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if ((it.key() == "body" || it.key() == "k") && it->is_string()) {
                    *it = "<sealed>";
                } else {
                    sealed(*it);
                }
            }
        }
    };
    const auto queue_as_sent = [&db] {
        std::vector<Value> docs;
        auto records = quilm_core::sync::queue::find(db, std::nullopt);
        EXPECT_TRUE(records && quilm_core::sync::queue::fill_referred(db, *records));
        for (const auto& r : records.value_or(std::vector<SyncRecord>{}))
            docs.push_back(json_of(r));
        return docs;
    };
    std::string out;
    for (const char* table : {"spaces", "boards", "notes", "sync"}) {
        auto docs = std::string_view(table) == "sync"
                        ? quilm_core::Result<std::vector<Value>>(queue_as_sent())
                        : db.all_documents(table, std::nullopt);
        EXPECT_TRUE(docs);
        for (Value& d : docs.value_or(std::vector<Value>{})) {
            if (d.value("type", "") == "keychain") continue;
            if (std::string_view(table) == "sync") d.erase("id");
            Mask::sealed(d);
            out += std::string(table) + " " + d.dump() + "\n";
        }
    }
    auto rows = quilm_test::sqlite_rows(
        db.conn().handle(),
        "SELECT table_name, index_name, vals, CASE WHEN table_name = 'sync' THEN '' ELSE "
        "object_id END FROM brenz_index WHERE table_name IN ('spaces', 'boards', 'notes') OR "
        "(table_name = 'sync' AND object_id NOT IN (SELECT object_id FROM brenz_index WHERE "
        "table_name = 'sync' AND vals LIKE 'keychain|%')) ORDER BY 1, 4, 2, 3");
    for (const auto& r : rows) out += "index " + r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    return out;
}

// The import stores what the road of a single change stores for each item, one dispatch after
// another: the same documents with the same index rows, and the same queue.
TEST_F(ProfileIO, ImportStoresWhatADispatchPerItemStores) {
    ASSERT_NO_FATAL_FAILURE(fill_many());
    const Export doc = exported();
    ASSERT_NO_FATAL_FAILURE(become_other_user());
    auto result = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_TRUE(result) << result.error().display();
    const std::string imported = stored_state(db());

    ASSERT_NO_FATAL_FAILURE(become_other_user());
    const auto rewrite = [](Value& v, const char* name) {
        if (v.contains(name) && v[name].is_string()) {
            v[name] = with_client_id(v[name].get<std::string>(), CID_OF_OTHER);
        }
    };
    const auto dispatch_each = [&](SyncType type, Value v) {
        for (const char* name : {"id", "space_id", "board_id"}) rewrite(v, name);
        auto sent = send(SyncAction::Add, type, std::move(v));
        ASSERT_TRUE(sent) << sent.error().display();
    };
    for (const Space& space : doc.spaces) dispatch_each(SyncType::Space, json_of(space));
    for (const Board& board : doc.boards) dispatch_each(SyncType::Board, json_of(board));
    for (const Note& note : doc.notes) {
        Value v = json_of(note);
        for (const FileData& file : doc.files) {
            if (file.id == note.id) v["file"]["filedata"] = json_of(file);
        }
        dispatch_each(SyncType::Note, std::move(v));
    }
    EXPECT_EQ(imported, stored_state(db()));
}

// The rights of dispatch fail for the sixth of ten notes, in the middle of its chunk: the run
// ends with that error, and exactly the items before it are stored, queued and counted.
TEST_F(ProfileIO, PermissionFailureInAChunkKeepsTheItemsBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(fill());
    for (int i = 0; i < 8; ++i) {
        auto n = send(SyncAction::Add, SyncType::Note,
                      Value{{"space_id", space_}, {"user_id", 0}, {"title", "more"}});
        ASSERT_TRUE(n) << n.error().display();
    }
    Export doc = exported();
    ASSERT_EQ(doc.notes.size(), 10u);
    // A space this account is no member of.
    const std::string elsewhere = std::string(12, '0') + std::string(64, 'e') + "0001";
    doc.notes[5].space_id = elsewhere;
    ASSERT_NO_FATAL_FAILURE(become_other_user());

    auto result = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("(space is missing)"), std::string::npos)
        << result.error().display();
    const Added want = added_for_other(doc, 5);
    EXPECT_EQ(item_queue(), want.queue);
    EXPECT_EQ(tallies(), one_to(7));
    EXPECT_EQ(rows("notes"), 5u);
    for (size_t i = 0; i < doc.notes.size(); ++i) {
        auto got = db().get<Note>("notes", with_client_id(*doc.notes[i].id, CID_OF_OTHER));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), i < 5) << i;
    }
}

// The store of the last chunk fails (a trigger refuses the row of its note with an attachment,
// as a full disk would refuse a write): that chunk is rolled back whole, with its attachment's
// staged file, and the earlier chunks stay stored, queued and counted.
TEST_F(ProfileIO, StoreFailureRollsBackOnlyItsChunk) {
    ASSERT_NO_FATAL_FAILURE(fill_many());
    const Export doc = exported();
    ASSERT_EQ(doc.notes.size(), NOTES);
    ASSERT_EQ(*doc.notes.back().id, last_file_);
    ASSERT_NO_FATAL_FAILURE(become_other_user());
    const std::string refused = with_client_id(last_file_, CID_OF_OTHER);
    ASSERT_TRUE(
        db().conn().execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON brenz_objects "
                            "WHEN NEW.id = '" +
                            refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto files_before = files_.names();

    auto result = import_profile(quilm_, ImportMode::Restore, doc);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("refused"), std::string::npos)
        << result.error().display();
    // Chunks of 256: the notes of the first two stay, none of the third.
    constexpr size_t kept = 512;
    const Added want = added_for_other(doc, kept);
    EXPECT_EQ(item_queue(), want.queue);
    EXPECT_EQ(tallies(), one_to(kept + 2));
    EXPECT_EQ(rows("notes"), kept);
    auto last_kept = db().get<Note>("notes", with_client_id(*doc.notes[kept - 1].id, CID_OF_OTHER));
    auto first_lost = db().get<Note>("notes", with_client_id(*doc.notes[kept].id, CID_OF_OTHER));
    ASSERT_TRUE(last_kept && first_lost);
    EXPECT_TRUE(last_kept->has_value());
    EXPECT_FALSE(first_lost->has_value());
    // The first chunk's attachment is in place; of the refused one nothing is left.
    EXPECT_EQ(attachment(with_client_id(with_file_, CID_OF_OTHER)), ATTACHED);
    const auto files_after = files_.names();
    EXPECT_EQ(files_after.size(), files_before.size() + 1);
    for (const auto& name : files_after) EXPECT_EQ(name.find(refused), std::string::npos) << name;
}

TEST_F(ProfileIO, BadDocumentChangesNothingEvenInFullMode) {
    ASSERT_NO_FATAL_FAILURE(fill());
    const Export good = exported();
    auto note_index = [&](const std::string& id) {
        return good.notes[0].id == id ? size_t{0} : size_t{1};
    };
    struct Case {
        const char* name;
        std::function<void(Export&)> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"an attachment without id", [](Export& d) { d.files[0].id.reset(); },
         "files entry 0 has no id"},
        {"an attachment of a note without file description",
         [&](Export& d) { d.notes[note_index(with_file_)].file.reset(); },
         "files entry 0 belongs to a note without a file description"},
        {"a note without id", [](Export& d) { d.notes[1].id.reset(); },
         "note 1 of the document has no id"},
        {"a board id that is no hex", [](Export& d) { d.boards[0].id = std::string(80, 'z'); },
         "the id of board 0 of the document is no model id"},
        {"a space id too short to rewrite", [](Export& d) { d.spaces[0].id = "abcd"; },
         "the id of space 0 of the document is no model id"},
    };
    const std::string before = snapshot();
    ASSERT_FALSE(before.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Export doc = good;
        c.spoil(doc);
        for (ImportMode mode : {ImportMode::Full, ImportMode::Replace}) {
            auto result = import_profile(quilm_, mode, doc);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), QError::Kind::BadValue);
            EXPECT_NE(result.error().display().find(c.says), std::string::npos)
                << result.error().display();
            EXPECT_EQ(snapshot(), before);
            EXPECT_TRUE(tallies().empty());
        }
    }
}

// An attachment entry whose id no note of the document has goes nowhere: it is dropped with a
// warning naming its place, and the rest of the document imports as without it, entries after
// it included.
TEST_F(ProfileIO, AttachmentEntryOfNoNoteIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(fill());
    Export doc = exported();
    ASSERT_EQ(doc.files.size(), 1u);
    quilm_core::models::file::FileData orphan;
    orphan.id = std::string(12, '0') + std::string(64, 'a') + "0001";
    orphan.data = Bytes{'o', 'r', 'p', 'h', 'a', 'n'};
    doc.files.insert(doc.files.begin(), orphan);
    ASSERT_NO_FATAL_FAILURE(become_other_user());
    const auto files_before = files_.names();

    quilm_test::LogCapture log("warn");
    auto result = import_profile(quilm_, ImportMode::Restore, doc);
    const std::string logged = log.take();
    ASSERT_TRUE(result) << result.error().display();
    const Added want = added_for_other(doc, doc.notes.size());
    EXPECT_EQ(actions(*result), want.actions);
    EXPECT_EQ(item_queue(), want.queue);
    EXPECT_EQ(tallies(), one_to(doc.notes.size() + 2));
    EXPECT_EQ(attachment(with_client_id(with_file_, CID_OF_OTHER)), ATTACHED);
    // One attachment file: the real one's.
    EXPECT_EQ(files_.names().size(), files_before.size() + 1);
    EXPECT_NE(logged.find("Profile::import() -- files entry 0 belongs to no note of the document; "
                          "ignored"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(*orphan.id), std::string::npos) << logged;
}

// An item whose id, or the id it is rewritten to, an earlier item of the document already used
// waits for the next chunk, so that its look-up finds the earlier one stored: restore then skips
// it and replace edits the stored one with it. Planned in the same chunk, it would be taken for
// one more new item.
TEST_F(ProfileIO, RepeatedIdIsAppliedAfterItsFirstIsStored) {
    ASSERT_NO_FATAL_FAILURE(fill());
    const Export good = exported();
    const std::string plain = with_client_id(plain_, CID_OF_OTHER);
    struct Case {
        const char* name;
        std::string id;  // of the copy of the plain note that the document holds too
        bool first;      // the copy comes before the note, not after it
    };
    const Case cases[] = {
        {"its own id again", plain_, false},
        {"the id it was rewritten to", plain, false},
        {"an id that the later one is rewritten to", plain, true},
    };
    for (const auto& c : cases) {
        for (ImportMode mode : {ImportMode::Restore, ImportMode::Replace}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(json_name(mode)));
            ASSERT_NO_FATAL_FAILURE(become_other_user());
            Export doc = good;
            auto original = std::find_if(doc.notes.begin(), doc.notes.end(),
                                         [&](const Note& n) { return n.id == plain_; });
            ASSERT_NE(original, doc.notes.end());
            Note copy = *original;
            copy.id = c.id;
            copy.text = "words again";
            doc.notes.insert(c.first ? original : doc.notes.end(), copy);

            // Each rewritten id is added once, where it first comes; replace edits it again
            // where it comes back.
            Added want;
            std::unordered_set<std::string> added;
            std::string last_text;
            std::string first_text;
            auto add = [&](const char* type, const std::string& id) {
                want.actions.push_back(std::string("add ") + type + " " + id);
                want.queue.push_back(std::string(type) + " add " + id);
            };
            add("space", with_client_id(space_, CID_OF_OTHER));
            add("board", with_client_id(board_, CID_OF_OTHER));
            for (const Note& n : doc.notes) {
                const std::string id = with_client_id(*n.id, CID_OF_OTHER);
                if (id == plain) {
                    if (first_text.empty()) first_text = n.text.value_or("");
                    last_text = n.text.value_or("");
                }
                if (added.insert(id).second) {
                    add("note", id);
                    if (n.id == with_file_) want.queue.push_back("file:outgoing add " + id);
                } else if (mode == ImportMode::Replace) {
                    want.actions.push_back("edit note " + id);
                    want.queue.push_back("note edit " + id);
                }
            }
            ASSERT_NE(first_text, last_text);

            auto result = import_profile(quilm_, mode, doc);
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(actions(*result), want.actions);
            EXPECT_EQ(item_queue(), want.queue);
            EXPECT_EQ(tallies(), one_to(want.actions.size()));
            EXPECT_EQ(rows("notes"), good.notes.size());
            EXPECT_EQ(stored_note(plain).text,
                      mode == ImportMode::Replace ? last_text : first_text);
        }
    }
}

}  // namespace

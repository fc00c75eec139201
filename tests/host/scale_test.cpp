// Accounts of any size, black-box: a core in a process of its own against the test's sync
// server, whose account has a block of generated notes (copies of a device's own notes under
// ids of their own) that it streams without holding them. What a device stored is read from
// its user database with plain SQL and checked against the server, note by note.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "support/sqlite_rows.h"

namespace host_test {
namespace {

using quilm_test::SyncServer;

constexpr size_t TEMPLATES = 10;  // the driver's scale::TEMPLATES

class HostScale : public HostServer {
protected:
    HostScale() : HostServer("quilm-scale") {}

    std::string uid() const { return server_->user_id("alice").value_or(""); }

    // Device a makes the account, the server adds `count` copies of its notes, and a writes
    // one note after them (with `word`, which no other note has).
    bool make_account(size_t count, const std::string& word) {
        if (!run("scale_setup", "a")) return false;
        if (!server_->generate_notes(uid(), count)) return false;
        put_value("after_word", word);
        // The original and its copies (i % TEMPLATES == 3).
        put_value("template3_total",
                  std::to_string(1 + count / TEMPLATES + (count % TEMPLATES > 3 ? 1 : 0)));
        // Device a's own start loads the block it lacks: minutes in the sanitizer builds.
        return run("scale_after", "a", std::chrono::minutes(30));
    }

    // The device's user database holds every note of the server once: the templates, the
    // `generated` copies (each under its id, with its template's encrypted body) and the note
    // written after them; and the database is whole.
    void expect_every_note_once(const std::string& data, size_t generated) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(user_db(data).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(quilm_test::sqlite_rows(db, "PRAGMA integrity_check"),
                  (std::vector<std::vector<std::string>>{{"ok"}}));
        const auto templates = server_->generated_templates(uid());
        ASSERT_EQ(templates.size(), TEMPLATES);
        // Rows are read one at a time, in id order, which is the generated notes' order.
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT id, json_extract(data, '$.body') FROM brenz_objects "
                                     "WHERE table_name = 'notes' ORDER BY id",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        size_t rows = 0;
        size_t next = 0;  // the generated note expected next
        size_t wrong = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            const auto* body = sqlite3_column_text(stmt, 1);
            if (next >= generated || id != SyncServer::generated_note_id(next)) continue;
            const auto k = server_->generated_template(uid(), next);
            const bool same = k && body != nullptr &&
                              templates[*k]["data"].value("body", std::string()) ==
                                  reinterpret_cast<const char*>(body);
            if (!same && wrong++ < 5) ADD_FAILURE() << "note " << id << " has another body";
            ++next;
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        EXPECT_EQ(next, generated)
            << "the first generated note missing: " << SyncServer::generated_note_id(next);
        EXPECT_EQ(rows, generated + TEMPLATES + 1);
    }
};

// A new device of an account of a hundred thousand notes (a first load of about 180 MB) loads
// it, indexes it and finds a note by its text.
TEST_F(HostScale, ANewDeviceLoadsAHundredThousandNotes) {
    constexpr size_t NOTES = 100'000;
    ASSERT_TRUE(make_account(NOTES, "kestrel"));
    ASSERT_TRUE(run("scale_new_device", "b", std::chrono::minutes(30)));
    expect_every_note_once("b", NOTES);
}

// Killed during its first load of fifty thousand notes, a device started again ends with every
// note once, the right sync id, and a whole database.
TEST_F(HostScale, AKillDuringTheFirstLoadLosesAndRepeatsNothing) {
    constexpr size_t NOTES = 50'000;
    ASSERT_TRUE(make_account(NOTES, "heron"));
    ASSERT_TRUE(run_killed("scale_killed", "b"));
    ASSERT_TRUE(run("scale_new_device", "b", std::chrono::minutes(30)));
    expect_every_note_once("b", NOTES);
}

// A device that has the account hears of seventy mebibytes of new notes in one "/sync" reply.
TEST_F(HostScale, AReplyOfSeventyMebibytesIsApplied) {
    ASSERT_TRUE(run("scale_setup", "a"));
    size_t record = 0;
    for (const auto& r : server_->records(uid()))
        if (r.value("type", std::string()) == "note") record = r.dump().size();
    ASSERT_GT(record, 1000u);
    const size_t notes = (size_t{70} << 20) / record + 1;
    put_value("after_word", "osprey");
    bool listened = false;
    std::thread device([&] { listened = run("scale_grow", "b", std::chrono::minutes(30)); });
    ASSERT_TRUE(await_value("listening"));
    ASSERT_TRUE(server_->generate_notes(uid(), notes));
    EXPECT_TRUE(run("scale_after", "a", std::chrono::minutes(30)));
    device.join();
    ASSERT_TRUE(listened);
    expect_every_note_once("b", notes);
}

// An import of twenty thousand notes goes out in several requests of a bounded size, oldest
// first, and reaches a second device whole.
TEST_F(HostScale, AnImportGoesOutInBatchesAndReachesAnotherDevice) {
    constexpr size_t IMPORTED = 20'000;  // the driver's scale::IMPORTED
    ASSERT_TRUE(run("scale_import", "a", std::chrono::minutes(30)));
    size_t batches = 0;
    size_t notes = 0;
    for (const auto& r : requests_to("POST", "/sync")) {
        const auto records = nlohmann::json::parse(r.body, nullptr, false);
        ASSERT_TRUE(records.is_array());
        EXPECT_LE(records.size(), 500u);
        for (const auto& rec : records) notes += rec.value("type", std::string()) == "note";
        ++batches;
    }
    EXPECT_EQ(notes, IMPORTED + 1);
    EXPECT_GE(batches, IMPORTED / 500);
    ASSERT_TRUE(run("scale_import_receive", "b", std::chrono::minutes(30)));
}

}  // namespace
}  // namespace host_test

// The index a start of sync builds from the stored notes, which it reads a page at a time: over
// many pages it holds every note that opens, whatever ids sit at the pages' borders; notes that
// do not open are left out as ever; a note that fails the opening of its page fails the start
// and leaves the index that was there before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "brenz/sqlite.h"
#include "config/config.h"
#include "crypto/key.h"
#include "drovane/drovane.h"
#include "models/keychain.h"
#include "models/note.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "search/search.h"
#include "support/log_capture.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "sync/sync.h"

namespace {

namespace protected_ = quilm_core::models::protected_;
using quilm_core::crypto::key::Key;
using quilm_core::models::keychain::KeyRef;
using quilm_core::models::keychain::KeyType;
using quilm_core::models::note::Note;

// More than four pages of the start's reading.
constexpr size_t NOTES = 4100;
// A word every note that opens can be found by.
constexpr const char* WORD = "kestrel";

// The ids in an order where neighbours often share all but their ends ("n1", "n10", "n100",
// "n1000", "n1001", ...), one in three with a letter outside ASCII, so that wherever a page
// ends, the next id may extend the last one read or differ from it only in a byte above 0x7f.
std::string id_of(size_t i) {
    std::string id = "n" + std::to_string(i);
    if (i % 3 == 0) id += "\xc3\xa9";  // é
    return id;
}

// How many lines of the log hold both `part` and the id in quotes.
size_t lines_with(const std::string& log, const std::string& part, const std::string& id) {
    const std::string quoted = "\"" + id + "\"";
    std::istringstream lines(log);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos && line.find(quoted) != std::string::npos) ++n;
    }
    return n;
}

class StartIndex : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        ASSERT_FALSE(dir_.path().empty());
        base_ = std::string("inproc://start-index-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(quilm_core::config::load_config(":null:"));
        const ravo::Value v = {
            {"data_folder", dir_.path()},
            {"integration_tests", {{"data_folder", dir_.path()}}},
            {"api", {{"endpoint", server_.origin()}, {"client_version_string", "test-1"}}},
            {"sync", {{"poll_timeout", 1}}},
            {"messaging",
             {{"reqres", base_}, {"events", base_ + "-events"}, {"reqres_append_mid", false}}}};
        ASSERT_TRUE(quilm_core::config::merge(v));
        auto q = quilm_core::quilm::Quilm::make();
        ASSERT_TRUE(q) << q.error().display();
        quilm_ = std::move(*q);
        auto joined =
            quilm_core::accounts::do_join(quilm_, "carol", "a long passphrase", std::nullopt);
        ASSERT_TRUE(joined) << joined.error().display();
        user_id_ = *quilm_->user.read()->id;
        auto profile = quilm_->profile.read();
        for (const auto& s : profile->spaces) {
            if (s.title == "Personal" && s.id && s.key) {
                space_id_ = *s.id;
                space_key_ = *s.key;
            }
        }
        ASSERT_FALSE(space_id_.empty());
    }
    void TearDown() override {
        if (quilm_) {
            (void)quilm_core::sync::sync_shutdown(*quilm_, true);
            (void)quilm_core::accounts::logout(*quilm_);
            quilm_.reset();
        }
        for (const std::string& ch : {base_ + "-events", base_ + "-core-in", base_ + "-core-out"}) {
            for (;;) {
                auto got = drovane::recv_nb(ch);
                if (!got || !*got) break;
            }
        }
        server_.stop();
    }

    // A note of the Personal space under `id`, sealed with a key of its own wrapped with
    // `parent`'s key, as stored.
    Note sealed(const std::string& id, const KeyRef<Key>& parent) {
        Note note;
        note.id = id;
        EXPECT_TRUE(note.generate_key());
        note.space_id = space_id_;
        note.user_id = user_id_;
        note.title = "note " + id;
        note.text = std::string(WORD) + " over the marsh";
        EXPECT_TRUE(protected_::generate_subkeys(note, {parent}));
        EXPECT_TRUE(protected_::seal(note));
        return note;
    }
    Note sealed(const std::string& id) {
        return sealed(id, {space_id_, KeyType::Space, space_key_});
    }

    // Stores the documents in one transaction.
    void store(const std::vector<ravo::Value>& docs) {
        auto slot = quilm_->db->lock();
        ASSERT_TRUE(slot->has_value());
        quilm_core::storage::Storage& db = **slot;
        auto tx = brenz::sqlite::Transaction::begin(db.conn());
        ASSERT_TRUE(tx);
        for (const ravo::Value& doc : docs) ASSERT_TRUE(db.save_document("notes", doc));
        ASSERT_TRUE(tx->commit());
    }
    static ravo::Value stored_form(const Note& note) {
        auto doc = protected_::data_for_storage(note);
        EXPECT_TRUE(doc) << doc.error().display();
        return doc.value_or(ravo::Value());
    }

    // An index standing in for the one of an earlier start: it holds the note "before".
    void index_before() {
        auto index = quilm_core::search::Search::create();
        ASSERT_TRUE(index);
        Note before;
        before.id = "before";
        before.space_id = space_id_;
        before.text = WORD;
        ASSERT_TRUE(index->index_note(before));
        *quilm_->search.lock() = std::move(*index);
    }

    // The ids of the search index, in the index's order, and how many it finds by WORD.
    std::vector<std::string> indexed_ids() {
        auto guard = quilm_->search.lock();
        EXPECT_TRUE(guard->has_value());
        if (!guard->has_value()) return {};
        auto rows = (*guard)->conn().prepare("SELECT id FROM notes ORDER BY id");
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        while (rows && rows->step().value_or(false)) out.emplace_back(*rows->column_text(0));
        return out;
    }
    int64_t found_by_word() {
        quilm_core::search::Query query;
        query.space_id = space_id_;
        query.text = WORD;
        auto guard = quilm_->search.lock();
        auto found = (*guard)->find(query);
        EXPECT_TRUE(found) << found.error().display();
        return found ? found->total : -1;
    }

    quilm_test::SyncServer server_;
    quilm_test::TempDir dir_{"quilm-start-index"};
    std::string base_;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm_;
    std::string user_id_;
    std::string space_id_;
    Key space_key_;
};

enum class Kind { Opens, BadBody, NoKey };

// Every note that opens is indexed, its text included, wherever the pages end; a note whose body
// does not open and one whose key is not found are left out with their log lines, once each, and
// the start goes on. The index of the start takes the place of the one before.
TEST_F(StartIndex, NotesOverManyPagesAreAllIndexedButThoseThatDoNotOpen) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < NOTES; ++i) ids.push_back(id_of(i));
    // In the order of the table (bytes compared), as the pages are read.
    std::sort(ids.begin(), ids.end());
    // Notes that do not open at the borders of pages of 512, 1024, 1536 or 2048 notes, last of a
    // page and first of the next; the notes beside them open.
    const std::vector<std::pair<size_t, Kind>> bad = {{511, Kind::NoKey},    {1023, Kind::BadBody},
                                                      {1535, Kind::BadBody}, {2048, Kind::BadBody},
                                                      {3071, Kind::NoKey},   {3584, Kind::NoKey}};
    const KeyRef<Key> elsewhere{"a space of nobody's", KeyType::Space, Key::random()};
    std::set<std::string> expected;
    std::vector<std::pair<std::string, Kind>> left_out;
    std::vector<ravo::Value> docs;
    for (size_t at = 0; at < ids.size(); ++at) {
        const std::string& id = ids[at];
        auto it =
            std::find_if(bad.begin(), bad.end(), [at](const auto& b) { return b.first == at; });
        const Kind kind = it == bad.end() ? Kind::Opens : it->second;
        Note note = kind == Kind::NoKey ? sealed(id, elsewhere) : sealed(id);
        if (kind == Kind::BadBody) {
            std::string& body = *note.body;
            char& c = body[body.size() / 2];
            c = c == 'A' ? 'B' : 'A';
        }
        if (kind == Kind::Opens) {
            expected.insert(id);
        } else {
            left_out.emplace_back(id, kind);
        }
        docs.push_back(stored_form(note));
    }
    store(docs);
    docs.clear();
    index_before();

    quilm_test::LogCapture log;
    auto started = quilm_core::sync::sync_start(quilm_);
    const std::string logged = log.take();
    ASSERT_TRUE(started) << started.error().display();

    const std::vector<std::string> indexed = indexed_ids();
    EXPECT_EQ(std::set<std::string>(indexed.begin(), indexed.end()), expected);
    EXPECT_EQ(found_by_word(), static_cast<int64_t>(expected.size()));
    // A note read twice (at a page border) could not be indexed the second time.
    EXPECT_EQ(logged.find("error indexing note"), std::string::npos) << logged;
    for (const auto& [id, kind] : left_out) {
        if (kind == Kind::BadBody) {
            EXPECT_EQ(lines_with(logged, "error deserializing note model", id), 1u) << id;
        } else {
            EXPECT_EQ(lines_with(logged, "problem finding key", id), 1u) << id;
            EXPECT_EQ(lines_with(logged, "has no key", id), 1u) << id;
        }
    }
    EXPECT_EQ(logged.find("there was a problem indexing notes"), std::string::npos);
}

// A note that cannot even be copied (its user id is no number) fails the opening of its page,
// here the last one, after the pages before it were indexed: the start fails with the logged
// error and the index before it stays, without any note of the failed start.
TEST_F(StartIndex, APageThatFailsToOpenFailsTheStartAndKeepsTheIndexBefore) {
    std::vector<ravo::Value> docs;
    for (size_t i = 0; i < NOTES; ++i) docs.push_back(stored_form(sealed(id_of(i))));
    ravo::Value broken = stored_form(sealed("zz"));
    broken["user_id"] = "not a number";
    docs.push_back(std::move(broken));
    store(docs);
    docs.clear();
    index_before();

    quilm_test::LogCapture log;
    auto started = quilm_core::sync::sync_start(quilm_);
    const std::string logged = log.take();
    ASSERT_FALSE(started);
    EXPECT_NE(logged.find("quilm.index_notes() -- there was a problem indexing notes: " +
                          started.error().display()),
              std::string::npos)
        << logged;
    EXPECT_EQ(indexed_ids(), std::vector<std::string>{"before"});
    EXPECT_EQ(found_by_word(), 1);
}

}  // namespace

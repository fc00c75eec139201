// Decrypting lists of models on the worker pool: results in input order, models without a key
// or with a body that does not open left out with one log line each, the same with one thread,
// and every job submitted before the first wait.

#include <gtest/gtest.h>

#include "config/config.h"

#include <atomic>
#include <regex>

#include "models/note.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "quilm/work.h"
#include "support.h"

namespace {

using namespace models_test;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::Result;
using quilm_core::models::note::Note;
using quilm_core::quilm::WorkPool;

// A note as stored: clear fields and a body made under `body_key`, carrying `key` (if any).
Note stored_note(int i, std::optional<uint8_t> key, uint8_t body_key) {
    Note n = must_read<Note>(R"({"id":"n)" + std::to_string(i) +
                             R"(","space_id":"S","user_id":7,"title":"title )" + std::to_string(i) +
                             R"(","text":"text )" + std::to_string(i) + R"(","tags":["t"]})");
    n.set_key(key_of(body_key));
    EXPECT_TRUE(protected_::serialize(n));
    Note out = must_read<Note>(text(protected_::data_for_storage(n).value()));
    if (key) out.set_key(key_of(*key));
    return out;
}

// Notes 1, 3 and 5 open; note 2 has no key; note 4's body was made under another key.
std::vector<Note> five_notes() {
    return {stored_note(1, 1, 1), stored_note(2, std::nullopt, 1), stored_note(3, 1, 1),
            stored_note(4, 1, 2), stored_note(5, 1, 1)};
}

size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
}

void check_five(const Result<std::vector<Note>>& out, const std::string& log) {
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const int n = static_cast<int>(2 * i + 1);
        EXPECT_EQ((*out)[i].id, "n" + std::to_string(n));
        EXPECT_EQ((*out)[i].title, "title " + std::to_string(n));
        EXPECT_EQ((*out)[i].text, "text " + std::to_string(n));
        EXPECT_EQ((*out)[i].space_id, "S");
        EXPECT_EQ((*out)[i].user_id, "7");
        EXPECT_TRUE((*out)[i].body);
    }
    EXPECT_EQ(count(log, "[WARN]"), 1u) << log;
    EXPECT_EQ(count(log, "[ERROR]"), 1u) << log;
    EXPECT_NE(log.find("[WARN][quilm_core::models::protected] map_deserialize: model Some(\"n2\") "
                       "has no key\n"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[ERROR][quilm_core::models::protected] protected::map_deserialize() -- error "
                 "deserializing note model (\"n4\"): {\"message\":\"crypto: authentication error"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[DEBUG][quilm_core::models::protected] protected::map_deserialize() -- "
                       "starting on 5 items\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("protected::map_deserialize() -- finishing\n"), std::string::npos) << log;
}

TEST(MapDeserialize, FiveNotesOnTheStatePool) {
    if (quilm_core::config::dump().is_null()) (void)quilm_core::config::load_config(":null:");
    (void)quilm_core::config::merge(ravo::Value{{"data_folder", ":memory:"}});
    auto q = quilm_core::quilm::Quilm::make();
    ASSERT_TRUE(q);
    auto notes = five_notes();
    LogCapture log;
    auto out = protected_::map_deserialize(**q, std::move(notes));
    check_five(out, log.take());
}

TEST(MapDeserialize, OneThreadGivesTheSameResult) {
    WorkPool pool("work", 1);
    auto notes = five_notes();
    LogCapture log;
    auto out = protected_::map_deserialize_on(pool, std::move(notes));
    check_five(out, log.take());
}

TEST(MapDeserialize, EmptyListAndModelsWithoutIds) {
    WorkPool pool("work", 2);
    {
        LogCapture log;
        auto out = protected_::map_deserialize_on(pool, std::vector<Note>{});
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->empty());
        const std::string text = log.take();
        EXPECT_NE(text.find("protected::map_deserialize() -- starting on 0 items\n"),
                  std::string::npos);
        EXPECT_NE(text.find("protected::map_deserialize() -- finishing\n"), std::string::npos);
    }
    // No id: "None" in the warn line; a keyed model without id is opened like the others.
    Note no_key = stored_note(1, std::nullopt, 1);
    no_key.id.reset();
    Note keyed = stored_note(2, 1, 1);
    keyed.id.reset();
    std::vector<Note> list;
    list.push_back(std::move(no_key));
    list.push_back(std::move(keyed));
    LogCapture log;
    auto out = protected_::map_deserialize_on(pool, std::move(list));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].title, "title 2");
    EXPECT_NE(log.take().find("map_deserialize: model None has no key\n"), std::string::npos);
}

// A model that cannot be copied fails the whole call; it is the first such model that counts.
TEST(MapDeserialize, CopyFailureFailsTheCall) {
    WorkPool pool("work", 2);
    auto notes = five_notes();
    notes[2].user_id = "not a number";
    notes[3].user_id = "x";
    LogCapture log;
    auto out = protected_::map_deserialize_on(pool, std::move(notes));
    ASSERT_FALSE(out);
    EXPECT_TRUE(
        out.error().display().ends_with(R"("file":"src/models/note","line":14,"wrapped":true})"))
        << out.error().display();
}

// Counts submits, and notes how many there were when the first result was taken.
struct CountingPool {
    WorkPool& inner;
    std::atomic<int> submitted{0};
    int submitted_at_first_take = -1;
    template <class F>
    auto submit(F&& job) {
        ++submitted;
        return inner.submit(std::forward<F>(job)).then([this](Result<Value> r) -> Result<Value> {
            if (submitted_at_first_take < 0) submitted_at_first_take = submitted.load();
            return r;
        });
    }
};

// Every job is in the queue before the first result is taken.
TEST(MapDeserialize, AllJobsAreSubmittedBeforeTheFirstWait) {
    WorkPool pool("work", 1);
    CountingPool counting{pool};
    std::vector<Note> notes;
    for (int i = 0; i < 20; ++i) notes.push_back(stored_note(i, 1, 1));
    auto out = protected_::map_deserialize_on(counting, std::move(notes));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 20u);
    EXPECT_EQ(counting.submitted_at_first_take, 20);
}

}  // namespace

namespace {

// The save path's encryption: a copy is sealed on the pool, and the public part it hands back
// (new body, current keys) is merged into the model itself.
TEST(SerializeOnPool, MergesTheNewBodyIntoTheModel) {
    WorkPool pool("work", 2);
    Note n = must_read<Note>(R"({"id":"n","space_id":"S","user_id":7,"title":"t",
        "file":{"id":"f","name":"a.txt"}})");
    n.set_key(key_of(4));
    ASSERT_TRUE(protected_::generate_subkeys(
        n, {{"S", quilm_core::models::keychain::KeyType::Space, key_of(5)}}));
    auto pub = protected_::serialize_on_pool(pool, n);
    ASSERT_TRUE(pub) << pub.error().display();
    ASSERT_TRUE(n.body && n.file->body);
    EXPECT_EQ((*pub)["body"], *n.body);
    EXPECT_EQ(n.title, "t");
    Note opened = must_read<Note>(text(protected_::data_for_storage(n).value()));
    opened.set_key(key_of(4));
    ASSERT_TRUE(protected_::deserialize(opened));
    EXPECT_EQ(written(opened), written(n));

    Note keyless = must_read<Note>(R"({"id":"n","space_id":"S","user_id":7})");
    auto r = protected_::serialize_on_pool(pool, keyless);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("missing `key`"), std::string::npos);
}

}  // namespace

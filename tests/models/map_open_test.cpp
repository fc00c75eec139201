// Decrypting lists of models on the worker pool: results in input order, models without a key
// or with a body that does not open left out with one log line each, the same with one thread
// and wherever the list is cut into parts, every job submitted before the first wait, and
// models opened in place exactly as opening a copy of each would leave them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/codec.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "models/board.h"
#include "models/note.h"
#include "models/open_list.h"
#include "models/protected.h"
#include "quilm/quilm.h"
#include "support.h"
#include "support/bytes.h"
#include "util/work.h"

namespace {

using namespace models_test;
namespace protected_ = quilm_core::models::protected_;
using quilm_core::Result;
using quilm_core::models::note::Note;
using quilm_core::util::WorkPool;

// A note as stored: clear fields and a body made under `body_key`, carrying `key` (if any).
Note stored_note(int i, std::optional<uint8_t> key, uint8_t body_key) {
    Note n = must_read<Note>(R"({"id":"n)" + std::to_string(i) +
                             R"(","space_id":"S","user_id":7,"title":"title )" + std::to_string(i) +
                             R"(","text":"text )" + std::to_string(i) + R"(","tags":["t"]})");
    n.set_key(key_of(body_key));
    EXPECT_TRUE(protected_::seal(n));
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
    auto out = protected_::map_open((*q)->work, std::move(notes));
    check_five(out, log.take());
}

TEST(MapDeserialize, OneThreadGivesTheSameResult) {
    WorkPool pool("work", 1);
    auto notes = five_notes();
    LogCapture log;
    auto out = protected_::map_open_on(pool, std::move(notes));
    check_five(out, log.take());
}

TEST(MapDeserialize, EmptyListAndModelsWithoutIds) {
    WorkPool pool("work", 2);
    {
        LogCapture log;
        auto out = protected_::map_open_on(pool, std::vector<Note>{});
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
    auto out = protected_::map_open_on(pool, std::move(list));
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
    auto out = protected_::map_open_on(pool, std::move(notes));
    ASSERT_FALSE(out);
    EXPECT_TRUE(
        out.error().display().ends_with(R"("file":"src/models/note","line":14,"wrapped":true})"))
        << out.error().display();
}

// A pool job must not wait on the pool, and the list opener waits: called from a job, it fails
// with that error instead of answering with a list that silently lacks every model.
TEST(MapDeserialize, CalledFromAPoolJobFailsWithTheWaitError) {
    WorkPool pool("work", 2);
    auto nested = pool.submit([&pool]() { return protected_::map_open_on(pool, five_notes()); });
    LogCapture log;
    auto out = std::move(nested).wait();
    ASSERT_FALSE(out) << out->size() << " models";
    EXPECT_EQ(out.error().display(), quilm_core::util::detail::wait_on_pool_error().display());
}

// Counts submits, and notes how many there were when the first result was taken.
struct CountingPool {
    WorkPool& inner;
    std::atomic<int> submitted{0};
    int submitted_at_first_take = -1;
    size_t size() const { return inner.size(); }
    template <class F>
    auto submit(F&& job) {
        ++submitted;
        using R = std::invoke_result_t<std::decay_t<F>&>;
        return inner.submit(std::forward<F>(job)).then([this](R r) -> R {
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
    auto out = protected_::map_open_on(counting, std::move(notes));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 20u);
    EXPECT_GT(counting.submitted.load(), 1);
    EXPECT_EQ(counting.submitted_at_first_take, counting.submitted.load());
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
    auto pub = protected_::seal_on_pool(pool, n);
    ASSERT_TRUE(pub) << pub.error().display();
    ASSERT_TRUE(n.body && n.file->body);
    EXPECT_EQ((*pub)["body"], *n.body);
    EXPECT_EQ(n.title, "t");
    Note opened = must_read<Note>(text(protected_::data_for_storage(n).value()));
    opened.set_key(key_of(4));
    ASSERT_TRUE(protected_::open(opened));
    EXPECT_EQ(written(opened), written(n));

    Note keyless = must_read<Note>(R"({"id":"n","space_id":"S","user_id":7})");
    auto r = protected_::seal_on_pool(pool, keyless);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("missing `key`"), std::string::npos);
}

}  // namespace

// ---- the list cut into parts -----------------------------------------------------------------

namespace {

// The captured log without its time stamps, one line per entry.
std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (auto dash = line.find(" - ["); dash != std::string::npos) line = line.substr(dash + 3);
        out.push_back(line);
        at = end + 1;
    }
    return out;
}

// A model that fails to open, or has no key, at every place in lists of 1 to 4 * 3 + 1 models:
// on a pool of three threads the list is cut into up to twelve parts, so every first and last
// model of a part is hit. The result and every log line, in order, are those of a pool of one.
TEST(MapDeserialize, FailuresAtEveryPlaceOfTheParts) {
    const size_t longest = 13;
    std::vector<Note> good, keyless, wrong_key;
    for (size_t i = 0; i < longest; ++i) {
        const int id = static_cast<int>(i);
        good.push_back(stored_note(id, 1, 1));
        keyless.push_back(stored_note(id, std::nullopt, 1));
        wrong_key.push_back(stored_note(id, 1, 2));
    }
    WorkPool one("work", 1), three("work", 3);
    for (size_t n : {1, 2, 3, 4, 12, 13}) {
        for (size_t bad = 0; bad < n; ++bad) {
            const size_t no_key = (bad + 1) % n;
            SCOPED_TRACE("list of " + std::to_string(n) + ", model " + std::to_string(bad) +
                         " does not open, model " + std::to_string(no_key) + " has no key");
            auto list = [&] {
                std::vector<Note> out;
                for (size_t i = 0; i < n; ++i) {
                    out.push_back(i == bad ? wrong_key[i] : i == no_key ? keyless[i] : good[i]);
                }
                return out;
            };
            std::vector<std::string> expected_ids;
            for (size_t i = 0; i < n; ++i) {
                if (i != bad && i != no_key) expected_ids.push_back("n" + std::to_string(i));
            }
            std::vector<std::string> first_lines;
            for (WorkPool* pool : {&one, &three}) {
                LogCapture log;
                auto out = protected_::map_open_on(*pool, list());
                const auto lines = log_lines(log.take());
                ASSERT_TRUE(out);
                std::vector<std::string> ids;
                for (const auto& m : *out) {
                    ids.push_back(*m.id);
                    EXPECT_EQ(m.title, "title " + m.id->substr(1));
                }
                EXPECT_EQ(ids, expected_ids);
                if (pool == &one) {
                    first_lines = lines;
                    continue;
                }
                EXPECT_EQ(lines, first_lines);
            }
            // The warn line (written before any job ran) comes before the error line.
            auto find = [&](std::string_view what) {
                return std::find_if(first_lines.begin(), first_lines.end(), [&](const auto& l) {
                    return l.find(what) != std::string::npos;
                });
            };
            const std::string error =
                "error deserializing note model (\"n" + std::to_string(bad) + "\")";
            if (n > 1) {
                ASSERT_NE(find("has no key"), first_lines.end());
                EXPECT_LT(find("has no key"), find(error));
            }
            EXPECT_NE(find(error), first_lines.end());
        }
    }
}

// ---- opening a model in place ----------------------------------------------------------------

// A body sealed by hand: the text `plain` under key 1.
std::string sealed(const std::string& plain) {
    auto payload = quilm_core::crypto::encrypt(key_of(1), quilm_test::bytes_of(plain),
                                               quilm_core::crypto::CryptoOp::new_op());
    EXPECT_TRUE(payload);
    return quilm_core::codec::base64_encode(*payload);
}

// The list hands its models to the jobs, which open them in place; that must leave every model
// as opening a copy and merging the copy's private part into it did: a body may hold clear
// members (which the copy's private part leaves out), nulls over fields the model already has,
// a value that does not read, or no object at all; the same for the part of the file
// description, whose errors come before those of the note's own body.
TEST(MapDeserialize, OpeningInPlaceEqualsOpeningACopy) {
    struct Case {
        const char* what;
        std::string note_body;
        std::optional<std::string> file_body;  // the description's own body, if it has one
        bool has_file;
        bool holds_title;  // the model already holds a title before it is opened
    };
    const std::vector<Case> cases = {
        {"private fields only",
         R"({"title":"t","text":"x","tags":["a","b"],"color":3})",
         {},
         false,
         false},
        {"a clear member", R"({"title":"t","space_id":"other","mod":9})", {}, false, false},
        {"a user id that cannot be written", R"({"title":"t","user_id":"abc"})", {}, false, false},
        {"null over a held field", R"({"title":null,"text":"x"})", {}, false, true},
        {"no object", R"([1,2,3])", {}, false, true},
        {"a value that does not read", R"({"title":5})", {}, false, false},
        {"a description in the body only",
         R"({"title":"t","file":{"name":"b"}})",
         {},
         false,
         false},
        {"a description with its own body", R"({"title":"t","file":{"name":"b"}})",
         R"({"name":"a","type":"text/plain","meta":{"w":1}})", true, false},
        {"a clear member in the description's part", R"({"file":{"name":"b","size":5}})",
         R"({"name":"a"})", true, false},
        {"a clear member in the description's body", R"({"title":"t"})",
         R"({"name":"a","body":"x"})", true, false},
        {"a null in the description's part", R"({"file":{"name":null}})", R"({"name":"a"})", true,
         false},
        {"a description part that is no object", R"({"file":7})", R"({"name":"a"})", true, false},
        {"a description body that is not JSON", R"({"title":"t"})", "{", true, false},
        {"a description value that does not read", "{", R"({"name":5})", true, false},
    };
    WorkPool pool("work", 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Note n = must_read<Note>(R"({"id":"n1","space_id":"S","user_id":7})");
        if (c.has_file) {
            n.file = must_read<quilm_core::models::file::File>(R"({"id":"f1","size":3})");
            if (c.file_body) n.file->body = sealed(*c.file_body);
        }
        if (c.holds_title) n.title = "held";
        n.body = sealed(c.note_body);
        n.set_key(key_of(1));

        // The copy's way, step by step.
        Note reference = n;
        std::optional<std::string> reference_error;
        size_t reference_parse_lines = 0;
        {
            LogCapture log;
            auto copy = reference.clone();
            ASSERT_TRUE(copy);
            if (auto part = protected_::open(*copy); !part) {
                reference_error = part.error().display();
            } else if (auto merged = reference.merge_fields(*part); !merged) {
                reference_error = merged.error().display();
            }
            reference_parse_lines = count(log.take(), "error parsing JSON");
        }

        LogCapture log;
        auto out = protected_::map_open_on(pool, std::vector<Note>{n});
        const std::string text = log.take();
        ASSERT_TRUE(out);
        EXPECT_EQ(count(text, "error parsing JSON"), reference_parse_lines) << text;
        if (reference_error) {
            EXPECT_TRUE(out->empty());
            EXPECT_NE(text.find("error deserializing note model (\"n1\"): " + *reference_error),
                      std::string::npos)
                << text;
        } else {
            ASSERT_EQ(out->size(), 1u) << text;
            EXPECT_EQ(written((*out)[0]), written(reference));
        }
    }
}

// A model that cannot be copied fails the whole call, and the list finds that out without
// copying it: a note knows by itself; a board is copied with its body and keys set aside, which
// it gets back unchanged. Either way the answer and the error are those of clone().
TEST(MapDeserialize, CopyFailureIsFoundWithoutCopying) {
    for (const char* user_id :
         {"7", "", "-12", "007", "9223372036854775807", "-9223372036854775808",
          "9223372036854775808", "x", "12x", " 7", "+7", "1e3"}) {
        SCOPED_TRACE(std::string("user id \"") + user_id + "\"");
        for (bool with_file : {false, true}) {
            Note n = must_read<Note>(R"({"id":"n1","space_id":"S","user_id":7,"title":"t"})");
            n.user_id = user_id;
            if (with_file) {
                n.file = must_read<quilm_core::models::file::File>(R"({"id":"f","name":"a"})");
            }
            auto copy = n.clone();
            auto error = n.copy_error();
            ASSERT_EQ(error.has_value(), !copy) << with_file;
            if (error) {
                EXPECT_EQ(error->display(), copy.error().display());
            }
        }
        auto board = must_read<quilm_core::models::board::Board>(
            R"({"id":"b1","space_id":"S","user_id":7,"body":"Ym9keQ==",)"
            R"("keys":[{"s":"S","k":"aw=="}]})");
        board.user_id = user_id;
        const std::string before = written(board);
        auto copy = board.clone();
        auto error = protected_::detail::copy_error(board);
        ASSERT_EQ(error.has_value(), !copy);
        if (error) {
            EXPECT_EQ(error->display(), copy.error().display());
        }
        EXPECT_EQ(written(board), before);
    }
}

}  // namespace

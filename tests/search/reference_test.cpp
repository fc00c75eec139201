// A generated set of a few thousand notes (random words, tags, boards, types, colors, ids with
// and without a time) and a few hundred generated queries over every filter, sort and page.
// The same notes and queries go to reference.py, which builds its own database with Python's
// sqlite3 module and answers each query the plain way; ids (in order), totals and tag counts
// must agree.

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "support.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace {

using namespace search_test;

// Draws random notes and queries from one seeded engine, answers the queries with Search, and
// compares those answers with what reference.py prints for the same data. All draws share that
// engine, so adding, dropping or reordering one shifts what is generated after it. Each note is
// held twice, as JSON and as a Note, at the same position in two lists that must change together.
// answer() turns a result or an error into one JSON value, so that both sides can be compared
// directly.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {
        // Words the tokenizer splits or folds in different ways: case, digits, non-ASCII.
        const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "xi", "zé", "Bo"};
        // Ten syllables paired give 100 words, and the two added below make 102. Their order
        // matters, because word() favours the front of the list: "kaka" is the commonest word and
        // "2024" the rarest.
        for (const char* a : syllables) {
            for (const char* b : syllables) words_.push_back(std::string(a) + b);
        }
        words_.push_back("x1");
        words_.push_back("2024");
    }

    // n must not be zero, since it is the divisor. The result runs from 0 to n - 1, which makes
    // chance(0) false and chance(100) true without exception.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // Popular words come up far more often than rare ones.
    const std::string& word() {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        // Squaring u pushes the index towards 0. With 102 words, index 0 comes up while u is below
        // about 0.099, roughly one draw in ten, and index 101 only from about 0.995 up, one in two
        // hundred. The distribution leaves out 1.0, so the index stays below the size.
        return words_[static_cast<size_t>(u * u * static_cast<double>(words_.size()))];
    }
    std::string words(uint32_t most) {
        std::string out;
        // The count runs from 0 to most inclusive, so an empty string is a possible title or text.
        for (uint32_t n = below(most + 1); n > 0; --n) {
            if (!out.empty()) out += chance(80) ? " " : ", ";
            out += word();
        }
        return out;
    }
    std::string tag() {
        static const char* extra[] = {"Tag0", "t é", "a-b"};
        if (chance(10)) return extra[below(3)];
        // One draw in four spreads over tag0 to tag19 and the rest stay within tag0 to tag4. A few
        // tags are therefore shared by many notes and the others are rare.
        return numbered("tag", below(4) == 0 ? below(20) : below(5));
    }
    std::string board() { return numbered("B", below(6)); }

    std::string note_id(unsigned n) {
        if (chance(4)) {
            char old[32];
            // Eight and sixteen hex digits make 24 characters, which fit the buffer with their
            // terminator. n fills the last sixteen, so two ids of this form cannot be equal for
            // different n.
            std::snprintf(old, sizeof old, "%08x%016x", below(5000), n);
            return old;
        }
        if (chance(2)) return numbered("odd-", n);
        // Few distinct times, so that notes tie on created.
        return id_at(1700000000000ULL + 1000ULL * below(400), n);
    }

    Value note(unsigned n) {
        Value v = {{"id", note_id(n)}, {"space_id", chance(85) ? "S1" : "S2"}, {"user_id", 7}};
        if (chance(80)) v["board_id"] = chance(5) ? std::string() : board();
        if (chance(85)) v["title"] = words(4);
        if (chance(80)) v["text"] = words(30);
        if (chance(85)) {
            Value tags = Value::array();
            for (uint32_t k = below(5); k > 0; --k) tags.push_back(tag());
            // Repeats the note's first tag, so that filters and tag counts meet notes with the
            // same tag twice.
            if (chance(10) && !tags.empty()) tags.push_back(tags[0]);
            v["tags"] = tags;
        }
        static const char* types[] = {"text", "todo", "link", ""};
        if (chance(60)) v["type"] = types[below(4)];
        if (chance(60)) v["color"] = below(4);
        v["has_file"] = chance(20);
        if (chance(30)) v["url"] = chance(10) ? std::string() : numbered("http://u", below(4));
        if (chance(50)) v["mod"] = below(6);
        if (chance(15)) {
            v["file"] = chance(80) ? Value{{"name", word() + ".pdf"}} : Value::object();
        }
        return v;
    }

    // ids must not be empty, because a list of notes is drawn from it with below(ids.size()).
    Value query(const std::vector<std::string>& ids) {
        Value q = Value::object();
        // About 85 in 100 queries ask S1, 12 ask S2 and 3 ask S3, a space that note() gives to no
        // note.
        q["space_id"] = chance(85) ? "S1" : (chance(80) ? "S2" : "S3");
        if (chance(55)) {
            const std::string a = word(), b = word();
            // 7 and 8 have no case of their own and reach the default, so a single word is asked
            // in three of the nine outcomes.
            switch (below(9)) {
                case 0:
                    q["text"] = a;
                    break;
                case 1:
                    q["text"] = a + " " + b;
                    break;
                case 2:
                    q["text"] = "\"" + a + " " + b + "\"";
                    break;
                case 3:
                    q["text"] = a + " OR " + b;
                    break;
                case 4:
                    q["text"] = a + " NOT " + b;
                    break;
                case 5:
                    q["text"] = tag();
                    break;
                case 6:
                    // The opening parenthesis is left unclosed on purpose: this is the query text
                    // that answer() reports as "fts".
                    q["text"] = chance(50) ? "" : "(" + a;
                    break;
                default:
                    q["text"] = a;
                    break;
            }
        }
        if (chance(10)) {
            Value list = Value::array();
            // Three lists in ten hold 1000 to 1799 ids, the others 1 to 40. Ids are drawn with
            // repetition, so a list can name a note twice.
            const uint32_t count = chance(30) ? 1000 + below(800) : 1 + below(40);
            for (uint32_t k = 0; k < count; ++k) {
                list.push_back(chance(95) ? ids[below(static_cast<uint32_t>(ids.size()))] : "nope");
            }
            q["notes"] = list;
        }
        if (chance(20)) {
            Value list = Value::array();
            for (uint32_t k = 1 + below(3); k > 0; --k) list.push_back(chance(10) ? "" : board());
            q["boards"] = list;
        }
        if (chance(25)) {
            Value list = Value::array();
            for (uint32_t k = 1 + below(3); k > 0; --k) list.push_back(tag());
            if (chance(10)) list.push_back(list[0]);
            q["tags"] = list;
        }
        if (chance(15)) {
            Value list = Value::array();
            for (uint32_t k = 1 + below(2); k > 0; --k) list.push_back(tag());
            q["exclude_tags"] = list;
        }
        static const char* types[] = {"text", "todo", "link", ""};
        if (chance(10)) q["type"] = types[below(4)];
        if (chance(8)) q["url"] = numbered("http://u", below(4));
        if (chance(10)) q["has_file"] = chance(50);
        if (chance(10)) q["color"] = below(4);
        static const char* columns[] = {"id",      "space_id", "board_id", "has_file",
                                        "created", "mod",      "type",     "color",
                                        "url",     "CREATED",  "Mod",      "title"};
        // below(11) stops short of "title", the last entry and the one that is no sort column.
        // Only the 5 in 100 draws over all 12 can pick it, so the bad entry must stay last. The
        // directions below keep "sideways" last for the same reason.
        if (chance(50)) q["sort"] = columns[below(chance(95) ? 11 : 12)];
        static const char* directions[] = {"asc", "desc", "ASC", "Desc", "", "sideways"};
        if (chance(50)) q["sort_direction"] = directions[below(chance(97) ? 5 : 6)];
        // Gives -1 to 3, so pages below the first are asked too.
        if (chance(60)) q["page"] = static_cast<int>(below(5)) - 1;
        if (chance(60)) q["per_page"] = chance(10) ? 5000 : static_cast<int>(below(60));
        return q;
    }

private:
    std::mt19937 rng_;
    std::vector<std::string> words_;
};

// The two expected kinds of failure become short codes, since the Python side cannot be held to
// the same wording. Another error keeps its full text, which shows in the mismatch report.
Value answer(Search& s, const Query& q) {
    auto found = s.find(q);
    if (!found) {
        const auto& e = found.error();
        if (e.kind() == quilm_core::QError::Kind::BadValue) return {{"error", "bad_value"}};
        if (e.display().find("malformed MATCH") != std::string::npos) return {{"error", "fts"}};
        return {{"error", e.display()}};
    }
    auto tags = s.find_tags(q);
    if (!tags) return {{"error", "find_tags: " + tags.error().display()}};
    Value t = Value::array();
    for (const auto& [tag, count] : *tags) t.push_back({tag, count});
    return {{"ids", found->ids}, {"total", found->total}, {"tags", t}};
}

TEST(SearchReference, AgreesWithAPlainReading) {
    SKIP_WITHOUT_PYTHON3();
    Generator gen(20240611);
    Search s = new_search();

    std::vector<Note> notes;
    std::vector<Value> docs;
    std::set<std::string> seen;
    // n goes up even when an id was seen before and the note is skipped, so the loop still ends
    // with 3000 notes of distinct ids. A repeated id would be refused by the index and break the
    // count checked below.
    for (unsigned n = 0; docs.size() < 3000; ++n) {
        Value v = gen.note(n);
        if (!seen.insert(v["id"].get<std::string>()).second) continue;
        notes.push_back(note_from(v));
        docs.push_back(v);
    }
    auto indexed = s.index_notes(notes);
    ASSERT_TRUE(indexed) << err_text(indexed);
    ASSERT_EQ(*indexed, notes.size());
    // Taken before the churn and not updated, so later queries also list ids of notes that have
    // been removed.
    std::vector<std::string> ids;
    for (const Value& d : docs) ids.push_back(d["id"].get<std::string>());

    Value queries = Value::array();
    Value ours = Value::array();
    // Rounds of queries with churn between them: some notes change, some go, one by one as the
    // sync engine does; every query after a change must see it. Only the last round, which
    // sees the notes as they end up, is compared.
    for (int round = 0; round < 4; ++round) {
        // The first round has no churn. The three others make 60 changes each, 20 of them
        // removals, so 2940 notes are left at the end.
        for (int k = 0; round > 0 && k < 60; ++k) {
            const size_t at = gen.below(static_cast<uint32_t>(docs.size()));
            ASSERT_TRUE(s.unindex_note(notes[at]));
            if (k % 3 == 0) {
                docs.erase(docs.begin() + static_cast<ptrdiff_t>(at));
                notes.erase(notes.begin() + static_cast<ptrdiff_t>(at));
                continue;
            }
            Value changed = gen.note(static_cast<unsigned>(10000 + k));
            // The changed note keeps the old id, so it replaces the note just unindexed instead of
            // adding another.
            changed["id"] = docs[at]["id"];
            docs[at] = changed;
            notes[at] = note_from(changed);
            ASSERT_TRUE(s.index_note(notes[at]));
        }
        queries.clear();
        ours.clear();
        for (int k = 0; k < (round == 3 ? 400 : 100); ++k) {
            Value q = gen.query(ids);
            queries.push_back(q);
            ours.push_back(answer(s, query_from(q)));
        }
    }

    const quilm_test::TempDir folder{"quilm-search-ref"};
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir = folder.path();
    Value all_docs = Value::array();
    // Written from the Note objects that were indexed, not from the generated JSON, so both sides
    // start from the same values.
    for (const Note& n : notes) all_docs.push_back(*ravo::to_value(n));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script reads it.
    std::ofstream(dir / "notes.json") << all_docs.dump();
    std::ofstream(dir / "queries.json") << queries.dump();

    const auto run = quilm_test::run_python_script(
        "tests/search/reference.py", quilm_test::shell_quote((dir / "notes.json").string()) + " " +
                                         quilm_test::shell_quote((dir / "queries.json").string()));
    const std::string& out = run.output;
    ASSERT_EQ(run.exit_code, 0) << out.substr(0, 2000);
    const Value theirs = Value::parse(out);
    // Must stop the test on failure, because the loop below reads both lists by the same index.
    ASSERT_EQ(theirs.size(), ours.size());

    int mismatches = 0, with_ids = 0, errors = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i].contains("error")) {
            ++errors;
        } else if (ours[i]["total"].get<int>() > 0) {
            ++with_ids;
        }
        // The right side runs only for a difference, so mismatches counts them all while just the
        // first five are printed.
        if (ours[i] != theirs[i] && ++mismatches <= 5) {
            ADD_FAILURE() << "query " << queries[i].dump()
                          << "\n  ours:   " << ours[i].dump().substr(0, 1500)
                          << "\n  theirs: " << theirs[i].dump().substr(0, 1500);
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The generated queries must exercise both outcomes.
    EXPECT_GT(with_ids, 40);
    EXPECT_GT(errors, 0);
}

}  // namespace

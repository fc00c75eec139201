// The searches answered from the in-memory facts against the same searches through SQLite alone,
// on generated spaces: about two hundred notes through every kind of change (the whole space
// listed by id either way, its pages and its tag counts, which the facts keep up to date, and
// texts and tags), and a space of just over 100,000 notes, whose tag counts must still cover
// every match. The changes: a bulk index, notes indexed one by one, unindexed, changed (tags,
// space), and enough changes of tags that the facts gather the tag lists together again.

#include <random>

#include "support.h"

namespace {

using namespace search_test;

constexpr unsigned NOTES = 240;
// Just over 100,000 in space S (one in fifty goes to T): counts that stopped at any round number
// of notes below it would show.
constexpr unsigned MANY_NOTES = 102'100;

// Notes whose ids tie in their first 16 bytes (80-character ids made in the same millisecond),
// are short, have bytes above 0x7f or are prefixes of others; tags that differ in case, bytes
// and spaces, repeated on a note at times; mostly in space S.
class Notes {
public:
    explicit Notes(uint32_t seed, unsigned count = NOTES) : rng_(seed) {
        ids_.reserve(count);
        for (unsigned n = 0; n < count; ++n) ids_.push_back(make_id(n));
    }

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    Value tags() {
        static const char* names[] = {"a", "B", "b", "\xc3\xa9", "a b", "tag10", "tag9", "Z"};
        Value out = Value::array();
        for (uint32_t k = below(5); k > 0; --k) out.push_back(names[below(8)]);
        return out;
    }

    Note note(unsigned n, const char* space) {
        std::string text = below(10) < 7 ? "red" : "grey";
        if (below(10) < 4) text += " green";
        if (below(10) < 1) text += " blue";
        return note_from({{"id", ids_[n]},
                          {"space_id", space},
                          {"user_id", 7},
                          {"tags", tags()},
                          {"text", text},
                          {"mod", below(50)}});
    }
    Note note(unsigned n) { return note(n, below(100) < 85 ? "S" : "T"); }

private:
    std::string make_id(unsigned n) {
        const uint32_t kind = below(100);
        if (kind < 8) return numbered("n", n);
        if (kind < 12) return numbered("\xc3\xa9", n);
        if (kind < 16) return n % 2 == 0 ? numbered("pre", n / 2) : numbered("pre", n / 2) + "x";
        // Past 65,536 notes the counter in the id wraps: the time then moves on a millisecond.
        return id_at(1700000000000ULL + 1000ULL * below(40) + n / 65536, n);
    }

    std::mt19937 rng_;
    std::vector<std::string> ids_;
};

const std::vector<Value>& queries() {
    static const std::vector<Value> list = {
        {{"space_id", "S"}},
        {{"space_id", "S"}, {"sort_direction", "asc"}},
        {{"space_id", "S"}, {"page", 2}, {"per_page", 7}},
        {{"space_id", "S"}, {"page", 25}, {"per_page", 7}, {"sort_direction", "ASC"}},
        {{"space_id", "S"}, {"per_page", 1000}},
        {{"space_id", "S"}, {"sort", "mod"}},
        {{"space_id", "S"}, {"sort", "created"}, {"sort_direction", "asc"}},
        {{"space_id", "T"}},
        {{"space_id", "T"}, {"sort_direction", "asc"}, {"page", 3}, {"per_page", 4}},
        {{"space_id", "U"}},
        {{"space_id", "S"}, {"text", "red"}},
        {{"space_id", "S"}, {"text", "red"}, {"sort_direction", "asc"}},
        {{"space_id", "S"}, {"text", "red"}, {"page", 3}, {"per_page", 9}},
        {{"space_id", "S"}, {"text", "red green"}},
        {{"space_id", "S"}, {"text", "grey OR blue"}, {"sort_direction", "asc"}},
        {{"space_id", "T"}, {"text", "red"}},
        {{"space_id", "S"}, {"tags", {"a"}}},
        {{"space_id", "S"}, {"tags", {"a"}}, {"sort_direction", "asc"}, {"page", 2}},
        {{"space_id", "S"}, {"tags", {"a", "B"}}},
        {{"space_id", "S"}, {"tags", {"\xc3\xa9"}}, {"sort_direction", "asc"}},
        {{"space_id", "S"}, {"tags", {"a b"}}},
    };
    return list;
}

void expect_lean_as_general(Search& s, const std::string& when) {
    for (const Value& v : queries()) {
        const Query lean = query_from(v);
        Query general = lean;
        general.exclude_tags = {NO_SUCH_TAG};
        EXPECT_EQ(ask(s, lean), ask(s, general)) << when << ": " << v.dump();
    }
}

// The seed of the generated notes: each gives other ids, tags, texts and spaces.
class Generated : public testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Seeds, Generated,
                         testing::Values(0, 1, 2, 40, 120, 199, 200, 201, 205, 500, 99999));

TEST_P(Generated, LeanSearchesAnswerAsTheGeneralOnesThroughEveryChange) {
    Notes gen(GetParam() + 11);
    std::vector<Note> notes;
    for (unsigned n = 0; n < NOTES; ++n) notes.push_back(gen.note(n));

    Search bulk = new_search();
    ASSERT_EQ(bulk.index_notes(notes).value_or(0), NOTES);
    expect_lean_as_general(bulk, "indexed at once");

    // The same notes one by one, highest id first: every one of them comes in before the others.
    Search s = new_search();
    std::vector<unsigned> by_id(NOTES);
    for (unsigned n = 0; n < NOTES; ++n) by_id[n] = n;
    std::sort(by_id.begin(), by_id.end(),
              [&](unsigned a, unsigned b) { return *notes[b].id < *notes[a].id; });
    for (unsigned n : by_id) ASSERT_TRUE(s.index_note(notes[n])) << n;
    expect_lean_as_general(s, "indexed one by one");
    for (const Value& v : queries()) {
        EXPECT_EQ(ask(s, query_from(v)), ask(bulk, query_from(v))) << "one by one: " << v.dump();
    }

    // Every third note goes, from the lowest id up.
    for (size_t i = 0; i < by_id.size(); i += 3) {
        ASSERT_TRUE(s.unindex_note(notes[by_id[by_id.size() - 1 - i]]));
    }
    expect_lean_as_general(s, "every third unindexed");

    // Every fifth gets other tags, every seventh moves to the other space.
    for (unsigned n = 0; n < NOTES; n += 5) {
        ASSERT_TRUE(s.unindex_note(notes[n]));
        notes[n] = gen.note(n, n % 7 == 0 ? "T" : "S");
        ASSERT_TRUE(s.index_note(notes[n])) << n;
    }
    expect_lean_as_general(s, "changed");

    // The notes unindexed come back, lowest id first, while others go.
    for (size_t i = 0; i < by_id.size(); i += 3) {
        const unsigned back = by_id[by_id.size() - 1 - i];
        ASSERT_TRUE(s.unindex_note(notes[back]));  // changed above, so maybe in again
        ASSERT_TRUE(s.index_note(notes[back])) << back;
        ASSERT_TRUE(s.unindex_note(notes[by_id[i]]));
    }
    expect_lean_as_general(s, "back in");

    // Rounds of new tags for every note: thousands of tag rows replaced.
    for (int round = 0; round < 8; ++round) {
        for (unsigned n = 0; n < NOTES; ++n) {
            ASSERT_TRUE(s.unindex_note(notes[n]));
            notes[n] = gen.note(n);
            ASSERT_TRUE(s.index_note(notes[n])) << n;
        }
        if (round % 4 == 3) expect_lean_as_general(s, "round " + std::to_string(round));
    }
    // And the same notes indexed afresh answer alike.
    Search fresh = new_search();
    ASSERT_EQ(fresh.index_notes(notes).value_or(0), NOTES);
    for (const Value& v : queries()) {
        EXPECT_EQ(ask(s, query_from(v)), ask(fresh, query_from(v))) << "afresh: " << v.dump();
    }
}

// The tag counts that the least SQL statement over the index's tables gives: the tag rows of the
// notes whose row numbers `notes` selects, most frequent first, equal counts by tag (byte order).
std::vector<TagCount> counted_by_sql(Search& s, const std::string& notes) {
    std::vector<TagCount> out;
    for (const auto& r : rows(s.conn(), "SELECT tag, COUNT(*) AS c FROM notes_tags WHERE id IN (" +
                                            notes + ") GROUP BY tag ORDER BY c DESC, tag")) {
        out.emplace_back(r.at(0), std::stoi(r.at(1)));
    }
    return out;
}

TEST(ManyNotes, TagCountsCoverEveryMatchPastOneHundredThousandNotes) {
    Notes gen(7, MANY_NOTES);
    std::vector<Note> notes;
    notes.reserve(MANY_NOTES);
    for (unsigned n = 0; n < MANY_NOTES; ++n) notes.push_back(gen.note(n, n % 50 == 0 ? "T" : "S"));
    Search s = new_search();
    ASSERT_EQ(s.index_notes(notes).value_or(0), MANY_NOTES);
    notes = {};
    ASSERT_GT(std::stoi(rows(s.conn(), "SELECT COUNT(*) FROM notes WHERE space_id = 'S'")[0][0]),
              100'000);

    const std::string space = "SELECT rowid FROM notes WHERE space_id = 'S'";
    auto text = [](const char* match) {
        return std::string(
                   "SELECT n.rowid FROM objects CROSS JOIN notes n ON n.rowid = "
                   "objects.docid WHERE objects.content MATCH '") +
               match + "' AND n.space_id = 'S'";
    };
    const std::string tag_a = space + " AND rowid IN (SELECT id FROM notes_tags WHERE tag = 'a')";
    struct Case {
        Value query;
        std::string notes;  // the row numbers of its matches, in SQL
    };
    const std::vector<Case> cases = {
        {{{"space_id", "S"}}, space},
        {{{"space_id", "S"}, {"sort_direction", "asc"}}, space},
        {{{"space_id", "S"}, {"sort", "mod"}}, space},
        {{{"space_id", "S"}, {"sort", "created"}, {"sort_direction", "asc"}}, space},
        {{{"space_id", "S"}, {"text", "red"}}, text("red")},
        {{{"space_id", "S"}, {"text", "red OR grey"}, {"sort_direction", "asc"}},
         text("red OR grey")},
        {{{"space_id", "S"}, {"text", "red OR grey"}, {"sort", "mod"}}, text("red OR grey")},
        {{{"space_id", "S"}, {"tags", {"a"}}}, tag_a},
        {{{"space_id", "S"}, {"tags", {"a"}}, {"sort", "mod"}}, tag_a},
    };
    for (const Case& c : cases) {
        const std::vector<TagCount> want = counted_by_sql(s, c.notes);
        ASSERT_FALSE(want.empty()) << c.query.dump();
        const Query q = query_from(c.query);
        EXPECT_EQ(s.find_tags(q).value_or(std::vector<TagCount>{}), want) << c.query.dump();
        // And through SQLite alone.
        Query general = q;
        general.exclude_tags = {NO_SUCH_TAG};
        EXPECT_EQ(s.find_tags(general).value_or(std::vector<TagCount>{}), want)
            << "general: " << c.query.dump();
    }
}

}  // namespace

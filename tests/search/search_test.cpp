// Note searches over a small fixed set of notes: every filter alone and together, sorting,
// paging, tag counts, the errors, and what indexing writes.

#include <map>

#include "support.h"

namespace {

using namespace search_test;
using quilm_core::QError;
using quilm_core::search::TagCount;

// The fixed notes, by letter. Space S unless said otherwise; created from the id.
//   A  1000 ms  board B1  tags x y   title "alpha beta"  mod 5
//   B  5000 ms  board B2  tags x     title "gamma", text "alpha", type todo, color 3, file
//               "report.pdf", url http://a
//   C  3000 ms  no board  tags z     text "beta delta", color 0
//   D  2000 ms  board B1  tags x x   title "Alpha", url http://b
//   E  4000 ms  space T, board B1, tags x y, title "alpha"
//   F  6000 ms  board ""  no tags    title "epsilon", type text
//   G  24-character id (7000 ms), board B2, tags y, title "zeta alpha"
//   H  id without a time (99999999), tags w, text "omega", type todo
// Ids in byte order: A < D < C < E < B < F < G < H.
class SearchFixture : public testing::Test {
protected:
    // Notes go in by letter while their ids sort in another order, so a result in insertion order
    // does not pass for one sorted by id.
    void SetUp() override {
        add('A', {{"id", id_at(1000, 1)},
                  {"board_id", "B1"},
                  {"tags", {"x", "y"}},
                  {"title", "alpha beta"},
                  {"mod", 5}});
        add('B', {{"id", id_at(5000, 2)},
                  {"board_id", "B2"},
                  {"tags", {"x"}},
                  {"title", "gamma"},
                  {"text", "alpha"},
                  {"type", "todo"},
                  {"color", 3},
                  {"has_file", true},
                  {"file", {{"name", "report.pdf"}}},
                  {"url", "http://a"}});
        add('C', {{"id", id_at(3000, 3)}, {"tags", {"z"}}, {"text", "beta delta"}, {"color", 0}});
        add('D', {{"id", id_at(2000, 4)},
                  {"board_id", "B1"},
                  {"tags", {"x", "x"}},
                  {"title", "Alpha"},
                  {"url", "http://b"}});
        add('E', {{"id", id_at(4000, 5)},
                  {"space_id", "T"},
                  {"board_id", "B1"},
                  {"tags", {"x", "y"}},
                  {"title", "alpha"}});
        add('F',
            {{"id", id_at(6000, 6)}, {"board_id", ""}, {"title", "epsilon"}, {"type", "text"}});
        // The first eight characters are hex seconds: 00000007 is 7 s, the 7000 ms that place G
        // between F and H when sorting by created.
        add('G', {{"id", "000000070000000000000000"},
                  {"board_id", "B2"},
                  {"tags", {"y"}},
                  {"title", "zeta alpha"}});
        add('H', {{"id", "short-h"}, {"tags", {"w"}}, {"text", "omega"}, {"type", "todo"}});
    }

    void add(char name, const Value& fields) {
        Value v = {{"space_id", "S"}, {"user_id", 7}};
        // Given fields replace the defaults, which is how E gets into space T.
        v.update(fields);
        Note n = note_from(v);
        names_[*n.id] = name;
        ids_[name] = *n.id;
        auto r = search_.index_note(n);
        // A failed ASSERT leaves only this helper, not its caller, so SetUp would go on to add the
        // remaining letters.
        ASSERT_TRUE(r) << name << ": " << err_text(r);
    }

    // The found ids as letters.
    std::string letters(const std::vector<std::string>& ids) {
        std::string out;
        // An id that add() did not record shows as '?', so an unexpected note fails the comparison
        // instead of being dropped from it.
        for (const auto& id : ids) out += names_.count(id) ? names_[id] : '?';
        return out;
    }

    Search search_ = new_search();
    std::map<std::string, char> names_;
    std::map<char, std::string> ids_;
};

// A query in space S ({} is null as a JSON value: no more members).
Value in_s(const Value& fields) {
    Value v = {{"space_id", "S"}};
    // The given fields are laid over the space, so a "space_id" among them would win.
    if (fields.is_object()) v.update(fields);
    return v;
}

TEST_F(SearchFixture, EachFilterAloneAndTogether) {
    struct Case {
        const char* what;
        Value query;
        const char* want;  // letters in the order found
    };
    // The wanted letters follow from the table of notes. "alpha NOT x" starts from G, B, D and A
    // and loses the three whose tags hold x, leaving G. Excluding x and y together drops only A,
    // the one note in S that has both. F was given the board "" and is still not found by listing
    // "", because an empty board is stored as NULL. The type "text" finds G, C, D and A too, since
    // a note without a type is stored as text.
    const std::vector<Case> cases = {
        {"the space alone, highest id first", in_s({}), "HGFBCDA"},
        {"the other space", {{"space_id", "T"}}, "E"},
        {"a space without notes", {{"space_id", "U"}}, ""},
        {"one word, any case, any field", in_s({{"text", "ALPHA"}}), "GBDA"},
        {"two words", in_s({{"text", "alpha beta"}}), "A"},
        {"a phrase", in_s({{"text", "\"alpha beta\""}}), "A"},
        {"a phrase in the other order", in_s({{"text", "\"beta alpha\""}}), ""},
        {"OR", in_s({{"text", "alpha OR omega"}}), "HGBDA"},
        {"NOT", in_s({{"text", "alpha NOT x"}}), "G"},
        {"the tags, url and file name are text too", in_s({{"text", "pdf"}}), "B"},
        {"an empty text finds nothing", in_s({{"text", ""}}), ""},
        {"separators only", in_s({{"text", " ;-"}}), ""},
        {"a board", in_s({{"boards", {"B1"}}}), "DA"},
        {"two boards; never a note without one", in_s({{"boards", {"B1", "B2", ""}}}), "GBDA"},
        {"all of the tags", in_s({{"tags", {"x", "y"}}}), "A"},
        {"a tag given twice counts once", in_s({{"tags", {"x", "x"}}}), "BDA"},
        {"a note's repeated tag is one tag", in_s({{"tags", {"x", "w"}}}), ""},
        {"excluded only when all are there", in_s({{"exclude_tags", {"x", "y"}}}), "HGFBCD"},
        {"one excluded tag", in_s({{"exclude_tags", {"x"}}}), "HGFC"},
        {"type text includes notes without a type", in_s({{"type", "text"}}), "GFCDA"},
        {"type todo", in_s({{"type", "todo"}}), "HB"},
        {"url", in_s({{"url", "http://a"}}), "B"},
        {"has_file true", in_s({{"has_file", true}}), "B"},
        {"has_file false", in_s({{"has_file", false}}), "HGFCDA"},
        {"color 0 includes notes without a color", in_s({{"color", 0}}), "HGFCDA"},
        {"color 3", in_s({{"color", 3}}), "B"},
        {"text, board and tag", in_s({{"text", "alpha"}, {"boards", {"B1"}}, {"tags", {"x"}}}),
         "DA"},
        {"every filter binds its own value",
         in_s({{"tags", {"x"}},
               {"exclude_tags", {"y"}},
               {"type", "text"},
               {"url", "http://b"},
               {"has_file", false},
               {"color", 0}}),
         "D"},
        {"nulls are absent",
         in_s({{"text", nullptr},
               {"type", nullptr},
               {"url", nullptr},
               {"has_file", nullptr},
               {"color", nullptr}}),
         "HGFBCDA"},
    };
    // No case in this table sets a page, and the seven notes of S fit on the default one. The ids
    // found are therefore all the matches, and the number of wanted letters is also the wanted
    // total.
    for (const Case& c : cases) {
        auto q = query_from(c.query);
        auto found = search_.find(q);
        ASSERT_TRUE(found) << c.what << ": " << err_text(found);
        EXPECT_EQ(letters(found->ids), c.want) << c.what;
        EXPECT_EQ(found->total, static_cast<int32_t>(std::string(c.want).size())) << c.what;
    }
}

TEST_F(SearchFixture, SortingAndPaging) {
    struct Case {
        const char* what;
        Value query;
        const char* want;
        int32_t total;
    };
    // The total counts the matches before paging, so it stays 7 even past the end. Sorting by mod
    // downwards puts A first, the only note with a mod, then the others by id downwards. By
    // board_id upwards come C, F and H without a board, then A and D in B1, then B and G in B2.
    // The huge page asks for an offset of 2147483646 times 2147483647, about 4.6e18, which
    // overflows 32 bits but fits in 64.
    const std::vector<Case> cases = {
        {"created, any case", in_s({{"sort", "CREATED"}, {"sort_direction", "ASC"}}), "ADCBFGH", 7},
        {"created, newest first", in_s({{"sort", "created"}}), "HGFBCDA", 7},
        {"ids ascending", in_s({{"sort_direction", "asc"}}), "ADCBFGH", 7},
        // NULLs sort last going down and first going up; ties go by id in the same direction.
        {"mod", in_s({{"sort", "mod"}}), "AHGFBCD", 7},
        {"board_id", in_s({{"sort", "board_id"}, {"sort_direction", "asc"}}), "CFHADBG", 7},
        {"type", in_s({{"sort", "type"}, {"sort_direction", "Desc"}}), "HBGFCDA", 7},
        {"page 2 of 2", in_s({{"page", 2}, {"per_page", 2}}), "FB", 7},
        {"page 3 of 3", in_s({{"page", 3}, {"per_page", 3}}), "A", 7},
        {"past the end", in_s({{"page", 5}, {"per_page", 2}}), "", 7},
        {"page 0 is the first", in_s({{"page", 0}, {"per_page", 3}}), "HGF", 7},
        {"page -5 is the first", in_s({{"page", -5}, {"per_page", 3}}), "HGF", 7},
        {"per_page 0 is 50", in_s({{"per_page", 0}, {"page", 1}}), "HGFBCDA", 7},
        {"a filtered page", in_s({{"text", "alpha"}, {"page", 2}, {"per_page", 3}}), "A", 4},
        {"a full last page", in_s({{"page", 1}, {"per_page", 7}}), "HGFBCDA", 7},
        {"a huge page number", in_s({{"page", 2147483647}, {"per_page", 2147483647}}), "", 7},
    };
    for (const Case& c : cases) {
        auto found = search_.find(query_from(c.query));
        ASSERT_TRUE(found) << c.what << ": " << err_text(found);
        EXPECT_EQ(letters(found->ids), c.want) << c.what;
        EXPECT_EQ(found->total, c.total) << c.what;
    }
}

TEST_F(SearchFixture, TagCounts) {
    struct Case {
        const char* what;
        Value query;
        std::vector<TagCount> want;
    };
    // In the whole space x counts 4, one each from A and B and two from D, and y counts 2, from A
    // and G. Higher counts come first and equal counts go by tag, so w stands before z.
    const std::vector<Case> cases = {
        // Tag rows are counted: D's repeated x counts twice.
        {"the space", in_s({}), {{"x", 4}, {"y", 2}, {"w", 1}, {"z", 1}}},
        {"paging does not matter",
         in_s({{"page", 3}, {"per_page", 1}}),
         {{"x", 4}, {"y", 2}, {"w", 1}, {"z", 1}}},
        {"a text", in_s({{"text", "alpha"}}), {{"x", 4}, {"y", 2}}},
        {"the other space", {{"space_id", "T"}}, {{"x", 1}, {"y", 1}}},
        {"no match", in_s({{"text", "nothing"}}), {}},
        {"matches without tags", in_s({{"notes", {"F"}}}), {}},
    };
    // The fixture's letters stand for ids in "notes".
    for (const Case& c : cases) {
        // Works on a copy because the cases are const, and real ids are known only once the
        // fixture has run.
        Value query = c.query;
        // Whatever letter the case lists, the list is replaced by the id of F, the note in S that
        // has no tags.
        if (query.contains("notes")) query["notes"] = {ids_['F']};
        auto tags = search_.find_tags(query_from(query));
        ASSERT_TRUE(tags) << c.what << ": " << err_text(tags);
        EXPECT_EQ(*tags, c.want) << c.what;
    }
}

TEST_F(SearchFixture, ListedNotesAreIds) {
    // The unknown id "nope" adds nothing and is no error. The answer is in the default order,
    // highest id first, which here happens to be the order of the list as well.
    auto found =
        search_.find(query_from(in_s({{"notes", {ids_['C'], ids_['A'], ids_['E'], "nope"}}})));
    ASSERT_TRUE(found) << err_text(found);
    EXPECT_EQ(letters(found->ids), "CA");  // E is in another space
}

TEST_F(SearchFixture, Errors) {
    struct Case {
        const char* what;
        Value query;
        const char* display;
    };
    // Each display is the complete text a caller gets, so changing the list of sort columns or the
    // wording of a message means changing it here too.
    const std::vector<Case> cases = {
        {"a sort column that is not a column", in_s({{"sort", "title"}}),
         R"({"message":"Search.find() -- sort must be one of id, space_id, board_id, has_file, created, mod, type, color, url","type":"bad_value"})"},
        {"no statement text from the caller", in_s({{"sort", "id; DROP TABLE notes"}}),
         R"({"message":"Search.find() -- sort must be one of id, space_id, board_id, has_file, created, mod, type, color, url","type":"bad_value"})"},
        {"a direction that is not one", in_s({{"sort_direction", "up"}}),
         R"({"message":"Search.find() -- sort_direction must be asc or desc","type":"bad_value"})"},
        // The query the user typed is not repeated in the error.
        {"unbalanced parentheses", in_s({{"text", "(secret words"}}),
         R"({"message":"error: malformed MATCH expression","type":"generic"})"},
    };
    for (const Case& c : cases) {
        const Query q = query_from(c.query);
        auto found = search_.find(q);
        ASSERT_FALSE(found) << c.what;
        EXPECT_EQ(found.error().display(), c.display) << c.what;
        // find_tags must refuse the same queries with the same text, even for a bad sort or
        // direction, although its counts do not depend on either.
        auto tags = search_.find_tags(q);
        ASSERT_FALSE(tags) << c.what;
        EXPECT_EQ(tags.error().display(), c.display) << c.what;
    }
    // The index is untouched by them.
    auto all = search_.find(query_from(in_s({})));
    // The bad sort held a DROP TABLE statement. All seven notes of S still being found shows that
    // it was refused and not run.
    ASSERT_TRUE(all);
    EXPECT_EQ(all->total, 7);
}

TEST_F(SearchFixture, ChangesReachTheNextSearch) {
    const Query alpha = query_from(in_s({{"text", "alpha"}}));
    // The same query is asked before the changes, so that an answer wrongly kept from this call
    // would show up in the checks below.
    ASSERT_EQ(letters(search_.find(alpha)->ids), "GBDA");
    ASSERT_EQ(search_.find_tags(alpha)->size(), 2u);

    // A's title changes; a new note mentions alpha; G is deleted.
    Note a = note_from({{"id", ids_['A']},
                        {"space_id", "S"},
                        {"user_id", 7},
                        {"title", "renamed"},
                        {"tags", {"q"}}});
    // The old rows have to go first, since indexing an id that is already there fails on its
    // UNIQUE constraint. The note passed in already holds the new title and tags, so removal
    // cannot depend on being given the old ones.
    ASSERT_TRUE(search_.unindex_note(a));
    ASSERT_TRUE(search_.index_note(a));
    // The id, space and user are enough to remove G; its board, tags and title are not repeated
    // here.
    Note g = note_from({{"id", ids_['G']}, {"space_id", "S"}, {"user_id", 7}});
    ASSERT_TRUE(search_.unindex_note(g));
    Note n =
        note_from({{"id", id_at(9000, 9)}, {"space_id", "S"}, {"user_id", 7}, {"text", "Alpha!"}});
    // Recorded by hand because this note does not go through add(); without it letters() would
    // show '?'.
    names_[*n.id] = 'N';
    ASSERT_TRUE(search_.index_note(n));

    auto found = search_.find(alpha);
    ASSERT_TRUE(found) << err_text(found);
    // N has the highest of these ids and comes first. A drops out because its new title lacks the
    // word, and G because it was unindexed.
    EXPECT_EQ(letters(found->ids), "NBD");
    auto tags = search_.find_tags(alpha);
    ASSERT_TRUE(tags) << err_text(tags);
    // x now counts 3, one from B and two from D. y is gone altogether, since only A and G carried
    // it among the earlier matches.
    EXPECT_EQ(*tags, (std::vector<TagCount>{{"x", 3}}));
    // A is found by the tag it was given in the change, so its new tag rows are in use as well.
    EXPECT_EQ(letters(search_.find(query_from(in_s({{"tags", {"q"}}})))->ids), "A");
}

// Unindexing alone, with no note written after it, is a change the next search sees: the same
// query, asked again, does not answer from the matches it worked out before.
TEST_F(SearchFixture, AnUnindexedNoteLeavesTheNextSearch) {
    struct Case {
        Value query;
        const char* before;
        const char* after;  // without G
        std::vector<TagCount> tags_after;
    };
    // Without G the text still matches B, D and A, which keeps x at 4 and lowers y from 2 to 1.
    // The tag y is then left on A alone, whose own two tags count 1 each.
    const std::vector<Case> cases = {
        {in_s({{"text", "alpha"}}), "GBDA", "BDA", {{"x", 4}, {"y", 1}}},
        {in_s({{"tags", {"y"}}}), "GA", "A", {{"x", 1}, {"y", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.dump());
        // One Query object serves both searches, so the second asks for exactly what the first
        // did.
        const Query q = query_from(c.query);
        auto before = search_.find(q);
        ASSERT_TRUE(before) << err_text(before);
        // Makes sure that G was among the matches at first; otherwise its absence afterwards would
        // prove nothing.
        ASSERT_EQ(letters(before->ids), c.before);

        ASSERT_TRUE(search_.unindex_note(
            note_from({{"id", ids_['G']}, {"space_id", "S"}, {"user_id", 7}})));
        auto after = search_.find(q);
        ASSERT_TRUE(after) << err_text(after);
        EXPECT_EQ(letters(after->ids), c.after);
        EXPECT_EQ(after->total, static_cast<int32_t>(std::string(c.after).size()));
        // The counts are asked after the removal too, because they come from the same matches and
        // must not include G's tags.
        auto tags = search_.find_tags(q);
        ASSERT_TRUE(tags) << err_text(tags);
        EXPECT_EQ(*tags, c.tags_after);

        // G back for the next query.
        add('G', {{"id", "000000070000000000000000"},
                  {"board_id", "B2"},
                  {"tags", {"y"}},
                  {"title", "zeta alpha"}});
    }
}

// The matches are kept for a statement and its values, not for a text made of them: two
// queries whose values would join into the same text each get their own.
TEST(SearchCache, QueriesWhoseValuesJoinAlikeAreKeptApart) {
    Search s = new_search();
    // The note lies in space c and its text has both words of the first query, so that query has a
    // match that the second could wrongly be given.
    ASSERT_TRUE(s.index_note(
        note_from({{"id", id_at(1000, 1)}, {"space_id", "c"}, {"user_id", 7}, {"text", "a sb"}})));
    // Joining text and space with U+001F and the letter s between them gives the same string for
    // both queries: a, U+001F, sb, U+001F, sc. Here the text is "a", U+001F, "sb" and the space is
    // "c". In the other query the text is "a" and the space is "b", U+001F, "sc".
    auto first = s.find(query_from(Value::parse(R"({"text":"a\u001fsb","space_id":"c"})")));
    ASSERT_TRUE(first) << err_text(first);
    EXPECT_EQ(first->total, 1);

    const Query other = query_from(Value::parse(R"({"text":"a","space_id":"b\u001fsc"})"));
    auto found = s.find(other);
    ASSERT_TRUE(found) << err_text(found);
    // No note is in the second query's space. One match here would mean that it was given the
    // first query's answer.
    EXPECT_EQ(found->ids, std::vector<std::string>{});
    EXPECT_EQ(found->total, 0);
    auto tags = s.find_tags(other);
    ASSERT_TRUE(tags) << err_text(tags);
    EXPECT_EQ(*tags, std::vector<TagCount>{});
}

// ---- indexing ---------------------------------------------------------------------------------

TEST(SearchIndex, WhatANoteWrites) {
    Search s = new_search();
    const std::string id = id_at(1234567, 1);
    // Only the required fields are set, so the row read back shows the defaults: no file, type
    // text, color 0, and NULL for board, mod and url.
    ASSERT_TRUE(s.index_note(note_from({{"id", id}, {"space_id", "S"}, {"user_id", 7}})));
    // Here nearly all fields are set, some of them empty. An empty board_id or url is stored as
    // NULL while an empty type stays empty, and the id without a time gets 99999999 as created.
    // The file has a size but no name, so it adds nothing to the text.
    ASSERT_TRUE(s.index_note(note_from({{"id", "odd"},
                                        {"space_id", "S"},
                                        {"user_id", 7},
                                        {"board_id", ""},
                                        {"type", ""},
                                        {"url", ""},
                                        {"has_file", true},
                                        {"mod", -3},
                                        {"color", 9},
                                        {"tags", {"t", "t"}},
                                        {"title", "A"},
                                        {"file", {{"size", 3}}}})));
    EXPECT_EQ(rows(s.conn(),
                   "SELECT id, space_id, board_id, has_file, created, mod, type, color, "
                   "url FROM notes ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{
                  {id, "S", "<null>", "0", "1234567", "<null>", "text", "0", "<null>"},
                  {"odd", "S", "<null>", "1", "99999999", "-3", "", "9", ""}}));
    // Tag rows carry the row number of their note (2 here), the search's link to it.
    EXPECT_EQ(rows(s.conn(), "SELECT id, note_id, tag FROM notes_tags ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"2", "odd", "t"}, {"2", "odd", "t"}}));
    // The content is title, text, tags, url and file name joined by single spaces, with empty
    // parts kept. The bare note therefore has four spaces between five empty parts. The second has
    // "A", an empty text, "t t" and two empty parts, which reads "A  t t  ". The brackets make the
    // spaces at the ends visible.
    EXPECT_EQ(rows(s.conn(), "SELECT id, '[' || content || ']' FROM objects ORDER BY docid"),
              (std::vector<std::vector<std::string>>{{id, "[    ]"}, {"odd", "[A  t t  ]"}}));
}

TEST(SearchIndex, Failures) {
    Search s = new_search();
    // The note is read without complaint and lacks only its id. The refusal has to come from
    // index_note and unindex_note themselves.
    Note no_id = note_from({{"space_id", "S"}, {"user_id", 7}});
    auto r = s.index_note(no_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"id","type":"missing_field"},"file":"src/search","line":70,"wrapped":true})");
    r = s.unindex_note(no_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"id","type":"missing_field"},"file":"src/search","line":112,"wrapped":true})");

    // An empty space_id is refused like a missing one. The note carries a tag so that the check on
    // notes_tags below would catch a row written before the refusal.
    r = s.index_note(note_from({{"id", "n1"}, {"space_id", ""}, {"user_id", 7}, {"tags", {"x"}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        R"({"err":{"message":"Note n1 missing `space_id`","type":"missing_field"},"file":"src/search","line":77,"wrapped":true})");
    EXPECT_TRUE(rows(s.conn(), "SELECT * FROM notes_tags").empty());

    // Indexed twice: the second fails before writing anything.
    Note n = note_from({{"id", "n1"}, {"space_id", "S"}, {"user_id", 7}, {"tags", {"x"}}});
    ASSERT_TRUE(s.index_note(n));
    // The same note again runs into the UNIQUE constraint on notes.id. The counts below stay at 1,
    // so the failed call added no second set of tag or text rows.
    r = s.index_note(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              R"({"message":"UNIQUE constraint failed: notes.id","type":"generic"})");
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM notes_tags")[0][0], "1");
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM objects")[0][0], "1");

    // Unindexing what is not there is no error; twice neither.
    EXPECT_TRUE(s.unindex_note(note_from({{"id", "never"}, {"space_id", "S"}, {"user_id", 7}})));
    EXPECT_TRUE(s.unindex_note(n));
    EXPECT_TRUE(s.unindex_note(n));
    // Unindexing has to clear all three tables. A row left in notes_tags or objects would be a tag
    // or text without its note.
    for (const char* table : {"notes", "notes_tags", "objects"}) {
        EXPECT_EQ(rows(s.conn(), std::string("SELECT COUNT(*) FROM ") + table)[0][0], "0") << table;
    }
}

TEST(SearchIndex, ManyNotesInOneTransactionSkippingTheBadOnes) {
    Search s = new_search();
    std::vector<Note> notes;
    // Makes 1500 notes of which number 7 has an empty space and is refused, so 1499 can be
    // indexed. Each carries "all" and one of t0, t1 and t2, and its text is one of ten words.
    for (int i = 0; i < 1500; ++i) {
        notes.push_back(note_from({{"id", id_at(1000 + static_cast<uint64_t>(i), 0)},
                                   {"space_id", i == 7 ? "" : "S"},
                                   {"user_id", 7},
                                   {"tags", {numbered("t", i % 3), "all"}},
                                   {"text", numbered("word", i % 10)}}));
    }
    notes.push_back(notes[3]);  // already there: refused, and its first copy stays whole
    auto indexed = s.index_notes(notes);
    ASSERT_TRUE(indexed) << err_text(indexed);
    // index_notes returns how many notes went in. The one without a space and the repeated one are
    // left out, and neither makes the whole call fail.
    EXPECT_EQ(*indexed, 1499u);
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM notes")[0][0], "1499");
    // Two tags for each of the 1499 notes. A repeated note that had been written in part would
    // raise this number.
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM notes_tags")[0][0], "2998");
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM objects")[0][0], "1499");
    // The tag indexes, built at the end of a bulk load into the empty index, are there after it.
    EXPECT_EQ(
        rows(s.conn(),
             "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
             "'notes_tags' ORDER BY name"),
        (std::vector<std::vector<std::string>>{{"notes_tags_by_note"}, {"notes_tags_by_tag"}}));

    // Beyond SQLite's bound-value limits of old: every match, listed id and tag is one value.
    auto all = s.find(query_from(in_s({})));
    ASSERT_TRUE(all) << err_text(all);
    // The query sets no per_page, so one page holds the default of 50 ids while the total still
    // counts all matches.
    EXPECT_EQ(all->ids.size(), 50u);
    EXPECT_EQ(all->total, 1499);
    auto tags = s.find_tags(query_from(in_s({{"text", "word1 OR word2 OR word3"}})));
    ASSERT_TRUE(tags) << err_text(tags);
    // Each of the three words is in 150 notes and the refused note has word7, so 450 notes match.
    // Each of them carries "all", which puts that tag ahead of t0, t1 and t2.
    EXPECT_EQ(tags->front(), (TagCount{"all", 450}));
    Value many_ids = Value::array();
    Value many_tags = Value::array();
    for (int i = 0; i < 1200; ++i) {
        many_ids.push_back(*notes[static_cast<size_t>(i)].id);
        // The first 1100 tags are names that no note has, and the last 100 repeat t0, t1 and t2.
        // As a note needs all the listed tags, nothing can match.
        many_tags.push_back(numbered("t", i % 3) + (i < 1100 ? numbered("-nope", i) : ""));
    }
    auto listed = s.find(query_from(in_s({{"notes", many_ids}, {"per_page", 5000}})));
    ASSERT_TRUE(listed) << err_text(listed);
    // The 1200 listed ids include the refused note 7, which leaves 1199.
    EXPECT_EQ(listed->total, 1199);
    auto tagged = s.find(query_from(in_s({{"tags", many_tags}})));
    ASSERT_TRUE(tagged) << err_text(tagged);
    EXPECT_EQ(tagged->total, 0);
    // t0 is given twice on purpose. Were the repeat counted as a third tag to be matched, no note
    // would have enough tags to be excluded, and the total would stay at 1499.
    auto excluded = s.find(query_from(in_s({{"exclude_tags", {"t0", "all", "t0"}}})));
    ASSERT_TRUE(excluded) << err_text(excluded);
    EXPECT_EQ(excluded->total, 999);  // 1499 less the 500 with t0
}

// A note that fails after its first rows are written leaves nothing behind in a bulk index.
TEST(SearchIndex, ABulkIndexTakesBackANoteThatFailsPartWay) {
    Search s = new_search();
    // The trigger makes SQLite refuse the row for the tag "poison", so a note can fail in the
    // middle of its own writes. Being TEMP, it exists only on this connection, the one the index
    // writes through.
    ASSERT_TRUE(
        s.conn().execute("CREATE TEMP TRIGGER poison BEFORE INSERT ON notes_tags "
                         "WHEN NEW.tag = 'poison' BEGIN SELECT RAISE(ABORT, 'poisoned'); END"));
    std::vector<Note> notes;
    for (const char* tag : {"ok", "poison", "ok"}) {
        // "first" stands before the varying tag, so the poisoned note gets one tag row in before
        // it fails. The list size gives the ids n-ok-0, n-poison-1 and n-ok-2.
        notes.push_back(note_from({{"id", numbered(std::string("n-") + tag + "-", notes.size())},
                                   {"space_id", "S"},
                                   {"user_id", 7},
                                   {"tags", {"first", tag}},
                                   {"title", "word"}}));
    }
    auto indexed = s.index_notes(notes);
    ASSERT_TRUE(indexed) << err_text(indexed);
    // The note after the failing one is indexed as well, so a failure in the middle does not end
    // the bulk index.
    EXPECT_EQ(*indexed, 2u);
    for (const char* table : {"notes", "objects"}) {
        EXPECT_EQ(rows(s.conn(), std::string("SELECT COUNT(*) FROM ") + table)[0][0], "2") << table;
    }
    // Two good notes with two tags each. A fifth row would be the "first" tag left over from the
    // poisoned note.
    EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM notes_tags")[0][0], "4");
    auto found = s.find(query_from(in_s({{"text", "word"}})));
    ASSERT_TRUE(found);
    // The text index is checked through a search too: all three notes had this title, and only the
    // two good ones may be found.
    EXPECT_EQ(found->ids, (std::vector<std::string>{"n-ok-2", "n-ok-0"}));
    EXPECT_EQ(*s.find_tags(query_from(in_s({}))), (std::vector<TagCount>{{"first", 2}, {"ok", 2}}));
}

TEST(SearchIndex, ValuesAreBoundWhateverTheyHold) {
    Search s = new_search();
    const std::vector<std::string> odd = {
        "'; DROP TABLE notes; --", "a\"b", "back\\slash", "line\nbreak", "é", "%", "_"};
    // Each value is used as id, space, board, tag, url and type of one note. That note is alone in
    // its space, so a search there has exactly one right answer.
    for (size_t i = 0; i < odd.size(); ++i) {
        ASSERT_TRUE(s.index_note(note_from({{"id", odd[i]},
                                            {"space_id", odd[i]},
                                            {"user_id", 7},
                                            {"board_id", odd[i]},
                                            {"tags", {odd[i]}},
                                            {"url", odd[i]},
                                            {"type", odd[i]}})));
    }
    for (const std::string& v : odd) {
        // The three list filters are tried one at a time, each together with space, url and type,
        // so that a failure names the filter it belongs to.
        for (const char* field : {"notes", "boards", "tags"}) {
            auto found =
                s.find(query_from({{"space_id", v}, {field, {v}}, {"url", v}, {"type", v}}));
            ASSERT_TRUE(found) << field << " " << v << ": " << err_text(found);
            EXPECT_EQ(found->ids, std::vector<std::string>{v}) << field << " " << v;
        }
        // The tag is carried by the only note in the space, so excluding it must leave nothing. A
        // value altered on its way into the query would exclude nothing and give 1.
        auto excluded = s.find(query_from({{"space_id", v}, {"exclude_tags", {v}}}));
        ASSERT_TRUE(excluded);
        EXPECT_EQ(excluded->total, 0) << v;
    }
}

// ---- reading a query ------------------------------------------------------------------------

TEST(SearchQuery, ReadingFromJson) {
    struct Case {
        const char* json;
        const char* error;  // null: reads
    };
    // A query reads from an object or from a list of exactly 14 values in fixed order. In an
    // object only space_id is required and an unknown member such as x is ignored. Null is
    // accepted for text, type, url, has_file and color, but not for notes, sort or page. The color
    // -2147483648 is the lowest 32-bit value and reads, while 2147483648 is one above the highest
    // and is refused.
    const Case cases[] = {
        {R"({"space_id":"S"})", nullptr},
        {R"({"space_id":"S","text":null,"type":null,"url":null,"has_file":null,"color":null,"x":1})",
         nullptr},
        {R"(["t",["n"],"S",["b"],["x"],["y"],"todo","u",true,-2147483648,"mod","asc",2,10])",
         nullptr},
        {R"([null,[],"S",[],[],[],null,null,null,null,"","",0,0])", nullptr},
        {R"({})", "missing field `space_id`"},
        {R"({"space_id":null})", "invalid type: null, expected a string"},
        {R"({"space_id":"S","notes":null})", "invalid type: null, expected a sequence"},
        {R"({"space_id":"S","tags":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"space_id":"S","sort":null})", "invalid type: null, expected a string"},
        {R"({"space_id":"S","color":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"space_id":"S","page":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"space_id":"S","per_page":"10"})", "invalid type: string, expected i32"},
        {R"({"space_id":"S","page":null})", "invalid type: null, expected i32"},
        {R"({"space_id":"S","has_file":1})", "invalid type: integer `1`, expected a boolean"},
        {R"(["t",[],"S"])", "invalid length 3, expected tuple of 14 elements"},
        {R"([null,[],"S",[],[],[],null,null,null,null,"","",0,0,0])",
         "invalid length 15, expected fewer elements in array"},
        {R"(5)", "invalid type: integer `5`, expected struct Query"},
        {R"("S")", "invalid type: string, expected struct Query"},
    };
    for (const Case& c : cases) {
        auto q = ravo::from_value<Query>(Value::parse(c.json));
        // A null error marks a query that must read. For the others the ASSERT comes first,
        // because error() is asked only of a failed result.
        if (!c.error) {
            EXPECT_TRUE(q) << c.json << ": " << (q ? "" : q.error().display());
        } else {
            ASSERT_FALSE(q) << c.json;
            EXPECT_EQ(q.error().text(), c.error) << c.json;
        }
    }
    // The values differ from place to place, so a field filled from its neighbour shows.
    // exclude_tags must be "y", for example, and not the "x" of the tags just before it.
    auto q = ravo::from_value<Query>(
        Value::parse(R"(["t",["n"],"S",["b"],["x"],["y"],"todo","u",true,-7,"mod","asc",2,10])"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->text, std::optional<std::string>("t"));
    EXPECT_EQ(q->exclude_tags, std::vector<std::string>{"y"});
    EXPECT_EQ(q->has_file, std::optional<bool>(true));
    EXPECT_EQ(q->color, std::optional<int32_t>(-7));
    EXPECT_EQ(q->sort_direction, "asc");
    EXPECT_EQ(q->per_page, 10);
}

// Single changes gathered in the index's own transaction stay visible to every search, give way
// to a bulk index (which opens a transaction of its own), and survive a move of the index.
TEST_F(SearchFixture, GatheredChangesAreSeenAtOnceAndGiveWayToABulkIndex) {
    // A failed search gives -1, which cannot equal a total wanted below. EXPECT is used because
    // ASSERT returns without a value and so does not compile in a function that returns one.
    const auto find_all = [](Search& s) {
        auto f = s.find(query_from(in_s(nullptr)));
        EXPECT_TRUE(f) << err_text(f);
        return f ? f->total : -1;
    };
    // SetUp added the notes one by one, and this search comes straight after those calls. It must
    // see the seven of space S.
    EXPECT_EQ(find_all(search_), 7);
    std::vector<Note> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(note_from(Value{
            {"id", id_at(9000 + i, 90 + i)}, {"space_id", "S"}, {"user_id", 7}, {"text", "bulk"}}));
    }
    // The single changes from SetUp must not make this call fail, and must still be there after
    // it: the next total is 7 and 3.
    auto bulk = search_.index_notes(more);
    ASSERT_TRUE(bulk) << err_text(bulk);
    EXPECT_EQ(*bulk, 3u);
    EXPECT_EQ(find_all(search_), 10);
    // One more single change just before the move, so that the index is moved with a fresh change
    // in it. From here on only the moved index is used.
    ASSERT_TRUE(search_.unindex_note(more[0]));
    Search moved = std::move(search_);
    // 9 is the 10 from before less the note just unindexed. A change lost in the move would give
    // 10 again.
    EXPECT_EQ(find_all(moved), 9);
    auto text = moved.find(query_from(in_s({{"text", "bulk"}})));
    ASSERT_TRUE(text) << err_text(text);
    // Two of the three bulk notes are left. Asking by text checks that the full-text rows followed
    // the move too.
    EXPECT_EQ(text->total, 2);
}

}  // namespace

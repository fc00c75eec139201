// The phrase searches that the phrase index answers, against the same searches through the
// full-text index alone: the words as the full-text index cuts and folds them (case, marks,
// punctuation, a NUL byte, words across the title, text, tags, url and file name), the queries it
// leaves to the full-text index, and the answers kept exact through changes, row numbers given
// out again, a rolled-back list, a rebuild and a phrase too common to check note by note.

#include <optional>

#include "search/phrases.h"
#include "support.h"

namespace {

using namespace search_test;
using quilm_core::search::phrase_query;

Note make_note(const Value& fields) {
    Value v = {{"space_id", "S"}, {"user_id", 7}};
    v.update(fields);
    return note_from(v);
}

TEST(PhraseQuery, TakesOnlyAPhraseOfTwoWordsOrMore) {
    using Words = std::optional<std::vector<std::string>>;
    const std::vector<std::pair<std::string, Words>> cases = {
        {"\"red green\"", Words{{"red", "green"}}},
        {" \t\"Red  GREEN\"\n ", Words{{"red", "green"}}},
        {"\"red-green,blue!\"", Words{{"red", "green", "blue"}}},
        {"\"CAF\xc3\x89 au\"", Words{{"caf\xc3\x89", "au"}}},
        {"\"AND or\"", Words{{"and", "or"}}},
        {"\"red\"", std::nullopt},
        {"\"red ...\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"", std::nullopt},
        {"\"red gr*\"", std::nullopt},
        {"\"^red green\"", std::nullopt},
        {"red green", std::nullopt},
        {"\"red green\" blue", std::nullopt},
        {"\"red\" \"green\"", std::nullopt},
        {"\"red green", std::nullopt},
        {"content:\"red green\"", std::nullopt},
        {std::string("\"red\0green\"", 11), std::nullopt},
    };
    for (const auto& [query, words] : cases) {
        EXPECT_EQ(phrase_query(query), words) << query;
    }
}

// Texts whose words the full-text index cuts and folds in its own way.
std::vector<Note> tricky_notes() {
    return {
        make_note({{"id", id_at(1000, 1)}, {"title", "Shopping"}, {"text", "red green apples"}}),
        make_note({{"id", id_at(2000, 2)}, {"text", "Red-Green, blue!"}, {"tags", {"x"}}}),
        make_note({{"id", id_at(3000, 3)}, {"text", "green red"}, {"tags", {"x", "x"}}}),
        make_note({{"id", id_at(4000, 4)}, {"title", "ends red"}, {"text", "green starts"}}),
        make_note({{"id", id_at(5000, 5)}, {"tags", {"red", "green"}}, {"text", "blue"}}),
        make_note({{"id", id_at(6000, 6)}, {"text", "caf\xc3\xa9 au lait"}}),
        make_note({{"id", id_at(7000, 7)}, {"text", "CAF\xc3\x89 AU LAIT"}, {"tags", {"y"}}}),
        make_note({{"id", id_at(8000, 8)}, {"text", std::string("blue\0red green", 14)}}),
        make_note({{"id", id_at(9000, 9)}, {"text", "a a a b"}}),
        make_note({{"id", id_at(10000, 10)}, {"text", "red green"}, {"space_id", "T"}}),
        make_note({{"id", id_at(11000, 11)}, {"url", "http://red.green/x"}, {"text", "pdf"}}),
        make_note({{"id", id_at(12000, 12)}, {"file", {{"name", "red green.pdf"}}}}),
        make_note({{"id", "short"}, {"text", "RED GREEN 42x"}}),
    };
}

// The phrases asked, each also with the other sort direction and as a second page.
const std::vector<std::string>& phrases() {
    static const std::vector<std::string> list = {
        "\"red green\"",
        "\"RED green\"",
        " \"red-green\" ",
        "\"green red\"",
        "\"red green blue\"",
        "\"red green apples\"",
        "\"ends red green starts\"",
        "\"caf\xc3\xa9 au\"",
        "\"CAF\xc3\x89 au\"",
        "\"caf au\"",
        "\"a a b\"",
        "\"a b\"",
        "\"a a a a\"",
        "\"http red green\"",
        "\"green pdf\"",
        "\"pdf red\"",
        "\"green 42x\"",
        "\"nowhere red\"",
        "\"blue red\"",
        "\"x x\"",
        "\"green x\"",
    };
    return list;
}

// Each phrase answered by the phrase index equals the same search sent the general way, which
// asks the full-text index; `matched` counts the phrases that found a note.
void expect_as_full_text(Search& s, const std::string& when, int* matched = nullptr) {
    for (const std::string& text : phrases()) {
        for (int variant = 0; variant < 3; ++variant) {
            Query q;
            q.space_id = "S";
            q.text = text;
            if (variant == 1) q.sort_direction = "asc";
            if (variant == 2) {
                q.page = 2;
                q.per_page = 1;
            }
            Query general = q;
            general.exclude_tags = {NO_SUCH_TAG};
            const Answer answer = ask(s, q);
            EXPECT_EQ(answer, ask(s, general)) << when << ": " << text << " variant " << variant;
            if (matched && variant == 0 && answer.total > 0) ++*matched;
        }
    }
}

TEST(PhraseSearch, FindsWhatTheFullTextIndexFinds) {
    Search s = new_search();
    const std::vector<Note> notes = tricky_notes();
    ASSERT_EQ(s.index_notes(notes).value_or(0), notes.size());
    int matched = 0;
    expect_as_full_text(s, "indexed", &matched);
    EXPECT_GE(matched, 12);

    Query q;
    q.space_id = "S";
    q.text = "\"red green\"";
    // Title and text, tags, url and file name are one run of words; a NUL ends the text.
    EXPECT_EQ(ask(s, q).ids,
              (std::vector<std::string>{"short", id_at(12000, 12), id_at(11000, 11), id_at(5000, 5),
                                        id_at(4000, 4), id_at(2000, 2), id_at(1000, 1)}));
    q.text = "\"ends red green starts\"";
    EXPECT_EQ(ask(s, q).ids, std::vector<std::string>{id_at(4000, 4)});
}

TEST(PhraseSearch, StaysExactThroughChanges) {
    Search s = new_search();
    std::vector<Note> notes = tricky_notes();
    ASSERT_EQ(s.index_notes(notes).value_or(0), notes.size());

    // The last note's row number is given out again to a note of other words.
    ASSERT_TRUE(s.unindex_note(notes.back()));
    ASSERT_TRUE(s.index_note(make_note({{"id", id_at(13000, 13)}, {"text", "green x"}})));
    expect_as_full_text(s, "row number given out again");

    // Texts changed: the old words must not be found any more.
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(s.unindex_note(notes[i]));
        notes[i].text = "green red a b";
        ASSERT_TRUE(s.index_note(notes[i]));
    }
    expect_as_full_text(s, "texts changed");

    // A list of several parts whose notes take row numbers given out before: each row's text is
    // forgotten before its new one is kept, in that order.
    for (size_t i = 4; i < 8; ++i) ASSERT_TRUE(s.unindex_note(notes[i]));
    std::vector<std::vector<Note>> pages = {{notes[4], notes[5]}, {notes[6], notes[7]}};
    for (auto& page : pages) {
        for (Note& n : page) n.text = "blue red green";
    }
    size_t next = 0;
    ASSERT_TRUE(s.index_parts([&]() -> Search::NextPart::result_type {
        if (next == pages.size()) return std::nullopt;
        return pages[next++];
    }));
    expect_as_full_text(s, "parts on rows given out again");

    // A list rolled back: its notes are gone from the tables, not from the phrase index.
    int parts = 0;
    auto rolled = s.index_parts([&]() -> Search::NextPart::result_type {
        if (parts++ == 0) {
            return std::vector<Note>{
                make_note({{"id", id_at(14000, 14)}, {"text", "red green again"}})};
        }
        return quilm_core::fail(quilm_core::QError::msg("no more"));
    });
    ASSERT_FALSE(rolled);
    expect_as_full_text(s, "rolled back");

    // Enough changes that the phrase index is built anew from the full-text rows.
    for (int round = 0; round < 4200; ++round) {
        Note& n = notes[static_cast<size_t>(round) % 3];
        ASSERT_TRUE(s.unindex_note(n));
        n.text = round % 2 ? "red green" : "green red";
        ASSERT_TRUE(s.index_note(n));
    }
    expect_as_full_text(s, "built anew");
}

TEST(PhraseSearch, LeavesAPhraseInMostNotesToTheFullTextIndex) {
    Search s = new_search();
    std::vector<Note> notes;
    for (unsigned n = 0; n < 6000; ++n) {
        notes.push_back(make_note({{"id", id_at(1000 + n, n)},
                                   {"text", n % 5 == 0 ? "red blue green" : "red green"},
                                   {"tags", {numbered("t", n % 7)}}}));
    }
    ASSERT_EQ(s.index_notes(notes).value_or(0), notes.size());
    expect_as_full_text(s, "common phrase");
    Query q;
    q.space_id = "S";
    q.text = "\"red green\"";
    EXPECT_EQ(ask(s, q).total, 4800);
}

}  // namespace

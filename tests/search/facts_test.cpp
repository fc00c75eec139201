// The searches answered from the in-memory facts (a text, tags or nothing within a space) against
// the same searches through SQLite alone, and the facts kept right through every change of the
// index: index, unindex, a note changed (tags, space), a bulk index rolled back, a list indexed
// in parts.

#include "support.h"

namespace {

using namespace search_test;

// Space S unless said otherwise. Ids by time, "short" (no time) above them all.
//   n1 1000 ms  tags a b    "red"
//   n2 2000 ms  tags a a    "red green"
//   n3 3000 ms  no tags     "green"
//   n4 4000 ms  tags b c    "red", space T
//   n5 short    tags c      "blue red"
//   n6 5000 ms  tags a      "red"
Value note_value(int n) {
    switch (n) {
        case 1:
            return {{"id", id_at(1000, 1)}, {"tags", {"a", "b"}}, {"text", "red"}};
        case 2:
            return {{"id", id_at(2000, 2)}, {"tags", {"a", "a"}}, {"text", "red green"}};
        case 3:
            return {{"id", id_at(3000, 3)}, {"text", "green"}};
        case 4:
            return {
                {"id", id_at(4000, 4)}, {"tags", {"b", "c"}}, {"text", "red"}, {"space_id", "T"}};
        case 5:
            return {{"id", "short"}, {"tags", {"c"}}, {"text", "blue red"}};
        default:
            return {{"id", id_at(5000, 6)}, {"tags", {"a"}}, {"text", "red"}};
    }
}

Note make_note(const Value& fields) {
    Value v = {{"space_id", "S"}, {"user_id", 7}};
    v.update(fields);
    return note_from(v);
}

// The searches compared, in space S unless said otherwise.
const std::vector<Value>& queries() {
    static const std::vector<Value> list = {
        {{"space_id", "S"}},
        {{"space_id", "S"}, {"sort_direction", "ASC"}},
        {{"space_id", "S"}, {"sort", "created"}},
        {{"space_id", "S"}, {"sort", "mod"}, {"sort_direction", "asc"}},
        {{"space_id", "S"}, {"page", 2}, {"per_page", 2}},
        {{"space_id", "T"}},
        {{"space_id", "U"}},
        {{"space_id", "S"}, {"text", "red"}},
        {{"space_id", "S"}, {"text", "RED"}, {"sort_direction", "asc"}},
        {{"space_id", "S"}, {"text", "red"}, {"page", 2}, {"per_page", 2}},
        {{"space_id", "S"}, {"text", "red"}, {"page", 9}, {"per_page", 2}},
        {{"space_id", "S"}, {"text", "red green"}},
        {{"space_id", "S"}, {"text", "\"green red\""}},
        {{"space_id", "S"}, {"text", "red OR green"}, {"sort", "Id"}},
        {{"space_id", "T"}, {"text", "red"}},
        {{"space_id", "U"}, {"text", "red"}},
        {{"space_id", "S"}, {"text", ""}},
        {{"space_id", "S"}, {"text", "(unbalanced"}},
        {{"space_id", "U"}, {"text", "(unbalanced"}},
        {{"space_id", "S"}, {"tags", {"a"}}},
        {{"space_id", "S"}, {"tags", {"a"}}, {"sort_direction", "asc"}, {"per_page", 1}},
        {{"space_id", "S"}, {"tags", {"a", "a"}}},
        {{"space_id", "S"}, {"tags", {"a", "b"}}},
        {{"space_id", "S"}, {"tags", {"b", "c"}}},
        {{"space_id", "T"}, {"tags", {"c"}}},
        {{"space_id", "S"}, {"tags", {"nobody"}}},
    };
    return list;
}

// Every search answered the lean way answers as the same search through SQLite alone.
void expect_lean_as_general(Search& s, const std::string& when) {
    for (const Value& v : queries()) {
        const Query lean = query_from(v);
        Query general = lean;
        general.exclude_tags = {NO_SUCH_TAG};
        EXPECT_EQ(ask(s, lean), ask(s, general)) << when << ": " << v.dump();
    }
}

std::vector<TagCount> space_tags(Search& s, const char* space) {
    auto tags = s.find_tags(query_from({{"space_id", space}}));
    EXPECT_TRUE(tags) << err_text(tags);
    return tags ? *tags : std::vector<TagCount>{};
}

TEST(Facts, LeanSearchesAnswerAsTheGeneralOnesThroughEveryChange) {
    Search s = new_search();
    for (int n = 1; n <= 6; ++n) ASSERT_TRUE(s.index_note(make_note(note_value(n)))) << n;
    expect_lean_as_general(s, "indexed one by one");

    // n1 goes; n2 loses its a a for c; n6 moves to T; n5 gets a c a.
    ASSERT_TRUE(s.unindex_note(make_note(note_value(1))));
    Value n2 = note_value(2);
    n2["tags"] = {"c"};
    Value n6 = note_value(6);
    n6["space_id"] = "T";
    Value n5 = note_value(5);
    n5["tags"] = {"a", "c", "a"};
    for (const Value& v : {n2, n6, n5}) {
        ASSERT_TRUE(s.unindex_note(make_note(v)));
        ASSERT_TRUE(s.index_note(make_note(v))) << v.dump();
    }
    expect_lean_as_general(s, "changed");

    // The same notes at once into an empty index (the bulk way, indexes built at the end).
    auto bulk = Search::create();
    ASSERT_TRUE(bulk) << err_text(bulk);
    std::vector<Note> notes;
    for (const Value& v : {note_value(3), note_value(4), n2, n6, n5}) notes.push_back(make_note(v));
    ASSERT_EQ(bulk->index_notes(notes).value_or(0), 5u);
    expect_lean_as_general(*bulk, "indexed at once");
    for (const char* space : {"S", "T", "U"}) {
        EXPECT_EQ(space_tags(*bulk, space), space_tags(s, space)) << space;
    }
}

// A whole space's tag counts, worked out by hand, after each kind of change: every note of a space
// counts.
TEST(Facts, WholeSpaceTagCountsFollowEveryChange) {
    Search s = new_search();
    for (int n = 1; n <= 6; ++n) ASSERT_TRUE(s.index_note(make_note(note_value(n)))) << n;
    EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"a", 4}, {"b", 1}, {"c", 1}}));
    EXPECT_EQ(space_tags(s, "T"), (std::vector<TagCount>{{"b", 1}, {"c", 1}}));

    ASSERT_TRUE(s.unindex_note(make_note(note_value(1))));
    EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"a", 3}, {"c", 1}}));

    Value n2 = note_value(2);  // tags changed
    n2["tags"] = {"c", "d"};
    ASSERT_TRUE(s.unindex_note(make_note(n2)));
    ASSERT_TRUE(s.index_note(make_note(n2)));
    EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"c", 2}, {"a", 1}, {"d", 1}}));

    Value n5 = note_value(5);  // space changed
    n5["space_id"] = "T";
    ASSERT_TRUE(s.unindex_note(make_note(n5)));
    ASSERT_TRUE(s.index_note(make_note(n5)));
    EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"a", 1}, {"c", 1}, {"d", 1}}));
    EXPECT_EQ(space_tags(s, "T"), (std::vector<TagCount>{{"c", 2}, {"b", 1}}));
    auto t = s.find(query_from({{"space_id", "T"}}));
    ASSERT_TRUE(t) << err_text(t);
    EXPECT_EQ(t->ids, (std::vector<std::string>{"short", id_at(4000, 4)}));
    EXPECT_EQ(t->total, 2);

    for (int n : {2, 3, 4, 5, 6}) ASSERT_TRUE(s.unindex_note(make_note(note_value(n))));
    EXPECT_EQ(space_tags(s, "S"), std::vector<TagCount>{});
    EXPECT_EQ(space_tags(s, "T"), std::vector<TagCount>{});
    EXPECT_EQ(s.find(query_from({{"space_id", "S"}}))->total, 0);
}

// The counts once covered only the first notes in the query's order; they now cover every match,
// so no order or direction leaves a note out: the sorts here put different notes first (n6
// without a mod comes first going up), and each must still count all of them.
TEST(Facts, TagCountsCoverEveryMatchWhateverTheOrder) {
    Search s = new_search();
    // Ids in byte order n1 < n2 < n3 < n6 < n5; mod in the opposite order but for n6 without one.
    const int64_t mods[] = {0, 50, 40, 30, 0, 10, 0};
    for (int n : {1, 2, 3, 5, 6}) {
        Value v = note_value(n);
        if (n != 6) v["mod"] = mods[n];
        ASSERT_TRUE(s.index_note(make_note(v))) << n;
    }
    struct Case {
        Value query;
        std::vector<TagCount> want;
    };
    const std::vector<Case> cases = {
        {{{"space_id", "S"}}, {{"a", 4}, {"b", 1}, {"c", 1}}},
        {{{"space_id", "S"}, {"sort_direction", "asc"}}, {{"a", 4}, {"b", 1}, {"c", 1}}},
        {{{"space_id", "S"}, {"sort", "mod"}}, {{"a", 4}, {"b", 1}, {"c", 1}}},
        {{{"space_id", "S"}, {"sort", "mod"}, {"sort_direction", "asc"}},
         {{"a", 4}, {"b", 1}, {"c", 1}}},
        {{{"space_id", "S"}, {"text", "red"}}, {{"a", 4}, {"b", 1}, {"c", 1}}},  // n1 n2 n5 n6
        {{{"space_id", "S"}, {"tags", {"a"}}, {"sort_direction", "asc"}}, {{"a", 4}, {"b", 1}}},
    };
    for (const Case& c : cases) {
        const Query q = query_from(c.query);
        auto tags = s.find_tags(q);
        ASSERT_TRUE(tags) << c.query.dump() << ": " << err_text(tags);
        EXPECT_EQ(*tags, c.want) << c.query.dump();
        Query general = q;
        general.exclude_tags = {NO_SUCH_TAG};
        EXPECT_EQ(s.find_tags(general).value_or(std::vector<TagCount>{}), c.want)
            << "general: " << c.query.dump();
    }
}

// A bulk index whose transaction is rolled back takes its notes out of the tables; the searches
// answered in memory must not go on seeing them.
TEST(Facts, ARolledBackBulkIndexLeavesNoTrace) {
    Search s = new_search();
    ASSERT_TRUE(s.index_note(make_note(note_value(3))));
    ASSERT_TRUE(s.index_note(make_note(note_value(4))));
    const Answer space_before = ask(s, query_from({{"space_id", "S"}}));
    const Answer tag_before = ask(s, query_from({{"space_id", "S"}, {"tags", {"a"}}}));

    // n6 goes in; n2 fails at its second tag row and cannot be taken out again, which fails the
    // whole transaction.
    ASSERT_TRUE(
        s.conn().execute("CREATE TEMP TRIGGER poison BEFORE INSERT ON notes_tags "
                         "WHEN NEW.tag = 'a' AND NEW.note_id = '" +
                         id_at(2000, 2) +
                         "' AND EXISTS (SELECT 1 FROM notes_tags WHERE note_id = NEW.note_id) "
                         "BEGIN SELECT RAISE(ABORT, 'poisoned'); END"));
    ASSERT_TRUE(s.conn().execute(
        "CREATE TEMP TRIGGER stuck BEFORE DELETE ON notes_tags BEGIN SELECT RAISE(ABORT, "
        "'stuck'); END"));
    std::vector<Note> notes = {make_note(note_value(6)), make_note(note_value(2))};
    ASSERT_FALSE(s.index_notes(notes));
    ASSERT_TRUE(s.conn().execute("DROP TRIGGER poison; DROP TRIGGER stuck"));
    ASSERT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM notes")[0][0], "2");

    EXPECT_EQ(ask(s, query_from({{"space_id", "S"}})), space_before);
    EXPECT_EQ(ask(s, query_from({{"space_id", "S"}, {"tags", {"a"}}})), tag_before);
    expect_lean_as_general(s, "after the rollback");
    // And the index goes on from there.
    ASSERT_TRUE(s.index_note(make_note(note_value(6))));
    EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"a", 1}}));
    expect_lean_as_general(s, "indexed after the rollback");
}

using Part = quilm_core::Result<std::optional<std::vector<Note>>>;

// Every row of the three tables, and the indexes of the tables.
std::vector<std::vector<std::string>> all_rows(Search& s) {
    std::vector<std::vector<std::string>> out;
    for (const char* sql :
         {"SELECT rowid, * FROM notes ORDER BY rowid", "SELECT * FROM notes_tags ORDER BY rowid",
          "SELECT docid, id, content FROM objects ORDER BY docid",
          "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"}) {
        auto r = rows(s.conn(), sql);
        out.insert(out.end(), r.begin(), r.end());
        out.push_back({"--"});
    }
    return out;
}

// A list handed over in parts, empty ones among them, is indexed as the whole list at once: the
// same rows, the same refusals (a note without a space, a note already there), the same answers.
TEST(Facts, AListInPartsIsIndexedAsTheWholeListAtOnce) {
    std::vector<Note> all;
    for (int n = 1; n <= 6; ++n) all.push_back(make_note(note_value(n)));
    all.insert(all.begin() + 3, make_note({{"id", "no space"}, {"space_id", ""}}));
    all.push_back(make_note(note_value(2)));
    Search whole = new_search();
    ASSERT_EQ(whole.index_notes(all).value_or(0), 6u);
    const std::vector<std::vector<size_t>> cuts = {
        {8}, {1, 0, 3, 4}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 0}, {}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(testing::PrintToString(cut));
        Search parts = new_search();
        size_t at = 0;
        size_t given = 0;
        auto indexed = parts.index_parts([&]() -> Part {
            if (given == cut.size()) return std::nullopt;
            const auto from = all.begin() + static_cast<std::ptrdiff_t>(at);
            at += cut[given++];
            return std::vector<Note>(from, all.begin() + static_cast<std::ptrdiff_t>(at));
        });
        ASSERT_TRUE(indexed) << err_text(indexed);
        if (cut.empty()) {
            EXPECT_EQ(*indexed, 0u);
            EXPECT_EQ(ask(parts, query_from({{"space_id", "S"}})).total, 0);
            continue;
        }
        EXPECT_EQ(*indexed, 6u);
        EXPECT_EQ(all_rows(parts), all_rows(whole));
        for (const Value& v : queries()) {
            EXPECT_EQ(ask(parts, query_from(v)), ask(whole, query_from(v))) << v.dump();
        }
        expect_lean_as_general(parts, "indexed in parts");
    }
}

// A list whose next part fails, before any part or after some, is rolled back whole as a failed
// transaction is: the failure comes back, the tables and the searches are as before, and the
// index goes on from there.
TEST(Facts, AListWhosePartFailsLeavesNoTrace) {
    const std::string failure = "the part could not be read";
    for (size_t fail_at : {0u, 1u, 2u}) {
        SCOPED_TRACE(fail_at);
        Search s = new_search();
        ASSERT_TRUE(s.index_note(make_note(note_value(3))));
        ASSERT_TRUE(s.index_note(make_note(note_value(4))));
        const Answer space_before = ask(s, query_from({{"space_id", "S"}}));
        const Answer tag_before = ask(s, query_from({{"space_id", "S"}, {"tags", {"a"}}}));
        size_t given = 0;
        auto indexed = s.index_parts([&]() -> Part {
            if (given == fail_at) return quilm_core::fail(quilm_core::QError::msg(failure));
            std::vector<Note> part;
            for (int n : {given == 0 ? 1 : 5, given == 0 ? 2 : 6}) {
                part.push_back(make_note(note_value(n)));
            }
            ++given;
            return part;
        });
        ASSERT_FALSE(indexed);
        EXPECT_EQ(indexed.error().display(), quilm_core::QError::msg(failure).display());
        EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM notes")[0][0], "2");
        EXPECT_EQ(rows(s.conn(), "SELECT COUNT(*) FROM objects")[0][0], "2");
        EXPECT_EQ(ask(s, query_from({{"space_id", "S"}})), space_before);
        EXPECT_EQ(ask(s, query_from({{"space_id", "S"}, {"tags", {"a"}}})), tag_before);
        expect_lean_as_general(s, "after the failed part");
        ASSERT_TRUE(s.index_note(make_note(note_value(6))));
        EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"a", 1}}));
    }
}

// Ids are ordered by their bytes, unsigned, a prefix first: among them ids alike in their first
// 8 or 16 bytes, short ones, and bytes above 0x7f.
TEST(Facts, IdsComeInByteOrder) {
    Search s = new_search();
    const std::vector<std::string> ids = {"abcdefghijklmnop1", "ab", "\xc3\xa9",         "abcdefgh",
                                          "abcdefghijklmnop0", "Z",  "abcdefghijklmnop", "a",
                                          "abcdefgh0"};
    for (const std::string& id : ids) {
        ASSERT_TRUE(s.index_note(make_note({{"id", id}, {"tags", {"k"}}, {"text", "w"}}))) << id;
    }
    const std::vector<std::string> up = {"Z",
                                         "a",
                                         "ab",
                                         "abcdefgh",
                                         "abcdefgh0",
                                         "abcdefghijklmnop",
                                         "abcdefghijklmnop0",
                                         "abcdefghijklmnop1",
                                         "\xc3\xa9"};
    for (const Value& v : {Value{{"space_id", "S"}, {"text", "w"}, {"sort_direction", "asc"}},
                           Value{{"space_id", "S"}, {"tags", {"k"}}, {"sort_direction", "asc"}}}) {
        auto found = s.find(query_from(v));
        ASSERT_TRUE(found) << err_text(found);
        EXPECT_EQ(found->ids, up) << v.dump();
        Value down = v;
        down["sort_direction"] = "desc";
        down["per_page"] = 4;
        down["page"] = 2;
        found = s.find(query_from(down));
        ASSERT_TRUE(found) << err_text(found);
        EXPECT_EQ(found->ids, (std::vector<std::string>(up.rbegin() + 4, up.rbegin() + 8)))
            << down.dump();
    }
    expect_lean_as_general(s, "odd ids");
}

// An unindex stopped after the tag rows went leaves the note without tags, here as in the tables.
TEST(Facts, AnUnindexStoppedPartWayLeavesWhatTheTablesHold) {
    Search s = new_search();
    for (int n = 1; n <= 6; ++n) ASSERT_TRUE(s.index_note(make_note(note_value(n)))) << n;
    ASSERT_TRUE(s.conn().execute(
        "CREATE TEMP TRIGGER stuck BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'stuck'); "
        "END"));
    ASSERT_FALSE(s.unindex_note(make_note(note_value(2))));
    ASSERT_TRUE(s.conn().execute("DROP TRIGGER stuck"));
    EXPECT_EQ(space_tags(s, "S"), (std::vector<TagCount>{{"a", 2}, {"b", 1}, {"c", 1}}));
    expect_lean_as_general(s, "after the unindex stopped");
    // Repeated, it goes through.
    ASSERT_TRUE(s.unindex_note(make_note(note_value(2))));
    expect_lean_as_general(s, "unindexed");
}

}  // namespace

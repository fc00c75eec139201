// The note search at 10,000, 100,000, 300,000 and 1,000,000 notes in one space, each search
// beside the least SQL statement it needs, run on the very same tables.
//
// Notes: generated (corpus.h: about 500 bytes of text from 5,000 words of Zipf-like frequency,
// 0-4 of 200 tags), 20 boards, all in one space, indexed at once into a search::Search
// (index_notes, as a start of sync does). The searches, each as the host asks it: Search::find
// (first page of 50, highest id first, and the total) and Search::find_tags (the tags of every
// match). Each iteration takes the next query of a list, so that no search finds
// the previous one's matches still at hand:
//   one_word      a word of rank 200-263 (about 4% of the notes)
//   common_word   a word of rank 16-31 (about a third of the notes)
//   two_words     two words of ranks 30-160
//   phrase        two frequent words as a phrase
//   tag           one tag of rank 5-68
//   space         the whole space; before each search one note is indexed anew (not timed), as
//                 when the host lists the space again after a change came in
// The bare side: one plain statement through the SQLite C interface on the search's own
// connection (the same tables, indexes and pages in memory), every row stepped and its column
// read as stored. It is the least statement that gives what the search asks SQLite for (its
// matching row numbers, or for the whole space its page), read from an index alone with nothing
// sorted (each plan a search of an index or the full-text index, no temporary tree):
//   one_word, common_word, two_words
//               the matching row numbers from the full-text index: "SELECT docid FROM objects
//               WHERE content MATCH ?", the search's own statement (no stored column read)
//   phrase      the same statement with the phrase: the least SQL that gives a phrase's notes.
//               The search asks SQLite nothing for it (its phrase index finds them in memory),
//               so vs_bare below 1 is how much less it spends than the plain lookup
//   tag         the tag's note rows from the index by tag: "SELECT DISTINCT id FROM notes_tags
//               WHERE tag = ?", the search's own statement (DISTINCT: a note may carry a tag
//               twice; the index gives the rows in order, so nothing is sorted)
//   space       the first page from the index by space: "SELECT id FROM notes WHERE space_id = ?
//               ORDER BY id DESC LIMIT 50" (the last 50 entries of the index, no sort); the
//               search asks SQLite nothing, it reads its page, total and tag counts from memory
// Everything else of the answer (which matches are in the space, their order, the total, the
// tags) costs the search work of its own; the bare side does none of it, so vs_bare is what the
// whole answer costs over the least SQL that any answer must run: the same result in the same
// tables, as a hand-written program would ask for it. The whole answer in SQL alone
// (page, COUNT(*) and the tag counts of every match by GROUP BY, each the least statement for its
// part) is run once per query before timing: its result must equal the
// search's (ids, total, tags), and its time is ms_sql.
// Counters: ms (per search), ms_bare, vs_bare (ms / ms_bare), ms_sql, matches (the total of the
// last query). Each side runs first every other iteration.
//   Index  indexing 100,000 notes (Search::index_notes) against the bare inserts of the same rows
//          into a database of the same tables (prepared once, values made beforehand, indexes
//          built at the end). tables_mib: the memory SQLite holds for the search's tables and
//          full-text index; phrase_mib: what its phrase index holds beside them.
// The 1,000,000-note searches build their notes once per process and run only when a filter
// names them (--benchmark_filter=/1000000/); by default they are left out. For stable figures:
// --benchmark_repetitions=3 (the medians are the result).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corpus.h"
#include "models/model.h"
#include "models/note.h"
#include "search/search.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

using quilm_core::models::note::Note;
using quilm_core::search::Query;
using quilm_core::search::Search;
using quilm_core::search::TagCount;

constexpr std::array<size_t, 4> SIZES = {10000, 100000, 300000, 1000000};
constexpr size_t INDEX_NOTES = 100000;
constexpr size_t QUERIES = 64;
constexpr const char* SPACE = "space-1";

// A prefix and a number, appended: g++ 12 warns falsely on `"n" + std::to_string(i)`.
std::string numbered(std::string prefix, uint64_t n) {
    prefix += std::to_string(n);
    return prefix;
}

std::string hex_id(uint64_t ms, uint32_t n) {
    char head[16];
    char tail[8];
    std::snprintf(head, sizeof head, "%012llx", static_cast<unsigned long long>(ms));
    std::snprintf(tail, sizeof tail, "%04x", n & 0xffff);
    return std::string(head) + std::string(64, 'b') + tail;
}

std::vector<Note> make_notes(const quilm_bench::Vocabulary& vocabulary, size_t count) {
    // Named once: assigning the literals in the loop trips a false g++ 12 -Wrestrict.
    const std::string space = SPACE;
    const std::string user = "7";
    std::mt19937_64 rng(42);
    std::vector<Note> notes;
    notes.reserve(count);
    for (size_t n = 0; n < count; ++n) {
        Note note;
        note.id = hex_id(1700000000000ULL + n * 7, static_cast<uint32_t>(n));
        note.space_id = space;
        note.user_id = user;
        note.board_id = numbered("board-", rng() % 20);
        vocabulary.fill(note, rng, n);
        notes.push_back(std::move(note));
    }
    return notes;
}

// ---- plain statements ----------------------------------------------------------------------

class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) {
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) == SQLITE_OK, sql.c_str());
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Binds the texts to the first placeholders, in order.
    Stmt& bind(std::initializer_list<const std::string*> texts) {
        int i = 1;
        for (const std::string* t : texts) {
            sqlite3_bind_text(s_, i++, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
        }
        return *this;
    }
    // Steps through every row, handing each to `row`.
    template <class F>
    void each(F&& row) {
        int rc = 0;
        while ((rc = sqlite3_step(s_)) == SQLITE_ROW) row(s_);
        check(rc == SQLITE_DONE, "a plain statement");
        sqlite3_reset(s_);
    }
    sqlite3_stmt* handle() const { return s_; }
    // Steps through every row, reading column 0 as it is stored (a row number or a text).
    size_t all() {
        size_t n = 0;
        each([&n](sqlite3_stmt* s) {
            if (sqlite3_column_type(s, 0) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
            }
            ++n;
        });
        return n;
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

std::string text_of(sqlite3_stmt* s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, column))) : "";
}

enum class Kind { OneWord, CommonWord, TwoWords, Phrase, Tag, Space };

struct Answer {
    std::vector<std::string> ids;
    int64_t total = 0;
    std::vector<TagCount> tags;
    bool operator==(const Answer&) const = default;
};

// The matches of a kind as the part of a statement that selects notes n (row numbers of notes
// in the space): from the full-text index, from the tag's rows, or the whole space. ?1 is the
// text or tag, ?2 the space.
std::string matches_of(Kind kind) {
    switch (kind) {
        case Kind::Tag:
            return "(SELECT DISTINCT id AS r FROM notes_tags WHERE tag = ?1) m "
                   "CROSS JOIN notes n ON n.rowid = m.r WHERE n.space_id = ?2";
        case Kind::Space:
            return "notes n WHERE n.space_id = ?2";
        default:
            return "objects CROSS JOIN notes n ON n.rowid = objects.docid "
                   "WHERE objects.content MATCH ?1 AND n.space_id = ?2";
    }
}

// The bare statement of a kind and its whole answer in SQL alone, prepared on the search's
// connection.
struct Bare {
    Kind kind;
    Stmt lookup;
    Stmt page;
    Stmt total;
    Stmt tags;

    Bare(sqlite3* db, Kind k)
        : kind(k),
          lookup(db, k == Kind::Tag     ? "SELECT DISTINCT id FROM notes_tags WHERE tag = ?1"
                     : k == Kind::Space ? "SELECT id FROM notes WHERE space_id = ?1 "
                                          "ORDER BY id DESC LIMIT 50"
                                        : "SELECT docid FROM objects WHERE content MATCH ?1"),
          page(db, "SELECT n.id FROM " + matches_of(k) + " ORDER BY n.id DESC LIMIT 50"),
          total(db, "SELECT COUNT(*) FROM " + matches_of(k)),
          tags(db, "SELECT g.tag, COUNT(*) FROM (SELECT n.rowid AS r FROM " + matches_of(k) +
                       ") w CROSS JOIN notes_tags g ON g.id = w.r GROUP BY g.tag "
                       "ORDER BY 2 DESC, 1 ASC") {}

    void run_lookup(const std::string& what, const std::string& space) {
        if (kind == Kind::Space) {
            benchmark::DoNotOptimize(lookup.bind({&space}).all());
        } else {
            benchmark::DoNotOptimize(lookup.bind({&what}).all());
        }
    }
    Answer run_sql(const std::string& what, const std::string& space) {
        Answer a;
        page.bind({&what, &space}).each([&a](sqlite3_stmt* s) { a.ids.push_back(text_of(s, 0)); });
        total.bind({&what, &space}).each([&a](sqlite3_stmt* s) {
            a.total = sqlite3_column_int64(s, 0);
        });
        tags.bind({&what, &space}).each([&a](sqlite3_stmt* s) {
            a.tags.emplace_back(text_of(s, 0), sqlite3_column_int(s, 1));
        });
        return a;
    }
};

// ---- the notes of one size -----------------------------------------------------------------

struct World {
    explicit World(size_t n) : size(n) {
        auto s = Search::create();
        check(s.has_value(), "Search::create");
        search.emplace(std::move(*s));
        const std::vector<Note> notes = make_notes(vocabulary, size);
        auto indexed = search->index_notes(notes);
        check(indexed && *indexed == size, "index_notes");
        for (size_t i = 0; i < QUERIES; ++i) again.push_back(notes[(i * 7919) % size]);
    }

    size_t size;
    quilm_bench::Vocabulary vocabulary;
    std::optional<Search> search;
    // Notes indexed anew between the whole-space searches.
    std::vector<Note> again;
};

std::unique_ptr<World> the_world;

// The notes of `size`, built at the first search of that size; one size at a time is kept.
World& world(size_t size) {
    if (the_world && the_world->size == size) return *the_world;
    the_world.reset();
    the_world = std::make_unique<World>(size);
    return *the_world;
}

struct Case {
    Query query;
    std::string bare;  // the text or tag given to the plain statements
};

std::vector<Case> cases(const World& w, Kind kind) {
    const auto& words = w.vocabulary.words;
    std::vector<Case> out;
    const size_t count = kind == Kind::CommonWord ? 16 : kind == Kind::Space ? 1 : QUERIES;
    for (size_t i = 0; i < count; ++i) {
        Case c;
        c.query.space_id = SPACE;
        switch (kind) {
            case Kind::OneWord:
                c.query.text = words[200 + i];
                break;
            case Kind::CommonWord:
                c.query.text = words[16 + i];
                break;
            case Kind::TwoWords:
                c.query.text = words[30 + i] + " " + words[40 + 2 * i];
                break;
            case Kind::Phrase:
                c.query.text = "\"" + words[i % 8] + " " + words[8 + i] + "\"";
                break;
            case Kind::Tag:
                c.query.tags = {w.vocabulary.tags[5 + i]};
                break;
            case Kind::Space:
                break;
        }
        c.bare = c.query.text ? *c.query.text : (c.query.tags.empty() ? "" : c.query.tags[0]);
        out.push_back(std::move(c));
    }
    return out;
}

Answer ask(Search& s, const Query& q) {
    auto found = s.find(q);
    check(found.has_value(), "find");
    auto tags = s.find_tags(q);
    check(tags.has_value(), "find_tags");
    return {std::move(found->ids), found->total, std::move(*tags)};
}

void again(World& w, size_t i) {
    const Note& n = w.again[i % w.again.size()];
    check(w.search->unindex_note(n).has_value(), "unindex_note");
    check(w.search->index_note(n).has_value(), "index_note");
}

// The answer in SQL alone, per size and kind: checked against the search's answers once per
// process, and its mean time over the queries checked.
std::map<std::pair<size_t, Kind>, double> sql_ms;

double check_against_sql(World& w, Bare& bare, const std::vector<Case>& list, size_t size) {
    // Past 100,000 notes a few queries are checked: their answer in SQL takes seconds.
    const size_t count = size <= 100000 ? list.size() : std::min<size_t>(list.size(), 8);
    const std::string space = SPACE;
    double t = 0;
    for (size_t i = 0; i < count; ++i) {
        const Case& c = list[i];
        const Answer lib = ask(*w.search, c.query);
        Answer sql;
        t += timed([&] { sql = bare.run_sql(c.bare, space); });
        if (!(lib == sql)) {
            std::fprintf(stderr,
                         "%zu notes, query %s: %zu ids, total %lld, %zu tags; in SQL: %zu ids, "
                         "total %lld, %zu tags\n",
                         size, c.bare.c_str(), lib.ids.size(), static_cast<long long>(lib.total),
                         lib.tags.size(), sql.ids.size(), static_cast<long long>(sql.total),
                         sql.tags.size());
            check(false, "the search's answer equal to the one in SQL");
        }
    }
    return 1000.0 * t / static_cast<double>(count);
}

void BM_Search(benchmark::State& state, size_t size, Kind kind) {
    World& w = world(size);
    const std::vector<Case> list = cases(w, kind);
    Bare bare(w.search->conn().handle(), kind);
    const std::string space = SPACE;
    auto [checked, fresh] = sql_ms.try_emplace({size, kind}, 0.0);
    if (fresh) checked->second = check_against_sql(w, bare, list, size);
    // One pass first, so that no side pays for pages touched the first time.
    for (const Case& c : list) {
        benchmark::DoNotOptimize(ask(*w.search, c.query));
        bare.run_lookup(c.bare, space);
    }
    size_t i = 0;
    double t_lib = 0, t_bare = 0;
    int64_t matches = 0;
    for (auto _ : state) {
        const Case& c = list[i % list.size()];
        if (kind == Kind::Space) again(w, i);
        // Each side goes first every other time: the second finds the first one's pages at hand.
        const bool bare_first = i % 2 == 1;
        ++i;
        if (bare_first) t_bare += timed([&] { bare.run_lookup(c.bare, space); });
        Answer answer;  // freed after the clock stops, as the bare side keeps nothing
        const double l = timed([&] { answer = ask(*w.search, c.query); });
        matches = answer.total;
        if (!bare_first) t_bare += timed([&] { bare.run_lookup(c.bare, space); });
        t_lib += l;
        state.SetIterationTime(l);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = 1000.0 * t_lib / n;
    state.counters["ms_bare"] = 1000.0 * t_bare / n;
    state.counters["vs_bare"] = t_lib / t_bare;
    state.counters["ms_sql"] = checked->second;
    state.counters["matches"] = static_cast<double>(matches);
}

// ---- indexing ------------------------------------------------------------------------------

// The tables of the search filled with the same rows through the C interface.
class RawDb {
public:
    RawDb() { check(sqlite3_open_v2(":memory:", &db_, 0x8046, nullptr) == SQLITE_OK, "open"); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }

    struct Row {
        std::string id, board, type, content;
        int64_t created, mod, color;
        std::vector<std::string> tags;
    };
    void fill(const std::vector<Row>& rows) {
        exec("CREATE VIRTUAL TABLE objects USING fts4 (id VARCHAR(64) PRIMARY KEY, content TEXT)");
        exec(
            "CREATE TABLE notes (id VARCHAR(64) PRIMARY KEY, space_id VARCHAR(96), board_id "
            "VARCHAR(96), has_file BOOL, created INTEGER, mod INTEGER, type VARCHAR(32), color "
            "INTEGER, url VARCHAR(256))");
        exec("CREATE TABLE notes_tags (id ROWID, note_id VARCHAR(64), tag VARCHAR(128))");
        Stmt note(db_,
                  "INSERT INTO notes (id, space_id, board_id, has_file, created, mod, type, "
                  "color, url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Stmt tag(db_, "INSERT INTO notes_tags (id, note_id, tag) VALUES (?, ?, ?)");
        Stmt fts(db_, "INSERT OR REPLACE INTO objects (docid, id, content) VALUES (?, ?, ?)");
        exec("BEGIN");
        const std::string space = SPACE;
        for (const Row& r : rows) {
            note.bind({&r.id, &space, &r.board});
            sqlite3_stmt* s = note.handle();
            sqlite3_bind_int64(s, 4, 0);
            sqlite3_bind_int64(s, 5, r.created);
            sqlite3_bind_int64(s, 6, r.mod);
            sqlite3_bind_text(s, 7, r.type.data(), static_cast<int>(r.type.size()), SQLITE_STATIC);
            sqlite3_bind_int64(s, 8, r.color);
            sqlite3_bind_null(s, 9);
            note.each([](sqlite3_stmt*) {});
            const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
            for (const std::string& t : r.tags) {
                sqlite3_bind_int64(tag.handle(), 1, row);
                sqlite3_bind_text(tag.handle(), 2, r.id.data(), static_cast<int>(r.id.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_text(tag.handle(), 3, t.data(), static_cast<int>(t.size()),
                                  SQLITE_STATIC);
                tag.each([](sqlite3_stmt*) {});
            }
            sqlite3_bind_int64(fts.handle(), 1, row);
            sqlite3_bind_text(fts.handle(), 2, r.id.data(), static_cast<int>(r.id.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(fts.handle(), 3, r.content.data(), static_cast<int>(r.content.size()),
                              SQLITE_STATIC);
            fts.each([](sqlite3_stmt*) {});
        }
        exec("CREATE INDEX notes_tags_by_note ON notes_tags (id, tag)");
        exec("CREATE INDEX notes_tags_by_tag ON notes_tags (tag, id)");
        exec("CREATE INDEX notes_by_space ON notes (space_id, id)");
        exec("COMMIT");
    }

private:
    sqlite3* db_ = nullptr;
};

std::string content_of(const Note& n) {
    std::string tags;
    for (const auto& t : *n.tags) tags += (tags.empty() ? "" : " ") + t;
    return *n.title + " " + *n.text + " " + tags + " " + n.url.value_or("") + " ";
}

void BM_Index(benchmark::State& state) {
    const quilm_bench::Vocabulary vocabulary;
    const std::vector<Note> notes = make_notes(vocabulary, INDEX_NOTES);
    std::vector<RawDb::Row> rows;
    rows.reserve(notes.size());
    for (const Note& n : notes) {
        rows.push_back({*n.id, *n.board_id, n.type.value_or("text"), content_of(n),
                        *quilm_core::model_id::id_timestamp(*n.id), *n.mod, *n.color, *n.tags});
    }
    double t_lib = 0, t_raw = 0, tables = 0, phrases = 0;
    for (auto _ : state) {
        std::optional<Search> built;
        const sqlite3_int64 before = sqlite3_memory_used();
        double l = timed([&] {
            auto s = Search::create();
            check(s.has_value(), "create");
            auto n = s->index_notes(notes);
            check(n && *n == INDEX_NOTES, "index_notes");
            built.emplace(std::move(*s));
        });
        tables = static_cast<double>(sqlite3_memory_used() - before) / (1024.0 * 1024.0);
        phrases = static_cast<double>(built->phrase_index_bytes()) / (1024.0 * 1024.0);
        // Closed within the time, as the bare database is.
        l += timed([&] { built.reset(); });
        t_raw += timed([&] {
            RawDb r;
            r.fill(rows);
        });
        t_lib += l;
        state.SetIterationTime(l);
    }
    state.counters["vs_raw"] = t_lib / t_raw;
    state.counters["tables_mib"] = tables;
    state.counters["phrase_mib"] = phrases;
    state.counters["notes_per_s"] =
        static_cast<double>(INDEX_NOTES) * static_cast<double>(state.iterations()) / t_lib;
}

void register_all() {
    benchmark::RegisterBenchmark("BM_Index/100000", BM_Index)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    const std::array<std::pair<const char*, Kind>, 6> kinds = {{{"one_word", Kind::OneWord},
                                                                {"common_word", Kind::CommonWord},
                                                                {"two_words", Kind::TwoWords},
                                                                {"phrase", Kind::Phrase},
                                                                {"tag", Kind::Tag},
                                                                {"space", Kind::Space}}};
    for (size_t size : SIZES) {
        // Counted out rather than timed out, so that every size goes through the same queries
        // in every repetition.
        const int iterations = size <= 10000    ? 256
                               : size <= 100000 ? 128
                               : size <= 300000 ? 64
                                                : 32;
        for (const auto& [name, kind] : kinds) {
            const std::string full = std::string("BM_Search/") + name + "/" + std::to_string(size);
            // The whole space takes some microseconds a search; its first thousand or so after
            // the notes were indexed take up to twice that (the allocator and the caches settling
            // in), so it runs long enough for those to weigh little.
            benchmark::RegisterBenchmark(full.c_str(), BM_Search, size, kind)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(kind == Kind::Space ? 8192 : iterations);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    // Without a filter the largest size stays out: building its notes alone takes minutes.
    std::vector<char*> args(argv, argv + argc);
    std::string skip_largest = "--benchmark_filter=-/1000000/";
    if (std::none_of(args.begin(), args.end(), [](const char* a) {
            return std::strncmp(a, "--benchmark_filter", 18) == 0;
        })) {
        args.push_back(skip_largest.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_world.reset();
    return 0;
}

// The note search index against the bare SQLite statements it rests on, in one run.
//
// 100,000 generated notes of about 500 bytes of text each (5,000 words with a Zipf-like
// frequency, 0-4 of 200 tags, 20 boards, one space) are indexed once into a search::Search and,
// with the same statements through the SQLite C interface, into a second in-memory database of
// the same tables and indexes (the baseline). The queries: one word of rank 200-263 (a few
// thousand matches), one common word of rank 10-73 (tens of thousands), two words of ranks 30-
// 160, a phrase of two frequent words, one tag of rank 5-68, and the whole space. Then:
//   Index          indexing the 100,000 notes (Search::index_notes, one transaction) against
//                  the bare inserts of the same rows (prepared once, values made beforehand)
//   Search/<kind>  one search as the host asks it: Search::find (first page of 50 and total)
//                  plus Search::find_tags, against the bare statement it rests on:
//                    text kinds: "SELECT id FROM objects WHERE content MATCH ? ORDER BY id ASC",
//                                every row read
//                    tag:        "SELECT id FROM notes_tags WHERE tag IN (?) GROUP BY id
//                                HAVING COUNT(DISTINCT tag) = ?", every row read
//                    space:      "SELECT id FROM notes WHERE space_id = ?", every row read
//                  Each iteration takes the next query of a list of 64, so that no search
//                  finds the previous one's full-text matches still at hand.
// Counters: vs_raw (time of the search / time of the bare statement), matches (the total of the
// last query), ms (milliseconds per search), ms_find (of which Search::find), ms_bare
// (milliseconds per bare statement).
// For stable figures: --benchmark_repetitions=5 (the medians are the result).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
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

constexpr size_t kNotes = 100000;
constexpr size_t kQueries = 64;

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

struct Corpus {
    std::vector<std::string> words;
    std::vector<std::string> tags;
    std::vector<Note> notes;
};

Corpus make_corpus() {
    Corpus c;
    const quilm_bench::Vocabulary vocabulary;
    c.words = vocabulary.words;
    c.tags = vocabulary.tags;
    // Named once: assigning the literals in the loop trips a false g++ 12 -Wrestrict.
    const std::string space = "space-1";
    const std::string user = "7";
    std::mt19937_64 rng(42);
    c.notes.reserve(kNotes);
    for (size_t n = 0; n < kNotes; ++n) {
        Note note;
        note.id = hex_id(1700000000000ULL + n * 7, static_cast<uint32_t>(n));
        note.space_id = space;
        note.user_id = user;
        note.board_id = numbered("board-", rng() % 20);
        vocabulary.fill(note, rng, n);
        c.notes.push_back(std::move(note));
    }
    return c;
}

std::string content_of(const Note& n) {
    std::string tags;
    for (const auto& t : *n.tags) tags += (tags.empty() ? "" : " ") + t;
    return *n.title + " " + *n.text + " " + tags + " " + n.url.value_or("") + " ";
}

// The same tables filled with the same rows through the C interface.
class RawDb {
public:
    RawDb() { check(sqlite3_open_v2(":memory:", &db_, 0x8046, nullptr) == SQLITE_OK, "open"); }
    ~RawDb() {
        for (auto* s : stmts_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK, sql);
        stmts_.push_back(s);
        return s;
    }
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    sqlite3* db() { return db_; }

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
        exec("CREATE INDEX notes_tags_by_note ON notes_tags (id, tag)");
        exec("CREATE INDEX notes_tags_by_tag ON notes_tags (tag, id)");
        sqlite3_stmt* note = prepare(
            "INSERT INTO notes (id, space_id, board_id, has_file, created, mod, type, color, url) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        sqlite3_stmt* tag = prepare("INSERT INTO notes_tags (id, note_id, tag) VALUES (?, ?, ?)");
        sqlite3_stmt* fts =
            prepare("INSERT OR REPLACE INTO objects (docid, id, content) VALUES (?, ?, ?)");
        exec("BEGIN");
        for (const Row& r : rows) {
            sqlite3_bind_text(note, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
            sqlite3_bind_text(note, 2, "space-1", -1, SQLITE_STATIC);
            sqlite3_bind_text(note, 3, r.board.data(), static_cast<int>(r.board.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(note, 4, 0);
            sqlite3_bind_int64(note, 5, r.created);
            sqlite3_bind_int64(note, 6, r.mod);
            sqlite3_bind_text(note, 7, r.type.data(), static_cast<int>(r.type.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(note, 8, r.color);
            sqlite3_bind_null(note, 9);
            check(sqlite3_step(note) == SQLITE_DONE, "insert note");
            sqlite3_reset(note);
            const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
            for (const std::string& t : r.tags) {
                sqlite3_bind_int64(tag, 1, row);
                sqlite3_bind_text(tag, 2, r.id.data(), static_cast<int>(r.id.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_text(tag, 3, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
                check(sqlite3_step(tag) == SQLITE_DONE, "insert tag");
                sqlite3_reset(tag);
            }
            sqlite3_bind_int64(fts, 1, row);
            sqlite3_bind_text(fts, 2, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
            sqlite3_bind_text(fts, 3, r.content.data(), static_cast<int>(r.content.size()),
                              SQLITE_STATIC);
            check(sqlite3_step(fts) == SQLITE_DONE, "insert text");
            sqlite3_reset(fts);
        }
        exec("COMMIT");
    }

    // Steps the statement through every row, reading column 0 as text.
    size_t all_rows(sqlite3_stmt* s) {
        size_t n = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
            ++n;
        }
        sqlite3_reset(s);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> stmts_;
};

std::vector<RawDb::Row> raw_rows(const Corpus& c) {
    std::vector<RawDb::Row> rows;
    rows.reserve(c.notes.size());
    for (const Note& n : c.notes) {
        rows.push_back({*n.id, *n.board_id, n.type.value_or("text"), content_of(n),
                        *quilm_core::models::model::id_timestamp(*n.id), *n.mod, *n.color,
                        *n.tags});
    }
    return rows;
}

struct World {
    Corpus corpus = make_corpus();
    std::vector<RawDb::Row> rows = raw_rows(corpus);
    Search search = [this] {
        auto s = Search::create();
        check(s.has_value(), "Search::create");
        auto n = s->index_notes(corpus.notes);
        check(n && *n == kNotes, "index_notes");
        return std::move(*s);
    }();
    RawDb raw = [this] {
        RawDb r;
        r.fill(rows);
        return r;
    }();
};

World& world() {
    static World* w = new World();
    return *w;
}

// ---- indexing ----------------------------------------------------------------------------------

void BM_Index(benchmark::State& state) {
    World& w = world();
    double t_lib = 0, t_raw = 0;
    for (auto _ : state) {
        const double l = timed([&] {
            auto s = Search::create();
            check(s.has_value(), "create");
            auto n = s->index_notes(w.corpus.notes);
            check(n && *n == kNotes, "index_notes");
        });
        t_raw += timed([&] {
            RawDb r;
            r.fill(w.rows);
        });
        t_lib += l;
        state.SetIterationTime(l);
    }
    state.counters["vs_raw"] = t_lib / t_raw;
    state.counters["notes_per_s"] =
        static_cast<double>(kNotes) * static_cast<double>(state.iterations()) / t_lib;
}
BENCHMARK(BM_Index)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- searches ----------------------------------------------------------------------------------

enum class Kind { OneWord, CommonWord, TwoWords, Phrase, Tag, Space };

struct Case {
    Query query;
    std::string bare;  // the text (or tag) given to the bare statement
};

std::vector<Case> cases(Kind kind) {
    const World& w = world();
    const auto& words = w.corpus.words;
    std::vector<Case> out;
    for (size_t i = 0; i < kQueries; ++i) {
        Case c;
        c.query.space_id = "space-1";
        switch (kind) {
            case Kind::OneWord:
                c.query.text = words[200 + i];
                break;
            case Kind::CommonWord:
                c.query.text = words[10 + i];
                break;
            case Kind::TwoWords:
                c.query.text = words[30 + i] + " " + words[40 + 2 * i];
                break;
            case Kind::Phrase:
                c.query.text = "\"" + words[i % 8] + " " + words[8 + i] + "\"";
                break;
            case Kind::Tag:
                c.query.tags = {w.corpus.tags[5 + i]};
                break;
            case Kind::Space:
                break;
        }
        c.bare = c.query.text ? *c.query.text : (c.query.tags.empty() ? "" : c.query.tags[0]);
        out.push_back(std::move(c));
    }
    return out;
}

void BM_Search(benchmark::State& state, Kind kind) {
    World& w = world();
    const std::vector<Case> list = cases(kind);
    sqlite3_stmt* bare = nullptr;
    switch (kind) {
        case Kind::Tag:
            bare = w.raw.prepare(
                "SELECT id FROM notes_tags WHERE tag IN (?) GROUP BY id "
                "HAVING COUNT(DISTINCT tag) = ?");
            break;
        case Kind::Space:
            bare = w.raw.prepare("SELECT id FROM notes WHERE space_id = ?");
            break;
        default:
            bare = w.raw.prepare("SELECT id FROM objects WHERE content MATCH ? ORDER BY id ASC");
    }
    size_t i = 0;
    double t_lib = 0, t_raw = 0;
    int32_t matches = 0;
    double t_find = 0;
    auto lib = [&](const Case& c) {
        t_find += timed([&] {
            auto found = w.search.find(c.query);
            check(found.has_value(), "find");
            matches = found->total;
        });
        auto tags = w.search.find_tags(c.query);
        check(tags.has_value(), "find_tags");
        benchmark::DoNotOptimize(tags->data());
    };
    auto raw = [&](const Case& c) {
        sqlite3_bind_text(bare, 1, kind == Kind::Space ? "space-1" : c.bare.c_str(), -1,
                          SQLITE_TRANSIENT);
        if (kind == Kind::Tag) sqlite3_bind_int(bare, 2, 1);
        benchmark::DoNotOptimize(w.raw.all_rows(bare));
    };
    // One pass over the queries first, so that no side pays for pages touched the first time.
    for (const Case& c : list) {
        lib(c);
        raw(c);
    }
    t_find = 0;
    for (auto _ : state) {
        const Case& a = list[i++ % list.size()];
        const Case& b = list[i++ % list.size()];
        double l = timed([&] { lib(a); });
        t_raw += timed([&] { raw(a); });
        t_raw += timed([&] { raw(b); });
        l += timed([&] { lib(b); });
        t_lib += l;
        state.SetIterationTime(l / 2);
    }
    state.counters["vs_raw"] = t_lib / t_raw;
    state.counters["matches"] = matches;
    state.counters["ms"] = 1000.0 * t_lib / (2.0 * static_cast<double>(state.iterations()));
    state.counters["ms_find"] = 1000.0 * t_find / (2.0 * static_cast<double>(state.iterations()));
    state.counters["ms_bare"] = 1000.0 * t_raw / (2.0 * static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Search, one_word, Kind::OneWord)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, common_word, Kind::CommonWord)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_words, Kind::TwoWords)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, phrase, Kind::Phrase)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, tag, Kind::Tag)->UseManualTime()->Unit(benchmark::kMillisecond);
// The space's own search takes a fraction of a millisecond, its bare statement tens: left to
// itself the library would run thousands of iterations of the bare side for each repetition.
BENCHMARK_CAPTURE(BM_Search, space, Kind::Space)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(400);

}  // namespace

BENCHMARK_MAIN();

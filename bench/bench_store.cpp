// The document store and the full-text index against the bare SQLite statements they rest on,
// in one run.
//
// Each benchmark times the library call and its baselines alternately within the same
// iterations (order A B C C B A), each side on its own database with the same contents, and
// reports the ratios as counters:
//   vs_raw        the same SQL statements through the SQLite C interface, prepared once, with
//                 the values (and for writes the JSON text) made before the clock starts; rows
//                 read as text only
//   vs_raw_parse  the raw statements plus reading each row's JSON text into a value, which every
//                 caller of a document lookup needs (lookups only)
// us and us_bare are one call of the library and of its fair bare side: the raw statements for
// writes, the raw statements with the JSON read for lookups, which is what a hand-written store
// needs for the same result. In-memory databases on both sides, so the figures show the layer's
// cost, not the disk's.
// For stable figures: --benchmark_repetitions=10 (the medians of the ratios are the result).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brenz/brenz.h"
#include "delvanor/delvanor.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

using brenz::Brenz;
using brenz::Value;
using brenz::sqlite::Connection;

// A prefix and a number, appended: g++ 12 warns falsely on `"n" + std::to_string(i)`.
std::string numbered(std::string prefix, size_t n) {
    prefix += std::to_string(n);
    return prefix;
}

// Runs the library call and up to two baselines alternately; the manual time is the library's.
template <class Lib, class Raw, class RawParse>
void paired(benchmark::State& state, Lib lib, Raw raw, RawParse raw_parse, bool with_parse) {
    double t_lib = 0, t_raw = 0, t_parse = 0;
    for (auto _ : state) {
        double l = timed(lib);
        t_raw += timed(raw);
        if (with_parse) t_parse += timed(raw_parse) + timed(raw_parse);
        t_raw += timed(raw);
        l += timed(lib);
        t_lib += l;
        state.SetIterationTime(l / 2);
    }
    // The bare side of a lookup reads its rows' JSON too: every caller of one needs the value.
    const double calls = 2.0 * static_cast<double>(state.iterations());
    state.counters["us"] = 1e6 * t_lib / calls;
    state.counters["us_bare"] = 1e6 * (with_parse ? t_parse : t_raw) / calls;
    state.counters["vs_raw"] = t_lib / t_raw;
    if (with_parse) state.counters["vs_raw_parse"] = t_lib / t_parse;
}

// ---- the bare statements -----------------------------------------------------------------------

class RawDb {
public:
    RawDb() { check(sqlite3_open_v2(":memory:", &db_, 0x8046, nullptr) == SQLITE_OK, "open"); }
    ~RawDb() {
        for (auto* s : stmts_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK, sql.c_str());
        stmts_.push_back(s);
        return s;
    }
    sqlite3* db() { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> stmts_;
};

// (Not "bind": std::bind, found through the std::string argument, would win for non-const texts.)
void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void run(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    check(rc == SQLITE_DONE, sqlite3_errmsg(sqlite3_db_handle(s)));
    sqlite3_reset(s);
}

// Steps through the rows, reading column `col` as text (and as a JSON value when asked).
size_t read_rows(sqlite3_stmt* s, int col, bool parse) {
    size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(s, col));
        if (parse) {
            auto v = ravo::parse_value(std::string_view(text, size));
            benchmark::DoNotOptimize(v);
        } else {
            benchmark::DoNotOptimize(text);
        }
        ++n;
    }
    sqlite3_reset(s);
    return n;
}

const char* SCHEMA_SQL =
    "CREATE TABLE brenz_objects (id VARCHAR(64) PRIMARY KEY, table_name VARCHAR(32), data TEXT);"
    "CREATE TABLE brenz_index (id INTEGER PRIMARY KEY, table_name VARCHAR(32), "
    "index_name VARCHAR(32), vals VARCHAR(256), object_id VARCHAR(64));"
    "CREATE INDEX brenz_idx_index ON brenz_index (table_name, index_name, vals);"
    "CREATE INDEX brenz_idx_index_obj ON brenz_index (table_name, object_id);";

// ---- data ---------------------------------------------------------------------------------------

Value schema() {
    return Value::parse(R"({"notes": {"indexes": [{"fields": ["space_id"]},
        {"fields": ["board_id"]}, {"fields": ["has_file"]}]}})");
}

// A board id as the server gives them: 24 hexadecimal digits.
std::string board_id(size_t b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08zx%016zx", (b * 2654435761u) & 0xffffffffu, b * 977);
    return buf;
}

std::string note_id(size_t i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%012zx%064x%04zx", i * 7919, 0xabcdefu, i & 0xffff);
    return buf;
}

struct Note {
    std::string id, board, json;
    Value doc;
};

std::vector<Note> make_notes(size_t n) {
    std::vector<Note> out;
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; ++i) {
        Note note;
        note.id = note_id(i);
        note.board = board_id(rng() % 100);
        note.doc = {
            {"id", note.id},          {"space_id", numbered("space", static_cast<size_t>(i % 3))},
            {"board_id", note.board}, {"has_file", i % 5 == 0},
            {"user_id", 42},          {"body", std::string(400, 'Q')}};
        note.json = *ravo::stringify(note.doc);
        out.push_back(std::move(note));
    }
    return out;
}

// The raw side's store of one note: the same five statements the store runs.
struct RawStore {
    explicit RawStore(RawDb& db)
        : object(db.prepare("INSERT OR REPLACE INTO brenz_objects (id, table_name, data) "
                            "VALUES ($1, $2, $3)")),
          drop(db.prepare("DELETE FROM brenz_index WHERE table_name = $1 AND object_id = $2")),
          row(db.prepare("INSERT INTO brenz_index (table_name, index_name, vals, object_id) "
                         "VALUES ($1, $2, $3, $4)")) {}

    void store(const Note& n) {
        static const std::string notes = "notes", space = "space_id", board = "board_id",
                                 file = "has_file", yes = "true", no = "false";
        bind_text(object, 1, n.id);
        bind_text(object, 2, notes);
        bind_text(object, 3, n.json);
        run(object);
        bind_text(drop, 1, notes);
        bind_text(drop, 2, n.id);
        run(drop);
        const std::string& space_value = n.doc["space_id"].get_ref<const std::string&>();
        const std::pair<const std::string*, const std::string*> rows[] = {
            {&space, &space_value},
            {&board, &n.board},
            {&file, n.doc["has_file"].get<bool>() ? &yes : &no}};
        for (const auto& [index, value] : rows) {
            bind_text(row, 1, notes);
            bind_text(row, 2, *index);
            bind_text(row, 3, *value);
            bind_text(row, 4, n.id);
            run(row);
        }
    }

    sqlite3_stmt* object;
    sqlite3_stmt* drop;
    sqlite3_stmt* row;
};

// A store and a raw database holding the same notes.
struct Pair {
    explicit Pair(size_t n) : notes(make_notes(n)), store(schema()) {
        conn.emplace(*Connection::open_memory());
        check(store.init(*conn).has_value(), "init");
        raw.exec(SCHEMA_SQL);
        RawStore raw_store(raw);
        for (const Note& note : notes) {
            check(store.store(*conn, "notes", note.doc).has_value(), "store");
            raw_store.store(note);
        }
    }
    std::vector<Note> notes;
    Brenz store;
    std::optional<Connection> conn;
    RawDb raw;
};

// ---- document store -----------------------------------------------------------------------------

void BM_store(benchmark::State& state) {
    const auto notes = make_notes(4096);
    const Brenz store(schema());
    auto conn = *Connection::open_memory();
    check(store.init(conn).has_value(), "init");
    RawDb raw;
    raw.exec(SCHEMA_SQL);
    RawStore raw_store(raw);
    size_t i = 0, j = 0;
    paired(
        state,
        [&] {
            check(store.store(conn, "notes", notes[i++ % notes.size()].doc).has_value(), "store");
        },
        [&] { raw_store.store(notes[j++ % notes.size()]); }, [] {}, false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_get(benchmark::State& state) {
    Pair p(10000);
    sqlite3_stmt* get =
        p.raw.prepare("SELECT data FROM brenz_objects WHERE id = $1 AND table_name = $2");
    const std::string notes = "notes";
    std::mt19937 rng(2);
    std::vector<size_t> order(4096);
    for (auto& o : order) o = rng() % p.notes.size();
    size_t i = 0, j = 0, k = 0;
    auto raw_get = [&](size_t& c, bool parse) {
        bind_text(get, 1, p.notes[order[c++ % order.size()]].id);
        bind_text(get, 2, notes);
        check(read_rows(get, 0, parse) == 1, "raw get");
    };
    paired(
        state,
        [&] {
            auto r = p.store.get(*p.conn, "notes", p.notes[order[i++ % order.size()]].id);
            check(r && *r, "get");
        },
        [&] { raw_get(j, false); }, [&] { raw_get(k, true); }, true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// About 100 of the 10000 notes share a board.
void BM_find(benchmark::State& state) {
    Pair p(10000);
    sqlite3_stmt* find = p.raw.prepare(
        "SELECT id, data FROM brenz_objects WHERE table_name = $1 AND id IN "
        "(SELECT object_id FROM brenz_index WHERE table_name = $1 AND index_name = $2 "
        "AND vals LIKE $3 ESCAPE '\\' AND vals >= $4 AND vals < $5) ORDER BY id ASC");
    const std::string notes = "notes", index = "board_id";
    std::vector<std::string> boards, patterns, lows, highs;
    for (size_t b = 0; b < 100; ++b) {
        boards.push_back(board_id(b));
        patterns.push_back(boards.back() + "%");  // hex digits need no escapes
        std::string low = boards.back(), high = boards.back();
        for (char& c : low) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        high.push_back('\xff');
        lows.push_back(low);
        highs.push_back(high);
    }
    size_t i = 0, j = 0, k = 0, found = 0;
    auto raw_find = [&](size_t& c, bool parse) {
        bind_text(find, 1, notes);
        bind_text(find, 2, index);
        bind_text(find, 3, patterns[c % patterns.size()]);
        bind_text(find, 4, lows[c % patterns.size()]);
        bind_text(find, 5, highs[c++ % patterns.size()]);
        read_rows(find, 1, parse);
    };
    paired(
        state,
        [&] {
            const std::vector<std::string> values{boards[i++ % boards.size()]};
            auto r = p.store.find(*p.conn, "notes", "board_id", values);
            check(r.has_value(), "find");
            found += r->size();
        },
        [&] { raw_find(j, false); }, [&] { raw_find(k, true); }, true);
    state.counters["docs_per_find"] =
        static_cast<double>(found) / static_cast<double>(2 * state.iterations());
}

void BM_by_id(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    Pair p(10000);
    sqlite3_stmt* by_id =
        p.raw.prepare("SELECT id, data FROM brenz_objects WHERE table_name = ? AND id IN (" +
                      brenz::sqlite::placeholders(n) + ") ORDER BY id ASC");
    const std::string notes = "notes";
    std::mt19937 rng(3);
    std::vector<std::string> ids;
    for (size_t x = 0; x < n; ++x) ids.push_back(p.notes[rng() % p.notes.size()].id);
    auto raw_by_id = [&](bool parse) {
        bind_text(by_id, 1, notes);
        for (size_t x = 0; x < n; ++x) bind_text(by_id, static_cast<int>(x + 2), ids[x]);
        read_rows(by_id, 1, parse);
    };
    paired(
        state,
        [&] {
            auto r = p.store.by_id(*p.conn, "notes", ids);
            check(r.has_value(), "by_id");
            benchmark::DoNotOptimize(r);
        },
        [&] { raw_by_id(false); }, [&] { raw_by_id(true); }, true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ---- full-text index ----------------------------------------------------------------------------

std::vector<std::string> make_contents(size_t n, size_t words) {
    std::mt19937 rng(4);
    std::vector<std::string> vocab;
    for (size_t w = 0; w < 2000; ++w) vocab.push_back(numbered("w", w * 7 % 2003));
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string c;
        for (size_t w = 0; w < words; ++w) c += vocab[rng() % vocab.size()] + " ";
        out.push_back(std::move(c));
    }
    return out;
}

const char* FTS_SQL =
    "CREATE VIRTUAL TABLE objects USING fts4 (id VARCHAR(64) PRIMARY KEY, content TEXT)";

void BM_fts_index(benchmark::State& state) {
    const auto contents = make_contents(4096, 30);
    auto idx = *delvanor::Delvanor::create();
    RawDb raw;
    raw.exec(FTS_SQL);
    sqlite3_stmt* ins = raw.prepare("INSERT OR REPLACE INTO objects (id, content) VALUES (?, ?)");
    size_t i = 0, j = 0;
    paired(
        state,
        [&] {
            const size_t x = i++;
            check(idx.index(note_id(x), contents[x % contents.size()]).has_value(), "index");
        },
        [&] {
            const size_t x = j++;
            const std::string id = note_id(x);
            bind_text(ins, 1, id);
            bind_text(ins, 2, contents[x % contents.size()]);
            run(ins);
        },
        [] {}, false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// 10000 rows of 30 words out of 2000: a word matches about 150 rows.
void BM_fts_find(benchmark::State& state) {
    const auto contents = make_contents(10000, 30);
    auto idx = *delvanor::Delvanor::create();
    RawDb raw;
    raw.exec(FTS_SQL);
    sqlite3_stmt* ins = raw.prepare("INSERT INTO objects (id, content) VALUES (?, ?)");
    for (size_t x = 0; x < contents.size(); ++x) {
        const std::string id = note_id(x);
        check(idx.index(id, contents[x]).has_value(), "index");
        bind_text(ins, 1, id);
        bind_text(ins, 2, contents[x]);
        run(ins);
    }
    sqlite3_stmt* find =
        raw.prepare("SELECT id FROM objects WHERE content match ? ORDER BY id ASC");
    std::vector<std::string> queries;
    for (size_t q = 0; q < 64; ++q) queries.push_back(numbered("w", q * 31 % 2003));
    size_t i = 0, j = 0, found = 0;
    paired(
        state,
        [&] {
            auto r = idx.find(queries[i++ % queries.size()]);
            check(r.has_value(), "find");
            found += r->size();
        },
        [&] {
            bind_text(find, 1, queries[j++ % queries.size()]);
            std::vector<std::string> ids;  // an owned list, as the index returns
            while (sqlite3_step(find) == SQLITE_ROW) {
                ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(find, 0)),
                                 static_cast<size_t>(sqlite3_column_bytes(find, 0)));
            }
            sqlite3_reset(find);
            benchmark::DoNotOptimize(ids);
        },
        [] {}, false);
    state.counters["ids_per_find"] =
        static_cast<double>(found) / static_cast<double>(2 * state.iterations());
}

}  // namespace

BENCHMARK(BM_store)->UseManualTime();
BENCHMARK(BM_get)->UseManualTime();
BENCHMARK(BM_find)->UseManualTime();
BENCHMARK(BM_by_id)->Arg(100)->Arg(5000)->UseManualTime();
BENCHMARK(BM_fts_index)->UseManualTime();
BENCHMARK(BM_fts_find)->UseManualTime();

BENCHMARK_MAIN();

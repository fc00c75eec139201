#pragma once
// The search index's parts shared by its files (search.cpp: making, closing and the searches;
// index.cpp: writing notes in and out; plan.cpp: turning a query into statements and the matches
// kept in memory): the tables' statements, the error conversions, and the in-memory facts, the
// kept matches and the plan of a query. Included by those files alone.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brenz/search_val.h"
#include "model_id/model_id.h"
#include "search/search.h"
#include "util/logger.h"

namespace quilm_core::search {

using brenz::SearchVal;
using brenz::sqlite::Connection;

inline constexpr const char* TARGET = "quilm_core::search";

inline constexpr std::string_view CREATE_NOTES =
    "CREATE TABLE IF NOT EXISTS notes (id VARCHAR(64) PRIMARY KEY, space_id VARCHAR(96), "
    "board_id VARCHAR(96), has_file BOOL, created INTEGER, mod INTEGER, type VARCHAR(32), "
    "color INTEGER, url VARCHAR(256))";
// Each tag row also carries, in its otherwise unused column id, the row number of its note in
// notes: the tag counts and the tag filters then go between tags and notes by integer instead of
// by the 80-character id.
inline constexpr std::string_view CREATE_TAGS =
    "CREATE TABLE IF NOT EXISTS notes_tags (id ROWID, note_id VARCHAR(64), tag VARCHAR(128))";
// A tag filter reads the rows of a tag, the tag counts and every unindex the rows of a note:
// without these each of them would scan all tag rows of the user. A space listed in id order
// (the default) reads its first page straight from notes_by_space instead of sorting all its
// notes.
inline constexpr std::string_view CREATE_INDEXES =
    "CREATE INDEX IF NOT EXISTS notes_tags_by_note ON notes_tags (id, tag);"
    "CREATE INDEX IF NOT EXISTS notes_tags_by_tag ON notes_tags (tag, id);"
    "CREATE INDEX IF NOT EXISTS notes_by_space ON notes (space_id, id)";
// A list indexed into an empty index (every start of sync) builds these indexes once at the
// end instead of row by row, which costs about a third of their upkeep.
inline constexpr std::string_view DROP_INDEXES =
    "DROP INDEX IF EXISTS notes_tags_by_note; DROP INDEX IF EXISTS notes_tags_by_tag; "
    "DROP INDEX IF EXISTS notes_by_space";
// The matches of the last search that had a selective part (a text, listed ids or tags), as
// row numbers of notes: a search and its tag counts, and the pages of one search, work them out
// once and read them from here, however many there are.
inline constexpr std::string_view CREATE_SET =
    "CREATE TEMP TABLE IF NOT EXISTS search_set (row INTEGER PRIMARY KEY)";

inline constexpr std::string_view INSERT_NOTE =
    "INSERT INTO notes (id, space_id, board_id, has_file, created, mod, type, color, url) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view INSERT_TAG =
    "INSERT INTO notes_tags (id, note_id, tag) VALUES (?, ?, ?)";
inline constexpr std::string_view NOTE_ROW = "SELECT rowid FROM notes WHERE id = ?";
inline constexpr std::string_view DELETE_NOTE = "DELETE FROM notes WHERE rowid = ?";
inline constexpr std::string_view DELETE_TAGS = "DELETE FROM notes_tags WHERE id = ?";
inline constexpr std::string_view CLEAR_SET = "DELETE FROM search_set";

// The full-text rows, written and read by FTS4 row number (docid) on the index's own table.
// A note's row carries the row number of its row in notes, which ties the two together: a text
// search then reads row numbers from the full-text index alone and finds each note by its row
// number, where going through the id column would fetch every matching row's stored text; and
// a note leaves the full-text index by row number instead of by a scan of every row's id.
inline constexpr std::string_view INDEX_TEXT =
    "INSERT OR REPLACE INTO objects (docid, id, content) VALUES (?, ?, ?)";
inline constexpr std::string_view UNINDEX_TEXT = "DELETE FROM objects WHERE docid = ?";

// Where the notes of a search come from when a selective part picks them: the text's full-text
// matches (the condition "objects.content MATCH ?" goes first in the WHERE clause), the listed
// ids, or the notes that carry all the tags.
inline constexpr std::string_view FROM_TEXT =
    "objects CROSS JOIN notes n ON n.rowid = objects.docid";
inline constexpr std::string_view MATCH_CONDITION = "objects.content MATCH ? AND ";
inline constexpr std::string_view FROM_NOTES =
    "(SELECT DISTINCT value AS id FROM json_each(?)) j CROSS JOIN notes n ON n.id = j.id";
// Tags that must all be there (and, below, tags that exclude a note when all are there):
// counted as distinct tags, so a tag given twice counts once and a note's repeated tag counts
// once.
inline constexpr std::string_view FROM_TAGS =
    "(SELECT id AS row FROM notes_tags WHERE tag IN (SELECT value FROM json_each(?)) "
    "GROUP BY id HAVING COUNT(DISTINCT tag) = ?) j CROSS JOIN notes n ON n.rowid = j.row";
inline constexpr std::string_view NOTES_WITH_TAGS =
    "(SELECT id FROM notes_tags WHERE tag IN (SELECT value FROM json_each(?)) "
    "GROUP BY id HAVING COUNT(DISTINCT tag) = ?)";
// The matches kept in search_set, as a search reads them.
inline constexpr std::string_view FROM_SET = "search_set s CROSS JOIN notes n ON n.rowid = s.row";

// The matching row numbers of the searches answered from the facts: a text's, straight from the
// full-text index; one tag's; several tags', all of them there (distinct tags, as above).
inline constexpr std::string_view LEAN_TEXT = "SELECT docid FROM objects WHERE content MATCH ?";
inline constexpr std::string_view LEAN_TAG = "SELECT DISTINCT id FROM notes_tags WHERE tag = ?";
inline constexpr std::string_view LEAN_TAGS =
    "SELECT id FROM notes_tags WHERE tag IN (SELECT value FROM json_each(?)) "
    "GROUP BY id HAVING COUNT(DISTINCT tag) = ?";
// Every note's full-text row, for the phrase index built anew.
inline constexpr std::string_view ALL_TEXTS = "SELECT docid, content FROM objects";
// The phrase index is built anew once the rows it keeps of notes that are gone pass this many
// over twice the notes there are.
inline constexpr int64_t STALE_TEXTS = 4096;
// A phrase is checked in the kept texts when its bucket holds at most this many notes plus one in
// CHECKED_SHARE of all notes: a kept text is checked in well under a microsecond, less than the
// full-text index spends on a note of two frequent words. Beyond that the full-text index finds
// it.
inline constexpr size_t CHECKED_BASE = 4096;
inline constexpr int64_t CHECKED_SHARE = 4;
// The facts read back from the tables.
inline constexpr std::string_view READ_NOTES = "SELECT rowid, id, space_id FROM notes";
inline constexpr std::string_view READ_TAGS = "SELECT id, tag FROM notes_tags";

// The only texts that reach a statement's ORDER BY.
inline constexpr std::array<std::string_view, 9> SORT_COLUMNS = {
    "id", "space_id", "board_id", "has_file", "created", "mod", "type", "color", "url"};
inline constexpr std::array<std::string_view, 2> DIRECTIONS = {"ASC", "DESC"};

inline constexpr int32_t DEFAULT_PER_PAGE = 50;

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

inline QError sql_error(brenz::sqlite::Error e) {
    return QError::boxed(dyn_error::make<brenz::sqlite::Error>(std::move(e)));
}

inline QError index_error(delvanor::KError e) {
    return QError::boxed(dyn_error::make<delvanor::KError>(std::move(e)));
}

// A failure of the full-text index's own table, as the index reports it: SQLite's error inside
// the index's error. SQLite quotes a refused query ("malformed MATCH expression: [...]"); that is
// what the user typed, so only the message stays.
inline QError text_error(brenz::sqlite::Error e) {
    constexpr std::string_view MALFORMED = "malformed MATCH expression";
    if (e.message().starts_with(MALFORMED)) {
        e = brenz::sqlite::Error(e.code(), e.extended_code(), std::string(MALFORMED));
    }
    return index_error(
        delvanor::KError::boxed(dyn_error::make<brenz::sqlite::Error>(std::move(e))));
}

// Runs an SQLite step, turning its failure into the core's error.
#define SEARCH_SQL(expr)                                                      \
    __extension__({                                                           \
        auto search_r_ = (expr);                                              \
        if (!search_r_) return fail(sql_error(std::move(search_r_).error())); \
        std::move(search_r_).value();                                         \
    })
#define SEARCH_SQL_VOID(expr)                                                 \
    do {                                                                      \
        auto search_r_ = (expr);                                              \
        if (!search_r_) return fail(sql_error(std::move(search_r_).error())); \
    } while (0)

// A list as one JSON array of texts, for json_each: one bound value whatever its length. Bytes
// pass as they are; only what JSON must escape is escaped.
inline std::string json_texts(std::span<const std::string> items) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : items[i]) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20) {
                out += "\\u00";
                out += HEX[u >> 4];
                out += HEX[u & 0xf];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

inline std::vector<std::string> distinct(std::span<const std::string> items) {
    std::vector<std::string> out(items.begin(), items.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The content text of a note's full-text row: title, text, tags, url and file name, each empty
// when absent, joined by single spaces (nothing trimmed or skipped).
inline std::string content_of(const models::note::Note& note) {
    std::string out = note.title.value_or("");
    out += ' ';
    out += note.text.value_or("");
    out += ' ';
    if (note.tags) {
        for (size_t i = 0; i < note.tags->size(); ++i) {
            if (i > 0) out += ' ';
            out += (*note.tags)[i];
        }
    }
    out += ' ';
    out += note.url.value_or("");
    out += ' ';
    if (note.file && note.file->name) out += *note.file->name;
    return out;
}

inline int32_t count_value(size_t n) {
    return static_cast<int32_t>(std::min<size_t>(n, static_cast<size_t>(INT32_MAX)));
}

// " ORDER BY n.<column> <direction>", and by id in the same direction when the column is another
// one: notes that tie on the column keep one order, so that pages never overlap.
inline std::string order_by(std::string_view column, std::string_view direction) {
    std::string out = " ORDER BY n.";
    out += column;
    out += ' ';
    out += direction;
    if (column != "id") {
        out += ", n.id ";
        out += direction;
    }
    return out;
}

// Tags and their counts, most frequent first; equal counts by tag in byte order (std::string
// compares bytes unsigned, as SQLite's BINARY collation does).
inline void sort_counts(std::vector<TagCount>& counts) {
    std::sort(counts.begin(), counts.end(), [](const TagCount& a, const TagCount& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
}

// Texts under small numbers, so that what a note carries is a few integers.
class Names {
public:
    uint32_t intern(std::string_view text) {
        if (auto it = ids_.find(text); it != ids_.end()) return it->second;
        const auto id = static_cast<uint32_t>(names_.size());
        names_.emplace_back(text);
        ids_.emplace(std::string(text), id);
        return id;
    }
    std::optional<uint32_t> find(std::string_view text) const {
        auto it = ids_.find(text);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    const std::string& name(uint32_t id) const { return names_[id]; }
    size_t size() const { return names_.size(); }
    // The place of each text in byte order, by number, so that texts compare as integers; and
    // the number of the text at a place. Worked out again after new texts came in.
    const std::vector<uint32_t>& places() const {
        if (places_.size() != names_.size()) {
            by_place_.resize(names_.size());
            for (uint32_t i = 0; i < by_place_.size(); ++i) by_place_[i] = i;
            std::sort(by_place_.begin(), by_place_.end(),
                      [this](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
            places_.assign(names_.size(), 0);
            for (uint32_t p = 0; p < by_place_.size(); ++p) places_[by_place_[p]] = p;
        }
        return places_;
    }
    uint32_t at_place(uint32_t place) const { return by_place_[place]; }

private:
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> ids_;
    std::vector<std::string> names_;
    mutable std::vector<uint32_t> places_;
    mutable std::vector<uint32_t> by_place_;
};

// A note's row number as the phrase index numbers it; none past what it can number, which
// leaves the phrase index out of use.
inline std::optional<uint32_t> phrase_row_of(int64_t row) {
    if (row < 0 || row > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(row);
}

// What the searches answered in memory read of the tables, kept equal to them: every note row
// under its row number with its id, space and tags (a tag row each), and per space its notes in
// id order and the tag rows of each tag (what find_tags counts of a whole space in any order). A
// write that fails part-way leaves here what it left in the tables.
struct Search::Facts {
    static constexpr uint32_t NONE = UINT32_MAX;

    // The first 16 bytes of an id, big-endian and padded with zero bytes: ids whose keys differ
    // order as their keys do, and equal keys leave the order to the whole ids. A sort then runs
    // through the rows alone instead of through every note's id.
    struct Key {
        uint64_t head = 0;
        uint64_t next = 0;
        auto operator<=>(const Key&) const = default;
    };
    // What a search reads of a note row, in one place: going through tens of thousands of
    // matches then reads about one cache line each.
    struct Row {
        Key key;
        uint32_t space = NONE;  // NONE: no note under this row number
        uint32_t tag_from = 0;  // its tags are tag_pool[tag_from, tag_from + tag_count)
        uint32_t tag_count = 0;
    };
    // Row numbers of notes in the order of their ids.
    struct ById {
        const Facts* facts;
        bool operator()(uint32_t a, uint32_t b) const { return facts->id_less(a, b); }
    };
    using Order = std::set<uint32_t, ById>;
    struct Space {
        explicit Space(const Facts* facts) : order(ById{facts}) {}
        int64_t notes = 0;
        std::vector<int64_t> tag_rows;  // of all its notes, by tag number
        Order order;
    };
    struct Keyed {
        Key key;
        uint32_t row;
    };

    Facts() = default;
    Facts(const Facts&) = delete;
    Facts& operator=(const Facts&) = delete;

    std::vector<Row> rows;  // by row number in notes
    std::vector<std::string> ids;
    std::vector<uint32_t> tag_pool;
    size_t pool_unused = 0;  // entries of tag_pool that no row points at any more
    std::vector<std::unique_ptr<Space>> spaces;
    Names space_names;
    Names tag_names;
    // False when the tables could not be read back: every search then goes to SQLite.
    bool valid = true;

    static Key key_of(std::string_view id) {
        auto part = [id](size_t from) {
            uint64_t out = 0;
            for (size_t i = from; i < from + 8; ++i) {
                out = (out << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
            }
            return out;
        };
        return {part(0), part(8)};
    }
    bool id_less(uint32_t a, uint32_t b) const {
        const Key& ka = rows[a].key;
        const Key& kb = rows[b].key;
        if (ka != kb) return ka < kb;
        return ids[a] < ids[b];
    }
    // Whether `a` comes before `b`, highest id first (`down`) or lowest.
    bool before(bool down, uint32_t a, uint32_t b) const {
        return down ? id_less(b, a) : id_less(a, b);
    }
    bool before(bool down, const Keyed& a, const Keyed& b) const {
        if (a.key.head != b.key.head) return down == (a.key.head > b.key.head);
        if (a.key.next != b.key.next) return down == (a.key.next > b.key.next);
        return before(down, a.row, b.row);
    }

    const Row* at(int64_t row) const {
        if (row < 0 || row >= static_cast<int64_t>(rows.size())) return nullptr;
        const Row& n = rows[static_cast<size_t>(row)];
        return n.space == NONE ? nullptr : &n;
    }
    Row* at(int64_t row) { return const_cast<Row*>(std::as_const(*this).at(row)); }
    std::span<const uint32_t> tags_of(const Row& n) const {
        return {tag_pool.data() + n.tag_from, n.tag_count};
    }

    void add_note(int64_t row, std::string_view id, std::string_view space) {
        // Row numbers are given out one above the highest; anything else is not ours to mirror.
        if (row < 0 || row >= INT32_MAX) {
            valid = false;
            return;
        }
        const auto r = static_cast<uint32_t>(row);
        if (r >= rows.size()) {
            rows.resize(r + 1);
            ids.resize(r + 1);
        }
        if (rows[r].space != NONE) {
            valid = false;
            return;
        }
        const uint32_t s = space_names.intern(space);
        while (s >= spaces.size()) spaces.push_back(std::make_unique<Space>(this));
        rows[r] = Row{key_of(id), s, 0, 0};
        ids[r] = std::string(id);
        Space& sp = *spaces[s];
        ++sp.notes;
        if (!sp.order.insert(r).second) valid = false;
    }
    void add_tag(int64_t row, std::string_view tag) {
        Row* n = at(row);
        if (!n) return;  // a tag row without its note matches no search
        const uint32_t t = tag_names.intern(tag);
        // A note's tags stay together: when others were written after them, they move to the end.
        if (n->tag_from + n->tag_count != tag_pool.size()) {
            const uint32_t from = n->tag_from;
            n->tag_from = static_cast<uint32_t>(tag_pool.size());
            for (uint32_t i = 0; i < n->tag_count; ++i) {
                const uint32_t moved = tag_pool[from + i];
                tag_pool.push_back(moved);
            }
            pool_unused += n->tag_count;
        }
        tag_pool.push_back(t);
        ++n->tag_count;
        Space& sp = *spaces[n->space];
        if (t >= sp.tag_rows.size()) sp.tag_rows.resize(t + 1);
        ++sp.tag_rows[t];
    }
    void drop_tags(int64_t row) {
        Row* n = at(row);
        if (!n) return;
        Space& sp = *spaces[n->space];
        for (uint32_t t : tags_of(*n)) --sp.tag_rows[t];
        pool_unused += n->tag_count;
        n->tag_count = 0;
        if (pool_unused > 4096 && pool_unused * 2 > tag_pool.size()) compact();
    }
    void drop_note(int64_t row) {
        drop_tags(row);
        Row* n = at(row);
        if (!n) return;
        Space& sp = *spaces[n->space];
        const auto r = static_cast<uint32_t>(row);
        sp.order.erase(r);
        --sp.notes;
        *n = Row{};
        ids[r] = std::string();
    }
    // Puts every row's tags together again at the start of the pool.
    void compact() {
        std::vector<uint32_t> pool;
        pool.reserve(tag_pool.size() - pool_unused);
        for (Row& n : rows) {
            const uint32_t from = n.tag_from;
            n.tag_from = static_cast<uint32_t>(pool.size());
            pool.insert(pool.end(), tag_pool.begin() + from, tag_pool.begin() + from + n.tag_count);
        }
        tag_pool = std::move(pool);
        pool_unused = 0;
    }

    const Space* space(std::string_view name) const {
        const auto s = space_names.find(name);
        return s ? spaces[*s].get() : nullptr;
    }

    // The ids of one page of a whole space listed in id order.
    std::vector<std::string> page(const Space& s, bool down, int64_t offset,
                                  int64_t per_page) const {
        std::vector<std::string> out;
        out.reserve(static_cast<size_t>(std::clamp<int64_t>(s.notes - offset, 0, per_page)));
        auto take = [&](auto it, const auto& end) {
            for (int64_t i = 0; i < offset && it != end; ++i) ++it;
            for (int64_t i = 0; i < per_page && it != end; ++i, ++it) out.push_back(ids[*it]);
        };
        if (down) {
            take(s.order.rbegin(), s.order.rend());
        } else {
            take(s.order.begin(), s.order.end());
        }
        return out;
    }

    // The rows of the first `count` of the matches in id order, highest first (`down`) or
    // lowest, in that order. The matches stay as they are (in row order, as find_tags reads them
    // best). They are gone through from the end that the page starts at: notes are mostly
    // indexed in the order of their ids, so that the best ones come early and most of the rest
    // are turned away by a single comparison.
    std::vector<uint32_t> first(std::span<const Keyed> matches, size_t count, bool down) const {
        std::vector<Keyed> best(std::min(count, matches.size()));
        auto ahead = [this, down](const Keyed& a, const Keyed& b) { return before(down, a, b); };
        if (down) {
            std::partial_sort_copy(matches.rbegin(), matches.rend(), best.begin(), best.end(),
                                   ahead);
        } else {
            std::partial_sort_copy(matches.begin(), matches.end(), best.begin(), best.end(), ahead);
        }
        std::vector<uint32_t> out;
        out.reserve(best.size());
        for (const Keyed& k : best) out.push_back(k.row);
        return out;
    }
    void add_tags(std::vector<int64_t>& counts, uint32_t row) const {
        for (uint32_t t : tags_of(rows[row])) ++counts[t];
    }
    // Counts per tag number as the result of find_tags. Sorted as numbers before any text is
    // copied: the count (turned round, so that the most frequent come first) and the tag's place
    // in byte order, in one integer each.
    std::vector<TagCount> counted(std::span<const int64_t> counts) const {
        const std::vector<uint32_t>& places = tag_names.places();
        std::vector<uint64_t> found;
        found.reserve(counts.size());
        for (size_t t = 0; t < counts.size(); ++t) {
            if (counts[t] <= 0) continue;
            const auto count = static_cast<uint32_t>(std::min<int64_t>(counts[t], INT32_MAX));
            found.push_back((static_cast<uint64_t>(UINT32_MAX - count) << 32) | places[t]);
        }
        std::sort(found.begin(), found.end());
        std::vector<TagCount> out;
        out.reserve(found.size());
        for (uint64_t f : found) {
            const auto count = static_cast<int32_t>(UINT32_MAX - static_cast<uint32_t>(f >> 32));
            out.emplace_back(tag_names.name(tag_names.at_place(static_cast<uint32_t>(f))), count);
        }
        return out;
    }
};

// The matches of the last search answered from the facts, in the order the statement gave them
// (by row number), named by the statement that found them, its values and the space; and the tag
// rows of them all, by tag number. One is kept and filled again
// for the next search, its lists keeping their room.
struct Search::LeanSet {
    bool ready = false;  // false while it is filled, and after a failure
    std::string statement;
    std::vector<SearchVal> values;
    std::string space;
    uint64_t generation = 0;
    std::vector<Facts::Keyed> matches;
    std::vector<int64_t> tag_rows;
    std::vector<int64_t> found;  // the statement's row numbers, as they came
};

// What a query asks of the table notes (as "n"): the tables it reads, in the order they are to be
// read, and the condition, with their values in placeholder order; and the ORDER BY clause.
// When a selective part (text, listed ids, tags) picks the notes, all matches are worked out
// once into search_set, and the plan reads them from there without a condition.
struct Search::Plan {
    std::string from;
    std::string where;
    std::vector<SearchVal> values;
    std::string order;
    // The matches are in search_set; `most` is then their number.
    bool in_set = false;
    // The most notes that can match: all of them when in_set, else every note indexed.
    int64_t most = 0;

    std::string source() const;
};

}  // namespace quilm_core::search

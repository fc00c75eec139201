#include "search/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "brenz/search_val.h"
#include "model_id/model_id.h"
#include "util/logger.h"

namespace quilm_core::search {

namespace {

using brenz::SearchVal;
using brenz::sqlite::Connection;

constexpr const char* kTarget = "quilm_core::search";

constexpr std::string_view kCreateNotes =
    "CREATE TABLE IF NOT EXISTS notes (id VARCHAR(64) PRIMARY KEY, space_id VARCHAR(96), "
    "board_id VARCHAR(96), has_file BOOL, created INTEGER, mod INTEGER, type VARCHAR(32), "
    "color INTEGER, url VARCHAR(256))";
// Each tag row also carries, in its otherwise unused column id, the row number of its note in
// notes: the tag counts and the tag filters then go between tags and notes by integer instead of
// by the 80-character id.
constexpr std::string_view kCreateTags =
    "CREATE TABLE IF NOT EXISTS notes_tags (id ROWID, note_id VARCHAR(64), tag VARCHAR(128))";
// A tag filter reads the rows of a tag, the tag counts and every unindex the rows of a note:
// without these each of them would scan all tag rows of the user. A space listed in id order
// (the default) reads its first page straight from notes_by_space instead of sorting all its
// notes.
constexpr std::string_view kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS notes_tags_by_note ON notes_tags (id, tag);"
    "CREATE INDEX IF NOT EXISTS notes_tags_by_tag ON notes_tags (tag, id);"
    "CREATE INDEX IF NOT EXISTS notes_by_space ON notes (space_id, id)";
// A list indexed into an empty index (every start of sync) builds these indexes once at the
// end instead of row by row, which costs about a third of their upkeep.
constexpr std::string_view kDropIndexes =
    "DROP INDEX IF EXISTS notes_tags_by_note; DROP INDEX IF EXISTS notes_tags_by_tag; "
    "DROP INDEX IF EXISTS notes_by_space";
// The matches of the last search that had a selective part (a text, listed ids or tags), as
// row numbers of notes: a search and its tag counts, and the pages of one search, work them out
// once and read them from here, however many there are.
constexpr std::string_view kCreateSet =
    "CREATE TEMP TABLE IF NOT EXISTS search_set (row INTEGER PRIMARY KEY)";

constexpr std::string_view kInsertNote =
    "INSERT INTO notes (id, space_id, board_id, has_file, created, mod, type, color, url) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertTag =
    "INSERT INTO notes_tags (id, note_id, tag) VALUES (?, ?, ?)";
constexpr std::string_view kNoteRow = "SELECT rowid FROM notes WHERE id = ?";
constexpr std::string_view kDeleteNote = "DELETE FROM notes WHERE rowid = ?";
constexpr std::string_view kDeleteTags = "DELETE FROM notes_tags WHERE id = ?";
constexpr std::string_view kClearSet = "DELETE FROM search_set";

// The full-text rows, written and read by FTS4 row number (docid) on the index's own table.
// A note's row carries the row number of its row in notes, which ties the two together: a text
// search then reads row numbers from the full-text index alone and finds each note by its row
// number, where going through the id column would fetch every matching row's stored text; and
// a note leaves the full-text index by row number instead of by a scan of every row's id.
constexpr std::string_view kIndexText =
    "INSERT OR REPLACE INTO objects (docid, id, content) VALUES (?, ?, ?)";
constexpr std::string_view kUnindexText = "DELETE FROM objects WHERE docid = ?";

// Where the notes of a search come from when a selective part picks them: the text's full-text
// matches (the condition "objects.content MATCH ?" goes first in the WHERE clause), the listed
// ids, or the notes that carry all the tags.
constexpr std::string_view kFromText = "objects CROSS JOIN notes n ON n.rowid = objects.docid";
constexpr std::string_view kMatchCondition = "objects.content MATCH ? AND ";
constexpr std::string_view kFromNotes =
    "(SELECT DISTINCT value AS id FROM json_each(?)) j CROSS JOIN notes n ON n.id = j.id";
// Tags that must all be there (and, below, tags that exclude a note when all are there):
// counted as distinct tags, so a tag given twice counts once and a note's repeated tag counts
// once.
constexpr std::string_view kFromTags =
    "(SELECT id AS row FROM notes_tags WHERE tag IN (SELECT value FROM json_each(?)) "
    "GROUP BY id HAVING COUNT(DISTINCT tag) = ?) j CROSS JOIN notes n ON n.rowid = j.row";
constexpr std::string_view kNotesWithTags =
    "(SELECT id FROM notes_tags WHERE tag IN (SELECT value FROM json_each(?)) "
    "GROUP BY id HAVING COUNT(DISTINCT tag) = ?)";
// The matches kept in search_set, as a search reads them.
constexpr std::string_view kFromSet = "search_set s CROSS JOIN notes n ON n.rowid = s.row";

// The matching row numbers of the searches answered from the facts: a text's, straight from the
// full-text index; one tag's; several tags', all of them there (distinct tags, as above).
constexpr std::string_view kLeanText = "SELECT docid FROM objects WHERE content MATCH ?";
constexpr std::string_view kLeanTag = "SELECT DISTINCT id FROM notes_tags WHERE tag = ?";
constexpr std::string_view kLeanTags =
    "SELECT id FROM notes_tags WHERE tag IN (SELECT value FROM json_each(?)) "
    "GROUP BY id HAVING COUNT(DISTINCT tag) = ?";
// Every note's full-text row, for the phrase index built anew.
constexpr std::string_view kAllTexts = "SELECT docid, content FROM objects";
// The phrase index is built anew once the rows it keeps of notes that are gone pass this many
// over twice the notes there are.
constexpr int64_t kStaleTexts = 4096;
// A phrase is checked in the kept texts when its bucket holds at most this many notes plus one in
// kCheckedShare of all notes: a kept text is checked in well under a microsecond, less than the
// full-text index spends on a note of two frequent words. Beyond that the full-text index finds
// it.
constexpr size_t kCheckedBase = 4096;
constexpr int64_t kCheckedShare = 4;
// The facts read back from the tables.
constexpr std::string_view kReadNotes = "SELECT rowid, id, space_id FROM notes";
constexpr std::string_view kReadTags = "SELECT id, tag FROM notes_tags";

// The only texts that reach a statement's ORDER BY.
constexpr std::array<std::string_view, 9> kSortColumns = {
    "id", "space_id", "board_id", "has_file", "created", "mod", "type", "color", "url"};
constexpr std::array<std::string_view, 2> kDirections = {"ASC", "DESC"};

constexpr int32_t kDefaultPerPage = 50;

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

QError sql_error(brenz::sqlite::Error e) {
    return QError::boxed(dyn_error::make<brenz::sqlite::Error>(std::move(e)));
}

QError index_error(delvanor::KError e) {
    return QError::boxed(dyn_error::make<delvanor::KError>(std::move(e)));
}

// A failure of the full-text index's own table, as the index reports it: SQLite's error inside
// the index's error. SQLite quotes a refused query ("malformed MATCH expression: [...]"); that is
// what the user typed, so only the message stays.
QError text_error(brenz::sqlite::Error e) {
    constexpr std::string_view kMalformed = "malformed MATCH expression";
    if (e.message().starts_with(kMalformed)) {
        e = brenz::sqlite::Error(e.code(), e.extended_code(), std::string(kMalformed));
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
std::string json_texts(std::span<const std::string> items) {
    static constexpr char kHex[] = "0123456789abcdef";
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
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::vector<std::string> distinct(std::span<const std::string> items) {
    std::vector<std::string> out(items.begin(), items.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The content text of a note's full-text row: title, text, tags, url and file name, each empty
// when absent, joined by single spaces (nothing trimmed or skipped).
std::string content_of(const models::note::Note& note) {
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

int32_t count_value(size_t n) {
    return static_cast<int32_t>(std::min<size_t>(n, static_cast<size_t>(INT32_MAX)));
}

// " ORDER BY n.<column> <direction>", and by id in the same direction when the column is another
// one: notes that tie on the column keep one order, so that pages never overlap.
std::string order_by(std::string_view column, std::string_view direction) {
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
void sort_counts(std::vector<TagCount>& counts) {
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
std::optional<uint32_t> phrase_row_of(int64_t row) {
    if (row < 0 || row > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(row);
}

}  // namespace

// What the searches answered in memory read of the tables, kept equal to them: every note row
// under its row number with its id, space and tags (a tag row each), and per space its notes in
// id order and the tag rows of each tag (what find_tags counts of a whole space in any order). A
// write that fails part-way leaves here what it left in the tables.
struct Search::Facts {
    static constexpr uint32_t kNone = UINT32_MAX;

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
        uint32_t space = kNone;  // kNone: no note under this row number
        uint32_t tag_from = 0;   // its tags are tag_pool[tag_from, tag_from + tag_count)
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
        return n.space == kNone ? nullptr : &n;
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
        if (rows[r].space != kNone) {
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

Search::Search(delvanor::Delvanor idx) : idx_(std::move(idx)), facts_(std::make_unique<Facts>()) {}

Result<Search> Search::create() {
    auto idx = delvanor::Delvanor::create();
    if (!idx) return fail(index_error(std::move(idx).error()));
    Search out(std::move(*idx));
    Connection& conn = out.conn();
    for (std::string_view sql : {kCreateNotes, kCreateTags, kCreateIndexes, kCreateSet}) {
        // On failure `out` goes with this frame, closing the index.
        SEARCH_SQL_VOID(conn.execute(sql));
    }
    return out;
}

Search::Search(Search&& other) noexcept
    : idx_(std::move(other.idx_)),
      note_count_(other.note_count_),
      generation_(other.generation_),
      set_cache_(std::move(other.set_cache_)),
      facts_(std::move(other.facts_)),
      lean_cache_(std::move(other.lean_cache_)),
      phrases_(std::move(other.phrases_)),
      phrases_valid_(other.phrases_valid_),
      writes_open_(other.writes_open_),
      writes_(other.writes_) {
    other.writes_open_ = false;
    other.idx_.reset();
    other.set_cache_.reset();
}

Search& Search::operator=(Search&& other) noexcept {
    if (this != &other) {
        Search old(std::move(*this));
        idx_ = std::move(other.idx_);
        other.idx_.reset();
        note_count_ = other.note_count_;
        generation_ = other.generation_;
        set_cache_ = std::move(other.set_cache_);
        other.set_cache_.reset();
        facts_ = std::move(other.facts_);
        lean_cache_ = std::move(other.lean_cache_);
        phrases_ = std::move(other.phrases_);
        phrases_valid_ = other.phrases_valid_;
        writes_open_ = other.writes_open_;
        writes_ = other.writes_;
        other.writes_open_ = false;
    }
    return *this;
}

Search::~Search() {
    if (!idx_) return;
    if (auto r = commit_writes(); !r) {
        QLOG_WARN(kTarget, "Search.drop() -- problem committing the last changes: {}",
                  r.error().display());
    }
    if (auto r = idx_->close(); !r) {
        QLOG_WARN(kTarget, "Search.drop() -- problem closing search index, oh well... {}",
                  r.error().display());
    }
}

Result<void> Search::index_one(const models::note::Note& note) {
    if (!note.id) return fail(QError::wrap(QError::missing_field("id"), INDEX_NO_ID_SITE));
    const std::string& id = *note.id;
    if (note.space_id.empty()) {
        return fail(QError::wrap(QError::missing_field("Note " + id + " missing `space_id`"),
                                 INDEX_NO_SPACE_SITE));
    }
    changed();
    const int64_t created = models::model::id_timestamp(id).value_or(NO_CREATED);
    Connection& conn = db();

    auto row = SEARCH_SQL(conn.prepare_cached(kInsertNote));
    SEARCH_SQL_VOID(row.bind(1, id));
    SEARCH_SQL_VOID(row.bind(2, note.space_id));
    if (note.board_id && !note.board_id->empty()) {
        SEARCH_SQL_VOID(row.bind(3, *note.board_id));
    } else {
        SEARCH_SQL_VOID(row.bind_null(3));
    }
    SEARCH_SQL_VOID(row.bind(4, int64_t{note.has_file ? 1 : 0}));
    SEARCH_SQL_VOID(row.bind(5, created));
    if (note.mod) {
        SEARCH_SQL_VOID(row.bind(6, *note.mod));
    } else {
        SEARCH_SQL_VOID(row.bind_null(6));
    }
    SEARCH_SQL_VOID(row.bind(7, note.type ? std::string_view(*note.type) : "text"));
    SEARCH_SQL_VOID(row.bind(8, note.color.value_or(0)));
    if (note.url) {
        SEARCH_SQL_VOID(row.bind(9, *note.url));
    } else {
        SEARCH_SQL_VOID(row.bind_null(9));
    }
    SEARCH_SQL_VOID(row.run());
    const int64_t rowid = conn.last_insert_rowid();
    ++note_count_;
    // The row number may have been a note's before (its text gone, or rolled back).
    const auto phrase_row = phrase_row_of(rowid);
    if (phrase_row) phrase_forget(*phrase_row);
    facts_->add_note(rowid, id, note.space_id);

    if (note.tags && !note.tags->empty()) {
        auto tag = SEARCH_SQL(conn.prepare_cached(kInsertTag));
        for (const std::string& t : *note.tags) {
            SEARCH_SQL_VOID(tag.bind_each(rowid, std::string_view(id), std::string_view(t)));
            SEARCH_SQL_VOID(tag.run());
            tag.reset();
            facts_->add_tag(rowid, t);
        }
    }

    auto text = conn.prepare_cached(kIndexText);
    if (!text) return fail(text_error(std::move(text).error()));
    std::string content = content_of(note);
    if (auto b = text->bind_each(rowid, std::string_view(id), std::string_view(content)); !b) {
        return fail(text_error(std::move(b).error()));
    }
    if (auto r = text->run(); !r) return fail(text_error(std::move(r).error()));
    if (phrase_row) {
        phrase_add(*phrase_row, std::move(content));
    } else {
        phrases_valid_ = false;
    }
    return {};
}

Result<void> Search::index_note(const models::note::Note& note) {
    QTRY(begin_writes());
    auto r = index_one(note);
    QTRY(wrote());
    return r;
}

Result<void> Search::unindex_note(const models::note::Note& note) {
    if (!note.id) return fail(QError::wrap(QError::missing_field("id"), UNINDEX_NO_ID_SITE));
    changed();
    QTRY(begin_writes());
    auto r = unindex_id(*note.id);
    QTRY(wrote());
    return r;
}

// Single changes gather in one transaction of the index's own, committed every
// WRITES_PER_COMMIT changes, before a bulk index and when the index closes. The full-text index
// writes out what it has gathered at every commit, so a commit per change would make it write
// (and later merge) a segment per note; nothing is lost by waiting, since the index lives in
// memory only and every search on this connection sees the changes at once.
Result<void> Search::begin_writes() {
    if (writes_open_ || db().in_transaction()) return {};
    SEARCH_SQL_VOID(db().execute("BEGIN TRANSACTION"));
    writes_open_ = true;
    writes_ = 0;
    return {};
}

Result<void> Search::wrote() {
    if (!writes_open_ || ++writes_ < WRITES_PER_COMMIT) return {};
    return commit_writes();
}

Result<void> Search::commit_writes() {
    if (!writes_open_) return {};
    writes_open_ = false;
    writes_ = 0;
    SEARCH_SQL_VOID(db().execute("COMMIT TRANSACTION"));
    return {};
}

// Everything of a note hangs on its notes row, which therefore goes last: an unindex that failed
// part-way can be repeated. Without that row nothing of the note is anywhere (it is written
// first).
Result<void> Search::unindex_id(const std::string& id) {
    Connection& conn = db();
    auto find_row = SEARCH_SQL(conn.prepare_cached(kNoteRow));
    SEARCH_SQL_VOID(find_row.bind(1, id));
    if (!SEARCH_SQL(find_row.step())) return {};
    const int64_t rowid = find_row.column_int64(0);
    find_row.reset();

    auto text = conn.prepare_cached(kUnindexText);
    if (!text) return fail(text_error(std::move(text).error()));
    if (auto b = text->bind(1, rowid); !b) return fail(text_error(std::move(b).error()));
    if (auto r = text->run(); !r) return fail(text_error(std::move(r).error()));
    // Gone from the full-text index, the note is found by no phrase either, even if the rest of
    // the unindex fails.
    if (const auto phrase_row = phrase_row_of(rowid)) phrase_forget(*phrase_row);

    for (std::string_view sql : {kDeleteTags, kDeleteNote}) {
        auto stmt = SEARCH_SQL(conn.prepare_cached(sql));
        SEARCH_SQL_VOID(stmt.bind(1, rowid));
        SEARCH_SQL_VOID(stmt.run());
        if (sql == kDeleteTags) facts_->drop_tags(rowid);
    }
    note_count_ -= conn.changes();
    facts_->drop_note(rowid);
    return {};
}

Result<size_t> Search::index_notes(std::span<const models::note::Note> notes) {
    bool given = false;
    return index_fed(notes.size() > 1,
                     [&]() -> Result<std::optional<std::span<const models::note::Note>>> {
                         if (std::exchange(given, true)) return std::nullopt;
                         return notes;
                     });
}

Result<size_t> Search::index_parts(const NextPart& next) {
    std::vector<models::note::Note> part;
    return index_fed(true, [&]() -> Result<std::optional<std::span<const models::note::Note>>> {
        // The part indexed last goes before the next is asked for.
        part = {};
        auto got = QTRY(next());
        if (!got) return std::nullopt;
        part = std::move(*got);
        return std::span<const models::note::Note>(part);
    });
}

Result<size_t> Search::index_fed(bool many, const Feed& next) {
    QTRY(commit_writes());
    auto indexed = index_all(many, next);
    if (indexed) return indexed;
    // The transaction was rolled back, taking the rows of its notes with it: what was counted
    // and noted of them in memory is read back from the tables as they are now.
    changed();
    auto facts = std::make_unique<Facts>();
    auto reread = [&]() -> Result<void> {
        Connection& conn = db();
        auto notes_rows = SEARCH_SQL(conn.prepare(kReadNotes));
        while (SEARCH_SQL(notes_rows.step())) {
            auto id = notes_rows.column_text(1);
            auto space = notes_rows.column_text(2);
            if (!id || !space) {
                facts->valid = false;
                continue;
            }
            facts->add_note(notes_rows.column_int64(0), *id, *space);
        }
        auto tag_rows = SEARCH_SQL(conn.prepare(kReadTags));
        while (SEARCH_SQL(tag_rows.step())) {
            auto tag = tag_rows.column_text(1);
            if (!tag) {
                facts->valid = false;
                continue;
            }
            facts->add_tag(tag_rows.column_int64(0), *tag);
        }
        return {};
    };
    if (auto r = reread(); !r) {
        QLOG_ERROR(kTarget, "Search.index_notes() -- could not read the index back: {}",
                   r.error().display());
        facts->valid = false;
    }
    if (facts->valid) {
        int64_t notes_now = 0;
        for (const auto& s : facts->spaces) notes_now += s->notes;
        note_count_ = notes_now;
    }
    // Otherwise the count stays as it was: the rollback only took notes away, and a count too
    // high only keeps the next list from being indexed the bulk way.
    facts_ = std::move(facts);
    return indexed;
}

// The phrase index's steps of a list being indexed, done in order on a thread of its own: they
// cost about a third of what the full-text index's rows cost, and need nothing of them. At most
// kQueued texts wait, so the feed holds a few pages of text whatever the list's length. If no
// thread can be started, the steps are done at once on the caller's thread.
//
// Threads: forget, add and the destructor on the indexing thread; run on the feed's own. The
// mutex is a leaf: nothing is taken under it.
class Search::PhraseFeed {
public:
    explicit PhraseFeed(PhraseIndex& phrases) : phrases_(phrases) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            QLOG_WARN(kTarget, "Search.index_notes() -- phrase index built in line: {}", e.what());
        }
    }
    PhraseFeed(const PhraseFeed&) = delete;
    PhraseFeed& operator=(const PhraseFeed&) = delete;
    ~PhraseFeed() { (void)finish(); }

    void forget(uint32_t row) { push(Step{row, std::nullopt}); }
    void add(uint32_t row, std::string text) { push(Step{row, std::move(text)}); }
    // Waits for every step queued; false when one could not be done (the phrase index may then
    // lack pairs).
    bool finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard g(mu_);
                closed_ = true;
            }
            queued_.notify_one();
            thread_.join();
        }
        return !failed_;
    }

private:
    struct Step {
        uint32_t row;
        std::optional<std::string> text;  // nothing: forget the row
    };
    static constexpr size_t kQueued = 4096;

    void push(Step step) {
        if (!thread_.joinable()) {
            apply(step);
            return;
        }
        bool wake = false;
        {
            std::unique_lock g(mu_);
            room_.wait(g, [this] { return steps_.size() < kQueued; });
            wake = steps_.empty();
            steps_.push_back(std::move(step));
        }
        if (wake) queued_.notify_one();
    }
    void apply(const Step& step) {
        if (failed_) return;
        try {
            if (step.text) {
                phrases_.add(step.row, *step.text);
            } else {
                phrases_.forget(step.row);
            }
        } catch (const std::exception&) {
            failed_ = true;  // out of memory: the index answers no phrase until rebuilt
        }
    }
    void run() {
        std::deque<Step> taken;
        while (true) {
            {
                std::unique_lock g(mu_);
                queued_.wait(g, [this] { return !steps_.empty() || closed_; });
                if (steps_.empty()) return;
                taken.swap(steps_);
            }
            room_.notify_one();
            for (const Step& step : taken) apply(step);
            taken.clear();
        }
    }

    PhraseIndex& phrases_;
    std::mutex mu_;
    std::condition_variable queued_;
    std::condition_variable room_;
    std::deque<Step> steps_;
    bool closed_ = false;
    // Written by the feed's thread only while it runs, read after the join (or on the caller's
    // thread when there is none).
    bool failed_ = false;
    std::thread thread_;
};

void Search::phrase_forget(uint32_t row) {
    if (phrase_feed_) {
        phrase_feed_->forget(row);
    } else {
        phrases_.forget(row);
    }
}

void Search::phrase_add(uint32_t row, std::string text) {
    if (phrase_feed_) {
        phrase_feed_->add(row, std::move(text));
    } else {
        phrases_.add(row, text);
    }
}

Result<size_t> Search::index_all(bool many, const Feed& next) {
    Connection& conn = db();
    auto tx = SEARCH_SQL(brenz::sqlite::Transaction::begin(conn));
    // Inside the transaction: a failure rolls the drop back with everything else.
    const bool bulk = note_count_ == 0 && many;
    if (bulk) SEARCH_SQL_VOID(conn.execute(kDropIndexes));
    size_t indexed = 0;
    {
        // The phrase index's part of a list goes beside it, and is waited for as the block
        // ends, whatever way it ends.
        std::optional<PhraseFeed> feed;
        struct Unhook {
            Search& search;
            std::optional<PhraseFeed>& feed;
            ~Unhook() {
                search.phrase_feed_ = nullptr;
                if (feed && !feed->finish()) {
                    search.phrases_.clear();
                    search.phrases_valid_ = false;
                }
            }
        } unhook{*this, feed};
        if (many) phrase_feed_ = &feed.emplace(phrases_);
        while (auto notes = QTRY(next())) {
            QTRY(index_each(*notes, indexed));
        }
    }
    if (bulk) {
        SEARCH_SQL_VOID(conn.execute(kCreateIndexes));
        phrases_.trim();
    }
    SEARCH_SQL_VOID(tx.commit());
    return indexed;
}

Result<void> Search::index_each(std::span<const models::note::Note> notes, size_t& indexed) {
    for (const models::note::Note& note : notes) {
        const int64_t count_before = note_count_;
        auto r = index_one(note);
        if (r) {
            ++indexed;
            continue;
        }
        QLOG_ERROR(kTarget, "Search.index_notes() -- error indexing note {}: {}",
                   models::model::id_or_no_id(note.id), r.error().display());
        // A note whose row was written before the failure is taken out again whole. (A
        // savepoint per note would do the same, but makes the full-text index write out its
        // pending terms at every note.)
        if (note_count_ > count_before && note.id) QTRY(unindex_id(*note.id));
    }
    return {};
}

Result<int64_t> Search::fill_set(bool text, const std::string& fill,
                                 std::span<const SearchVal> values) {
    // What the set holds is named by the statement that filled it and its values, kept as they
    // are: joined into one text, two different lists of values could read the same.
    if (set_cache_ && set_cache_->generation == generation_ && set_cache_->statement == fill &&
        std::ranges::equal(set_cache_->values, values)) {
        return set_cache_->rows;
    }
    set_cache_.reset();
    Connection& conn = db();
    SEARCH_SQL_VOID(conn.execute(kClearSet));
    // With a text, what fails is the full-text lookup (a query it refuses), reported as the
    // full-text index's error.
    auto failed = [text](brenz::sqlite::Error e) {
        return text ? text_error(std::move(e)) : sql_error(std::move(e));
    };
    auto stmt = conn.prepare_cached(fill);
    if (!stmt) return fail(failed(std::move(stmt).error()));
    if (auto b = stmt->bind_all(values); !b) return fail(failed(std::move(b).error()));
    if (auto r = stmt->run(); !r) return fail(failed(std::move(r).error()));
    const int64_t rows = conn.changes();
    set_cache_ = Cached{fill, {values.begin(), values.end()}, generation_, rows};
    return rows;
}

Result<Search::Plan> Search::plan(const Query& q) {
    Plan p;
    auto add_tags = [&p](std::span<const std::string> tags) {
        const auto d = distinct(tags);
        p.values.push_back(SearchVal::string(json_texts(d)));
        p.values.push_back(SearchVal::integer(count_value(d.size())));
    };

    // The selective part: the text, else the listed ids, else the tags.
    enum class Driver { Text, Notes, Tags, None };
    const Driver driver = q.text             ? Driver::Text
                          : !q.notes.empty() ? Driver::Notes
                          : !q.tags.empty()  ? Driver::Tags
                                             : Driver::None;
    switch (driver) {
        case Driver::Text:
            p.from = kFromText;
            p.where = kMatchCondition;
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): Text is chosen only with a text
            p.values.push_back(SearchVal::string(*q.text));
            break;
        case Driver::Notes:
            p.from = kFromNotes;
            p.values.push_back(SearchVal::string(json_texts(q.notes)));
            break;
        case Driver::Tags:
            p.from = kFromTags;
            add_tags(q.tags);
            break;
        case Driver::None:
            p.from = "notes n";
            break;
    }

    p.where += "n.space_id = ?";
    p.values.push_back(SearchVal::string(q.space_id));
    if (!q.notes.empty() && driver != Driver::Notes) {
        p.where += " AND n.id IN (SELECT value FROM json_each(?))";
        p.values.push_back(SearchVal::string(json_texts(q.notes)));
    }
    if (!q.boards.empty()) {
        p.where += " AND n.board_id IN (SELECT value FROM json_each(?))";
        p.values.push_back(SearchVal::string(json_texts(q.boards)));
    }
    if (!q.tags.empty() && driver != Driver::Tags) {
        p.where += " AND n.rowid IN ";
        p.where += kNotesWithTags;
        add_tags(q.tags);
    }
    if (q.type) {
        p.where += " AND n.type = ?";
        p.values.push_back(SearchVal::string(*q.type));
    }
    if (q.url) {
        p.where += " AND n.url = ?";
        p.values.push_back(SearchVal::string(*q.url));
    }
    if (q.has_file) {
        p.where += " AND n.has_file = ?";
        p.values.push_back(SearchVal::boolean(*q.has_file));
    }
    if (q.color) {
        p.where += " AND n.color = ?";
        p.values.push_back(SearchVal::integer(*q.color));
    }
    if (!q.exclude_tags.empty()) {
        p.where += " AND n.rowid NOT IN ";
        p.where += kNotesWithTags;
        add_tags(q.exclude_tags);
    }

    // The matches are worked out first: a full-text query that is refused fails the search
    // before anything else is looked at.
    p.most = note_count_;
    if (driver != Driver::None) {
        const std::string fill =
            "INSERT INTO search_set (row) SELECT n.rowid FROM " + p.from + " WHERE " + p.where;
        p.most = QTRY(fill_set(driver == Driver::Text, fill, p.values));
        p.in_set = true;
        p.from = kFromSet;
        p.where.clear();
        p.values.clear();
    }

    const std::string_view wanted_column = q.sort.empty() ? std::string_view("id") : q.sort;
    const auto column = brenz::sqlite::pick_fixed(wanted_column, kSortColumns);
    if (!column) {
        return fail(QError::bad_value(
            "Search.find() -- sort must be one of id, space_id, board_id, has_file, created, mod, "
            "type, color, url"));
    }
    const std::string_view wanted_direction =
        q.sort_direction.empty() ? std::string_view("desc") : q.sort_direction;
    const auto direction = brenz::sqlite::pick_fixed(wanted_direction, kDirections);
    if (!direction) {
        return fail(QError::bad_value("Search.find() -- sort_direction must be asc or desc"));
    }
    p.order = order_by(*column, *direction);
    return p;
}

// " FROM ... [WHERE ...]" of a plan.
std::string Search::Plan::source() const {
    std::string out = " FROM " + from;
    if (!where.empty()) out += " WHERE " + where;
    return out;
}

Search::Lean Search::lean(const Query& q) const {
    if (!facts_ || !facts_->valid) return Lean::No;
    if (!q.notes.empty() || !q.boards.empty() || !q.exclude_tags.empty() || q.type || q.url ||
        q.has_file || q.color) {
        return Lean::No;
    }
    const std::string_view column = q.sort.empty() ? std::string_view("id") : q.sort;
    const std::string_view direction =
        q.sort_direction.empty() ? std::string_view("desc") : q.sort_direction;
    const auto picked = brenz::sqlite::pick_fixed(column, kSortColumns);
    if (!picked || !brenz::sqlite::pick_fixed(direction, kDirections)) return Lean::No;
    if (!q.text && q.tags.empty()) return *picked == "id" ? Lean::Space : Lean::SpaceSorted;
    if (*picked != "id") return Lean::No;
    if (q.text) return q.tags.empty() ? Lean::Text : Lean::No;
    return Lean::Tags;
}

bool Search::descending(const Query& q) const {
    const std::string_view direction =
        q.sort_direction.empty() ? std::string_view("desc") : q.sort_direction;
    return brenz::sqlite::pick_fixed(direction, kDirections) == "DESC";
}

Result<Search::LeanSet*> Search::lean_set(const Query& q, Lean kind) {
    std::string_view statement;
    std::vector<SearchVal> values;
    if (kind == Lean::Text) {
        statement = kLeanText;
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): Text is chosen only with a text
        values.push_back(SearchVal::string(*q.text));
    } else {
        const auto d = distinct(q.tags);
        if (d.size() == 1) {
            statement = kLeanTag;
            values.push_back(SearchVal::string(d.front()));
        } else {
            statement = kLeanTags;
            values.push_back(SearchVal::string(json_texts(d)));
            values.push_back(SearchVal::integer(count_value(d.size())));
        }
    }
    if (lean_cache_ && lean_cache_->ready && lean_cache_->generation == generation_ &&
        lean_cache_->statement == statement && lean_cache_->space == q.space_id &&
        std::ranges::equal(lean_cache_->values, values)) {
        return lean_cache_.get();
    }
    if (!lean_cache_) lean_cache_ = std::make_unique<LeanSet>();
    LeanSet& set = *lean_cache_;
    set.ready = false;
    set.matches.clear();
    set.found.clear();
    // The statement runs even for a space without notes: a full-text query that is refused
    // fails the search whatever else it asks.
    const bool text = kind == Lean::Text;
    auto failed = [text](brenz::sqlite::Error e) {
        return text ? text_error(std::move(e)) : sql_error(std::move(e));
    };
    // The row numbers are taken first and looked at after: looked up between two steps, each
    // row would wait for memory on its own, where a loop of lookups alone waits for many at once.
    std::vector<int64_t>& found = set.found;
    bool answered = false;
    if (text) {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): Text is chosen only with a text
        if (const auto words = phrase_query(*q.text)) answered = QTRY(phrase_rows(*words, found));
    }
    if (!answered) {
        auto stmt = db().prepare_cached(statement);
        if (!stmt) return fail(failed(std::move(stmt).error()));
        if (auto b = stmt->bind_all(values); !b) return fail(failed(std::move(b).error()));
        while (true) {
            auto more = stmt->step();
            if (!more) return fail(failed(std::move(more).error()));
            if (!*more) break;
            found.push_back(stmt->column_int64(0));
        }
        stmt->reset();
    }
    // find_tags counts the tags of every match: done here, while the rows are at hand.
    set.tag_rows.assign(facts_->tag_names.size(), 0);
    if (const auto space = facts_->space_names.find(q.space_id)) {
        set.matches.reserve(found.size());
        // The rows are asked for some way ahead, and their tags a little less far ahead, so that
        // both are at hand when their turn comes: a row a few hundred notes away from the last
        // one is seldom in a cache. (Written out here: moved into a helper of their own, the
        // hints were dropped by the compiler as a call without effect.)
        constexpr size_t kRowsAhead = 16;
        constexpr size_t kTagsAhead = 8;
        const std::vector<Facts::Row>& rows = facts_->rows;
        for (size_t i = 0; i < found.size(); ++i) {
            if (i + kRowsAhead < found.size()) {
                const auto ahead = static_cast<uint64_t>(found[i + kRowsAhead]);
                if (ahead < rows.size()) __builtin_prefetch(rows.data() + ahead);
            }
            if (i + kTagsAhead < found.size()) {
                const auto ahead = static_cast<uint64_t>(found[i + kTagsAhead]);
                if (ahead < rows.size() && rows[ahead].tag_from < facts_->tag_pool.size()) {
                    __builtin_prefetch(facts_->tag_pool.data() + rows[ahead].tag_from);
                }
            }
            const int64_t row = found[i];
            const Facts::Row* n = facts_->at(row);
            if (!n || n->space != *space) continue;
            const auto r = static_cast<uint32_t>(row);
            set.matches.push_back({n->key, r});
            facts_->add_tags(set.tag_rows, r);
        }
    }
    set.statement = statement;
    set.values = std::move(values);
    set.space = q.space_id;
    set.generation = generation_;
    set.ready = true;
    return &set;
}

// A phrase of frequent words costs the full-text index every position of each word; the phrase
// index finds its notes in their kept texts instead, in row order as the full-text index gives
// them.
Result<bool> Search::phrase_rows(std::span<const std::string> words, std::vector<int64_t>& found) {
    if (phrases_valid_ && phrases_.added() > 2 * note_count_ + kStaleTexts) rebuild_phrases();
    if (!phrases_valid_) return false;
    const size_t most = kCheckedBase + static_cast<size_t>(note_count_ / kCheckedShare);
    const auto rows = phrases_.rows_with(words, most);
    if (!rows) return false;
    for (uint32_t row : *rows) {
        if (facts_->at(row)) found.push_back(row);  // else gone since: no search finds it
    }
    return true;
}

void Search::rebuild_phrases() {
    phrases_.clear();
    auto fill = [this]() -> Result<void> {
        auto stmt = SEARCH_SQL(db().prepare(kAllTexts));
        while (SEARCH_SQL(stmt.step())) {
            const auto row = phrase_row_of(stmt.column_int64(0));
            const auto text = stmt.column_text(1);
            if (!row) {
                phrases_valid_ = false;
            } else if (text) {
                phrases_.add(*row, *text);
            }
        }
        return {};
    };
    if (auto r = fill(); !r) {
        QLOG_WARN(kTarget, "Search.find() -- could not build the phrase index anew: {}",
                  r.error().display());
        phrases_valid_ = false;
    }
    if (!phrases_valid_) phrases_.clear();
}

Result<Found> Search::find(const Query& q) {
    const Lean kind = lean(q);
    const int64_t page = q.page < 1 ? 1 : q.page;
    const int64_t per_page = q.per_page < 1 ? kDefaultPerPage : q.per_page;
    const int64_t offset = (page - 1) * per_page;

    Found found;
    if (kind == Lean::Text || kind == Lean::Tags) {
        const std::vector<Facts::Keyed>& matches = QTRY(lean_set(q, kind))->matches;
        const auto n = std::ssize(matches);
        const int64_t end = std::min(n, offset + per_page);
        if (offset < end) {
            const std::vector<uint32_t> first =
                facts_->first(matches, static_cast<size_t>(end), descending(q));
            found.ids.reserve(static_cast<size_t>(end - offset));
            for (int64_t i = offset; i < end; ++i) {
                found.ids.push_back(facts_->ids[first[static_cast<size_t>(i)]]);
            }
        }
        found.total = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
        QLOG_DEBUG(kTarget, "Search.find() -- grabbed {} notes ({} total)", found.ids.size(),
                   found.total);
        return found;
    }
    if (kind == Lean::Space) {
        if (const Facts::Space* s = facts_->space(q.space_id)) {
            found.ids = facts_->page(*s, descending(q), offset, per_page);
            found.total = static_cast<int32_t>(std::min<int64_t>(s->notes, INT32_MAX));
        }
        QLOG_DEBUG(kTarget, "Search.find() -- grabbed {} notes ({} total)", found.ids.size(),
                   found.total);
        return found;
    }

    Plan p = QTRY(plan(q));
    if (!(p.in_set && p.most == 0)) {
        Connection& conn = db();
        const std::string source = p.source();
        auto stmt =
            SEARCH_SQL(conn.prepare_cached("SELECT n.id" + source + p.order + " LIMIT ? OFFSET ?"));
        SEARCH_SQL_VOID(stmt.bind_all(p.values));
        const int next = static_cast<int>(p.values.size()) + 1;
        SEARCH_SQL_VOID(stmt.bind(next, per_page));
        SEARCH_SQL_VOID(stmt.bind(next + 1, offset));
        while (SEARCH_SQL(stmt.step())) {
            auto id = stmt.column_text(0);
            if (!id) {
                return fail(
                    sql_error(brenz::sqlite::Error(SQLITE_MISMATCH, "notes.id is not text")));
            }
            found.ids.emplace_back(*id);
        }
        const auto on_page = static_cast<int64_t>(found.ids.size());
        int64_t total = 0;
        if (p.in_set) {
            total = p.most;
        } else if (kind == Lean::SpaceSorted) {
            const Facts::Space* s = facts_->space(q.space_id);
            total = s ? s->notes : 0;
        } else if (on_page > 0 && on_page < per_page) {
            total = offset + on_page;  // a page that is neither empty nor full is the last one
        } else if (on_page > 0 || offset > 0) {
            auto count = SEARCH_SQL(conn.prepare_cached("SELECT COUNT(*) AS total" + source));
            SEARCH_SQL_VOID(count.bind_all(p.values));
            if (SEARCH_SQL(count.step())) total = count.column_int64(0);
        }
        found.total = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    }
    QLOG_DEBUG(kTarget, "Search.find() -- grabbed {} notes ({} total)", found.ids.size(),
               found.total);
    return found;
}

Result<std::vector<TagCount>> Search::find_tags(const Query& q) {
    const Lean kind = lean(q);
    // A whole space in any order counts every note of it: its totals as they are kept.
    if (kind == Lean::Space || kind == Lean::SpaceSorted) {
        const Facts::Space* s = facts_->space(q.space_id);
        return s ? facts_->counted(s->tag_rows) : std::vector<TagCount>{};
    }
    if (kind == Lean::Text || kind == Lean::Tags) {
        return facts_->counted(QTRY(lean_set(q, kind))->tag_rows);
    }

    Plan p = QTRY(plan(q));
    std::vector<TagCount> out;
    if (p.in_set && p.most == 0) return out;
    // The counts cover every match, so the order does not matter and the tag rows are read
    // straight through the matches.
    std::string rows;
    if (p.in_set) {
        rows = "SELECT g.tag FROM search_set s CROSS JOIN notes_tags g ON g.id = s.row";
    } else {
        rows = "SELECT g.tag FROM " + p.from + " CROSS JOIN notes_tags g ON g.id = n.rowid WHERE " +
               p.where;
    }
    Connection& conn = db();
    auto stmt = SEARCH_SQL(conn.prepare_cached(rows));
    SEARCH_SQL_VOID(stmt.bind_all(p.values));
    // Counted here rather than by GROUP BY: a user has few distinct tags and many tag rows, and a
    // hash table beats SQLite's sorting of every row by its tag.
    std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> counts;
    while (SEARCH_SQL(stmt.step())) {
        auto tag = stmt.column_text(0);
        if (!tag) {
            return fail(
                sql_error(brenz::sqlite::Error(SQLITE_MISMATCH, "notes_tags.tag is not text")));
        }
        auto it = counts.find(*tag);
        if (it == counts.end()) it = counts.emplace(std::string(*tag), 0).first;
        ++it->second;
    }
    out.reserve(counts.size());
    for (auto& [tag, n] : counts) out.emplace_back(tag, n);
    sort_counts(out);
    return out;
}

#undef SEARCH_SQL
#undef SEARCH_SQL_VOID

}  // namespace quilm_core::search

// The search index: making and closing it, and the searches.

#include "search/search.h"

#include "search/detail/tables.h"

namespace quilm_core::search {

// facts_ is allocated here and becomes null only when the Search is moved from, which is why
// lean() tests the pointer before it reads the facts.
Search::Search(delvanor::Delvanor idx) : idx_(std::move(idx)), facts_(std::make_unique<Facts>()) {}

Result<Search> Search::create() {
    auto idx = delvanor::Delvanor::create();
    if (!idx) return fail(index_error(std::move(idx).error()));
    Search out(std::move(*idx));
    Connection& conn = out.conn();
    for (std::string_view sql : {CREATE_NOTES, CREATE_TAGS, CREATE_INDEXES, CREATE_SET}) {
        // On failure `out` goes with this frame, closing the index.
        SEARCH_SQL_VOID(conn.execute(sql));
    }
    // The Search is moved into the result; that leaves `out` without an idx_, so its destructor
    // does not close the index just made.
    return out;
}

// Takes over the index, its caches and any open batch of writes. Plain numbers are copied, so what
// marks the source as empty is the resets in the body.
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
    // A moved-from optional still counts as holding a value. Without these resets the source's
    // destructor would go on to commit and close an index it no longer owns.
    other.writes_open_ = false;
    other.idx_.reset();
    other.set_cache_.reset();
}

Search& Search::operator=(Search&& other) noexcept {
    if (this != &other) {
        // The present index moves into `old`, whose destructor commits its open writes and closes
        // it at the end of this block, after the members have taken the new values.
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
    // Empty after a move: the new owner commits and closes.
    if (!idx_) return;
    // Pending writes are committed while the index is still open. A destructor can return no
    // error, so a failure is only logged, and the close is tried even then.
    if (auto r = commit_writes(); !r) {
        QLOG_WARN(TARGET, "Search.drop() -- problem committing the last changes: {}",
                  r.error().display());
    }
    if (auto r = idx_->close(); !r) {
        QLOG_WARN(TARGET, "Search.drop() -- problem closing search index, oh well... {}",
                  r.error().display());
    }
}

// Answers from memory where lean() allows it: text or tag matches from the kept LeanSet, a whole
// space by id from the facts. Any other query goes through plan() and SQL.
Result<Found> Search::find(const Query& q) {
    const Lean kind = lean(q);
    const int64_t page = q.page < 1 ? 1 : q.page;
    const int64_t per_page = q.per_page < 1 ? DEFAULT_PER_PAGE : q.per_page;
    // Worked out in 64 bits, since two large 32-bit inputs would overflow an int32_t. Page 3 with
    // 20 per page gives offset 40.
    const int64_t offset = (page - 1) * per_page;

    Found found;
    if (kind == Lean::Text || kind == Lean::Tags) {
        // Refers into lean_cache_, so it holds only until the next lean_set() call refills that
        // set.
        const std::vector<Facts::Keyed>& matches = QTRY(lean_set(q, kind))->matches;
        const auto n = std::ssize(matches);
        // With 45 matches and 20 per page, page 3 runs from 40 to 45 and gives five ids; page 4
        // starts at 60, past the end, and gives none, yet the total stays 45.
        const int64_t end = std::min(n, offset + per_page);
        if (offset < end) {
            // Ordered from the very first match up to `end`, not just for this page, because the
            // loop below picks the page out by its absolute position.
            const std::vector<uint32_t> first =
                facts_->first(matches, static_cast<size_t>(end), descending(q));
            found.ids.reserve(static_cast<size_t>(end - offset));
            for (int64_t i = offset; i < end; ++i) {
                found.ids.push_back(facts_->ids[first[static_cast<size_t>(i)]]);
            }
        }
        found.total = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
        QLOG_DEBUG(TARGET, "Search.find() -- grabbed {} notes ({} total)", found.ids.size(),
                   found.total);
        return found;
    }
    if (kind == Lean::Space) {
        // A space the facts do not know leaves the result empty with a total of 0.
        if (const Facts::Space* s = facts_->space(q.space_id)) {
            found.ids = facts_->page(*s, descending(q), offset, per_page);
            found.total = static_cast<int32_t>(std::min<int64_t>(s->notes, INT32_MAX));
        }
        QLOG_DEBUG(TARGET, "Search.find() -- grabbed {} notes ({} total)", found.ids.size(),
                   found.total);
        return found;
    }

    Plan p = QTRY(plan(q));
    // When the filled set has no rows, the empty page and total 0 are already right and no
    // statement is needed.
    if (!(p.in_set && p.most == 0)) {
        Connection& conn = db();
        const std::string source = p.source();
        auto stmt =
            SEARCH_SQL(conn.prepare_cached("SELECT n.id" + source + p.order + " LIMIT ? OFFSET ?"));
        SEARCH_SQL_VOID(stmt.bind_all(p.values));
        // SQLite numbers parameters from 1, so the limit and offset follow the plan's own values.
        // With a filled set the plan has none left, and they are 1 and 2.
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
        // The total comes from the cheapest source that knows it: the rows put in the set, the
        // space's kept note count, or the page itself. Counting is the last resort.
        if (p.in_set) {
            total = p.most;
        } else if (kind == Lean::SpaceSorted) {
            const Facts::Space* s = facts_->space(q.space_id);
            total = s ? s->notes : 0;
        } else if (on_page > 0 && on_page < per_page) {
            total = offset + on_page;  // a page that is neither empty nor full is the last one
        } else if (on_page > 0 || offset > 0) {
            // Reached by a full page, or by an empty one beyond the first, neither of which tells
            // where the matches end. An empty first page needs no count: the total is 0.
            auto count = SEARCH_SQL(conn.prepare_cached("SELECT COUNT(*) AS total" + source));
            SEARCH_SQL_VOID(count.bind_all(p.values));
            if (SEARCH_SQL(count.step())) total = count.column_int64(0);
        }
        found.total = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    }
    QLOG_DEBUG(TARGET, "Search.find() -- grabbed {} notes ({} total)", found.ids.size(),
               found.total);
    return found;
}

// Counts tags over all matches, so page and per_page play no part. A bad sort or direction still
// fails, because lean() turns it down and plan() then refuses it.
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
        // SQLite does not reorder a CROSS JOIN, so the matches stay the outer loop and the tag
        // rows are looked up for each.
        rows = "SELECT g.tag FROM search_set s CROSS JOIN notes_tags g ON g.id = s.row";
    } else {
        // Only a plan without text, notes or tags gets here. Its condition always holds at least
        // the space test, so WHERE is never left bare.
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
        // Looked up by the column's text as it is; a string is built only the first time a tag is
        // seen.
        auto it = counts.find(*tag);
        if (it == counts.end()) it = counts.emplace(std::string(*tag), 0).first;
        ++it->second;
    }
    out.reserve(counts.size());
    for (auto& [tag, n] : counts) out.emplace_back(tag, n);
    // The hash table yields its tags in no fixed order, so the result is sorted before it is
    // returned.
    sort_counts(out);
    return out;
}

#undef SEARCH_SQL
#undef SEARCH_SQL_VOID

}  // namespace quilm_core::search

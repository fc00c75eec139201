// Turning a query into statements, and the matches that the searches answered in memory keep.

#include "search/detail/tables.h"
#include "search/search.h"

namespace quilm_core::search {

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
    SEARCH_SQL_VOID(conn.execute(CLEAR_SET));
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
            p.from = FROM_TEXT;
            p.where = MATCH_CONDITION;
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): Text is chosen only with a text
            p.values.push_back(SearchVal::string(*q.text));
            break;
        case Driver::Notes:
            p.from = FROM_NOTES;
            p.values.push_back(SearchVal::string(json_texts(q.notes)));
            break;
        case Driver::Tags:
            p.from = FROM_TAGS;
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
        p.where += NOTES_WITH_TAGS;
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
        p.where += NOTES_WITH_TAGS;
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
        p.from = FROM_SET;
        p.where.clear();
        p.values.clear();
    }

    const std::string_view wanted_column = q.sort.empty() ? std::string_view("id") : q.sort;
    const auto column = brenz::sqlite::pick_fixed(wanted_column, SORT_COLUMNS);
    if (!column) {
        return fail(QError::bad_value(
            "Search.find() -- sort must be one of id, space_id, board_id, has_file, created, mod, "
            "type, color, url"));
    }
    const std::string_view wanted_direction =
        q.sort_direction.empty() ? std::string_view("desc") : q.sort_direction;
    const auto direction = brenz::sqlite::pick_fixed(wanted_direction, DIRECTIONS);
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
    const auto picked = brenz::sqlite::pick_fixed(column, SORT_COLUMNS);
    if (!picked || !brenz::sqlite::pick_fixed(direction, DIRECTIONS)) return Lean::No;
    if (!q.text && q.tags.empty()) return *picked == "id" ? Lean::Space : Lean::SpaceSorted;
    if (*picked != "id") return Lean::No;
    if (q.text) return q.tags.empty() ? Lean::Text : Lean::No;
    return Lean::Tags;
}

bool Search::descending(const Query& q) const {
    const std::string_view direction =
        q.sort_direction.empty() ? std::string_view("desc") : q.sort_direction;
    return brenz::sqlite::pick_fixed(direction, DIRECTIONS) == "DESC";
}

Result<Search::LeanSet*> Search::lean_set(const Query& q, Lean kind) {
    std::string_view statement;
    std::vector<SearchVal> values;
    if (kind == Lean::Text) {
        statement = LEAN_TEXT;
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): Text is chosen only with a text
        values.push_back(SearchVal::string(*q.text));
    } else {
        const auto d = distinct(q.tags);
        if (d.size() == 1) {
            statement = LEAN_TAG;
            values.push_back(SearchVal::string(d.front()));
        } else {
            statement = LEAN_TAGS;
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
        constexpr size_t ROWS_AHEAD = 16;
        constexpr size_t TAGS_AHEAD = 8;
        const std::vector<Facts::Row>& rows = facts_->rows;
        for (size_t i = 0; i < found.size(); ++i) {
            if (i + ROWS_AHEAD < found.size()) {
                const auto ahead = static_cast<uint64_t>(found[i + ROWS_AHEAD]);
                if (ahead < rows.size()) __builtin_prefetch(rows.data() + ahead);
            }
            if (i + TAGS_AHEAD < found.size()) {
                const auto ahead = static_cast<uint64_t>(found[i + TAGS_AHEAD]);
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
    if (phrases_valid_ && phrases_.added() > 2 * note_count_ + STALE_TEXTS) rebuild_phrases();
    if (!phrases_valid_) return false;
    const size_t most = CHECKED_BASE + static_cast<size_t>(note_count_ / CHECKED_SHARE);
    const auto rows = phrases_.rows_with(words, most);
    if (!rows) return false;
    for (uint32_t row : *rows) {
        if (facts_->at(row)) found.push_back(row);  // else gone since: no search finds it
    }
    return true;
}

}  // namespace quilm_core::search

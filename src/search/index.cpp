// Writing notes into the search index and out of it, one at a time or as a list, the phrase
// index beside.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "search/detail/tables.h"
#include "search/search.h"

namespace quilm_core::search {

Result<void> Search::index_one(const models::note::Note& note) {
    if (!note.id) return fail(QError::wrap(QError::missing_field("id"), INDEX_NO_ID_SITE));
    const std::string& id = *note.id;
    if (note.space_id.empty()) {
        return fail(QError::wrap(QError::missing_field("Note " + id + " missing `space_id`"),
                                 INDEX_NO_SPACE_SITE));
    }
    changed();
    const int64_t created = model_id::id_timestamp(id).value_or(NO_CREATED);
    Connection& conn = db();

    auto row = SEARCH_SQL(conn.prepare_cached(INSERT_NOTE));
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
        auto tag = SEARCH_SQL(conn.prepare_cached(INSERT_TAG));
        for (const std::string& t : *note.tags) {
            SEARCH_SQL_VOID(tag.bind_each(rowid, std::string_view(id), std::string_view(t)));
            SEARCH_SQL_VOID(tag.run());
            tag.reset();
            facts_->add_tag(rowid, t);
        }
    }

    auto text = conn.prepare_cached(INDEX_TEXT);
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
    auto find_row = SEARCH_SQL(conn.prepare_cached(NOTE_ROW));
    SEARCH_SQL_VOID(find_row.bind(1, id));
    if (!SEARCH_SQL(find_row.step())) return {};
    const int64_t rowid = find_row.column_int64(0);
    find_row.reset();

    auto text = conn.prepare_cached(UNINDEX_TEXT);
    if (!text) return fail(text_error(std::move(text).error()));
    if (auto b = text->bind(1, rowid); !b) return fail(text_error(std::move(b).error()));
    if (auto r = text->run(); !r) return fail(text_error(std::move(r).error()));
    // Gone from the full-text index, the note is found by no phrase either, even if the rest of
    // the unindex fails.
    if (const auto phrase_row = phrase_row_of(rowid)) phrase_forget(*phrase_row);

    for (std::string_view sql : {DELETE_TAGS, DELETE_NOTE}) {
        auto stmt = SEARCH_SQL(conn.prepare_cached(sql));
        SEARCH_SQL_VOID(stmt.bind(1, rowid));
        SEARCH_SQL_VOID(stmt.run());
        if (sql == DELETE_TAGS) facts_->drop_tags(rowid);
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
        auto notes_rows = SEARCH_SQL(conn.prepare(READ_NOTES));
        while (SEARCH_SQL(notes_rows.step())) {
            auto id = notes_rows.column_text(1);
            auto space = notes_rows.column_text(2);
            if (!id || !space) {
                facts->valid = false;
                continue;
            }
            facts->add_note(notes_rows.column_int64(0), *id, *space);
        }
        auto tag_rows = SEARCH_SQL(conn.prepare(READ_TAGS));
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
        QLOG_ERROR(TARGET, "Search.index_notes() -- could not read the index back: {}",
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
// QUEUED texts wait, so the feed holds a few pages of text whatever the list's length. If no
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
            QLOG_WARN(TARGET, "Search.index_notes() -- phrase index built in line: {}", e.what());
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
    static constexpr size_t QUEUED = 4096;

    void push(Step step) {
        if (!thread_.joinable()) {
            apply(step);
            return;
        }
        bool wake = false;
        {
            std::unique_lock g(mu_);
            room_.wait(g, [this] { return steps_.size() < QUEUED; });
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
    if (bulk) SEARCH_SQL_VOID(conn.execute(DROP_INDEXES));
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
        SEARCH_SQL_VOID(conn.execute(CREATE_INDEXES));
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
        QLOG_ERROR(TARGET, "Search.index_notes() -- error indexing note {}: {}",
                   models::model::id_or_no_id(note.id), r.error().display());
        // A note whose row was written before the failure is taken out again whole. (A
        // savepoint per note would do the same, but makes the full-text index write out its
        // pending terms at every note.)
        if (note_count_ > count_before && note.id) QTRY(unindex_id(*note.id));
    }
    return {};
}

void Search::rebuild_phrases() {
    phrases_.clear();
    auto fill = [this]() -> Result<void> {
        auto stmt = SEARCH_SQL(db().prepare(ALL_TEXTS));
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
        QLOG_WARN(TARGET, "Search.find() -- could not build the phrase index anew: {}",
                  r.error().display());
        phrases_valid_ = false;
    }
    if (!phrases_valid_) phrases_.clear();
}

}  // namespace quilm_core::search

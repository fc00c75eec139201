#pragma once
// search::Search: the in-memory search copy of one user's decrypted notes, and the note searches
// over it (search/query.h).
//
// The rows live in the private in-memory database of the full-text index (delvanor), in three
// tables tied together by the row number of a note's row in notes:
//   notes       one row per note: id, space_id, board_id (NULL for none or ""), has_file (0/1),
//               created (from the id; 99999999 when the id holds no time), mod, type ("text"
//               when absent), color (0 when absent), url
//   notes_tags  one row per tag of a note, repeats included: the note's row number (column id),
//               its id, the tag
//   objects     the full-text table: one row per note under the note's row number (docid): its
//               id, and its title, text, tags (joined by spaces), url and file name joined by
//               single spaces, absent ones empty
// Indexes: notes_tags by (id, tag) and by (tag, id), notes by (space_id, id).
// Row numbers keep every lookup between the tables on integers, and let a text search take the
// matching row numbers from the full-text index alone. Nothing is ever written to disk; the copy
// is rebuilt at every start of sync and gone when the Search is.
//
// A note is indexed once: indexing an id that is already there fails (unique constraint) and
// writes nothing, so a changed note is unindexed first. Indexing writes the notes row, the tag
// rows and the full-text row in that order and stops at the first failure, leaving the rows
// written before it (an unindex then removes them); index_notes wraps a whole list in one
// transaction and takes back and logs the notes that fail, and index_parts does the same for a
// list handed over part after part, so that a caller never holds the whole list. Single index and
// unindex calls gather in a transaction of their own that is committed every few thousand changes,
// before a bulk index and at the end: every search sees them at once, and the full-text index is
// spared writing a segment per note.
//
// Searches: every value is bound, the sort column and direction come from a fixed list, and the
// lists of a query (ids, boards, tags, the matches of the text) may be of any length. Notes that
// tie on the sort column come in id order, in the same direction. A tag filter counts distinct
// tags: a note tagged x, x does not match x AND y. The tag counts of find_tags cover every
// matching note, at any number of notes, and count tag rows (a note tagged x, x counts 2).
//
// Beside the tables, the Search keeps in memory what the common searches read of every note row:
// its id (and its first 16 bytes as two integers, which order most ids without the text), its
// space and its tags; and per space its notes in id order and the number of each tag's rows. It
// changes in step with every row written or deleted (and is read back from the tables when a
// transaction of index_notes is rolled back). A search within a space sorted by id that has no
// filter but a text or tags takes only the matching row numbers from SQLite (the full-text index or
// the tag rows) and does the rest there, its tag counts included, at any number of matches: where
// every note's space, id and tags would otherwise be looked up row by row, a text matching tens of
// thousands of notes costs several times the full-text lookup itself. A whole space listed by id
// asks SQLite nothing: its page comes from the notes in id order and its tag counts as they are
// kept. Listed by another column, only its page comes from SQLite; its tag counts are the same kept
// totals.
//
// Such a search whose text is one quoted phrase of two words or more takes its matching row
// numbers from the phrase index (search/phrases.h) instead of the full-text index, which would
// read every position of each word: the same notes, checked word by word in the texts it keeps.
// A phrase whose rarest pair is in more notes than the index checks cheaply goes to the
// full-text index as before.
//
// When another search has a text, listed ids or tags, its matches are worked out once into a
// temporary table and kept there until the next search with other filters or the next change
// of the index: find and find_tags of one request, and the pages of one search, share them; the
// searches above keep their matches in memory the same way.
//
// Threading: the connection has no SQLite mutex; the owner serialises every call (the state
// object's search mutex). A Search may be built on one thread and used on another. An index of
// a list of notes does its phrase index's part on a thread of its own beside the full-text
// index's, and waits for it before it returns: no call sees that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenz/search_val.h"
#include "brenz/sqlite.h"
#include "delvanor/delvanor.h"
#include "error/error.h"
#include "models/note.h"
#include "search/phrases.h"
#include "search/query.h"

namespace quilm_core::search {

// Where the note checks fail (named places of the wire format).
inline constexpr error::Site INDEX_NO_ID_SITE{"src/search", 70};
inline constexpr error::Site INDEX_NO_SPACE_SITE{"src/search", 77};
inline constexpr error::Site UNINDEX_NO_ID_SITE{"src/search", 112};

// The creation time stored for a note whose id holds none.
inline constexpr int64_t NO_CREATED = 99999999;

class Search {
public:
    // A new, empty index.
    static Result<Search> create();

    Search(Search&& other) noexcept;
    Search& operator=(Search&& other) noexcept;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    // Closes the index; a failure is only logged.
    ~Search();

    // Adds the note. Needs its id (MissingField "id") and a non-empty space_id (MissingField
    // "Note <id> missing `space_id`"); both checked before anything is written.
    Result<void> index_note(const models::note::Note& note);
    // Removes the note (only its id is used); a note that is not there is no error.
    Result<void> unindex_note(const models::note::Note& note);
    // Indexes every note in one transaction; a note that fails is logged (its id and the error)
    // and skipped. The result is how many were indexed; a failure of the transaction itself is
    // an error.
    Result<size_t> index_notes(std::span<const models::note::Note> notes);
    // The next part of a list: its notes (possibly none), or nothing once the list is through.
    using NextPart = std::function<Result<std::optional<std::vector<models::note::Note>>>()>;
    // index_notes over the notes that `next` hands out, part after part, until it gives nothing:
    // one transaction for them all, and the same rows, logs and result as index_notes of the
    // whole list in that order. Only the part being indexed is held; it is dropped before `next`
    // is called again. A failure of `next` ends the list: everything it indexed is rolled back
    // (as a failure of the transaction) and the failure is returned.
    Result<size_t> index_parts(const NextPart& next);

    // One page of the notes matching the query, and the number of all matches.
    Result<Found> find(const Query& query);
    // The tags of every note that matches the query (paging and order ignored), as the number of
    // their tag rows: most frequent first, equal counts by tag in byte order.
    Result<std::vector<TagCount>> find_tags(const Query& query);

    // The index's database, for tests and benchmarks that look at the rows (a search does not
    // notice writes made through it).
    brenz::sqlite::Connection& conn() { return db(); }
    // The memory the phrase index holds, in bytes, for benchmarks.
    size_t phrase_index_bytes() const { return phrases_.bytes(); }

private:
    struct Plan;
    struct Facts;
    // Which searches the in-memory facts answer (see the header comment).
    enum class Lean { No, Text, Tags, Space, SpaceSorted };
    struct LeanSet;

    explicit Search(delvanor::Delvanor idx);
    void changed() { ++generation_; }
    Result<Plan> plan(const Query& query);
    // Fills search_set with the row numbers that the statement `fill` selects, unless it holds
    // them already (same statement, same values, no change of the index since); the result is
    // how many. `text`: the statement holds a full-text lookup, whose failure is the index's.
    Result<int64_t> fill_set(bool text, const std::string& fill,
                             std::span<const brenz::SearchVal> values);
    Result<void> unindex_id(const std::string& id);
    Result<void> index_one(const models::note::Note& note);
    Result<void> begin_writes();
    Result<void> wrote();
    Result<void> commit_writes();
    // The notes to index next, valid until the next call; nothing once the list is through.
    using Feed = std::function<Result<std::optional<std::span<const models::note::Note>>>()>;
    // `many`: the list may hold more than one note (the indexes are then built at the end).
    Result<size_t> index_fed(bool many, const Feed& next);
    Result<size_t> index_all(bool many, const Feed& next);
    // Indexes the notes, each that fails logged and taken back whole; `indexed` counts the rest.
    Result<void> index_each(std::span<const models::note::Note> notes, size_t& indexed);
    Lean lean(const Query& query) const;
    // The matches of a Text or Tags search in its space, worked out once per query and change.
    Result<LeanSet*> lean_set(const Query& query, Lean kind);
    // The row numbers of the notes that hold the phrase, as the full-text index gives them,
    // added to `found`; false (nothing added) when the phrase index cannot answer it cheaply.
    Result<bool> phrase_rows(std::span<const std::string> words, std::vector<int64_t>& found);
    // Fills the phrase index anew from the full-text rows; on a failure it answers no more.
    void rebuild_phrases();
    // The phrase index's steps for a note's row: on the feed while a list is indexed, else here.
    class PhraseFeed;
    void phrase_forget(uint32_t row);
    void phrase_add(uint32_t row, std::string text);
    bool descending(const Query& query) const;
    brenz::sqlite::Connection& db() {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a moved-from Search is empty
        return idx_->conn();
    }

    std::optional<delvanor::Delvanor> idx_;
    // Notes in the table notes, counted as they are written.
    int64_t note_count_ = 0;
    // Bumped by every change of the index.
    uint64_t generation_ = 0;
    struct Cached {
        std::string statement;
        std::vector<brenz::SearchVal> values;
        uint64_t generation;
        int64_t rows;
    };
    std::optional<Cached> set_cache_;
    std::unique_ptr<Facts> facts_;
    std::unique_ptr<LeanSet> lean_cache_;
    // Every pair of adjacent words of every note's text (and of notes gone since); false once it
    // may lack some.
    PhraseIndex phrases_;
    bool phrases_valid_ = true;
    // Set while index_all runs with a feed, which alone then touches phrases_.
    PhraseFeed* phrase_feed_ = nullptr;
    // The transaction that single changes gather in, and how many it holds.
    static constexpr int WRITES_PER_COMMIT = 2048;
    bool writes_open_ = false;
    int writes_ = 0;
};

}  // namespace quilm_core::search

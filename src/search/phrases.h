#pragma once
// search::PhraseIndex: the notes that hold a phrase, for the phrase searches of search.h.
//
// The full-text index finds a phrase by reading the position lists of all its words: for two
// frequent words that is every position of both in most notes, however few notes hold the
// phrase. Beside it this index keeps every note's text as the numbers of its words, and every
// pair of adjacent words hashed to one of a fixed number of buckets, each bucket with the row
// numbers of the notes that hold one of its pairs. The notes that hold a phrase are then among
// the rows of the bucket of its rarest pair (they and a few whose pairs share the bucket), and
// each of them is checked word by word in its kept text: exactly what the full-text index
// finds.
//
// Bucket entries are never taken out, and a row rolled back keeps its text too: the owner
// forgets a row's text when it leaves the full-text index or its number is given out anew, and
// leaves out rows that are gone. It builds the index anew when the stale texts outweigh the live
// ones.
//
// Words are the full-text index's tokens (its default tokenizer): runs of ASCII letters and
// digits and of bytes outside ASCII, ASCII letters folded to lower case, nothing else folded; a
// text is read up to its first NUL byte, as the index reads it.
//
// Threading: none; the owner serialises every call (the Search's).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilm_core::search {

// The words of a full-text query that is one quoted phrase of two words or more and nothing
// else (blanks around it allowed), folded as the index folds them. Nothing for any other query,
// and for a phrase that holds a prefix (`*`) or first-word (`^`) mark or a NUL byte.
std::optional<std::vector<std::string>> phrase_query(std::string_view query);

class PhraseIndex {
public:
    PhraseIndex() = default;
    PhraseIndex(PhraseIndex&&) noexcept = default;
    PhraseIndex& operator=(PhraseIndex&&) noexcept = default;
    PhraseIndex(const PhraseIndex&) = delete;
    PhraseIndex& operator=(const PhraseIndex&) = delete;

    // Drops the text kept under the row (a row number given out anew).
    void forget(uint32_t row);
    // Keeps the row's text (in place of any before) and adds the row under each of its pairs.
    void add(uint32_t row, std::string_view text);
    // The rows whose kept text holds the phrase (words as phrase_query gives them, at least two),
    // in ascending order; nothing when more than `most` rows share its rarest pair's bucket.
    std::optional<std::vector<uint32_t>> rows_with(std::span<const std::string> words,
                                                   size_t most) const;
    // Gives back the room the buckets grew into beyond what they hold (after a bulk index).
    void trim();
    // Empties it.
    void clear();
    // The texts added since the last clear, stale ones included.
    int64_t added() const { return added_; }
    // The memory it holds, in bytes (the kept texts as long as they are: the room beyond them is
    // never written, so never resident).
    size_t bytes() const;

private:
    static constexpr uint32_t BUCKETS = 1U << 17;
    struct Span {
        uint64_t from = 0;
        uint32_t size = 0;
    };
    // A slot of the word table: the word's hash and its number plus one (0: empty).
    struct Slot {
        uint64_t hash = 0;
        uint32_t number = 0;
    };

    void append(uint32_t bucket, uint32_t row);
    bool holds(uint32_t row, std::span<const uint32_t> words) const;
    // The number of the word (as it stands in a text, folded here), given out now if it is new.
    uint32_t number_of(std::string_view word);
    // The number of the folded word, if any text had it.
    std::optional<uint32_t> find(std::string_view folded_word) const;
    // The slot of the word (as it stands, folded here) with the hash, or the empty one it goes to.
    size_t slot_of(std::string_view word, uint64_t hash) const;

    // Every word folded, by number (given out in the order the words first come), and the table
    // that finds a word's number: open addressing, at most half full.
    std::vector<std::string> words_;
    std::vector<Slot> slots_;
    // Per bucket its rows, each as the difference from the one before (zigzag-coded, since a
    // row number may come back lower), seven bits a byte; allocated at the first add.
    std::vector<std::vector<uint8_t>> lists_;
    std::vector<uint32_t> last_;
    // Every row's word numbers, seven bits a byte, one text after the other; by row where its
    // text starts and how many bytes it has.
    std::vector<uint8_t> texts_;
    std::vector<Span> spans_;
    int64_t added_ = 0;
    std::vector<uint32_t> scratch_;
    mutable std::vector<uint32_t> decoded_;
};

}  // namespace quilm_core::search

/*
 * Finds the rows whose text holds given words side by side, all in memory. Adding a text gives
 * each distinct folded word a number, stores the text as its sequence of numbers, and appends the
 * row to one hashed bucket per pair of neighbouring words. A lookup takes the shortest bucket
 * among the phrase's pairs as candidates, then checks each against its stored sequence, so shared
 * buckets and outdated entries cost time but give no wrong row. Even a const lookup writes a
 * shared scratch buffer, so calls on one index must not overlap.
 */
#include "search/phrases.h"

#include <algorithm>

namespace quilm_core::search {

namespace {

// Every byte from 0x80 up counts as part of a word, so a multi-byte UTF-8 character is never
// split; only ASCII separates words or is folded.
bool word_byte(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Hands each word of the text (as it stands there, unfolded) to `f`, up to the first NUL.
template <class F>
void each_word(std::string_view text, F&& f) {
    text = text.substr(0, text.find('\0'));
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
        const size_t start = i;
        while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) f(text.substr(start, i - start));
    }
}

// FNV-1a of the folded word.
uint64_t word_hash(std::string_view word) {
    // Hashing folded bytes gives "Fox" and "fox" the same value, so raw text and folded queries
    // reach the same slot.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : word) {
        h ^= static_cast<unsigned char>(folded(c));
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Whether the word as it stands in a text is the folded word.
bool same_word(std::string_view raw, std::string_view word) {
    if (raw.size() != word.size()) return false;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (folded(raw[i]) != word[i]) return false;
    }
    return true;
}

// The order of the pair matters to the hash. `buckets` must be a power of two, since the mask
// stands in for a modulo.
uint32_t bucket_of(uint32_t first, uint32_t second, uint32_t buckets) {
    uint64_t h = (static_cast<uint64_t>(first) << 32 | second) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    return static_cast<uint32_t>(h & (buckets - 1));
}

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Hands each number of a list written by put_varint to `f`.
template <class F>
void each_varint(std::span<const uint8_t> bytes, F&& f) {
    uint64_t v = 0;
    int shift = 0;
    for (uint8_t byte : bytes) {
        v |= static_cast<uint64_t>(byte & 0x7f) << shift;
        shift += 7;
        if (byte & 0x80) continue;
        f(v);
        v = 0;
        shift = 0;
    }
}

// The blanks the full-text query reader skips between the parts of a query.
bool query_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Gives the folded words when the whole query is one quoted phrase of at least two words, else
// nothing: `"Red Fox"` gives red and fox, while `"fox"` and `"red" "fox"` give nothing.
std::optional<std::vector<std::string>> phrase_query(std::string_view query) {
    while (!query.empty() && query_blank(query.front())) query.remove_prefix(1);
    while (!query.empty() && query_blank(query.back())) query.remove_suffix(1);
    // A lone quote is both front and back, hence the size check.
    if (query.size() < 2 || query.front() != '"' || query.back() != '"') return std::nullopt;
    const std::string_view body = query.substr(1, query.size() - 2);
    // The explicit length 4 keeps the NUL in the set; without it the literal would end there.
    if (body.find_first_of(std::string_view("\"*^\0", 4)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    each_word(body, [&words](std::string_view w) {
        std::string word(w);
        for (char& c : word) c = folded(c);
        words.push_back(std::move(word));
    });
    if (words.size() < 2) return std::nullopt;
    return words;
}

// The row stays in its bucket lists; its empty span makes holds() turn it down.
void PhraseIndex::forget(uint32_t row) {
    if (row < spans_.size()) spans_[row] = Span{};
}

void PhraseIndex::add(uint32_t row, std::string_view text) {
    if (lists_.empty()) {
        lists_.resize(BUCKETS);
        last_.assign(BUCKETS, 0);
    }
    if (row >= spans_.size()) spans_.resize(static_cast<size_t>(row) + 1);
    const uint64_t from = texts_.size();
    scratch_.clear();
    std::optional<uint32_t> before;
    each_word(text, [&](std::string_view w) {
        const uint32_t number = number_of(w);
        put_varint(texts_, number);
        if (before) scratch_.push_back(bucket_of(*before, number, BUCKETS));
        before = number;
    });
    spans_[row] = Span{from, static_cast<uint32_t>(texts_.size() - from)};
    // A pair that repeats, or two pairs sharing a bucket, must list the row only once.
    std::sort(scratch_.begin(), scratch_.end());
    scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
    for (uint32_t b : scratch_) append(b, row);
    ++added_;
}

// Linear probing. Needs a non-empty table whose size is a power of two, with a free slot left, or
// the search for an absent word would never end. Slots store the number plus one, so 0 means free.
size_t PhraseIndex::slot_of(std::string_view word, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.number == 0 || (slot.hash == hash && same_word(word, words_[slot.number - 1]))) {
            return i;
        }
    }
}

uint32_t PhraseIndex::number_of(std::string_view word) {
    if (slots_.empty()) slots_.resize(1024);
    const uint64_t hash = word_hash(word);
    Slot& slot = slots_[slot_of(word, hash)];
    if (slot.number != 0) return slot.number - 1;
    const auto number = static_cast<uint32_t>(words_.size());
    std::string folded_word(word);
    for (char& c : folded_word) c = folded(c);
    words_.push_back(std::move(folded_word));
    slot = Slot{hash, number + 1};
    // Keeps the table at most half full: the 513th word turns 1024 slots into 2048. The new slot
    // is filled before this, since the swap leaves the `slot` reference pointing into the old
    // table.
    if (words_.size() * 2 > slots_.size()) {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.number != 0) slots_[slot_of(words_[s.number - 1], s.hash)] = s;
        }
    }
    return number;
}

std::optional<uint32_t> PhraseIndex::find(std::string_view folded_word) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[slot_of(folded_word, word_hash(folded_word))];
    if (slot.number == 0) return std::nullopt;
    return slot.number - 1;
}

void PhraseIndex::append(uint32_t bucket, uint32_t row) {
    // Rows may come in any order, so the signed step from the bucket's previous row is zigzag
    // coded: rows 5, 7, 3 give steps 5, 2, -4, stored as 10, 4, 7.
    const int64_t step = static_cast<int64_t>(row) - static_cast<int64_t>(last_[bucket]);
    put_varint(lists_[bucket],
               (static_cast<uint64_t>(step) << 1) ^ static_cast<uint64_t>(step >> 63));
    last_[bucket] = row;
}

bool PhraseIndex::holds(uint32_t row, std::span<const uint32_t> words) const {
    if (row >= spans_.size()) return false;
    const Span& span = spans_[row];
    decoded_.clear();
    each_varint(std::span<const uint8_t>(texts_.data() + span.from, span.size),
                [this](uint64_t v) { decoded_.push_back(static_cast<uint32_t>(v)); });
    return std::search(decoded_.begin(), decoded_.end(), words.begin(), words.end()) !=
           decoded_.end();
}

// An empty result means no row matches; nullopt means there were too many candidates to check, not
// that none match.
std::optional<std::vector<uint32_t>> PhraseIndex::rows_with(std::span<const std::string> words,
                                                            size_t most) const {
    std::vector<uint32_t> out;
    if (lists_.empty() || words.size() < 2) return out;
    std::vector<uint32_t> numbers;
    numbers.reserve(words.size());
    for (const std::string& w : words) {
        const auto number = find(w);
        if (!number) return out;  // a word no text ever had
        numbers.push_back(*number);
    }
    // The bucket of fewest bytes holds about the fewest rows.
    const std::vector<uint8_t>* fewest = nullptr;
    // A matching row is in the bucket of every pair of the phrase, so reading one bucket misses
    // none.
    for (size_t i = 1; i < numbers.size(); ++i) {
        const std::vector<uint8_t>& list = lists_[bucket_of(numbers[i - 1], numbers[i], BUCKETS)];
        if (!fewest || list.size() < fewest->size()) fewest = &list;
    }
    std::vector<uint32_t> rows;
    int64_t row = 0;
    each_varint(*fewest, [&](uint64_t z) {
        // Undoes append()'s zigzag, starting from row 0 as last_ does: 7 gives 3 ^ -1 = -4.
        row += static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
        rows.push_back(static_cast<uint32_t>(row));
    });
    // Counted before duplicates go, so a row added repeatedly weighs more than once against
    // `most`.
    if (rows.size() > most) return std::nullopt;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (uint32_t r : rows) {
        if (holds(r, numbers)) out.push_back(r);
    }
    return out;
}

void PhraseIndex::trim() {
    for (std::vector<uint8_t>& list : lists_) list.shrink_to_fit();
}

// Leaves lists_ empty, which tells the next add() to set up the buckets anew.
void PhraseIndex::clear() {
    *this = PhraseIndex();
}

// An estimate: short words kept inside the string object are counted twice, and the scratch
// buffers are left out.
size_t PhraseIndex::bytes() const {
    size_t out = last_.capacity() * sizeof(uint32_t) +
                 lists_.capacity() * sizeof(std::vector<uint8_t>) + texts_.capacity() +
                 spans_.capacity() * sizeof(Span);
    for (const auto& list : lists_) out += list.capacity();
    out += slots_.capacity() * sizeof(Slot) + words_.capacity() * sizeof(std::string);
    for (const std::string& word : words_) out += word.capacity() + 1;
    return out;
}

}  // namespace quilm_core::search

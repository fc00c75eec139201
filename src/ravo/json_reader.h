#pragma once
// ravo::JsonReader: the JSON text reader behind ravo::parse_value, open to callers that walk a
// text themselves: a text too large to hold whole can be read from wherever it lies, piece by
// piece, through a window that refills itself, with the grammar, the nesting limit, the error
// texts and the positions of parse_value.
//
// A caller looks at what comes next (peek), reads whole values where it wants them (value), and
// steps through the arrays and objects it walks itself (enter, then item or member until End).
// Every call but peek returns whether it went well; after the first failure the reader is done
// and error() tells why.
//
// Thread-safety: one reader belongs to one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo.h"

namespace ravo {

class JsonReader {
public:
    // Reads the next bytes of the text into `into`: how many, 0 at its end.
    using ReadSome = std::function<size_t(std::span<char> into)>;

    // Over a whole text in memory, borrowed for the reader's life.
    explicit JsonReader(std::string_view text, ParseOptions options = {});
    // Over a text that `read` (borrowed for the reader's life) hands over as it is needed. After
    // it has said 0 once, it is not called again.
    explicit JsonReader(const ReadSome& read, ParseOptions options = {});

    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // Skips whitespace: the byte that follows, or none at the end of the text.
    std::optional<char> peek();

    // The next value, whole.
    bool value(Value& out);

    // Consumes the `[` or `{` that peek() has just shown, one level deeper (refused past the
    // nesting limit). Then item() or member() until End.
    bool enter();
    enum class Step { Next, End, Failed };
    // Within an array: Next when an element follows (its comma consumed; value() reads it), End
    // when the array has ended here (its `]` consumed).
    Step item();
    // Within an object: Next when a member follows, its key read into `key` and its `:`
    // consumed (value() reads its value), End when the object has ended here (`}` consumed).
    Step member(std::string& key);

    // Whether only whitespace is left ("trailing characters" otherwise).
    bool finish();

    // Why the call that failed failed, such as "expected `,` or `]` at line 3 column 7": the
    // error text of parse_value, which never quotes the text.
    const std::string& error() const { return error_; }

private:
    static constexpr uint64_t NO_HOLD = UINT64_MAX;

    bool more() { return pos_ < end_ || fill(1) > 0; }
    // At least `n` bytes from here on unless the text ends first; how many there are, up to n.
    size_t ahead(size_t n) { return end_ - pos_ >= n ? n : std::min(n, fill(n)); }
    // How many bytes from here on the window holds after it has tried to hold `n`.
    size_t fill(size_t n);
    void take_rest();
    uint64_t offset() const { return base_ + pos_; }

    bool fail_at(std::string_view what, uint64_t consumed);
    bool fail(std::string_view what) { return fail_at(what, offset()); }
    bool fail_peek(std::string_view what);
    // fail_peek within item() and member().
    Step refuse(std::string_view what);

    bool skip_ws();
    bool ident(std::string_view word);
    bool array(Value& out);
    bool object(Value& out);
    Step next(char close, std::string_view at_end, std::string_view expected);
    Step key(std::string& key);
    bool colon();
    bool string(std::string& out);
    bool escape(std::string& out);
    bool hex4(uint32_t& out);
    bool unicode_escape(std::string& out);
    bool digits();
    bool number(Value& out);
    bool number_held(Value& out);

    ParseOptions options_;
    const ReadSome* read_ = nullptr;
    std::vector<char> buf_;
    // The window: data_[pos_, end_) is read and not yet consumed; data_[0] lies at offset base_
    // of the text. Bytes are dropped from the window only as it refills.
    const char* data_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t base_ = 0;
    bool ended_ = true;
    // The line and the start of the line at offset base_, for the positions in error texts.
    uint64_t line_ = 1;
    uint64_t line_start_ = 0;
    // A number's first byte, kept in the window until the number has been converted.
    uint64_t hold_ = NO_HOLD;
    int depth_ = 0;
    // enter() has just been called: the next item() or member() is the first of its level.
    bool entered_ = false;
    std::string error_;
};

}  // namespace ravo

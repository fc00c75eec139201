// The JSON text reader: a recursive-descent parser straight into ravo::Value. Its error texts
// name what went wrong and where ("expected `,` or `]` at line 3 column 7") and never quote the
// input. A position counts lines from 1 and, within a line, the bytes up to and including the
// offending one (for an early end of the text: the last byte).
//
// The parser reads through a window: for a text in memory the window is the whole text and never
// refills; for a text read piece by piece it refills as the parser reaches its end. Either way
// line breaks are counted only for an error's position (and, for a refilling window, in the bytes
// it drops), so that reading costs nothing for them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "ravo/detail/text.h"
#include "ravo/json_reader.h"
#include "ravo/ravo.h"

namespace ravo {

namespace {

// Arrays and objects may nest 127 deep; the 128th level is refused.
constexpr int DEPTH_LIMIT = 128;
// A refilling window's size: what one read asks for at least half of.
constexpr size_t WINDOW = size_t{64} << 10;

// The escapes other than `\u`, in pairs: the letter after the backslash, then the byte it stands
// for.
constexpr std::string_view ESCAPES = "\"\"\\\\//b\bf\fn\nr\rt\t";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte a string copies as it is: no quote, backslash, control character or byte beyond ASCII.
bool plain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b != '"' && b != '\\' && b >= 0x20 && b < 0x80;
}

// The length of the leading run of `p` that is whole eight-byte words of plain bytes. Long texts
// are mostly such runs, and testing eight bytes at once keeps the parser near the speed of a
// copy; the byte loop after it finds where exactly the run ends.
size_t plain_run(const char* p, size_t n) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    // Nonzero when some byte of x is zero (exact as to whether there is one).
    auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // For bytes below 0x80, (w - 0x20 * ones) & ~w sets the high bit of some byte when a
        // byte is below 0x20; bytes of 0x80 and up are caught by the first test.
        const uint64_t special = (w & highs) | ((w - 0x20 * ones) & ~w & highs) |
                                 has_zero(w ^ ('"' * ones)) | has_zero(w ^ ('\\' * ones));
        if (special != 0) break;
    }
    return i;
}

// Moves `line` and `line_start` past the line breaks of the `n` bytes at `p`, which lie at
// offset `at` of the text.
void count_lines(const char* p, size_t n, uint64_t at, uint64_t& line, uint64_t& line_start) {
    for (const char* q = p; n > 0;) {
        const void* nl = std::memchr(q, '\n', static_cast<size_t>(p + n - q));
        if (nl == nullptr) break;
        q = static_cast<const char*>(nl) + 1;
        ++line;
        line_start = at + static_cast<uint64_t>(q - p);
    }
}

// A run of digits with an optional minus sign, kept as an integer when it fits. Minus zero is
// the floating-point -0.0.
bool integer(std::string_view text, Value& out) {
    bool negative = text[0] == '-';
    uint64_t magnitude = 0;
    for (char c : text.substr(negative ? 1 : 0)) {
        auto digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        out = magnitude;
        return true;
    }
    if (magnitude == 0 || magnitude > (uint64_t{1} << 63)) return false;
    out = static_cast<int64_t>(0 - magnitude);
    return true;
}

}  // namespace

JsonReader::JsonReader(std::string_view text, ParseOptions options)
    : options_(options), data_(text.data()), end_(text.size()) {}

JsonReader::JsonReader(const ReadSome& read, ParseOptions options)
    : options_(options), read_(&read), buf_(WINDOW), data_(buf_.data()), ended_(false) {}

size_t JsonReader::fill(size_t n) {
    if (ended_) return end_ - pos_;
    const size_t drop =
        hold_ == NO_HOLD ? pos_ : std::min(pos_, static_cast<size_t>(hold_ - base_));
    if (drop > 0) {
        count_lines(buf_.data(), drop, base_, line_, line_start_);
        std::memmove(buf_.data(), buf_.data() + drop, end_ - drop);
        base_ += drop;
        end_ -= drop;
        pos_ -= drop;
    }
    while (end_ - pos_ < n && !ended_) {
        if (buf_.size() - end_ < WINDOW / 2) buf_.resize(end_ + WINDOW);
        data_ = buf_.data();
        const size_t got = (*read_)(std::span<char>(buf_.data() + end_, buf_.size() - end_));
        if (got == 0) {
            ended_ = true;
        } else {
            end_ += std::min(got, buf_.size() - end_);
        }
    }
    return end_ - pos_;
}

void JsonReader::take_rest() {
    while (more()) pos_ = end_;
}

bool JsonReader::fail_at(std::string_view what, uint64_t consumed) {
    uint64_t line = line_;
    uint64_t line_start = line_start_;
    count_lines(data_, static_cast<size_t>(consumed - base_), base_, line, line_start);
    error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
             std::to_string(consumed - line_start);
    return false;
}

// At the byte about to be read (or the end of the text).
bool JsonReader::fail_peek(std::string_view what) {
    const bool there = more();
    return fail_at(what, offset() + (there ? 1 : 0));
}

JsonReader::Step JsonReader::refuse(std::string_view what) {
    fail_peek(what);
    return Step::Failed;
}

// Skips whitespace; true when a byte follows.
inline bool JsonReader::skip_ws() {
    while (more()) {
        char c = data_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
        ++pos_;
    }
    return false;
}

std::optional<char> JsonReader::peek() {
    if (!skip_ws()) return std::nullopt;
    return data_[pos_];
}

bool JsonReader::finish() {
    if (skip_ws()) return fail_peek("trailing characters");
    return true;
}

bool JsonReader::value(Value& out) {
    if (!skip_ws()) return fail_peek("EOF while parsing a value");
    switch (data_[pos_]) {
        case 'n':
            out = nullptr;
            return ident("null");
        case 't':
            out = true;
            return ident("true");
        case 'f':
            out = false;
            return ident("false");
        case '"': {
            ++pos_;
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[':
            return array(out);
        case '{':
            return object(out);
        default:
            if (data_[pos_] == '-' || is_digit(data_[pos_])) return number(out);
            return fail_peek("expected value");
    }
}

inline bool JsonReader::ident(std::string_view word) {
    ++pos_;
    for (char expected : word.substr(1)) {
        if (!more()) return fail("EOF while parsing a value");
        if (data_[pos_++] != expected) return fail("expected ident");
    }
    return true;
}

bool JsonReader::enter() {
    if (++depth_ >= DEPTH_LIMIT) return fail_peek("recursion limit exceeded");
    ++pos_;
    entered_ = true;
    return true;
}

// Up to the next element of the array or member of the object whose closing byte is `close`:
// End past `close`, Next past the comma that comes before any but the first.
inline JsonReader::Step JsonReader::next(char close, std::string_view at_end,
                                         std::string_view expected) {
    const bool first = std::exchange(entered_, false);
    if (!skip_ws()) return refuse(at_end);
    if (data_[pos_] == close) {
        ++pos_;
        --depth_;
        return Step::End;
    }
    if (!first) {
        if (data_[pos_] != ',') return refuse(expected);
        ++pos_;
        if (!skip_ws()) return refuse("EOF while parsing a value");
        if (data_[pos_] == close) return refuse("trailing comma");
    }
    return Step::Next;
}

JsonReader::Step JsonReader::item() {
    return next(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Up to the key of the next member, before its `:`.
inline JsonReader::Step JsonReader::key(std::string& key) {
    const Step step = next('}', "EOF while parsing an object", "expected `,` or `}`");
    if (step != Step::Next) return step;
    if (data_[pos_] != '"') return refuse("key must be a string");
    ++pos_;
    key.clear();
    return string(key) ? Step::Next : Step::Failed;
}

inline bool JsonReader::colon() {
    if (!skip_ws()) return fail_peek("EOF while parsing an object");
    if (data_[pos_] != ':') return fail_peek("expected `:`");
    ++pos_;
    return true;
}

JsonReader::Step JsonReader::member(std::string& key) {
    const Step step = this->key(key);
    if (step == Step::Next && !colon()) return Step::Failed;
    return step;
}

bool JsonReader::array(Value& out) {
    if (!enter()) return false;
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    for (;;) {
        const Step step = item();
        if (step != Step::Next) return step == Step::End;
        items.emplace_back();
        if (!value(items.back())) return false;
    }
}

bool JsonReader::object(Value& out) {
    if (!enter()) return false;
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    for (;;) {
        std::string name;
        const Step step = key(name);
        if (step != Step::Next) return step == Step::End;
        if (options_.reject_duplicates && members.contains(name)) {
            return fail("duplicate field `" + name + "`");
        }
        if (!colon()) return false;
        Value member;
        if (!value(member)) return false;
        members.insert_or_assign(std::move(name), std::move(member));
    }
}

// Reads the rest of a string whose opening quote has been consumed.
bool JsonReader::string(std::string& out) {
    for (;;) {
        // Plain bytes, window by window.
        for (;;) {
            const size_t start = pos_;
            pos_ += plain_run(data_ + pos_, end_ - pos_);
            while (pos_ < end_ && plain_byte(data_[pos_])) ++pos_;
            out.append(data_ + start, pos_ - start);
            if (pos_ < end_ || !more()) break;
        }
        if (!more()) return fail("EOF while parsing a string");
        auto c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c == '\\') {
            ++pos_;
            if (!escape(out)) return false;
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        const size_t there = ahead(4);
        size_t len = detail::utf8_sequence(std::string_view(data_ + pos_, there));
        if (len == 0) {
            ++pos_;
            return fail("invalid unicode code point");
        }
        out.append(data_ + pos_, len);
        pos_ += len;
    }
}

inline bool JsonReader::escape(std::string& out) {
    if (!more()) return fail("EOF while parsing a string");
    const char letter = data_[pos_++];
    if (letter == 'u') return unicode_escape(out);
    for (size_t i = 0; i < ESCAPES.size(); i += 2) {
        if (ESCAPES[i] == letter) {
            out.push_back(ESCAPES[i + 1]);
            return true;
        }
    }
    return fail("invalid escape");
}

inline bool JsonReader::hex4(uint32_t& out) {
    if (ahead(4) < 4) {
        take_rest();
        return fail("EOF while parsing a string");
    }
    out = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(data_[pos_++]);
        ok = ok && h >= 0;
        out = out * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    return ok || fail("invalid escape");
}

// After "\u": one code unit, or a surrogate pair written as two escapes.
inline bool JsonReader::unicode_escape(std::string& out) {
    uint32_t first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) {
        return fail("lone leading surrogate in hex escape");
    }
    if (first < 0xD800 || first > 0xDBFF) {
        detail::append_utf8(out, first);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        if (!more()) return fail("EOF while parsing a string");
        if (data_[pos_++] != expected) return fail("unexpected end of hex escape");
    }
    uint32_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
        return fail("lone leading surrogate in hex escape");
    }
    detail::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
}

inline bool JsonReader::digits() {
    const uint64_t start = offset();
    while (more() && is_digit(data_[pos_])) ++pos_;
    return offset() > start;
}

// The number's bytes stay in the window until it has been converted, however many refills it
// spans.
inline bool JsonReader::number(Value& out) {
    hold_ = offset();
    const bool ok = number_held(out);
    hold_ = NO_HOLD;
    return ok;
}

// Checks the number's grammar, then converts it: integers that fit stay integers.
inline bool JsonReader::number_held(Value& out) {
    const bool negative = data_[pos_] == '-';
    if (negative) ++pos_;
    if (!more()) return fail("EOF while parsing a value");
    char lead = data_[pos_++];
    if (lead == '0') {
        if (more() && is_digit(data_[pos_])) return fail_peek("invalid number");
    } else if (is_digit(lead)) {
        digits();
    } else {
        return fail("invalid number");
    }
    const uint64_t integer_end = offset();
    bool is_float = false;
    if (more() && data_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!digits()) return fail_peek(more() ? "invalid number" : "EOF while parsing a value");
    }
    if (more() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (more() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        if (!more()) return fail("EOF while parsing a value");
        if (!is_digit(data_[pos_++])) return fail("invalid number");
        digits();
    }
    const char* start = data_ + (hold_ - base_);
    if (!is_float && integer({start, static_cast<size_t>(integer_end - hold_)}, out)) return true;
    double d = detail::decimal_to_double({start, static_cast<size_t>(offset() - hold_)});
    if (std::isinf(d)) return fail("number out of range");
    out = d;
    return true;
}

Result<Value> parse_value(std::string_view text, ParseOptions options) {
    JsonReader reader(text, options);
    Value out;
    if (!reader.value(out) || !reader.finish()) {
        return std::unexpected(JSONError::parse(reader.error()));
    }
    return out;
}

}  // namespace ravo

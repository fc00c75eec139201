// The JSON text reader: a recursive-descent parser straight into ravo::Value. Its error texts
// name what went wrong and where ("expected `,` or `]` at line 3 column 7") and never quote the
// input. A position counts lines from 1 and, within a line, the bytes up to and including the
// offending one (for an early end of the text: the last byte).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ravo/detail/text.h"
#include "ravo/ravo.h"

namespace ravo {

namespace {

// Arrays and objects may nest 127 deep; the 128th level is refused.
constexpr int kDepthLimit = 128;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the leading run of `p` that is whole eight-byte words without a quote, a
// backslash, a control character or a byte beyond ASCII: the bytes a string copies as they are.
// Long texts are mostly such runs, and testing eight bytes at once keeps the parser near the
// speed of a copy; the byte loop after it finds where exactly the run ends.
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

class JsonParser {
public:
    JsonParser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

    Result<Value> run() {
        Value out;
        if (!value(out)) return std::unexpected(JSONError::parse(std::move(error_)));
        if (skip_ws()) {
            fail_peek("trailing characters");
            return std::unexpected(JSONError::parse(std::move(error_)));
        }
        return out;
    }

private:
    // Records the error at the position after the first `consumed` bytes; always false.
    bool fail_at(std::string_view what, size_t consumed) {
        size_t line = 1;
        size_t line_start = 0;
        for (const char* p = s_.data(); consumed > 0;) {
            auto rest = static_cast<size_t>(s_.data() + consumed - p);
            const void* nl = std::memchr(p, '\n', rest);
            if (nl == nullptr) break;
            p = static_cast<const char*>(nl) + 1;
            ++line;
            line_start = static_cast<size_t>(p - s_.data());
        }
        error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
                 std::to_string(consumed - line_start);
        return false;
    }
    // At the byte just consumed (or the end of the text).
    bool fail(std::string_view what) { return fail_at(what, pos_); }
    // At the byte about to be read.
    bool fail_peek(std::string_view what) { return fail_at(what, std::min(pos_ + 1, s_.size())); }

    // Skips whitespace; true when a byte follows.
    bool skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
            ++pos_;
        }
        return false;
    }

    bool value(Value& out) {
        if (!skip_ws()) return fail_peek("EOF while parsing a value");
        switch (s_[pos_]) {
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
                if (s_[pos_] == '-' || is_digit(s_[pos_])) return number(out);
                return fail_peek("expected value");
        }
    }

    bool ident(std::string_view word) {
        ++pos_;
        for (char expected : word.substr(1)) {
            if (pos_ == s_.size()) return fail("EOF while parsing a value");
            if (s_[pos_++] != expected) return fail("expected ident");
        }
        return true;
    }

    bool enter() {
        if (++depth_ >= kDepthLimit) return fail_peek("recursion limit exceeded");
        ++pos_;
        return true;
    }

    bool array(Value& out) {
        if (!enter()) return false;
        out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        for (bool first = true;; first = false) {
            if (!skip_ws()) return fail_peek("EOF while parsing a list");
            if (s_[pos_] == ']') break;
            if (!first) {
                if (s_[pos_] != ',') return fail_peek("expected `,` or `]`");
                ++pos_;
                if (!skip_ws()) return fail_peek("EOF while parsing a value");
                if (s_[pos_] == ']') return fail_peek("trailing comma");
            }
            items.emplace_back();
            if (!value(items.back())) return false;
        }
        ++pos_;
        --depth_;
        return true;
    }

    bool object(Value& out) {
        if (!enter()) return false;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        for (bool first = true;; first = false) {
            if (!skip_ws()) return fail_peek("EOF while parsing an object");
            if (s_[pos_] == '}') break;
            if (!first) {
                if (s_[pos_] != ',') return fail_peek("expected `,` or `}`");
                ++pos_;
                if (!skip_ws()) return fail_peek("EOF while parsing a value");
                if (s_[pos_] == '}') return fail_peek("trailing comma");
            }
            if (s_[pos_] != '"') return fail_peek("key must be a string");
            ++pos_;
            std::string key;
            if (!string(key)) return false;
            if (options_.reject_duplicates && members.contains(key)) {
                return fail("duplicate field `" + key + "`");
            }
            if (!skip_ws()) return fail_peek("EOF while parsing an object");
            if (s_[pos_] != ':') return fail_peek("expected `:`");
            ++pos_;
            Value member;
            if (!value(member)) return false;
            members.insert_or_assign(std::move(key), std::move(member));
        }
        ++pos_;
        --depth_;
        return true;
    }

    // Reads the rest of a string whose opening quote has been consumed.
    bool string(std::string& out) {
        for (;;) {
            size_t start = pos_;
            pos_ += plain_run(s_.data() + pos_, s_.size() - pos_);
            while (pos_ < s_.size()) {
                auto c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            out.append(s_, start, pos_ - start);
            if (pos_ == s_.size()) return fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[pos_]);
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
            size_t len = detail::utf8_sequence(s_.substr(pos_));
            if (len == 0) {
                ++pos_;
                return fail("invalid unicode code point");
            }
            out.append(s_, pos_, len);
            pos_ += len;
        }
    }

    bool escape(std::string& out) {
        if (pos_ == s_.size()) return fail("EOF while parsing a string");
        switch (s_[pos_++]) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                return unicode_escape(out);
            default:
                return fail("invalid escape");
        }
    }

    bool hex4(uint32_t& out) {
        if (s_.size() - pos_ < 4) {
            pos_ = s_.size();
            return fail("EOF while parsing a string");
        }
        out = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(s_[pos_++]);
            ok = ok && h >= 0;
            out = out * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        return ok || fail("invalid escape");
    }

    // After "\u": one code unit, or a surrogate pair written as two escapes.
    bool unicode_escape(std::string& out) {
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
            if (pos_ == s_.size()) return fail("EOF while parsing a string");
            if (s_[pos_++] != expected) return fail("unexpected end of hex escape");
        }
        uint32_t second = 0;
        if (!hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
        }
        detail::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        return true;
    }

    bool digits() {
        size_t start = pos_;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        return pos_ > start;
    }

    // Checks the number's grammar, then converts it: integers that fit stay integers.
    bool number(Value& out) {
        const size_t start = pos_;
        const bool negative = s_[pos_] == '-';
        if (negative) ++pos_;
        if (pos_ == s_.size()) return fail("EOF while parsing a value");
        char lead = s_[pos_++];
        if (lead == '0') {
            if (pos_ < s_.size() && is_digit(s_[pos_])) return fail_peek("invalid number");
        } else if (is_digit(lead)) {
            digits();
        } else {
            return fail("invalid number");
        }
        const size_t integer_end = pos_;
        bool is_float = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (!digits()) {
                return fail_peek(pos_ < s_.size() ? "invalid number" : "EOF while parsing a value");
            }
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            if (++pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ == s_.size()) return fail("EOF while parsing a value");
            if (!is_digit(s_[pos_++])) return fail("invalid number");
            digits();
        }
        if (!is_float && integer(s_.substr(start, integer_end - start), out)) return true;
        double d = detail::decimal_to_double(s_.substr(start, pos_ - start));
        if (std::isinf(d)) return fail("number out of range");
        out = d;
        return true;
    }

    // A run of digits with an optional minus sign, kept as an integer when it fits. Minus zero
    // is the floating-point -0.0.
    static bool integer(std::string_view text, Value& out) {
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

    std::string_view s_;
    ParseOptions options_;
    size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

Result<Value> parse_value(std::string_view text, ParseOptions options) {
    return JsonParser(text, options).run();
}

}  // namespace ravo

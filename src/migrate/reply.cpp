// The "/sync/full" reply read piece by piece. The parser follows the JSON reader of ravo
// branch for branch (the same checks in the same order, the same texts, the same positions), but
// takes its bytes from a window that refills itself, keeps the values of the records only, and
// hands each record over as soon as it has been read.

#include "migrate/reply.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace migrate::reply {

namespace {

using ravo::Value;

// Arrays and objects may nest 127 deep; the 128th level is refused.
constexpr int kDepthLimit = 128;
// The window's size: what one read asks for.
constexpr size_t kWindow = size_t{64} << 10;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool plain_byte(unsigned char c) {
    return c != '"' && c != '\\' && c >= 0x20 && c < 0x80;
}

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
    }
    if (len == 3) {
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    } else if (len == 4) {
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    }
    return len;
}

void append_utf8(std::string& out, uint32_t cp) {
    auto put = [&](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

// The reply's bytes through a window: what has been read and not yet consumed. Consuming keeps
// the line and the start of the line, which the error texts name.
class Input {
public:
    explicit Input(const ReadSome& read) : read_(read), buf_(kWindow) {}

    // Whether a byte is there to look at (reading more when the window is used up).
    bool more() { return pos_ < end_ || fill(1) > 0; }
    // The byte there; only after more() said yes.
    char peek() const { return buf_[pos_]; }
    // Consumes the byte there.
    void take() {
        if (buf_[pos_] == '\n') {
            ++line_;
            line_start_ = offset() + 1;
        }
        ++pos_;
    }
    // The bytes of the window from here on.
    std::string_view window() const { return {buf_.data() + pos_, end_ - pos_}; }
    // At least `n` bytes in the window unless the reply ends first; how many there are, up to n.
    size_t ahead(size_t n) { return std::min(n, end_ - pos_ >= n ? n : fill(n)); }
    // Consumes `n` bytes of the window known to hold no line break.
    void skip(size_t n) { pos_ += n; }
    // Consumes what is left of the reply.
    void take_rest() {
        while (more()) take();
    }

    // The error text of the ravo reader for `what` after `consumed` bytes: this byte's position
    // (`peeked`: the byte about to be read, or the end) or the one just consumed.
    std::string position(bool peeked) {
        uint64_t line = line_;
        uint64_t start = line_start_;
        uint64_t consumed = offset();
        if (peeked && more()) {
            ++consumed;
            if (peek() == '\n') {
                ++line;
                start = consumed;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(consumed - start);
    }

    std::optional<MError>& read_error() { return read_error_; }

private:
    uint64_t offset() const { return base_ + pos_; }

    // Makes the window hold `n` bytes from here on if the reply has them; the bytes it holds.
    size_t fill(size_t n) {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            base_ += pos_;
            end_ -= pos_;
            pos_ = 0;
        }
        while (end_ < n && !ended_) {
            if (buf_.size() - end_ < kWindow / 2) buf_.resize(end_ + kWindow);
            auto got = read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
            if (!got) {
                // The reply reads as ending here; the read's error is what the caller gets.
                if (!read_error_) read_error_.emplace(std::move(got).error());
                ended_ = true;
            } else if (*got == 0) {
                ended_ = true;
            } else {
                end_ += *got;
            }
        }
        return end_;
    }

    const ReadSome& read_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t base_ = 0;
    bool ended_ = false;
    uint64_t line_ = 1;
    uint64_t line_start_ = 0;
    std::optional<MError> read_error_;
};

class Parser {
public:
    Parser(const ReadSome& read, const Handler& handler) : in_(read), handler_(handler) {}

    MResult<void> run() {
        const bool parsed = document();
        if (auto& failed = in_.read_error()) return std::unexpected(std::move(*failed));
        if (!parsed) return std::unexpected(MError::json(ravo::JSONError::parse(error_)));
        if (not_an_object_)
            return std::unexpected(MError::json(ravo::JSONError::parse(*not_an_object_)));
        if (bad_records_)
            return std::unexpected(MError::json(ravo::JSONError::parse(*bad_records_)));
        return {};
    }

private:
    // The whole text as ravo::parse reads it, the top value first: an object is read member by
    // member, any other value is read (an array element by element, without keeping them) only
    // to be refused.
    bool document() {
        if (!skip_ws()) return fail_peek("EOF while parsing a value");
        if (in_.peek() == '{') {
            if (!members_of([this](const std::string& key) { return top_member(key); }))
                return false;
        } else if (in_.peek() == '[') {
            if (!items_of([](Value&&) {})) return false;
            not_an_object_ = ravo::invalid_type(Value::array(), "struct SyncResponse");
        } else {
            Value top;
            if (!value(top)) return false;
            not_an_object_ = ravo::invalid_type(top, "struct SyncResponse");
        }
        if (skip_ws()) return fail_peek("trailing characters");
        return true;
    }

    bool top_member(const std::string& key) {
        if (key != "records") {
            Value ignored;
            return value(ignored);
        }
        // The last "records" member is the one read.
        bad_records_.reset();
        if (handler_.restart) handler_.restart();
        if (!skip_ws()) return fail_peek("EOF while parsing a value");
        if (in_.peek() != '[') {
            Value records;
            if (!value(records)) return false;
            bad_records_ = ravo::invalid_type(records, "a sequence");
            return true;
        }
        return items_of([this](Value&& item) {
            if (bad_records_) return;
            auto record = record_of(std::move(item));
            if (!record) {
                bad_records_ = std::move(record).error();
                return;
            }
            if (handler_.record) handler_.record(std::move(*record));
        });
    }

    bool fail(std::string_view what) {
        error_ = std::string(what) + in_.position(false);
        return false;
    }
    bool fail_peek(std::string_view what) {
        error_ = std::string(what) + in_.position(true);
        return false;
    }

    bool skip_ws() {
        while (in_.more()) {
            const char c = in_.peek();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
            in_.take();
        }
        return false;
    }

    bool value(Value& out) {
        if (!skip_ws()) return fail_peek("EOF while parsing a value");
        switch (in_.peek()) {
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
                in_.take();
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case '[': {
                out = Value::array();
                auto& items = out.get_ref<Value::array_t&>();
                return items_of([&items](Value&& item) { items.push_back(std::move(item)); });
            }
            case '{': {
                out = Value::object();
                auto& members = out.get_ref<Value::object_t&>();
                return members_of([this, &members](std::string key) {
                    Value member;
                    if (!value(member)) return false;
                    members.insert_or_assign(std::move(key), std::move(member));
                    return true;
                });
            }
            default:
                if (in_.peek() == '-' || is_digit(in_.peek())) return number(out);
                return fail_peek("expected value");
        }
    }

    bool ident(std::string_view word) {
        in_.take();
        for (char expected : word.substr(1)) {
            if (!in_.more()) return fail("EOF while parsing a value");
            const char c = in_.peek();
            in_.take();
            if (c != expected) return fail("expected ident");
        }
        return true;
    }

    bool enter() {
        if (++depth_ >= kDepthLimit) return fail_peek("recursion limit exceeded");
        in_.take();
        return true;
    }

    // An array, each element handed to `each` once read.
    template <class Each>
    bool items_of(Each&& each) {
        if (!enter()) return false;
        for (bool first = true;; first = false) {
            if (!skip_ws()) return fail_peek("EOF while parsing a list");
            if (in_.peek() == ']') break;
            if (!first) {
                if (in_.peek() != ',') return fail_peek("expected `,` or `]`");
                in_.take();
                if (!skip_ws()) return fail_peek("EOF while parsing a value");
                if (in_.peek() == ']') return fail_peek("trailing comma");
            }
            Value item;
            if (!value(item)) return false;
            each(std::move(item));
        }
        in_.take();
        --depth_;
        return true;
    }

    // An object, each member's key handed to `member`, which reads the value.
    template <class Member>
    bool members_of(Member&& member) {
        if (!enter()) return false;
        for (bool first = true;; first = false) {
            if (!skip_ws()) return fail_peek("EOF while parsing an object");
            if (in_.peek() == '}') break;
            if (!first) {
                if (in_.peek() != ',') return fail_peek("expected `,` or `}`");
                in_.take();
                if (!skip_ws()) return fail_peek("EOF while parsing a value");
                if (in_.peek() == '}') return fail_peek("trailing comma");
            }
            if (in_.peek() != '"') return fail_peek("key must be a string");
            in_.take();
            std::string key;
            if (!string(key)) return false;
            if (!skip_ws()) return fail_peek("EOF while parsing an object");
            if (in_.peek() != ':') return fail_peek("expected `:`");
            in_.take();
            if (!member(std::move(key))) return false;
        }
        in_.take();
        --depth_;
        return true;
    }

    // The rest of a string whose opening quote has been consumed.
    bool string(std::string& out) {
        for (;;) {
            // Plain bytes, window by window.
            while (in_.more()) {
                const std::string_view w = in_.window();
                size_t run = 0;
                while (run < w.size() && plain_byte(static_cast<unsigned char>(w[run]))) ++run;
                out.append(w.substr(0, run));
                in_.skip(run);
                if (run < w.size()) break;
            }
            if (!in_.more()) return fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(in_.peek());
            if (c == '"') {
                in_.take();
                return true;
            }
            if (c == '\\') {
                in_.take();
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x20) {
                in_.take();
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            const size_t ahead = in_.ahead(4);
            const size_t len = utf8_sequence(in_.window().substr(0, ahead));
            if (len == 0) {
                in_.take();
                return fail("invalid unicode code point");
            }
            out.append(in_.window().substr(0, len));
            in_.skip(len);
        }
    }

    bool escape(std::string& out) {
        if (!in_.more()) return fail("EOF while parsing a string");
        const char c = in_.peek();
        in_.take();
        switch (c) {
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
        if (in_.ahead(4) < 4) {
            in_.take_rest();
            return fail("EOF while parsing a string");
        }
        out = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(in_.peek());
            in_.take();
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
            append_utf8(out, first);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            if (!in_.more()) return fail("EOF while parsing a string");
            const char c = in_.peek();
            in_.take();
            if (c != expected) return fail("unexpected end of hex escape");
        }
        uint32_t second = 0;
        if (!hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
        }
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        return true;
    }

    bool digits(std::string& text) {
        const size_t start = text.size();
        while (in_.more() && is_digit(in_.peek())) {
            text.push_back(in_.peek());
            in_.take();
        }
        return text.size() > start;
    }

    // Checks the number's grammar on the way; its text then converts as ravo's reader converts
    // it (integers that fit stay integers).
    bool number(Value& out) {
        std::string text;
        if (in_.peek() == '-') {
            text.push_back('-');
            in_.take();
        }
        if (!in_.more()) return fail("EOF while parsing a value");
        const char lead = in_.peek();
        in_.take();
        text.push_back(lead);
        if (lead == '0') {
            if (in_.more() && is_digit(in_.peek())) return fail_peek("invalid number");
        } else if (is_digit(lead)) {
            digits(text);
        } else {
            return fail("invalid number");
        }
        if (in_.more() && in_.peek() == '.') {
            text.push_back('.');
            in_.take();
            if (!digits(text)) {
                return fail_peek(in_.more() ? "invalid number" : "EOF while parsing a value");
            }
        }
        if (in_.more() && (in_.peek() == 'e' || in_.peek() == 'E')) {
            text.push_back(in_.peek());
            in_.take();
            if (in_.more() && (in_.peek() == '+' || in_.peek() == '-')) {
                text.push_back(in_.peek());
                in_.take();
            }
            if (!in_.more()) return fail("EOF while parsing a value");
            const char c = in_.peek();
            in_.take();
            text.push_back(c);
            if (!is_digit(c)) return fail("invalid number");
            digits(text);
        }
        auto converted = ravo::parse_value(text);
        if (!converted) return fail("number out of range");
        out = std::move(*converted);
        return true;
    }

    Input in_;
    const Handler& handler_;
    int depth_ = 0;
    std::string error_;
    // Why the whole would not read as a SyncResponse: its top value, or its last "records".
    std::optional<std::string> not_an_object_;
    std::optional<std::string> bad_records_;
};

}  // namespace

MResult<void> read_sync_reply(const ReadSome& read, const Handler& handler) {
    return Parser(read, handler).run();
}

std::expected<SyncRecord, std::string> record_of(ravo::Value&& value) {
    if (!value.is_object()) return std::unexpected(ravo::invalid_type(value, "struct SyncRecord"));
    SyncRecord out;
    const auto type = value.find("type");
    if (type == value.end()) return std::unexpected(std::string("missing field `type`"));
    auto text = ravo::Reader<std::string>::read(*type);
    if (!text) return std::unexpected(std::move(text).error());
    out.type = std::move(*text);
    if (const auto data = value.find("data"); data != value.end() && !data->is_null())
        out.data = std::move(*data);
    return out;
}

}  // namespace migrate::reply

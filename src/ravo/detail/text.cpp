/*
 * Checks and builds UTF-8 and converts between doubles and decimal text. valid_utf8 steps through
 * a string by the lengths utf8_sequence returns. append_float takes the shortest digits from
 * std::to_chars and lays them out again as plain or exponent notation, while decimal_to_double
 * relies on std::from_chars and asks beyond_largest which way an out-of-range number went. The
 * functions share no state, and the appending ones leave what is already in `out` in place.
 */
#include "ravo/detail/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ravo::detail {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// For a number that does not fit a double: whether it lies above the largest value (rather than
// below the smallest). Decided by the decimal position of its first significant digit.
bool beyond_largest(std::string_view t) {
    size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
    int64_t integer_digits = 0;
    int64_t fraction_zeros = 0;
    bool significant = false;
    for (; i < t.size() && is_digit(t[i]); ++i) {
        if (significant || t[i] != '0') {
            significant = true;
            ++integer_digits;
        }
    }
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && is_digit(t[i]); ++i) {
            if (significant) continue;
            if (t[i] == '0')
                ++fraction_zeros;
            else
                significant = true;
        }
    }
    int64_t exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        bool negative = false;
        if (++i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        for (; i < t.size() && is_digit(t[i]); ++i) {
            // Digits past this cap are skipped, so the exponent stays below 10^10 and cannot
            // overflow int64_t, however long the digit run is.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // Leading integer zeros were not counted. "1e400" gives 1 + 400 = 401, so it is too large;
    // "0.001e-400" gives -2 - 400 = -402, so it is too small.
    int64_t position = integer_digits > 0 ? integer_digits : -fraction_zeros;
    return position + exponent > 0;
}

void append_int(std::string& out, int value) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace

size_t utf8_sequence(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // Continuation bytes (0x80 to 0xBF) and the leads 0xC0 and 0xC1, which could begin only
    // overlong forms, get length 0 and are refused below.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if (!is_continuation(b(i))) return 0;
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

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t len = utf8_sequence(s.substr(i));
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The code point is not checked: surrogates and values past U+10FFFF are the caller's to exclude.
// U+20AC takes the three-byte branch and gives E2 82 AC.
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

void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // signbit also sees the sign of negative zero, which `d < 0` would miss, so -0.0 is written as
    // "-0.0".
    if (std::signbit(d)) out.push_back('-');
    if (d == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits and their exponent, laid out below.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e_pos = sci.find('e');
    std::string digits;
    for (size_t i = 0; i < e_pos; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    std::string_view exp_text = sci.substr(e_pos + 1);
    bool exp_negative = exp_text[0] == '-';
    int exp = 0;
    // Starts after the sign because from_chars does not accept a leading "+", and to_chars writes
    // one, as in "1e+15".
    std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
    if (exp_negative) exp = -exp;

    const int len = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= |d| < 10^kk
    const int k = kk - len;
    // No fractional digits: 1e15 has digits "1" and kk = 16, so k = 15 zeros follow, then ".0".
    // 1e16 has kk = 17 and falls through to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 1234.5 has digits "12345" and kk = 4, giving "1234"
        // and "5".
        out.append(digits, 0, static_cast<size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        // For 0.00012, digits are "12" and kk = -3, so three zeros go between the point and the
        // digits.
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (len > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_int(out, kk - 1);
    }
}

double decimal_to_double(std::string_view text) {
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves `value` unmodified when out of range, for both too large and too small, so
    // the result is chosen here. "-1e400" becomes -infinity and "-1e-400" becomes -0.0.
    if (res.ec == std::errc::result_out_of_range) {
        bool negative = !text.empty() && text[0] == '-';
        value = beyond_largest(text) ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    }
    return value;
}

}  // namespace ravo::detail

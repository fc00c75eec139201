// Percent-encoding of ids that become one path segment or one query value.

#include <string>
#include <string_view>

#include "http/http.h"

namespace quilm_core::http {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a two-byte character becomes two escapes: 0xC3 0xA9 gives "%C3%A9". Dots
// are escaped only when the whole text is "." or "..".
std::string encode(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// "/", "?", "#" and "%" are not kept, so "a/b" becomes "a%2Fb" and stays one segment; text already
// escaped is escaped again.
std::string encode_segment(std::string_view text) {
    return encode(text, "!$&'()*+,;=:@");
}

// Unlike in a segment, "&", "=", "+" and ";" are escaped, because query parsers may split on them
// or read "+" as a space.
std::string encode_query_value(std::string_view text) {
    return encode(text, "!$'()*,:@");
}

}  // namespace quilm_core::http

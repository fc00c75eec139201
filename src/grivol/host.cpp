// Host reading in the manner of the WHATWG URL Standard, for the special schemes http and https:
// the authority found the way browsers find it (any number of slashes or backslashes after the
// scheme, the last "@" ending the user info), percent-decoding, domain to ASCII (lower case for
// plain ASCII, libidn2's non-transitional processing otherwise), the forbidden code points, and
// the IPv4 and IPv6 parsers with their number forms.

#include "grivol/host.h"

#include <idn2.h>

#include <array>
#include <optional>
#include <vector>

namespace grivol::host {

namespace {

using Failure = std::unexpected<std::string>;

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives -1 for anything that is not a hexadecimal digit; the parsers below use that to find where
// the digits stop.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps empty parts, so the result has at least one entry and back() may be called on it: "a..b"
// gives "a", "" and "b", and the empty text gives one empty part. The views point into s, which
// must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past 32 bits
// are kept as "too large" (2^32), which every caller refuses.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        // With the prefix cut off, "0x" alone has no digits left and reads as 0.
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // A lone "0" is too short for this case and stays decimal. "010" reads as 8, while "08" is
        // no number, since 8 is not below the radix.
        radix = 8;
        part.remove_prefix(1);
    }
    constexpr uint64_t TOO_LARGE = uint64_t{1} << 32;
    uint64_t value = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(d);
        // Capping at each step keeps the next multiplication within 64 bits however long the part
        // is.
        if (value > TOO_LARGE) value = TOO_LARGE;
    }
    return value;
}

// Decides by the last part alone whether parse_host must read the name as an IPv4 address,
// ignoring one trailing dot. "1.2.3.4." and "example.0x1f" end in a number, "1.example" does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        // Plain digits count even where ipv4_number would refuse them, so "foo.08" goes on to
        // parse_ipv4 and fails there instead of passing as a domain.
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

// Reads one to four numbers, the last of which fills all the bytes the others leave. "127.1" has n
// = 2, so its last number may take three bytes (room is 2^24) and the sum is 1 + 127 * 2^24, which
// is 127.0.0.1.
std::expected<uint32_t, std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is allowed. A second one leaves an empty part, which ipv4_number refuses.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Failure("an IPv4 address of more than four parts");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return Failure("an IPv4 address with a part that is not a number");
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Failure("an IPv4 address part out of range");
    const size_t n = numbers.size();
    // n is 1 to 4 here, so the shift is 32 down to 8 and needs the 64-bit type: a single number
    // may reach 2^32 - 1, the last of four only 255.
    const uint64_t room = uint64_t{1} << (8 * (5 - n));
    if (numbers.back() >= room) return Failure("an IPv4 address part out of range");
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string ipv4_text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Fills the eight pieces from left to right, notes in compress the index just after a "::", and at
// the end moves what followed it to the back. The text comes without its brackets; a zone such as
// "%eth0" is refused as a stray character.
std::expected<std::array<uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
    const Failure bad("an invalid IPv6 address");
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Past the end this gives a NUL, which is neither a digit nor a separator, so the look-ahead
    // below needs no bounds tests of its own.
    auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        // The "::" stands for at least one piece, so piece moves on and the one passed over stays
        // zero.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return bad;
        if (at(p) == ':') {
            if (compress) return bad;
            // The first colon of this "::" was consumed together with the piece before it, so only
            // the second is left to skip.
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && hex_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6) return bad;
            // The digits just read as hexadecimal are the first decimal number, so the position
            // goes back to read them again.
            p -= length;
            size_t numbers_seen = 0;
            while (p < in.size()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return bad;
                }
                if (!is_ascii_digit(at(p))) return bad;
                while (is_ascii_digit(at(p))) {
                    const unsigned d = static_cast<unsigned>(at(p) - '0');
                    // The empty optional tells "no digit yet" from a leading zero: "0" is
                    // accepted, "01" is not.
                    if (!v4)
                        v4 = d;
                    else if (*v4 == 0)
                        return bad;
                    else
                        v4 = *v4 * 10 + d;
                    if (*v4 > 255) return bad;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon needs something after it, so "1:" fails while "1::" passes.
            if (p >= in.size()) return bad;
        } else if (p < in.size()) {
            return bad;
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // The pieces read after the "::" are swapped to the end, last one first, and zeros take
        // their place. "::1" arrives with piece 2 and compress 1, so one swap exchanges address[7]
        // and address[1].
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }
    return address;
}

// Equal addresses get equal text whatever their spelling: "0:0:0:0:0:0:0:1" and "::1" both become
// "[::1]".
std::string ipv6_text(const std::array<uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    size_t best_start = 8, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static const char* hex = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore_zero && a[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::"; only a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        uint16_t v = a[i];
        // Runs at least once, so a zero piece outside the "::" is written as "0".
        do {
            piece.insert(piece.begin(), hex[v & 15]);
            v = static_cast<uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Decodes once only, so "%2541" becomes "%41" and not "A". A "%" without two hexadecimal digits
// after it is kept, and "%" is itself a forbidden code point.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
            hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;  // C0 controls, space, DEL
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string lower;
        lower.reserve(domain.size());
        for (char c : domain) lower += ascii_lower(c);
        bool punycode = false;
        // An "xn--" label claims to be encoded already, so a name holding one goes to libidn2
        // although it is plain ASCII.
        for (auto label : split_dots(lower)) punycode = punycode || label.starts_with("xn--");
        if (!punycode) return lower;
    }
    char* out = nullptr;
    // Non-transitional processing keeps letters such as the German sharp s: "faß.de" becomes
    // "xn--fa-hia.de" and not "fass.de".
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        idn2_free(out);
        return Failure(std::string("the domain has no ASCII form: ") + idn2_strerror(rc));
    }
    std::string result(out);
    // The text was allocated by libidn2 and has to be released by its own function, once it has
    // been copied.
    idn2_free(out);
    return result;
}

}  // namespace

// Brackets are looked at first, in the raw text. Anything else is decoded, brought to ASCII,
// checked and only then tried as an IPv4 address, so that "%3127.1" is still read as 127.0.0.1.
std::expected<Host, std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return Failure("an unclosed IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::unexpected(std::move(v6).error());
        return Host{Kind::Ipv6, ipv6_text(*v6)};
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected(std::move(ascii).error());
    if (ascii->empty()) return Failure("an empty host");
    // The test has to follow the decoding, which can bring in characters the input did not show:
    // "a%2Fb" is refused for its "/".
    for (unsigned char c : *ascii)
        if (forbidden_domain_code_point(c)) return Failure("a forbidden code point in the host");
    // A name ending in a number is an IPv4 address or a failure, never a domain: "example.1" is
    // refused.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(std::move(v4).error());
        return Host{Kind::Ipv4, ipv4_text(*v4)};
    }
    return Host{Kind::Domain, std::move(*ascii)};
}

std::expected<Host, std::string> host_of_url(std::string_view url) {
    // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    // The views taken below point into this copy. That is fine because the Host returned owns its
    // text.
    std::string text;
    text.reserve(url.size());
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    size_t i = 0;
    if (text.empty() || !is_ascii_alpha(text[0])) return Failure("relative URL without a base");
    while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]) ||
                               text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':') return Failure("relative URL without a base");
    std::string scheme;
    for (size_t k = 0; k < i; ++k) scheme += ascii_lower(text[k]);
    if (scheme != "http" && scheme != "https") return Failure("not an http or https address");
    ++i;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
    size_t end = i;
    while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' &&
           text[end] != '#')
        ++end;
    std::string_view authority = std::string_view(text).substr(i, end - i);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // The first colon outside brackets starts the port, so "[::1]:8080" is cut after the "]" and
    // not inside the address.
    for (size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
            colon = k;
            break;
        }
    }
    // Without a port, colon is npos and this takes the whole authority.
    std::string_view host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        uint32_t value = 0;
        for (char c : port) {
            if (!is_ascii_digit(c)) return Failure("invalid port number");
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535) return Failure("invalid port number");
        }
    }
    if (host_text.empty()) return Failure("empty host");
    return parse_host(host_text);
}

std::expected<std::string, std::string> rule_host(std::string_view url) {
    auto h = host_of_url(url);
    if (!h) return std::unexpected(std::move(h).error());
    if (h->kind != Kind::Domain) return std::string();
    return std::move(h->text);
}

}  // namespace grivol::host

// The clip: one GET through the core's HTTP client, then the rules in their order of
// precedence. Everything a rule contributes is gathered before any selector is tried, so the
// selectors of the caller's rules come first, then the parser file's, then the built-in ones.

#include "grivol/lib.h"

#include <cerrno>

#include "grivol/host.h"
#include "grivol/html.h"
#include "grivol/log.h"
#include "grivol/regex.h"
#include "http/http.h"
#include "unicode/utf8.h"

namespace grivol {

namespace {

namespace http = quilm_core::http;

constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:54.0) Gecko/20100101 Firefox/54.0";
constexpr const char* ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr int MAX_REDIRECTS = 10;

void warn(LogSink log, const std::string& message) {
    detail::log(log, LogLevel::Warn, message);
}

// Picks the error class from the failure's kind and its cap flag. An I/O failure carrying
// ECONNREFUSED becomes that system error, while one carrying ETIMEDOUT, or no system code, keeps
// the client's own message, as does a failure that is only over the cap.
KError from_failure(const http::Failure& f) {
    // Every limit of the fetch is an I/O failure to the caller, the body cap included.
    if (f.kind == http::Failure::Kind::Io || f.too_large)
        return KError::io(f.os_error && f.kind == http::Failure::Kind::Io && f.os_error != ETIMEDOUT
                              ? dyn_error::IoError::from_errno(f.os_error)
                              : dyn_error::IoError::custom(f.message));
    // What is left is boxed under the label "Http". This is not KError::http, which fetch uses for
    // an answer whose status is outside 200 to 299.
    return KError::boxed(dyn_error::make<dyn_error::Message>("Http", f.message));
}

// The body as text, or the I/O error that makes it unreadable.
std::expected<std::string, dyn_error::IoError> body_text(http::Response& res) {
    // Tested before the bytes are looked at: a body cut off midway can still be valid UTF-8 and
    // must not pass for the whole page.
    if (res.body_error) {
        const auto& f = *res.body_error;
        return std::unexpected(f.os_error && f.os_error != ETIMEDOUT
                                   ? dyn_error::IoError::from_errno(f.os_error)
                                   : dyn_error::IoError::custom(f.message));
    }
    // From here on the body counts as UTF-8, which html::Document::parse expects of its input.
    if (!quilm_core::unicode::is_utf8(res.body))
        return std::unexpected(dyn_error::IoError::custom("stream did not contain valid UTF-8"));
    // Moves the body out, so the response's body must not be read afterwards; fetch reads only the
    // status from then on.
    return std::move(res.body);
}

std::expected<std::string, KError> fetch(std::string_view url, const ClipOptions& options) {
    http::ClientOptions client_options;
    // The client lives for this one call, so a connection kept open would serve no later clip.
    client_options.reuse_connections = false;
    client_options.max_redirects = MAX_REDIRECTS;
    http::Client client(client_options);
    http::Request req;
    req.method = http::Method::Get;
    req.url = std::string(url);
    req.headers.set("User-Agent", http::SecretString(USER_AGENT));
    req.headers.set("Accept", http::SecretString(ACCEPT));
    req.headers.set("Accept-Language", http::SecretString("en-US,en;q=0.5"));
    req.headers.set("Cache-Control", http::SecretString("max-age=0"));
    req.read_timeout = options.stall_timeout;
    req.total_timeout = options.total_timeout;
    req.connect_timeout = options.connect_timeout;
    req.max_body_size = options.max_body_size;
    req.foreign_address = true;
    auto res = client.perform(std::move(req));
    if (!res) return std::unexpected(from_failure(res.error()));
    auto text = body_text(*res);
    // The body is turned into text before this test because both outcomes need it. A 404 with a
    // readable body gives KError::http(404, body); a 404 with an unreadable one logs the reason
    // and gives "<unknown>"; a 200 with an unreadable one gives KError::io.
    if (res->status < 200 || res->status > 299) {
        if (!text) {
            detail::log(options.log, LogLevel::Error,
                        "grivol::clip() -- cannot read the body of a failed answer: " +
                            text.error().display());
            return std::unexpected(KError::http(res->status, "<unknown>"));
        }
        return std::unexpected(KError::http(res->status, std::move(*text)));
    }
    if (!text) return std::unexpected(KError::io(text.error()));
    return std::move(*text);
}

// A bad pattern costs only the step that uses it: the caller gets nothing and returns. The warning
// head brings its own separator, since the pattern is appended directly to it.
std::optional<regex::Regex> compile(const std::string& pattern, const char* warning_head,
                                    LogSink log) {
    auto re = regex::Regex::compile(pattern);
    if (!re) {
        warn(log, warning_head + pattern + ": " + re.error());
        return std::nullopt;
    }
    return std::move(*re);
}

void warn_limit(LogSink log) {
    warn(log, "grivol::clip() -- a pattern stopped at its match limit; counted as no match");
}

// An absent path gives no text, so a rule may take only the title or only the description from its
// JSON block.
std::optional<std::string> text_at(const ravo::Value& json,
                                   const std::optional<std::vector<std::string>>& path) {
    if (!path) return std::nullopt;
    return ravo::get_opt<std::string>(ravo::Path(*path), json);
}

// What the rules give before the document is read.
struct Gathered {
    LogSink log = nullptr;  // where the rules' warnings go
    // Texts already settled by a rule; clip tries no selector for one that is set. A later rule's
    // JSON block overwrites the title and description, whereas the first rewritten image address
    // stays.
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    // Each list is in order of trial, so the order of the push_back calls is the order of
    // precedence.
    std::vector<html::Selector> title_selectors;
    std::vector<html::Selector> desc_selectors;
    std::vector<html::Selector> image_selectors;
};

// Searches the body once and reads the "json" group of that first match. Each early return leaves
// the gathered texts as they were.
void apply_json_block(const CustomParser& rule, const std::string& pattern, const std::string& body,
                      Gathered& g) {
    auto re = compile(pattern, "grivol::clip() -- bad regex ", g.log);
    if (!re) return;
    regex::Captures captures;
    const regex::Status s = re->find(body, captures);
    // A search stopped at its limit warns here and then leaves through the next test, like a plain
    // non-match.
    if (s == regex::Status::Limit) warn_limit(g.log);
    if (s != regex::Status::Match) return;
    const auto group = re->group_number("json");
    if (!group || *group >= captures.groups.size()) return;
    const std::optional<regex::Span>& taken = captures.groups[*group];
    if (!taken) return;  // the group did not take part
    const regex::Span span = *taken;
    // The span holds byte offsets into the body with the end excluded: begin 120 and end 150 give
    // a view of 30 bytes.
    auto json = ravo::parse_value(std::string_view(body).substr(span.begin, span.end - span.begin));
    if (!json) {
        warn(g.log, "grivol::clip() -- error parsing JSON returned from re_json block: " + pattern);
        return;
    }
    // Only a text that is found is assigned, so a path that leads nowhere does not erase what an
    // earlier rule gave.
    if (auto t = text_at(*json, rule.jpath_title)) g.title = std::move(*t);
    if (auto d = text_at(*json, rule.jpath_desc)) g.description = std::move(*d);
}

void apply_image_rewrite(const std::pair<std::string, std::string>& rewrite, std::string_view url,
                         Gathered& g) {
    const auto& [pattern, replacement] = rewrite;
    auto re = compile(pattern, "grivol::clip() -- bad regex: ", g.log);
    if (!re) return;
    auto rewritten = re->replace_all(url, replacement);
    if (!rewritten) {
        warn_limit(g.log);
        return;
    }
    // An unchanged address means the rewrite did nothing; without this test the page's own address
    // would be taken for an image. With pattern "view" and replacement "img", "a/view/7" becomes
    // "a/img/7" and is kept, while "a/list/7" is ignored.
    if (*rewritten != url) g.image_url = std::move(*rewritten);
}

// A selector that cannot be parsed is dropped with a warning, and the rest of its rule still
// counts.
void add_selector(const std::optional<std::string>& text, std::vector<html::Selector>& list,
                  LogSink log) {
    if (!text) return;
    auto s = html::Selector::parse(*text);
    if (!s) {
        warn(log, "grivol::clip() -- cannot parse selector " + *text);
        return;
    }
    list.push_back(std::move(*s));
}

void apply_rule(const CustomParser& rule, std::string_view url, const std::string& body,
                Gathered& g) {
    if (rule.re_json) apply_json_block(rule, *rule.re_json, body, g);
    // The image test comes first, so once an address is set the rewrite patterns of later rules
    // are not even compiled.
    if (!g.image_url && rule.re_image) apply_image_rewrite(*rule.re_image, url, g);
    add_selector(rule.selector_title, g.title_selectors, g.log);
    add_selector(rule.selector_desc, g.desc_selectors, g.log);
    add_selector(rule.selector_image, g.image_selectors, g.log);
}

// Unlike add_selector, a failure here is returned and ends the clip, because the text is built in
// and not part of a rule.
std::expected<void, KError> add_default(std::string_view text, std::vector<html::Selector>& list) {
    auto s = html::Selector::parse(text);
    if (!s) return std::unexpected(KError::selector("cannot parse selector " + std::string(text)));
    list.push_back(std::move(*s));
    return {};
}

// Moves two byte offsets inwards and copies what lies between. For a space, "Title" and a two-byte
// no-break space (8 bytes), begin becomes 1, end drops from 8 to 6, and 5 bytes are returned. Text
// that is all white space gives an empty string.
std::string trimmed(std::string text) {
    // Unicode white space, as text trimming of the page's texts means it.
    auto ws_at_start = [&](size_t i) -> size_t {
        // Returns the byte length of the white space character starting at i, or 0 if there is
        // none; i must be below the text's size.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        // The compare is cut at the end of the text, so a sequence that would run past it is
        // simply unequal.
        auto is = [&](std::string_view seq) { return text.compare(i, seq.size(), seq) == 0; };
        if (is("\xc2\x85") || is("\xc2\xa0")) return 2;
        if (is("\xe1\x9a\x80") || is("\xe2\x80\xa8") || is("\xe2\x80\xa9") || is("\xe2\x80\xaf") ||
            is("\xe2\x81\x9f") || is("\xe3\x80\x80"))
            return 3;
        // Covers U+2000 to U+200A, whose third byte runs from 0x80 to 0x8a. U+200B, ending in
        // 0x8b, is not trimmed.
        if (text.compare(i, 2, "\xe2\x80") == 0 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 2]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x8a)
            return 3;
        return 0;
    };
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = ws_at_start(begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        const size_t n = ws_at_start(start);
        // The character must reach exactly to the end. A space followed by a stray continuation
        // byte gives n = 1 but a distance of 2, so trimming stops there.
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The first selector with any match decides; its first match gives the text.
std::optional<std::string> first_text(const html::Document& doc,
                                      const std::vector<html::Selector>& selectors,
                                      bool content_first) {
    for (const auto& s : selectors) {
        auto found = doc.select(s);
        if (found.empty()) continue;
        // Elements such as meta keep their text in an attribute. That value is returned as it
        // stands, untrimmed; an element without it falls back to its inner HTML.
        if (content_first)
            if (auto content = found.front().attribute("content")) return content;
        // Inner HTML is markup, so tags inside the element stay in the text.
        return trimmed(found.front().inner_html());
    }
    return std::nullopt;
}

// Unlike first_text, a match does not decide by itself: an element with neither attribute is
// passed over for the next element, then for the next selector.
std::optional<std::string> first_image(const html::Document& doc,
                                       const std::vector<html::Selector>& selectors) {
    for (const auto& s : selectors) {
        for (const auto& e : doc.select(s)) {
            if (auto src = e.attribute("src")) return src;
            if (auto content = e.attribute("content")) return content;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<ClipResult, KError> clip(std::string_view url, const std::vector<CustomParser>& rules,
                                       const ClipOptions& options) {
    auto body = fetch(url, options);
    if (!body) return std::unexpected(std::move(body).error());

    // Worked out only after a successful fetch, so an address that both steps would refuse is
    // reported as the fetch's failure.
    auto host = host::rule_host(url);
    if (!host) return std::unexpected(KError::url(host.error()));

    Gathered g;
    g.log = options.log;
    auto applies = [&](const CustomParser& rule) {
        return host->find(rule.domain) != std::string::npos;
    };
    for (const auto& rule : rules)
        if (applies(rule)) apply_rule(rule, url, *body, g);
    for (const auto& rule : PARSERS.get(options.log))
        if (applies(rule)) apply_rule(rule, url, *body, g);

    // The list is a reference, so each row appends to the gathered list itself.
    struct Default {
        std::string_view text;
        std::vector<html::Selector>& list;
    };
    // Added after all rules, so these are the last resort. The two image rows share one list and
    // are tried in this order.
    const Default defaults[] = {{R"(head title)", g.title_selectors},
                                {R"(head meta[name="description"])", g.desc_selectors},
                                {R"(meta[property="og:image"])", g.image_selectors},
                                {R"(meta[property="twitter:image"])", g.image_selectors}};
    for (const auto& d : defaults)
        if (auto r = add_default(d.text, d.list); !r) return std::unexpected(std::move(r).error());

    auto doc = html::Document::parse(*body);
    if (!doc) return std::unexpected(KError::msg(doc.error()));

    ClipResult result;
    // What counts is whether the text is set, not what it holds: an empty title from a JSON block
    // still keeps the selectors from running.
    result.title = g.title ? std::move(g.title) : first_text(*doc, g.title_selectors, false);
    // A JSON block sets the description too, ahead of every selector.
    result.description =
        g.description ? std::move(g.description) : first_text(*doc, g.desc_selectors, true);
    result.image_url = g.image_url ? std::move(g.image_url) : first_image(*doc, g.image_selectors);
    return result;
}

}  // namespace grivol

#pragma once
// grivol: the web clipper. One call fetches a web page and reads three texts from it (title,
// description, image address) by per-domain rules: the caller's, then those of the parser file,
// then built-in CSS selectors.
//
// Thread-safety: clip keeps nothing between calls but the parser file's rule list, loaded once
// per process on first use (other threads wait for it) and read-only afterwards; any number of
// clips may run at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grivol/error.h"
#include "grivol/log.h"
#include "ravo/ravo.h"

namespace grivol {

// One per-domain extraction rule. Its JSON form is an object with these member names (absent or
// null: the field is absent; other members are ignored) or an array of exactly nine values in
// this order; the parser file holds a YAML sequence of the same shapes.
struct CustomParser {
    // The rule applies when this occurs anywhere in the page's host name (case-sensitive);
    // empty applies to every page.
    std::string domain;
    std::optional<std::string> selector_title;
    std::optional<std::string> selector_desc;
    std::optional<std::string> selector_image;
    // A pattern over the page body whose group "json" holds a JSON document...
    std::optional<std::string> re_json;
    // ...and the key paths into that document to the title and the description.
    std::optional<std::vector<std::string>> jpath_title;
    std::optional<std::vector<std::string>> jpath_desc;
    // Read and kept; the clipper does not use it.
    std::optional<std::vector<std::string>> jpath_img;
    // A rewrite of the page address into an image address: pattern, replacement.
    std::optional<std::pair<std::string, std::string>> re_image;

    bool operator==(const CustomParser&) const = default;
};

struct ClipResult {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;

    bool operator==(const ClipResult&) const = default;
};

// The bounds of one fetch. Each one reached ends the clip with KError::Io.
struct ClipOptions {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // No byte arriving for this long.
    std::chrono::nanoseconds stall_timeout = std::chrono::seconds(30);
    // The whole fetch, redirects included: a page that keeps sending a byte now and then is cut
    // off here.
    std::chrono::nanoseconds total_timeout = std::chrono::seconds(60);
    size_t max_body_size = size_t{10} << 20;  // 10 MiB
    // Where the warnings about broken rules and unreadable answers go; null drops them.
    LogSink log = nullptr;
};

// Fetches `url` (http or https only, redirects included; no credentials or cookies are sent)
// and extracts the three texts. Rules that are broken (bad patterns or selectors) are warned
// about and skipped; only the fetch, the address and the built-in selectors can fail.
std::expected<ClipResult, KError> clip(std::string_view url, const std::vector<CustomParser>& rules,
                                       const ClipOptions& options = {});

// The parser file's rules: read on first use from the file GRIVOL_PARSERS names, else from
// "parsers.yaml" in the current directory; empty (after one warning) when the file is missing
// or unusable. The warning of that one load goes to the sink of the call that made it.
class ParserList {
public:
    const std::vector<CustomParser>& get(LogSink log) const;
};
extern const ParserList PARSERS;

// Reads a parser file now (the loading behind PARSERS, warnings included).
std::vector<CustomParser> load_parser_file(const std::string& path, LogSink log);

// The rules in YAML text (the parser file's form); the failure is the reader's message.
std::expected<std::vector<CustomParser>, std::string> parse_parser_yaml(std::string_view text);

}  // namespace grivol

namespace ravo {
template <>
struct Reader<grivol::CustomParser> {
    static std::expected<grivol::CustomParser, std::string> read(const Value& v);
};
// All three members always, an absent text as null.
template <>
struct Writer<grivol::ClipResult> {
    static std::expected<Value, std::string> write(const grivol::ClipResult& r);
};
}  // namespace ravo

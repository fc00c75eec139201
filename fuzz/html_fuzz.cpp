// The clipper's HTML and selector parsing. The input's first line is a CSS selector and the rest
// an HTML document; a selector that does not parse is replaced by a fixed list of the clipper's
// usual ones. No input crashes the parser, the selector engine or the serialiser, and selecting
// twice gives the same elements.

#include <string>
#include <vector>

#include "fuzz.h"
#include "grivol/html.h"

namespace html = grivol::html;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    const size_t eol = input.find('\n');
    const std::string_view selector_text = input.substr(0, eol);
    const std::string_view page = eol == std::string_view::npos ? "" : input.substr(eol + 1);

    auto selector = html::Selector::parse(selector_text);
    if (!selector) {
        selector = html::Selector::parse(
            "title, h1, meta[property=\"og:title\"], img[src], a[href], body > div:first-child");
        fuzz::check(selector.has_value(), "the fixed selector does not parse");
    }
    auto doc = html::Document::parse(page);
    if (!doc) return 0;
    const auto first = doc->select(*selector);
    std::vector<std::string> inner;
    for (const auto& e : first) {
        inner.push_back(e.inner_html());
        (void)e.attribute("href");
        (void)e.attribute("content");
    }
    const auto second = doc->select(*selector);
    fuzz::check(second.size() == first.size(), "selecting twice gives another number of elements");
    for (size_t i = 0; i < second.size(); ++i) {
        fuzz::check(second[i].inner_html() == inner[i], "selecting twice gives other elements");
    }
    return 0;
}

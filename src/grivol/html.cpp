// modest in single-threaded mode: each Document has its own parser and tree, each Selector its
// own CSS engine (a selector list belongs to the engine that parsed it). Inner HTML is written
// here over the tree, by the fragment serialisation rules, iteratively so that a deeply nested
// page cannot exhaust the stack.

#include "grivol/html.h"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>

#include <algorithm>
#include <unordered_map>

#include "unicode/utf8.h"

namespace grivol::html {

namespace {

// modest reads a few broken selectors without complaint, taking only their first part ("a[",
// "p >", "a,", ":not("); these are refused before it sees them.
bool plainly_broken(std::string_view text) {
    // The brackets still open, innermost last. While there are any, commas and combinator signs
    // belong to an attribute test or an argument, as in "[a~=b]" or ":nth-child(2n+1)", and are
    // not judged.
    std::vector<char> open;
    char quote = 0;
    bool part_empty = true;  // nothing yet in this part of a comma list
    bool after_combinator = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            // An escaped quote does not end the string, so the character after a backslash is
            // passed over.
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
            case '\\':
                // The escaped character is part of a name whatever it is: in "a\," the comma does
                // not start a new part.
                ++i;
                part_empty = after_combinator = false;
                break;
            case '"':
            case '\'':
                quote = c;
                break;
            case '[':
            case '(':
                open.push_back(c);
                part_empty = after_combinator = false;
                break;
            case ']':
            case ')':
                // A closing bracket must match the innermost open one, so "a[(])" is refused at
                // the "]".
                if (open.empty() || open.back() != (c == ']' ? '[' : '(')) return true;
                open.pop_back();
                break;
            case '{':
            case '}':
                return true;
            case ',':
                if (open.empty()) {
                    if (part_empty || after_combinator) return true;
                    part_empty = true;
                }
                break;
            case '>':
            case '+':
            case '~':
                if (open.empty()) {
                    // A combinator needs something on its left, so "> p" and "a, > p" are refused.
                    if (part_empty) return true;
                    after_combinator = true;
                }
                break;
            // White space changes neither flag: "p > " still ends after a combinator, and the
            // middle part of "a, , b" is still empty.
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case '\f':
                break;
            default:
                part_empty = after_combinator = false;
                break;
        }
    }
    // Whatever is unfinished at the end refuses the selector: "a[" leaves an open bracket, "p >"
    // leaves after_combinator set and "a," leaves part_empty set. Empty text fails through
    // part_empty as well.
    return quote != 0 || !open.empty() || part_empty || after_combinator;
}

// modest reads a namespace bar with no name after it ("|", "*|", "p |") as a part without a name,
// and its selector engine reads that name when it runs: such selectors are refused.
bool has_nameless_part(const mycss_selectors_list_t* list) {
    // Each part of a comma list has its own chain of entries, linked through next.
    for (size_t i = 0; i < list->entries_list_length; ++i) {
        for (const mycss_selectors_entry_t* e = list->entries_list[i].entry; e; e = e->next) {
            if (e->type == MyCSS_SELECTORS_TYPE_ELEMENT && !e->key) return true;
        }
    }
    return false;
}

// Elements that have no content and so no end tag. The answer holds for the HTML namespace only,
// which has_end_tag checks before asking.
bool is_void(myhtml_tag_id_t tag) {
    switch (tag) {
        case MyHTML_TAG_AREA:
        case MyHTML_TAG_BASE:
        case MyHTML_TAG_BASEFONT:
        case MyHTML_TAG_BGSOUND:
        case MyHTML_TAG_BR:
        case MyHTML_TAG_COL:
        case MyHTML_TAG_EMBED:
        case MyHTML_TAG_FRAME:
        case MyHTML_TAG_HR:
        case MyHTML_TAG_IMG:
        case MyHTML_TAG_INPUT:
        case MyHTML_TAG_KEYGEN:
        case MyHTML_TAG_LINK:
        case MyHTML_TAG_META:
        case MyHTML_TAG_PARAM:
        case MyHTML_TAG_SOURCE:
        case MyHTML_TAG_TRACK:
        case MyHTML_TAG_WBR:
            return true;
        default:
            return false;
    }
}

// Elements whose text is written as it stands.
bool is_raw_text(myhtml_tag_id_t tag) {
    // noscript is not in this list, so text inside it is escaped like ordinary text.
    switch (tag) {
        case MyHTML_TAG_STYLE:
        case MyHTML_TAG_SCRIPT:
        case MyHTML_TAG_XMP:
        case MyHTML_TAG_IFRAME:
        case MyHTML_TAG_NOEMBED:
        case MyHTML_TAG_NOFRAMES:
        case MyHTML_TAG_PLAINTEXT:
            return true;
        default:
            return false;
    }
}

// Text and attribute values need different care: a quote would end an attribute value but is
// harmless in text, while "<" and ">" are replaced in text only. So a"b<c becomes a"b&lt;c as text
// and a&quot;b<c as an attribute value.
void escape(std::string_view text, bool attribute, std::string& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\xa0') {
            out += "&nbsp;";
            // The no-break space is two bytes in UTF-8, C2 A0, and the second must be skipped too.
            // A0 alone is not enough to go by, since it also occurs inside other characters.
            ++i;
        } else if (attribute && c == '"') {
            out += "&quot;";
        } else if (!attribute && c == '<') {
            out += "&lt;";
        } else if (!attribute && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

// The view points at the library's own copy of the name, so it must not be kept beyond the tree.
// An unknown name gives an empty view.
std::string_view tag_name(myhtml_tree_node_t* node) {
    size_t length = 0;
    const char* name = myhtml_tag_name_by_id(node->tree, myhtml_node_tag_id(node), &length);
    return name ? std::string_view(name, length) : std::string_view();
}

// The tree holds text, comments and the doctype as nodes with special tag numbers; whatever has
// another tag is an element.
bool is_element(myhtml_tree_node_t* node) {
    const myhtml_tag_id_t tag = myhtml_node_tag_id(node);
    return tag != MyHTML_TAG__TEXT && tag != MyHTML_TAG__COMMENT && tag != MyHTML_TAG__DOCTYPE &&
           tag != MyHTML_TAG__UNDEF;
}

bool in_html(myhtml_tree_node_t* node) {
    return myhtml_node_namespace(node) == MyHTML_NAMESPACE_HTML;
}

// Writes all of a text, comment or doctype node, but only the start tag of an element. Its
// children and end tag are left to the caller, which is what lets inner_html work without
// recursion.
void open_node(myhtml_tree_node_t* node, std::string& out) {
    const myhtml_tag_id_t tag = myhtml_node_tag_id(node);
    size_t length = 0;
    if (tag == MyHTML_TAG__TEXT) {
        const char* text = myhtml_node_text(node, &length);
        const std::string_view t = text ? std::string_view(text, length) : std::string_view();
        // The parent decides how text is written. It must be an HTML element to count as raw: the
        // text of a style element inside SVG is escaped.
        myhtml_tree_node_t* parent = myhtml_node_parent(node);
        if (parent && in_html(parent) && is_raw_text(myhtml_node_tag_id(parent)))
            out += t;
        else
            escape(t, false, out);
        return;
    }
    if (tag == MyHTML_TAG__COMMENT) {
        const char* text = myhtml_node_text(node, &length);
        out += "<!--";
        if (text) out.append(text, length);
        out += "-->";
        return;
    }
    if (tag == MyHTML_TAG__DOCTYPE) {
        out += "<!DOCTYPE html>";
        return;
    }
    out += '<';
    out += tag_name(node);
    for (myhtml_tree_attr_t* a = myhtml_node_attribute_first(node); a;
         a = myhtml_attribute_next(a)) {
        size_t key_length = 0;
        const char* key = myhtml_attribute_key(a, &key_length);
        const std::string_view k = key ? std::string_view(key, key_length) : std::string_view();
        out += ' ';
        // Attributes in these namespaces are written with their prefix. The key may carry it
        // already, so it is added only where it is absent: both "href" and "xlink:href" in the
        // XLink namespace come out as "xlink:href".
        switch (myhtml_attribute_namespace(a)) {
            case MyHTML_NAMESPACE_XML:
                if (!k.starts_with("xml:")) out += "xml:";
                break;
            case MyHTML_NAMESPACE_XMLNS:
                if (k != "xmlns" && !k.starts_with("xmlns:")) out += "xmlns:";
                break;
            case MyHTML_NAMESPACE_XLINK:
                if (!k.starts_with("xlink:")) out += "xlink:";
                break;
            default:
                break;
        }
        out += k;
        out += "=\"";
        size_t value_length = 0;
        const char* value = myhtml_attribute_value(a, &value_length);
        // An attribute without a value is still written with an empty one, so a bare disabled
        // becomes disabled="".
        if (value) escape(std::string_view(value, value_length), true, out);
        out += '"';
    }
    out += '>';
}

// Void names count in the HTML namespace only: a link element in HTML gets no end tag, one inside
// SVG does.
bool has_end_tag(myhtml_tree_node_t* node) {
    return is_element(node) && !(in_html(node) && is_void(myhtml_node_tag_id(node)));
}

void close_node(myhtml_tree_node_t* node, std::string& out) {
    out += "</";
    out += tag_name(node);
    out += '>';
}

// Calls visit(node) for every node below `root`, in document order.
template <class F>
void walk_below(myhtml_tree_node_t* root, F visit) {
    // The root itself is not visited. Children are taken before siblings, and the way back up
    // follows the parent links, so deep trees need no stack.
    myhtml_tree_node_t* cur = myhtml_node_child(root);
    while (cur) {
        visit(cur);
        if (myhtml_tree_node_t* child = myhtml_node_child(cur)) {
            cur = child;
            continue;
        }
        while (cur != root && !myhtml_node_next(cur)) cur = myhtml_node_parent(cur);
        // Stopping at the root before asking for its next sibling keeps the walk inside the
        // subtree.
        if (cur == root || !cur) return;
        cur = myhtml_node_next(cur);
    }
}

}  // namespace

// ---- selectors ----

struct Selector::Impl {
    mycss_t* css = nullptr;
    mycss_entry_t* entry = nullptr;
    mycss_selectors_list_t* list = nullptr;
    // The order matters: the list is released through the entry's selector engine, so it goes
    // before the entry, and the entry before the engine it was set up with. The null tests let
    // parse() give up halfway and leave the clean-up to this destructor.
    ~Impl() {
        if (list) mycss_selectors_list_destroy(mycss_entry_selectors(entry), list, true);
        if (entry) mycss_entry_destroy(entry, true);
        if (css) mycss_destroy(css, true);
    }
};

Selector::Selector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and moves are defined here, where Impl is complete, because deleting it needs the
// full type. A Selector that has been moved from holds no Impl and must not be passed to select().
Selector::~Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;

std::expected<Selector, std::string> Selector::parse(std::string_view text) {
    // modest's selector parser can loop forever on bytes that are not UTF-8.
    if (!quilm_core::unicode::is_utf8(text) || plainly_broken(text))
        return std::unexpected(std::string("invalid selector"));
    // From here on each failing return frees whatever has been created so far, through ~Impl.
    auto impl = std::make_unique<Impl>();
    impl->css = mycss_create();
    if (!impl->css || mycss_init(impl->css) != MyCSS_STATUS_OK)
        return std::unexpected(std::string("the selector engine cannot start"));
    impl->entry = mycss_entry_create();
    if (!impl->entry || mycss_entry_init(impl->css, impl->entry) != MyCSS_STATUS_OK)
        return std::unexpected(std::string("the selector engine cannot start"));
    mystatus_t status = 0;
    impl->list = mycss_selectors_parse(mycss_entry_selectors(impl->entry), MyENCODING_UTF_8,
                                       text.data(), text.size(), &status);
    // A returned list is no proof of success: the parser can also report trouble through the
    // status or mark the list itself as bad, so all of these are tested.
    if (!impl->list || status != MyCSS_STATUS_OK ||
        (impl->list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) ||
        impl->list->entries_list_length == 0 || has_nameless_part(impl->list))
        return std::unexpected(std::string("invalid selector"));
    return Selector(std::move(impl));
}

// ---- elements ----

std::optional<std::string> Element::attribute(std::string_view name) const {
    // The node belongs to the Document's tree, so an Element must not be used after its Document
    // is gone.
    auto* node = static_cast<myhtml_tree_node_t*>(node_);
    myhtml_tree_attr_t* a = myhtml_attribute_by_key(node, name.data(), name.size());
    // A missing attribute gives nullopt, while one that is present without a value gives the empty
    // text, so callers can tell the two apart.
    if (!a) return std::nullopt;
    size_t length = 0;
    const char* value = myhtml_attribute_value(a, &length);
    return value ? std::string(value, length) : std::string();
}

// Walks the tree with cur alone, writing start tags on the way down and end tags on the way up.
// For a div holding <p>a<br></p>b it opens p, writes a and <br>, finds no next sibling and climbs
// to p, writes </p>, moves on to b, then climbs to the div and stops.
std::string Element::inner_html() const {
    auto* root = static_cast<myhtml_tree_node_t*>(node_);
    std::string out;
    myhtml_tree_node_t* cur = myhtml_node_child(root);
    while (cur) {
        open_node(cur, out);
        // Text, comments and void elements were written whole by open_node; only nodes with an end
        // tag are entered or closed here.
        if (has_end_tag(cur)) {
            if (myhtml_tree_node_t* child = myhtml_node_child(cur)) {
                cur = child;
                continue;
            }
            close_node(cur, out);
        }
        // Up through the parents that end here, writing their end tags.
        while (!myhtml_node_next(cur)) {
            cur = myhtml_node_parent(cur);
            // Reaching the root ends the work before its end tag is written, since only the inside
            // is wanted.
            if (!cur || cur == root) return out;
            close_node(cur, out);
        }
        cur = myhtml_node_next(cur);
    }
    return out;
}

// ---- documents ----

struct Document::Impl {
    myhtml_t* parser = nullptr;
    myhtml_tree_t* tree = nullptr;
    modest_finder_t* finder = nullptr;
    // Each node's place in document order, made on the first search that needs it.
    mutable std::unordered_map<const void*, size_t> order;
    // The tree was set up with the parser, so it is destroyed first. As with selectors, members
    // may still be null when parse() gave up early.
    ~Impl() {
        if (finder) modest_finder_destroy(finder, true);
        if (tree) myhtml_tree_destroy(tree);
        if (parser) myhtml_destroy(parser);
    }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

std::expected<Document, std::string> Document::parse(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->parser = myhtml_create();
    if (!impl->parser ||
        myhtml_init(impl->parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
        return std::unexpected(std::string("the HTML parser cannot start"));
    impl->tree = myhtml_tree_create();
    if (!impl->tree || myhtml_tree_init(impl->tree, impl->parser) != MyHTML_STATUS_OK)
        return std::unexpected(std::string("the HTML parser cannot start"));
    // HTML parsing mends broken markup instead of refusing it, so a failure here concerns the
    // parser and not the quality of the page.
    if (myhtml_parse(impl->tree, MyENCODING_UTF_8, text.data(), text.size()) != MyHTML_STATUS_OK)
        return std::unexpected(std::string("the HTML parser failed"));
    impl->finder = modest_finder_create_simple();
    if (!impl->finder) return std::unexpected(std::string("the selector engine cannot start"));
    return Document(std::move(impl));
}

std::vector<Element> Document::select(const Selector& selector) const {
    std::vector<Element> out;
    // The search starts at the html element; a tree without one has no matches.
    myhtml_tree_node_t* html = myhtml_tree_get_node_html(impl_->tree);
    if (!html) return out;
    myhtml_collection_t* found = nullptr;
    modest_finder_by_selectors_list(impl_->finder, html, selector.impl_->list, &found);
    if (!found) return out;
    // The collection only lists pointers to nodes of the tree, so it can be destroyed as soon as
    // they are copied.
    std::vector<myhtml_tree_node_t*> nodes(found->list, found->list + found->length);
    myhtml_collection_destroy(found);
    // Each part of a selector list is searched on its own, one after the other: their matches
    // are merged back into document order.
    if (selector.impl_->list->entries_list_length > 1 && nodes.size() > 1) {
        // The numbering is made once and kept, as nothing here changes the tree after parsing.
        // This const method therefore writes to the Document, and two threads must not search the
        // same one at once.
        if (impl_->order.empty()) {
            size_t n = 0;
            // walk_below leaves out its root, but the html element can match too, so it gets place
            // 0 by hand.
            impl_->order.emplace(html, n++);
            walk_below(html, [&](myhtml_tree_node_t* node) { impl_->order.emplace(node, n++); });
        }
        auto place = [&](myhtml_tree_node_t* node) {
            auto it = impl_->order.find(node);
            // A node the walk did not meet sorts after all the others.
            return it == impl_->order.end() ? SIZE_MAX : it->second;
        };
        // For <h1></h1><p></p> the list "p, h1" finds p first; with h1 at place 3 and p at place
        // 4, after html, head and body, the sort puts h1 in front.
        std::stable_sort(nodes.begin(), nodes.end(),
                         [&](auto* a, auto* b) { return place(a) < place(b); });
        // An element matched by several parts, as by "p, .x", was found more than once. Sorting
        // has put its copies side by side, which std::unique needs to drop them.
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    }
    out.reserve(nodes.size());
    for (auto* node : nodes) out.push_back(Element(node));
    return out;
}

}  // namespace grivol::html

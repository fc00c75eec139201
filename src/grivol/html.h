#pragma once
// A small HTML interface for the clipper, over modest (its HTML5 parser and CSS selector
// engine), so that nothing else sees its types: a parsed document, compiled selectors, the
// elements a selector matches in document order, their attributes and their inner HTML.
//
// A Document and the Elements taken from it belong to one thread; an Element is valid while
// its Document lives. Selectors are independent of any document.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grivol::html {

class Document;

// A compiled CSS selector (a comma-separated list is one selector).
class Selector {
public:
    // Fails for text the selector engine cannot read, or reads only in part (an unclosed
    // bracket or string, a dangling combinator, an empty part of a list).
    static std::expected<Selector, std::string> parse(std::string_view text);
    ~Selector();
    Selector(Selector&&) noexcept;
    Selector& operator=(Selector&&) noexcept;

private:
    friend class Document;
    struct Impl;
    explicit Selector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An element of a parsed document.
class Element {
public:
    std::optional<std::string> attribute(std::string_view name) const;
    // The serialisation of the element's children as HTML fragment serialisation writes it.
    std::string inner_html() const;

private:
    friend class Document;
    explicit Element(void* node) : node_(node) {}
    void* node_;
};

class Document {
public:
    // Parses `text` (UTF-8) as a whole HTML document; a parser that cannot start is a failure.
    static std::expected<Document, std::string> parse(std::string_view text);
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // The elements `selector` matches, each once, in document order.
    std::vector<Element> select(const Selector& selector) const;

private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace grivol::html

#pragma once
// Regular expressions for the clipper's rules, over PCRE2 in UTF mode with Unicode classes.
// Named groups are written "(?P<name>...)". Every run over outside text is bounded: a match
// limit and a depth limit per start position, and a budget of steps for the whole search, so a
// pattern that backtracks without end over a large page stops instead of holding its thread.
// A run that reaches a bound reports `Limit`, which callers count as no match.
//
// A Regex is immutable once compiled; any number of threads may run it at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grivol::regex {

// What one group took part in: [begin, end) in the subject.
struct Span {
    size_t begin = 0;
    size_t end = 0;
};

// The groups of one match: index 0 is the whole match; a group that did not take part is empty.
struct Captures {
    std::vector<std::optional<Span>> groups;
};

enum class Status { Match, NoMatch, Limit };

// The bounds of one search. The defaults suit pages of a few MiB.
struct Limits {
    uint32_t match_limit = 1'000'000;   // per start position
    uint32_t depth_limit = 10'000;      // per start position (the interpreter's backtracking)
    uint64_t step_budget = 50'000'000;  // pattern items tried, over the whole search
};

class Regex {
public:
    // Compiles `pattern`; the failure is the engine's message with its offset.
    static std::expected<Regex, std::string> compile(std::string_view pattern);

    // The first match in `subject` (valid UTF-8).
    Status find(std::string_view subject, Captures& out, const Limits& limits = {}) const;

    // The number of the group called `name`, if there is one.
    std::optional<size_t> group_number(std::string_view name) const;
    size_t group_count() const;

    // Every match in `subject` replaced by `replacement` as expand() writes it; none when the
    // search reached a bound.
    std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement,
                                           const Limits& limits = {}) const;

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Writes `replacement` for one match of `re` in `subject`: "$" and a number stands for that
// group (0 the whole match), "$" and a name (an ASCII letter or "_", then letters, digits or
// "_") for that named group, "${...}" for the number or name in the braces, and "$$" for a
// dollar sign. A group that does not exist or did not take part stands for nothing; any other
// "$" is itself.
void expand(const Regex& re, const Captures& captures, std::string_view subject,
            std::string_view replacement, std::string& out);

}  // namespace grivol::regex

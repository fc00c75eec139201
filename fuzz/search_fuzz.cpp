// The note search over a small fixed index: the input is read as a query (its JSON form), or
// else taken as the full-text query of a search in space "S". No query crashes the search, and
// the searches answered from the in-memory facts (a text, tags or nothing within a space) give
// exactly what the same search gives through SQLite alone, errors included (a quoted phrase among
// them, which the phrase index answers instead of the full-text index).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "models/model.h"
#include "models/note.h"
#include "ravo/ravo.h"
#include "search/search.h"

namespace {

using quilm_core::models::note::Note;
using quilm_core::search::Query;
using quilm_core::search::Search;
using quilm_core::search::TagCount;
using ravo::Value;

// A tag no note carries: excluding it leaves every note in, and sends a search the general way.
constexpr const char* NO_SUCH_TAG = "\x01no such tag";

// An 80-character id made at `ms` (its creation time) with a fixed client id and counter `n`.
std::string id_at(unsigned long long ms, unsigned n) {
    char head[16];
    char tail[8];
    std::snprintf(head, sizeof head, "%012llx", ms);
    std::snprintf(tail, sizeof tail, "%04x", n & 0xffffU);
    return std::string(head) + std::string(64, 'c') + tail;
}

Note note(const Value& fields) {
    Value v = {{"space_id", "S"}, {"user_id", 7}};
    v.update(fields);
    auto n = quilm_core::models::model::from_value<Note>(v);
    fuzz::check(n.has_value(), "a fixed note does not read");
    return std::move(*n);
}

Search index() {
    auto s = Search::create();
    fuzz::check(s.has_value(), "no search index");
    const std::vector<Note> notes = {
        note({{"id", id_at(1000, 1)},
              {"tags", {"a", "b"}},
              {"text", "red"},
              {"title", "Groceries"}}),
        note({{"id", id_at(2000, 2)}, {"tags", {"a", "a"}}, {"text", "red green"}, {"color", 3}}),
        note({{"id", id_at(3000, 3)},
              {"text", "green"},
              {"board_id", "b1"},
              {"type", "link"},
              {"url", "https://example.com/x"}}),
        note({{"id", id_at(4000, 4)}, {"tags", {"b", "c"}}, {"text", "red"}, {"space_id", "T"}}),
        note({{"id", "short"}, {"tags", {"c"}}, {"text", "blue red caf\u00e9"}, {"mod", 5}}),
        note({{"id", id_at(5000, 6)}, {"tags", {"a"}}, {"text", "red"}, {"board_id", "b2"}}),
        note({{"id", id_at(6000, 7)},
              {"title", "Blue"},
              {"text", "Red-Green, CAF\u00c9 red green"}}),
    };
    auto indexed = s->index_notes(notes);
    fuzz::check(indexed && *indexed == notes.size(), "the fixed notes do not index");
    return std::move(*s);
}

struct Answer {
    std::string error;
    std::vector<std::string> ids;
    int32_t total = 0;
    std::vector<TagCount> tags;
    bool operator==(const Answer&) const = default;
};

Answer ask(Search& s, const Query& q) {
    Answer a;
    auto found = s.find(q);
    auto tags = s.find_tags(q);
    if (found) {
        a.ids = found->ids;
        a.total = found->total;
    } else {
        a.error = "find " + found.error().display();
    }
    if (tags) {
        a.tags = *tags;
    } else {
        a.error += "find_tags " + tags.error().display();
    }
    return a;
}

void check_on(Search& s, const Query& query) {
    const Answer answer = ask(s, query);
    if (!query.exclude_tags.empty()) return;
    Query general = query;
    general.exclude_tags = {NO_SUCH_TAG};
    fuzz::check(ask(s, general) == answer, "a search answers otherwise through SQLite alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Search s = index();

    const std::string text(fuzz::text_of(data, size));
    std::optional<Query> query;
    if (auto value = ravo::parse_value(text)) {
        if (auto read = ravo::from_value<Query>(*value)) query = std::move(*read);
    }
    if (!query) {
        query.emplace();
        query->space_id = "S";
        query->text = text;
    }
    check_on(s, *query);
    return 0;
}

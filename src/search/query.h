#pragma once
// search::Query: one note search of the host, always within one space.
//
//   text          a full-text query (FTS4 syntax: AND, OR, NOT, parentheses, "phrases");
//                 present but empty finds nothing
//   notes         only these note ids
//   boards        only notes on one of these boards (never a note without a board)
//   tags          only notes that carry every one of these tags
//   exclude_tags  leaves out the notes that carry every one of these tags
//   type, url, has_file, color   equal to the note's (a note without type counts as "text",
//                 one without color as 0)
//   sort          id, space_id, board_id, has_file, created, mod, type, color or url (any ASCII
//                 case); empty: id
//   sort_direction  asc or desc (any ASCII case); empty: desc
//   page, per_page  the first page is 1; below 1: page 1, 50 per page
//
// JSON form: an object with these member names (others ignored), or an array of the fourteen
// values in this order. Missing members take the empty or absent value; space_id is required.
// text, type, url, has_file and color may be null (absent); the lists, space_id, sort,
// sort_direction, page and per_page may not. color, page and per_page are 32-bit integers
// (no fraction, no text). The reader's errors follow the JSON reader's wording and never quote
// a value.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravo/ravo.h"

namespace quilm_core::search {

struct Query {
    static constexpr std::string_view RECORD_NAME = "Query";

    std::optional<std::string> text;
    std::vector<std::string> notes;
    std::string space_id;
    std::vector<std::string> boards;
    std::vector<std::string> tags;
    std::vector<std::string> exclude_tags;
    std::optional<std::string> type;
    std::optional<std::string> url;
    std::optional<bool> has_file;
    std::optional<int32_t> color;
    std::string sort;
    std::string sort_direction;
    int32_t page = 0;
    int32_t per_page = 0;
};

// One page of a search: the note ids in the requested order, and the number of all matches.
struct Found {
    std::vector<std::string> ids;
    int32_t total = 0;
};

// A tag of the matching notes and how many of their tag rows carry it.
using TagCount = std::pair<std::string, int32_t>;

}  // namespace quilm_core::search

namespace ravo {
template <>
struct Reader<quilm_core::search::Query> {
    static std::expected<quilm_core::search::Query, std::string> read(const Value& v);
};
}  // namespace ravo

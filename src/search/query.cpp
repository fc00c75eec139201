/*
 * Turns a ravo value into a Query, taking each field by its position and name. The first field
 * that fails ends the read with its error, so the caller gets a whole Query or none.
 */
#include "search/query.h"

#include "models/model.h"

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::search::Query;

std::expected<Query, std::string> Reader<Query>::read(const Value& v) {
    // The fourteen slots are numbered 0 to 13 below, and these numbers are the places in the array
    // form, so a reordered field changes what callers send.
    auto f = model::Fields::open(v, Query::RECORD_NAME, 14);
    if (!f) return std::unexpected(std::move(f.error()));
    using List = std::vector<std::string>;
    Query q;
    q.text = QTRY(f->opt<std::string>(0, "text"));
    q.notes = QTRY(f->or_default<List>(1, "notes", {}));
    q.space_id = QTRY(f->req<std::string>(2, "space_id"));
    q.boards = QTRY(f->or_default<List>(3, "boards", {}));
    q.tags = QTRY(f->or_default<List>(4, "tags", {}));
    q.exclude_tags = QTRY(f->or_default<List>(5, "exclude_tags", {}));
    q.type = QTRY(f->opt<std::string>(6, "type"));
    q.url = QTRY(f->opt<std::string>(7, "url"));
    q.has_file = QTRY(f->opt<bool>(8, "has_file"));
    q.color = QTRY(f->opt<int32_t>(9, "color"));
    q.sort = QTRY(f->or_default<std::string>(10, "sort", {}));
    q.sort_direction = QTRY(f->or_default<std::string>(11, "sort_direction", {}));
    // Left out, both become 0, which Search::find reads as page 1 and its default page size.
    q.page = QTRY(f->or_default<int32_t>(12, "page", 0));
    q.per_page = QTRY(f->or_default<int32_t>(13, "per_page", 0));
    return q;
}

}  // namespace ravo

#include "search/query.h"

#include "models/model.h"

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::search::Query;

std::expected<Query, std::string> Reader<Query>::read(const Value& v) {
    auto f = model::Fields::open(v, Query::RECORD_NAME, 14);
    if (!f) return std::unexpected(std::move(f.error()));
    using List = std::vector<std::string>;
    Query q;
    QC_READ_FIELD(q.text, f->opt<std::string>(0, "text"));
    QC_READ_FIELD(q.notes, f->or_default<List>(1, "notes", {}));
    QC_READ_FIELD(q.space_id, f->req<std::string>(2, "space_id"));
    QC_READ_FIELD(q.boards, f->or_default<List>(3, "boards", {}));
    QC_READ_FIELD(q.tags, f->or_default<List>(4, "tags", {}));
    QC_READ_FIELD(q.exclude_tags, f->or_default<List>(5, "exclude_tags", {}));
    QC_READ_FIELD(q.type, f->opt<std::string>(6, "type"));
    QC_READ_FIELD(q.url, f->opt<std::string>(7, "url"));
    QC_READ_FIELD(q.has_file, f->opt<bool>(8, "has_file"));
    QC_READ_FIELD(q.color, f->opt<int32_t>(9, "color"));
    QC_READ_FIELD(q.sort, f->or_default<std::string>(10, "sort", {}));
    QC_READ_FIELD(q.sort_direction, f->or_default<std::string>(11, "sort_direction", {}));
    QC_READ_FIELD(q.page, f->or_default<int32_t>(12, "page", 0));
    QC_READ_FIELD(q.per_page, f->or_default<int32_t>(13, "per_page", 0));
    return q;
}

}  // namespace ravo

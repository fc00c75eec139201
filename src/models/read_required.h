#pragma once
// Readers that check their required members only after every member present has been read, as
// the JSON reader does for a record: a value of the wrong kind anywhere is reported before a
// missing member, and of several missing members the first in declaration order is reported.
//
//     std::optional<std::string> space_id;
//     QC_READ_FIELD(space_id, model::read_present<std::string>(*f, 3, "space_id"));
//     ...                                   // every other member
//     QC_READ_FIELD(out.space_id, model::required(std::move(space_id), "space_id"));

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "models/model.h"

namespace quilm_core::models::model {

// The member read by `read(value) -> ReadResult<T>` when present (a null too), nothing when the
// object lacks it.
template <class F>
auto read_present_with(const Fields& f, size_t index, std::string_view name, F read) -> ReadResult<
    std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
    using T = typename decltype(read(std::declval<const Value&>()))::value_type;
    const Value* v = f.find(index, name);
    if (!v) return std::optional<T>();
    auto r = read(*v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

// The same with the type's own reader.
template <class T>
ReadResult<std::optional<T>> read_present(const Fields& f, size_t index, std::string_view name) {
    return read_present_with(f, index, name, ravo::Reader<T>::read);
}

// The value of a required member, or "missing field `name`".
template <class T>
ReadResult<T> required(std::optional<T> v, std::string_view name) {
    if (!v) return std::unexpected(Fields::missing(name));
    return std::move(*v);
}

}  // namespace quilm_core::models::model

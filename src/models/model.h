#pragma once
// models::model: what every model of the core shares, and the helpers its JSON reader, writer
// and merge are built from.
//
// How a model type plugs in (see models/protected.h for the encrypted split):
//   1. Fields: `std::optional<std::string> id` and the model's own fields as plain members.
//   2. `static constexpr std::string_view RECORD_NAME` ("Note"): the name in "Note.id" errors and
//      in "struct Note" reader errors.
//   3. `Result<std::string> id_or_else() const` and `Result<std::string> generate_id()`: one line
//      each with model::id_or_else(id, RECORD_NAME, SITE) and model::generate_id(id), where SITE
//      is the model's own named site constant ({"src/models/note", 14}).
//   4. `ravo::Reader<M>` and `ravo::Writer<M>` specialisations (declared in the model's header,
//      defined in its .cpp). The writer builds a JSON value, never text (model::put / put_opt /
//      put_nullable); the reader opens the value with model::Fields, which accepts the object
//      form and the array form of the record, and reads each field with Fields::req / opt /
//      or_default / with.
//   5. Reading from text goes through model::parse<M>, which refuses a member given twice.
// The concept model::Model checks 1 and 3.
//
// Error texts of the readers follow the JSON reader's wording ("missing field `space_id`",
// "invalid type: null, expected a string", "invalid length 3, expected tuple of 7 elements") and
// never quote a field's value.
//
// Everything here is a plain function of its arguments; models belong to their caller and are
// never shared between threads while they change.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "model_id/model_id.h"
#include "ravo/ravo.h"

namespace quilm_core::models::model {

using ravo::Value;
template <class T>
using ReadResult = std::expected<T, std::string>;
// One step of a writer: nothing, or the writer's error text.
using WriteStep = std::expected<void, std::string>;

// Where a copy's read-back failure is wrapped (the same place for every model).
inline constexpr error::Site CLONE_READ_SITE{"src/models/model", 138};

// ---- ids ------------------------------------------------------------------------------------

// A copy of the id; without one MissingField "<record>.id" wrapped at `site`.
Result<std::string> id_or_else(const std::optional<std::string>& id, std::string_view record,
                               error::Site site);

// Sets a new id (cid_w_timestamp of the current time) when there is none; the result is the id.
// A failure leaves the id absent.
Result<std::string> generate_id(std::optional<std::string>& id);

// The id in debug form: Some("<id>") with quotes and backslashes escaped, or None.
std::string debug_id(const std::optional<std::string>& id);
// The id itself, or "<no id>".
std::string id_or_no_id(const std::optional<std::string>& id);

template <class M>
concept Model = requires(M& m, const M& cm) {
    { M::RECORD_NAME } -> std::convertible_to<std::string_view>;
    { m.id } -> std::same_as<std::optional<std::string>&>;
    { cm.id_or_else() } -> std::same_as<Result<std::string>>;
    { m.generate_id() } -> std::same_as<Result<std::string>>;
};

// ---- reading --------------------------------------------------------------------------------

// The fields of one record being read: from an object by member name (members of other names are
// ignored), or from an array by position (the array must hold exactly `count` elements).
class Fields {
public:
    // Any other value fails with "invalid type: <found>, expected struct <record>".
    static ReadResult<Fields> open(const Value& v, std::string_view record, size_t count);

    // The value of field `index` named `name`, or null when the object lacks it.
    const Value* find(size_t index, std::string_view name) const;

    // Required: a missing member fails with "missing field `name`".
    template <class T>
    ReadResult<T> req(size_t index, std::string_view name) const {
        const Value* v = find(index, name);
        if (!v) return std::unexpected(missing(name));
        return ravo::Reader<T>::read(*v);
    }
    // Optional: missing or null reads as absent.
    template <class T>
    ReadResult<std::optional<T>> opt(size_t index, std::string_view name) const {
        const Value* v = find(index, name);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = ravo::Reader<T>::read(*v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
    // A missing member takes `fallback`; a present one (null included) must read as T.
    template <class T>
    ReadResult<T> or_default(size_t index, std::string_view name, T fallback) const {
        const Value* v = find(index, name);
        if (!v) return fallback;
        return ravo::Reader<T>::read(*v);
    }
    // A field read by a converter: `convert(value)` when present, else `missing_fn()`.
    template <class F, class G>
    auto with(size_t index, std::string_view name, F convert, G missing_fn) const
        -> decltype(convert(std::declval<const Value&>())) {
        const Value* v = find(index, name);
        if (!v) return missing_fn();
        return convert(*v);
    }

    // Optional, read by a converter `convert(value) -> ReadResult<T>`: missing or null is absent.
    template <class F>
    auto opt_with(size_t index, std::string_view name, F convert) const -> ReadResult<
        std::optional<typename decltype(convert(std::declval<const Value&>()))::value_type>> {
        using T = typename decltype(convert(std::declval<const Value&>()))::value_type;
        const Value* v = find(index, name);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = convert(*v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }

    static std::string missing(std::string_view name);

private:
    Fields(const Value& v, bool array) : value_(&v), array_(array) {}
    const Value* value_;
    bool array_;
};

// Reads a record from JSON text; a member given twice fails ("duplicate field `x` at ...").
template <class T>
Result<T> parse(std::string_view text) {
    auto r = ravo::parse<T>(text, ravo::ParseOptions{.reject_duplicates = true});
    if (!r) return fail(QError(std::move(r).error()));
    return std::move(*r);
}

// Reads a record from a JSON value; failures are json_error.
template <class T>
Result<T> from_value(const Value& v) {
    auto r = ravo::from_value<T>(v);
    if (!r) return fail(QError(std::move(r).error()));
    return std::move(*r);
}

// ---- writing --------------------------------------------------------------------------------

// Puts a member into the object `out` (always written).
template <class T>
WriteStep put(Value& out, std::string_view name, const T& v) {
    auto w = ravo::Writer<T>::write(v);
    if (!w) return std::unexpected(std::move(w.error()));
    out[std::string(name)] = std::move(*w);
    return {};
}
// Left out when absent.
template <class T>
WriteStep put_opt(Value& out, std::string_view name, const std::optional<T>& v) {
    if (!v) return {};
    return put(out, name, *v);
}
// Written as null when absent.
template <class T>
WriteStep put_nullable(Value& out, std::string_view name, const std::optional<T>& v) {
    if (!v) {
        out[std::string(name)] = nullptr;
        return {};
    }
    return put(out, name, *v);
}

// ---- merging --------------------------------------------------------------------------------
//
// The helpers take the merged data either as a `const Value&`, whose members are copied, or as
// `Consumed`, a value that the caller hands over: texts, lists of texts and JSON values are
// then moved out of it instead of copied (what is left of it is only fit for destruction). A
// model's merge_fields(Value&&) is its merge_fields body written once over either kind.

// Data whose members a merge may move out.
struct Consumed {
    Value& value;
};

// The member `name` of `data`, or null when it is missing or `data` is no object (the field is
// then left as it is).
const Value* merge_lookup(const Value& data, std::string_view name);
Value* merge_lookup(const Consumed& data, std::string_view name);

// Reads a member as T: a copy from a const value; texts, lists of texts and JSON values are
// taken from a value handed over (any other case reads as from a const value, with its errors).
template <class T>
ReadResult<T> merge_read(const Value& v) {
    return ravo::Reader<T>::read(v);
}
template <class T>
ReadResult<T> merge_read(Value& v) {
    if constexpr (std::same_as<T, std::string>) {
        if (v.is_string()) return std::move(v.get_ref<std::string&>());
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
        if (v.is_array()) {
            auto& items = v.get_ref<Value::array_t&>();
            if (std::all_of(items.begin(), items.end(),
                            [](const Value& i) { return i.is_string(); })) {
                std::vector<std::string> out;
                out.reserve(items.size());
                for (auto& i : items) out.push_back(std::move(i.get_ref<std::string&>()));
                return out;
            }
        }
    } else if constexpr (std::same_as<T, Value>) {
        return std::move(v);
    }
    return ravo::Reader<T>::read(std::as_const(v));
}

// A member that does not read, as a merge reports it: json_error of the reader's text, wrapped.
QError merge_error(std::string reader_text, error::Site site);

// Optional field: null makes it absent, any other value is read into it.
template <class T, class Data>
Result<void> merge_opt(const Data& data, std::string_view name, std::optional<T>& field,
                       error::Site site) {
    auto* v = merge_lookup(data, name);
    if (!v) return {};
    if (v->is_null()) {
        field.reset();
        return {};
    }
    auto r = merge_read<T>(*v);
    if (!r) return fail(merge_error(std::move(r.error()), site));
    field = std::move(*r);
    return {};
}
// Required field: the value must read as T (null fails).
template <class T, class Data>
Result<void> merge_req(const Data& data, std::string_view name, T& field, error::Site site) {
    auto* v = merge_lookup(data, name);
    if (!v) return {};
    auto r = merge_read<T>(*v);
    if (!r) return fail(merge_error(std::move(r.error()), site));
    field = std::move(*r);
    return {};
}
// Optional field read by a converter `convert(value) -> ReadResult<T>` (which only reads).
template <class T, class Data, class F>
Result<void> merge_opt_with(const Data& data, std::string_view name, std::optional<T>& field,
                            F convert, error::Site site) {
    const Value* v = merge_lookup(data, name);
    if (!v) return {};
    if (v->is_null()) {
        field.reset();
        return {};
    }
    auto r = convert(*v);
    if (!r) return fail(merge_error(std::move(r.error()), site));
    field = std::move(*r);
    return {};
}
// A user id field through util::ser::int_converter::from_value: an integer or a string replaces
// it, a fractional number leaves it, anything else fails with that converter's error (unwrapped
// here).
Result<void> merge_user_id(const Value& data, std::string_view name, std::string& field);
inline Result<void> merge_user_id(const Consumed& data, std::string_view name, std::string& field) {
    return merge_user_id(std::as_const(data.value), name, field);
}

// ---- shared field converters ----------------------------------------------------------------

// "id" of every model: an integer or a string; any other value gives no id.
ReadResult<std::optional<std::string>> read_opt_id(const Fields& f, size_t index);
// "user_id" / "from_user_id": required, an integer or a string ("string or i64").
ReadResult<std::string> read_user_id(const Fields& f, size_t index, std::string_view name);
// Written as a JSON integer; a text that is no decimal integer fails the write.
WriteStep put_user_id(Value& out, std::string_view name, const std::string& user_id);

}  // namespace quilm_core::models::model

// Inside a reader: reads `expr` (a ReadResult) into `target`, returning the error text on failure.
#define QC_READ_FIELD(target, expr)                                         \
    do {                                                                    \
        auto qc_read_ = (expr);                                             \
        if (!qc_read_) return std::unexpected(std::move(qc_read_.error())); \
        target = std::move(*qc_read_);                                      \
    } while (0)

// Inside a writer: runs `expr` (a WriteStep), returning the error text on failure.
#define QC_WRITE_STEP(expr)                                                 \
    do {                                                                    \
        auto qc_step_ = (expr);                                             \
        if (!qc_step_) return std::unexpected(std::move(qc_step_.error())); \
    } while (0)

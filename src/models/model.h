#pragma once
// models::model: what every model of the core shares, and the field table its JSON reader,
// writer, merge and clear/encrypted split are made from.
//
// How a model type plugs in (see models/protected.h for the encrypted split):
//   1. Fields: `std::optional<std::string> id` and the model's own fields as plain members.
//   2. `static constexpr std::string_view RECORD_NAME` ("Note"): the name in "Note.id" errors and
//      in "struct Note" reader errors.
//   3. `Result<std::string> id_or_else() const` and `Result<std::string> generate_id()`: one line
//      each with model::id_or_else(id, RECORD_NAME, SITE) and model::generate_id(id), where SITE
//      is the model's own named site constant ({"src/models/note", 14}).
//   4. `static constexpr auto FIELDS = model::table(...)`: one entry per JSON member, in the
//      order of the array form (which is also the order of writing and merging). An entry gives
//      the member name, the member pointer, how a missing or absent value is treated (opt,
//      nullable, dflt, req; see below), whether the member is clear or travels in the encrypted
//      body (Part), and a converter where the member's JSON form is not the type's own.
//   5. `ravo::Reader<M>` and `ravo::Writer<M>` specialisations (declared in the model's header,
//      defined in its .cpp as model::read_fields<M> / model::write_fields<M>); merge_fields is
//      model::merge_table plus whatever the model merges in its own way.
//   6. Reading from text goes through model::parse<M>, which refuses a member given twice.
// The concept model::Model checks 1 and 3.
//
// Error texts of the readers follow the JSON reader's wording ("missing field `space_id`",
// "invalid type: null, expected a string", "invalid length 3, expected tuple of 7 elements") and
// never quote a field's value.
//
// Everything here is a plain function of its arguments; models belong to their caller and are
// never shared between threads while they change.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "model_id/model_id.h"
#include "ravo/ravo.h"

namespace quilm_core::models {

// `value` (a model, a record, any type ravo writes) as its JSON value; the writer's failure is
// json_error. Outside models::model, the models' base classes' namespace, so that argument-
// dependent lookup does not bring it to calls of a caller's own json_of.
template <class T>
Result<ravo::Value> json_of(const T& value) {
    auto written = ravo::to_value(value);
    if (!written) return fail(QError(std::move(written).error()));
    return std::move(*written);
}

}  // namespace quilm_core::models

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

// ---- merging --------------------------------------------------------------------------------
//
// A merge takes the merged data either as a `const Value&`, whose members are copied, or as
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

// ---- field tables ---------------------------------------------------------------------------
//
// A model's FIELDS lists its JSON members. Each entry is made by one of
//   opt(name, &M::x)       std::optional member: missing or null reads as absent; left out of
//                          the written form when absent; a merged null makes it absent.
//   nullable(name, &M::x)  the same, but written as null when absent.
//   dflt(name, &M::x)      plain member: a missing member keeps the model's own default; a
//                          present one (null included) must read; always written.
//   req(name, &M::x)       plain member: a missing member fails the read with "missing field
//                          `name`"; always written. A merged member must read (null fails).
// with an optional Part (clear by default; PRIVATE for the encrypted body) and, as template
// argument, a converter where the member's JSON form is not its type's own (Conv* below).
// `.unmerged()` keeps an entry out of merge_table: "id", which no merge touches, or a member the
// model merges by its own rule.
//
// A table made by table() reports a missing required member where it stands; one made by
// table_missing_last() reads every present member first, so that a value of the wrong kind
// anywhere is reported before a missing member, and of several missing members the first in
// table order is reported.
//
// A converter for a member of type T provides
//   static ReadResult<T> read(const Value&);                  a present value, null included
//   static std::expected<Value, std::string> write(const T&); a present member
//   static Result<void> merge(V&, T&, error::Site);           a merged value (V: Value or
//                                                              const Value), null included
//   static constexpr bool WRITE_MAY_FAIL;                     for write_error (the copy check)
// merge only where the entry is merged. Plain, the type's own form, needs none of them.

enum class Part : uint8_t { Public, Private };
inline constexpr Part PRIVATE = Part::Private;
enum class Need : uint8_t { Optional, Nullable, Default, Required };
enum class Missing : uint8_t { AtOnce, Last };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class M, class T, class Conv, Need N, bool Merged>
struct Field {
    using Model = M;
    using Member = T;
    using Converter = Conv;
    static constexpr Need NEED = N;
    static constexpr bool MERGED = Merged;

    std::string_view name;
    T M::* member;
    Part part = Part::Public;

    constexpr Field<M, T, Conv, N, false> unmerged() const { return {name, member, part}; }
};

template <Missing Rule, class... Fs>
struct Table {
    static constexpr Missing MISSING = Rule;
    std::tuple<Fs...> fields;

    static constexpr size_t size() { return sizeof...(Fs); }
};

template <class... Fs>
constexpr Table<Missing::AtOnce, Fs...> table(Fs... fields) {
    return {std::tuple<Fs...>(fields...)};
}
template <class... Fs>
constexpr Table<Missing::Last, Fs...> table_missing_last(Fs... fields) {
    return {std::tuple<Fs...>(fields...)};
}

template <class M>
concept HasFields = requires { M::FIELDS.fields; };

// Calls `f(field, index)` for every entry in table order while it returns true; false when one
// returned false.
template <class TableT, class F>
constexpr bool each_field(const TableT& t, F&& f) {
    return std::apply(
        [&](const auto&... field) {
            size_t index = 0;
            return (f(field, index++) && ...);
        },
        t.fields);
}

// The names of the entries of one part, in table order (a view protected_ takes as a list).
template <size_t N>
struct NameList {
    std::array<std::string_view, N> names{};
    size_t count = 0;

    constexpr const std::string_view* begin() const { return names.data(); }
    constexpr const std::string_view* end() const { return names.data() + count; }
    constexpr const std::string_view* data() const { return names.data(); }
    constexpr size_t size() const { return count; }
    constexpr std::string_view operator[](size_t i) const { return names[i]; }
};

template <Missing Rule, class... Fs>
constexpr NameList<sizeof...(Fs)> names_of(const Table<Rule, Fs...>& t, Part part) {
    NameList<sizeof...(Fs)> out;
    each_field(t, [&](const auto& field, size_t) {
        if (field.part == part) out.names[out.count++] = field.name;
        return true;
    });
    return out;
}

// The type's own JSON form (ravo::Reader / ravo::Writer); an optional member reads null as
// absent.
template <class T>
struct Plain {
    using Type = T;
    static ReadResult<T> read(const Value& v) {
        if constexpr (is_optional_v<T>) {
            if (v.is_null()) return T();
            auto r = ravo::Reader<typename T::value_type>::read(v);
            if (!r) return std::unexpected(std::move(r.error()));
            return T(std::move(*r));
        } else {
            return ravo::Reader<T>::read(v);
        }
    }
    static std::expected<Value, std::string> write(const T& v) {
        if constexpr (is_optional_v<T>) {
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): called for a present member only
            return ravo::Writer<typename T::value_type>::write(*v);
        } else {
            return ravo::Writer<T>::write(v);
        }
    }
    template <class V>
    static Result<void> merge(V& v, T& field, error::Site site) {
        if constexpr (is_optional_v<T>) {
            if (v.is_null()) {
                field.reset();
                return {};
            }
            auto r = merge_read<typename T::value_type>(v);
            if (!r) return fail(merge_error(std::move(r.error()), site));
            field = std::move(*r);
        } else {
            auto r = merge_read<T>(v);
            if (!r) return fail(merge_error(std::move(r.error()), site));
            field = std::move(*r);
        }
        return {};
    }
};

// Types whose ravo::Writer never fails (a model's header may add its own). Plain members of
// other types are written in full by write_error to find out.
template <class T>
inline constexpr bool WRITER_NEVER_FAILS = std::same_as<T, std::string> || std::same_as<T, bool> ||
                                           std::is_arithmetic_v<T> || std::same_as<T, Value>;

// "id" of every model: read from an integer or a string, any other value giving no id; written
// as the text. Never merged.
struct ConvId {
    static ReadResult<std::optional<std::string>> read(const Value& v);
    static std::expected<Value, std::string> write(const std::optional<std::string>& id) {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): called for a present id only
        return Value(*id);
    }
    static constexpr bool WRITE_MAY_FAIL = false;
};

// An id held as text: read from an integer or a string ("string or i64"), written as a JSON
// integer (the empty text as 0; a text that is no decimal integer fails the write). A merged
// integer or string replaces it, a fractional number leaves it, anything else fails with the
// converter's own error (not wrapped at the model).
struct ConvIntId {
    static ReadResult<std::string> read(const Value& v);
    static std::expected<Value, std::string> write(const std::string& text);
    static Result<void> merge(const Value& v, std::string& field, error::Site site);
    static constexpr bool WRITE_MAY_FAIL = true;
};

// The same reading, written as the text itself.
struct ConvIntIdText {
    static ReadResult<std::string> read(const Value& v) { return ConvIntId::read(v); }
    static std::expected<Value, std::string> write(const std::string& text) { return Value(text); }
    static constexpr bool WRITE_MAY_FAIL = false;
};

// Bytes as standard padded base64 text; null reads as absent. A merged value must be base64
// text (null included fails), with the converter's own error.
struct ConvBase64 {
    using Bytes = std::optional<std::vector<uint8_t>>;
    static ReadResult<Bytes> read(const Value& v);
    static std::expected<Value, std::string> write(const Bytes& bytes);
    static Result<void> merge(const Value& v, Bytes& field, error::Site site);
    static constexpr bool WRITE_MAY_FAIL = true;
};

// A signed 64-bit number read from an integer or a decimal string, written as a decimal string.
struct ConvI64Text {
    static ReadResult<int64_t> read(const Value& v);
    static std::expected<Value, std::string> write(int64_t n);
    static constexpr bool WRITE_MAY_FAIL = true;
};

// A list of such numbers; null reads as absent.
struct ConvI64TextList {
    using List = std::optional<std::vector<int64_t>>;
    static ReadResult<List> read(const Value& v);
    static std::expected<Value, std::string> write(const List& list);
    static constexpr bool WRITE_MAY_FAIL = true;
};

// ---- entries --------------------------------------------------------------------------------

template <class Conv, class T>
using ConvFor = std::conditional_t<std::is_void_v<Conv>, Plain<T>, Conv>;

template <class Conv = void, class M, class T>
constexpr auto opt(std::string_view name, std::optional<T> M::* member, Part part = Part::Public) {
    using Member = std::optional<T>;
    return Field<M, Member, ConvFor<Conv, Member>, Need::Optional, true>{name, member, part};
}
template <class Conv = void, class M, class T>
constexpr auto nullable(std::string_view name, std::optional<T> M::* member,
                        Part part = Part::Public) {
    using Member = std::optional<T>;
    return Field<M, Member, ConvFor<Conv, Member>, Need::Nullable, true>{name, member, part};
}
template <class Conv = void, class M, class T>
    requires(!is_optional_v<T>)
constexpr auto dflt(std::string_view name, T M::* member, Part part = Part::Public) {
    return Field<M, T, ConvFor<Conv, T>, Need::Default, true>{name, member, part};
}
template <class Conv = void, class M, class T>
    requires(!is_optional_v<T>)
constexpr auto req(std::string_view name, T M::* member, Part part = Part::Public) {
    return Field<M, T, ConvFor<Conv, T>, Need::Required, true>{name, member, part};
}
// "id" as every model has it: the first entry, clear, never merged.
template <class M>
constexpr auto id(std::optional<std::string> M::* member) {
    return opt<ConvId>("id", member).unmerged();
}

// ---- what is made from a table --------------------------------------------------------------

// The reader: the object form by member name (other members ignored) or the array form by
// position, exactly as many elements as the table has entries.
template <HasFields M>
ReadResult<M> read_fields(const Value& v) {
    constexpr const auto& table = M::FIELDS;
    auto f = Fields::open(v, M::RECORD_NAME, table.size());
    if (!f) return std::unexpected(std::move(f.error()));
    M out;
    std::string error;
    std::string_view first_missing;
    const bool read = each_field(table, [&](const auto& field, size_t index) {
        using F = std::remove_cvref_t<decltype(field)>;
        const Value* x = f->find(index, field.name);
        if (!x) {
            if constexpr (F::NEED == Need::Required) {
                if constexpr (table.MISSING == Missing::AtOnce) {
                    error = Fields::missing(field.name);
                    return false;
                } else {
                    if (first_missing.empty()) first_missing = field.name;
                }
            }
            return true;
        }
        auto r = F::Converter::read(*x);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        out.*field.member = std::move(*r);
        return true;
    });
    if (!read) return std::unexpected(std::move(error));
    if (!first_missing.empty()) return std::unexpected(Fields::missing(first_missing));
    return out;
}

// The writer: a JSON object of every entry in table order; the first step that fails ends it
// with its text.
template <HasFields M>
std::expected<Value, std::string> write_fields(const M& m) {
    Value out = Value::object();
    std::string error;
    const bool written = each_field(M::FIELDS, [&](const auto& field, size_t) {
        using F = std::remove_cvref_t<decltype(field)>;
        const auto& v = m.*field.member;
        if constexpr (is_optional_v<typename F::Member>) {
            if (!v) {
                if constexpr (F::NEED == Need::Nullable) out[std::string(field.name)] = nullptr;
                return true;
            }
        }
        auto w = F::Converter::write(v);
        if (!w) {
            error = std::move(w.error());
            return false;
        }
        out[std::string(field.name)] = std::move(*w);
        return true;
    });
    if (!written) return std::unexpected(std::move(error));
    return out;
}

// The merge: every merged entry present in `data` (a `const Value&` or Consumed), in table
// order; the first that does not read ends it, the members before it kept.
template <HasFields M, class Data>
Result<void> merge_table(M& m, const Data& data, error::Site site) {
    Result<void> out;
    each_field(M::FIELDS, [&](const auto& field, size_t) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (F::MERGED) {
            auto* v = merge_lookup(data, field.name);
            if (!v) return true;
            auto r = F::Converter::merge(*v, m.*field.member, site);
            if (r) return true;
            out = std::move(r);
            return false;
        } else {
            return true;
        }
    });
    return out;
}

template <class C>
constexpr bool converter_may_fail();

// Whether writing a member of type T in its own form can fail.
template <class T>
constexpr bool plain_may_fail() {
    if constexpr (is_optional_v<T> || is_vector<T>::value) {
        return plain_may_fail<typename T::value_type>();
    } else if constexpr (HasFields<T>) {
        bool may_fail = false;
        each_field(T::FIELDS, [&](const auto& field, size_t) {
            using C = typename std::remove_cvref_t<decltype(field)>::Converter;
            may_fail = may_fail || converter_may_fail<C>();
            return true;
        });
        return may_fail;
    } else {
        return !WRITER_NEVER_FAILS<T>;
    }
}

template <class C>
constexpr bool converter_may_fail() {
    if constexpr (requires { C::WRITE_MAY_FAIL; }) {
        return C::WRITE_MAY_FAIL;
    } else {
        return plain_may_fail<typename C::Type>();
    }
}

template <HasFields M>
std::optional<std::string> write_error(const M& m);

// The error of writing `v` in its own form, running only what can fail.
template <class T>
std::optional<std::string> plain_write_error(const T& v) {
    if constexpr (!plain_may_fail<T>()) {
        return std::nullopt;
    } else if constexpr (is_optional_v<T>) {
        return v ? plain_write_error(*v) : std::nullopt;
    } else if constexpr (is_vector<T>::value) {
        for (const auto& item : v) {
            if (auto e = plain_write_error(item)) return e;
        }
        return std::nullopt;
    } else if constexpr (HasFields<T>) {
        return write_error(v);
    } else {
        auto w = ravo::Writer<T>::write(v);
        if (!w) return std::move(w.error());
        return std::nullopt;
    }
}

// What write_fields(m) fails with, found by running only the steps that can fail (the others
// are skipped without being written).
template <HasFields M>
std::optional<std::string> write_error(const M& m) {
    std::optional<std::string> error;
    each_field(M::FIELDS, [&](const auto& field, size_t) {
        using F = std::remove_cvref_t<decltype(field)>;
        using C = typename F::Converter;
        if constexpr (converter_may_fail<C>()) {
            const auto& v = m.*field.member;
            if constexpr (is_optional_v<typename F::Member>) {
                if (!v) return true;
            }
            if constexpr (std::same_as<C, Plain<typename F::Member>>) {
                error = plain_write_error(v);
            } else if (auto w = C::write(v); !w) {
                error = std::move(w.error());
            }
        }
        return !error;
    });
    return error;
}

}  // namespace quilm_core::models::model

/*
 * Converts between C++ types and JSON values through Reader and Writer specialisations chosen at
 * compile time. Containers and optionals call the specialisation of their inner type, so nested
 * types are handled by recursion, and the first failure ends the whole conversion. Readers and
 * writers report failures as plain strings; the operations at the end turn these into a JSONError
 * whose kind depends on the operation. get and get_opt first locate the value with walk, whereas
 * from_value and parse read from the root.
 */
#pragma once
// Definitions of ravo's typed reading and writing (included from ravo/ravo.h): the readers and
// writers of the basic types, and get, get_opt, set, parse, from_value, to_value and the typed
// stringify built on them.

#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

namespace ravo {

namespace detail {

template <class T>
using ReadResult = std::expected<T, std::string>;
using WriteResult = std::expected<Value, std::string>;

// Integer types read and written as JSON integers; bool and the character types are not.
template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// "u8" ... "u64", "i8" ... "i64": the name a failure uses for the wanted integer type.
template <JsonInteger T>
constexpr std::string_view integer_name() {
    // The name follows size and signedness, not the spelling of the type, so long and long long
    // share "i64" where both have 8 bytes. int8_t and uint8_t count as integers here when they are
    // signed char and unsigned char, which are types distinct from char.
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1)
        return s ? "i8" : "u8";
    else if constexpr (sizeof(T) == 2)
        return s ? "i16" : "u16";
    else if constexpr (sizeof(T) == 4)
        return s ? "i32" : "u32";
    else
        return s ? "i64" : "u64";
}

// set's conversion, handed over without templates: writes *new_value as a JSON value.
using Convert = WriteResult (*)(const void* new_value);
// `new_value` must point to an object of the exact type that `convert` casts back to, since the
// pointer carries no type to check. The typed set below supplies both from the same T.
Result<void> set_converted(const Path& keys, Value& value, const void* new_value, Convert convert);

}  // namespace detail

// ---- readers ---------------------------------------------------------------------------------

template <>
struct Reader<Value> {
    static detail::ReadResult<Value> read(const Value& v) { return v; }
};

template <>
struct Reader<bool> {
    static detail::ReadResult<bool> read(const Value& v) {
        // Numbers and strings are not coerced: 1 or "true" is an invalid type here.
        if (v.is_boolean()) return v.get<bool>();
        return std::unexpected(invalid_type(v, "a boolean"));
    }
};

template <>
struct Reader<std::string> {
    static detail::ReadResult<std::string> read(const Value& v) {
        if (v.is_string()) return v.get_ref<const std::string&>();
        return std::unexpected(invalid_type(v, "a string"));
    }
};

template <detail::JsonInteger T>
struct Reader<T> {
    // A number of the wrong size is an invalid value, while anything that is not stored as an
    // integer is an invalid type. For uint8_t, 255 is read, 256 and -1 are invalid values, and 1.0
    // is an invalid type because it is stored as a float.
    static detail::ReadResult<T> read(const Value& v) {
        constexpr std::string_view name = detail::integer_name<T>();
        // Unsigned storage is tried first, so a number above the int64_t maximum, such as
        // 18446744073709551615, is compared as unsigned and can be read as u64.
        if (v.is_number_unsigned()) {
            auto n = v.get_ref<const Value::number_unsigned_t&>();
            // in_range compares by mathematical value, so a negative number never passes for an
            // unsigned T. It does not accept bool or the character types, which JsonInteger keeps
            // out.
            if (std::in_range<T>(n)) return static_cast<T>(n);
            return std::unexpected(invalid_value(v, name));
        }
        if (v.is_number_integer()) {
            auto n = v.get_ref<const Value::number_integer_t&>();
            if (std::in_range<T>(n)) return static_cast<T>(n);
            return std::unexpected(invalid_value(v, name));
        }
        return std::unexpected(invalid_type(v, name));
    }
};

template <std::floating_point T>
struct Reader<T> {
    static detail::ReadResult<T> read(const Value& v) {
        if (v.is_number_float()) return static_cast<T>(v.get_ref<const Value::number_float_t&>());
        // Integers are accepted for floating-point targets, with rounding where T lacks the
        // precision: 9007199254740993 reads as the double 9007199254740992.
        if (v.is_number_unsigned()) {
            return static_cast<T>(v.get_ref<const Value::number_unsigned_t&>());
        }
        if (v.is_number_integer()) {
            return static_cast<T>(v.get_ref<const Value::number_integer_t&>());
        }
        return std::unexpected(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
    }
};

template <class T, class A>
struct Reader<std::vector<T, A>> {
    static detail::ReadResult<std::vector<T, A>> read(const Value& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T, A> out;
        out.reserve(v.size());
        for (const Value& item : v.get_ref<const Value::array_t&>()) {
            auto element = Reader<T>::read(item);
            // The element's result has a different value type, so its error is moved into a new
            // one. The elements read so far are dropped, and the message does not carry the index.
            if (!element) return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        return out;
    }
};

template <class T, class C, class A>
struct Reader<std::map<std::string, T, C, A>> {
    static detail::ReadResult<std::map<std::string, T, C, A>> read(const Value& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        std::map<std::string, T, C, A> out;
        for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
            auto element = Reader<T>::read(member);
            if (!element) return std::unexpected(std::move(element.error()));
            // emplace keeps the entry already there, so if the comparator C treats two different
            // JSON keys as equal, the first one met wins.
            out.emplace(key, std::move(*element));
        }
        return out;
    }
};

// null reads as absent; anything else as the inner type.
template <class T>
struct Reader<std::optional<T>> {
    static detail::ReadResult<std::optional<T>> read(const Value& v) {
        // null is tested before the inner reader runs, so a type that would itself accept null,
        // such as Value, still gives an empty optional.
        if (v.is_null()) return std::optional<T>();
        auto inner = Reader<T>::read(v);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

// ---- writers ---------------------------------------------------------------------------------

template <>
struct Writer<Value> {
    static detail::WriteResult write(const Value& v) { return v; }
};

template <>
struct Writer<bool> {
    static detail::WriteResult write(bool b) { return Value(b); }
};

template <>
struct Writer<std::string> {
    static detail::WriteResult write(const std::string& s) { return Value(s); }
};

template <>
struct Writer<std::string_view> {
    static detail::WriteResult write(std::string_view s) { return Value(std::string(s)); }
};

template <>
struct Writer<const char*> {
    // `s` must be a non-null, NUL-terminated string, as the std::string constructor requires.
    static detail::WriteResult write(const char* s) { return Value(std::string(s)); }
};

// String literals: set(keys, value, "text").
template <size_t N>
struct Writer<char[N]> {
    // set and to_value take their argument by const reference, so a literal keeps its array type
    // and "text" arrives as char[5]. Copying stops at the first NUL, which leaves the terminator
    // out.
    static detail::WriteResult write(const char (&s)[N]) { return Value(std::string(s)); }
};

template <detail::JsonInteger T>
struct Writer<T> {
    static detail::WriteResult write(T n) {
        // Signedness is kept in the stored kind, so the largest uint64_t is not forced through a
        // signed type.
        if constexpr (std::is_signed_v<T>)
            return Value(static_cast<Value::number_integer_t>(n));
        else
            return Value(static_cast<Value::number_unsigned_t>(n));
    }
};

template <std::floating_point T>
struct Writer<T> {
    // A float is widened exactly, so 0.1f is stored as the double nearest to 0.10000000149011612,
    // not as 0.1.
    static detail::WriteResult write(T d) { return Value(static_cast<double>(d)); }
};

template <class T, class A>
struct Writer<std::vector<T, A>> {
    static detail::WriteResult write(const std::vector<T, A>& items) {
        Value out = Value::array();
        // `array` refers to the storage inside `out`, so the elements are built in place and
        // returning `out` returns them.
        auto& array = out.get_ref<Value::array_t&>();
        array.reserve(items.size());
        for (const auto& item : items) {
            auto element = Writer<T>::write(item);
            // Reader and element share one result type here, so the failure is returned as it
            // stands and the partly filled array is dropped.
            if (!element) return element;
            array.push_back(std::move(*element));
        }
        return out;
    }
};

template <class T, class C, class A>
struct Writer<std::map<std::string, T, C, A>> {
    static detail::WriteResult write(const std::map<std::string, T, C, A>& members) {
        Value out = Value::object();
        auto& object = out.get_ref<Value::object_t&>();
        for (const auto& [key, member] : members) {
            auto element = Writer<T>::write(member);
            if (!element) return element;
            object.emplace(key, std::move(*element));
        }
        return out;
    }
};

// Absent writes as null.
template <class T>
struct Writer<std::optional<T>> {
    static detail::WriteResult write(const std::optional<T>& v) {
        // The member is kept with a null value, so in a map an absent optional still writes its
        // key.
        if (!v) return Value(nullptr);
        return Writer<T>::write(*v);
    }
};

// ---- operations ------------------------------------------------------------------------------

template <class T>
Result<T> get(const Path& keys, const Value& value) {
    // walk yields a pointer to the value inside `value`, hence the double dereference below. A
    // failure of walk is returned unchanged, even when T is an optional; a null that was found
    // reads as an empty one.
    auto found = walk(keys, value);
    if (!found) return std::unexpected(std::move(found.error()));
    auto read = Reader<T>::read(**found);
    if (!read) {
        // A value of the wrong type or range is also reported as NotFound, with the path in the
        // text to tell where it was.
        return std::unexpected(
            JSONError::not_found("get: " + keys.list_form() + ": " + read.error()));
    }
    return std::move(*read);
}

template <class T>
std::optional<T> get_opt(const Path& keys, const Value& value) {
    // Both kinds of failure, in the lookup and in the conversion, become nullopt; callers who need
    // the reason use get.
    auto found = walk(keys, value);
    if (!found) return std::nullopt;
    auto read = Reader<T>::read(**found);
    if (!read) return std::nullopt;
    return std::move(*read);
}

template <class T>
Result<void> set(const Path& keys, Value& value, const T& new_value) {
    // The lambda captures nothing, so it converts to the plain function pointer Convert. T is
    // known inside it, which lets set_converted stay free of templates.
    return detail::set_converted(keys, value, &new_value, [](const void* p) {
        return Writer<T>::write(*static_cast<const T*>(p));
    });
}

template <class T>
Result<T> from_value(const Value& value) {
    auto read = Reader<T>::read(value);
    // A mismatch between value and type gets the same kind, Parse, as malformed text, so parse<T>
    // callers cannot tell them apart by kind.
    if (!read) return std::unexpected(JSONError::parse(std::move(read.error())));
    return std::move(*read);
}

template <class T>
Result<T> parse(std::string_view text, ParseOptions options) {
    auto value = parse_value(text, options);
    if (!value) return std::unexpected(std::move(value.error()));
    // For Value itself the parsed tree is moved out; going through Reader<Value> would copy it.
    if constexpr (std::is_same_v<T, Value>) {
        return std::move(*value);
    } else {
        return from_value<T>(*value);
    }
}

template <class T>
Result<Value> to_value(const T& value) {
    auto written = Writer<T>::write(value);
    // The writer's text is boxed here, while stringify below reports the same failure under the
    // Stringify kind.
    if (!written) return std::unexpected(boxed_json_error(std::move(written.error())));
    return std::move(*written);
}

template <class T>
Result<std::string> stringify(const T& value) {
    auto written = Writer<T>::write(value);
    if (!written) return std::unexpected(JSONError::stringify(std::move(written.error())));
    return stringify(*written);
}

}  // namespace ravo

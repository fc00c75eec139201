// Key-path access (walk, set, remove), the readers' descriptions and the compact JSON writer.

#include "ravo/ravo.h"

#include <charconv>
#include <cmath>

#include "ravo/detail/text.h"

namespace ravo {

namespace {

// One step of a walk: the member or element `key` names inside `value`.
template <class V>
Result<V*> step(std::string_view key, V& value) {
    if (value.is_object()) {
        // V is either Value or const Value, so one template serves both walk and walk_mut; the
        // conditional picks the reference type whose constness matches, which get_ref needs.
        auto& members = value.template get_ref<
            std::conditional_t<std::is_const_v<V>, const Value::object_t&, Value::object_t&>>();
        auto it = members.find(key);
        if (it == members.end()) return std::unexpected(JSONError::not_found(std::string(key)));
        return &it->second;
    }
    if (value.is_array()) {
        // With a three-element array, "+2" reaches the last element, "3" is not_found and "x" is
        // invalid_key.
        auto index = parse_index(key);
        if (!index) return std::unexpected(JSONError::invalid_key(std::string(key)));
        // The range test must come before the subscript: the library's operator[] on a mutable
        // array would grow it with nulls, and on a const one an index past the end is undefined.
        // Comparing in 64 bits first also keeps the cast below from cutting a large index short.
        if (*index >= value.size()) return std::unexpected(JSONError::not_found(std::string(key)));
        return &value[static_cast<size_t>(*index)];
    }
    // A scalar or null has nothing inside it to name, whatever the key.
    return std::unexpected(JSONError::dead_end());
}

// Follows the keys from the root and stops at the first one that fails, passing on that step's
// error. An empty path yields the root itself. The pointer leads into the caller's own tree, so it
// holds only until the container around it changes.
template <class V>
Result<V*> walk_keys(std::span<const std::string_view> keys, V& value) {
    V* current = &value;
    for (std::string_view key : keys) {
        auto next = step(key, *current);
        if (!next) return next;
        current = *next;
    }
    return current;
}

// The parent of the place a non-empty path names.
Result<Value*> walk_parent(const Path& keys, Value& value) {
    // Callers must have refused an empty path, since size() - 1 would wrap around. With a single
    // key the span is empty and the parent is `value` itself.
    std::span<const std::string_view> all(keys.keys());
    return walk_keys(all.first(all.size() - 1), value);
}

}  // namespace

std::string Path::list_form() const {
    std::string out = "[";
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (i > 0) out += ", ";
        out += dyn_error::debug_quote(keys_[i]);
    }
    out += "]";
    return out;
}

// Leading zeros are harmless, so "007" gives 7. A bare "+" is empty once its sign is gone, and
// "++1" fails because only one sign is dropped.
std::optional<uint64_t> parse_index(std::string_view key) {
    if (!key.empty() && key[0] == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t index = 0;
    // Only digits are left here, so the one failure still possible is overflow:
    // 18446744073709551615 is read, one more is refused.
    auto res = std::from_chars(key.data(), key.data() + key.size(), index);
    if (res.ec != std::errc() || res.ptr != key.data() + key.size()) return std::nullopt;
    return index;
}

Result<const Value*> walk(const Path& keys, const Value& value) {
    return walk_keys(std::span<const std::string_view>(keys.keys()), value);
}

Result<Value*> walk_mut(const Path& keys, Value& value) {
    return walk_keys(std::span<const std::string_view>(keys.keys()), value);
}

namespace detail {

// Converts only after the parent has been found and writes only once nothing can fail any more,
// which is what leaves the value as it was on an error. Only the last key may be new, and only in
// an object: a missing key earlier in the path is an error, as no parents are created.
Result<void> set_converted(const Path& keys, Value& value, const void* new_value, Convert convert) {
    if (keys.empty()) return std::unexpected(JSONError::invalid_key("set: no keys given"));
    auto parent = walk_parent(keys, value);
    if (!parent) return std::unexpected(std::move(parent.error()));
    std::string_view last = keys.keys().back();
    Value& target = **parent;
    if (target.is_object()) {
        auto converted = convert(new_value);
        if (!converted) return std::unexpected(boxed_json_error(std::move(converted.error())));
        target.get_ref<Value::object_t&>().insert_or_assign(std::string(last),
                                                            std::move(*converted));
        return {};
    }
    if (target.is_array()) {
        auto index = parse_index(last);
        if (!index) return std::unexpected(JSONError::invalid_key(std::string(last)));
        auto converted = convert(new_value);
        if (!converted) return std::unexpected(boxed_json_error(std::move(converted.error())));
        // An array never grows here: an index equal to its size is already not_found. As this test
        // follows the conversion, a value that fails to convert is reported first, even for an
        // index out of range.
        if (*index >= target.size())
            return std::unexpected(JSONError::not_found(std::string(last)));
        target[static_cast<size_t>(*index)] = std::move(*converted);
        return {};
    }
    return std::unexpected(JSONError::dead_end());
}

}  // namespace detail

Result<void> remove(const Path& keys, Value& value) {
    if (keys.empty()) return std::unexpected(JSONError::invalid_key("remove: no keys given"));
    auto parent = walk_parent(keys, value);
    // This covers every failure of the walk, so a key that is no index, or a scalar in the middle
    // of the path, also ends in success. A bad index is an error only as the last key.
    if (!parent) return {};  // what is not there counts as removed
    std::string_view last = keys.keys().back();
    Value& target = **parent;
    if (target.is_array()) {
        auto index = parse_index(last);
        if (!index) return std::unexpected(JSONError::invalid_key(std::string(last)));
        auto& items = target.get_ref<Value::array_t&>();
        // Later elements move down by one: removing "0" from [5, 6, 7] puts 6 at index 0. A caller
        // removing several indexes should go from the highest to the lowest.
        if (*index < items.size()) items.erase(items.begin() + static_cast<ptrdiff_t>(*index));
        return {};
    }
    if (target.is_object()) {
        auto& members = target.get_ref<Value::object_t&>();
        auto it = members.find(last);
        if (it != members.end()) members.erase(it);
    }
    // A parent that is a scalar or null ends here too, as success, where set_converted reports a
    // dead end.
    return {};
}

std::string unexpected_desc(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        // The library stores non-negative parsed integers as unsigned. Reading them through
        // int64_t would turn 18446744073709551615 into -1, hence the separate case.
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Value::value_t::number_float: {
            std::string out = "floating point `";
            detail::append_float(out, v.get<double>());
            return out + "`";
        }
        case Value::value_t::string:
            return "string";  // never the text itself
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "byte array";
        case Value::value_t::discarded:
            break;
    }
    return "unit value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return "invalid type: " + unexpected_desc(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return "invalid value: " + unexpected_desc(v) + ", expected " + std::string(expected);
}

JSONError boxed_json_error(std::string text) {
    return JSONError::boxed(dyn_error::make<dyn_error::Message>("Json", std::move(text)));
}

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Appends a JSON string; false when the text is not UTF-8.
bool write_string(std::string& out, std::string_view text) {
    // Checked before anything is appended. It also lets the loop go byte by byte, as the bytes of
    // a multi-byte character are all 0x80 or above and so pass through unescaped.
    if (!detail::valid_utf8(text)) return false;
    out.push_back('"');
    size_t run = 0;  // start of the stretch that needs no escape
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the pending stretch in one go, then restarts it after the escaped byte. For a"b,
        // the quote at i = 1 flushes "a" and sets run to 2; the append after the loop adds "b".
        out.append(text, run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\b':
                out.push_back('b');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '\t':
                out.push_back('t');
                break;
            default:
                out += "u00";
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xF]);
        }
    }
    out.append(text, run);
    out.push_back('"');
    return true;
}

template <class N>
void write_integer(std::string& out, N n) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no test.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// Appends the compact text of `v`; the error text on failure.
std::optional<std::string> write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Value::value_t::number_integer:
            write_integer(out, v.get<int64_t>());
            break;
        case Value::value_t::number_unsigned:
            write_integer(out, v.get<uint64_t>());
            break;
        case Value::value_t::number_float: {
            double d = v.get<double>();
            // JSON has no notation for infinities or NaN, so they are written as null and do not
            // read back as numbers.
            if (std::isfinite(d))
                detail::append_float(out, d);
            else
                out += "null";
            break;
        }
        case Value::value_t::string:
            if (!write_string(out, v.get_ref<const std::string&>())) {
                return "invalid UTF-8 in string";
            }
            break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : v.get_ref<const Value::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                // Recurses once per nesting level, with no depth limit of its own. On an error
                // `out` keeps the part already written, so the caller must discard it.
                if (auto err = write_value(out, item)) return err;
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            // The library's default object is a sorted map, so members come out in key order, not
            // in the order they were read or set.
            for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_string(out, key)) return "invalid UTF-8 in object key";
                out.push_back(':');
                if (auto err = write_value(out, member)) return err;
            }
            out.push_back('}');
            break;
        }
        case Value::value_t::binary:
            return "byte arrays have no JSON text";
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> stringify(const Value& value) {
    std::string out;
    out.reserve(256);
    // The partly written text is local and goes away with the failure, so a caller gets a whole
    // JSON text or an error.
    if (auto err = write_value(out, value)) return std::unexpected(JSONError::stringify(*err));
    return out;
}

}  // namespace ravo

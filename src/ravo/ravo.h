#pragma once
// ravo: reaching into a JSON value by key path, turning YAML text into a JSON value, and reading
// and writing JSON text. Stateless; any number of threads may use it at once. Nothing here
// changes a value it only reads, and a failed set or remove leaves the value as it was.
//
// Error texts never quote the input (it can hold passwords or decrypted text): parse errors
// give the position only, as in "expected value at line 1 column 7".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/json_error.h"

namespace ravo {

using Value = nlohmann::json;

template <class T>
using Result = std::expected<T, JSONError>;

// A key path: an ordered list of keys, borrowed from the caller. In an object a key names a
// member; in an array it is read as a zero-based index ("+3" and "007" are indexes).
class Path {
public:
    Path(std::initializer_list<std::string_view> keys) : keys_(keys) {}
    Path(const std::vector<std::string>& keys) : keys_(keys.begin(), keys.end()) {}
    Path(const std::vector<std::string_view>& keys) : keys_(keys) {}
    const std::vector<std::string_view>& keys() const { return keys_; }
    bool empty() const { return keys_.empty(); }
    size_t size() const { return keys_.size(); }
    // The list form used in error texts: ["a", "b"].
    std::string list_form() const;

private:
    std::vector<std::string_view> keys_;
};

// Reads a key as an array index: an optional single '+', then one or more ASCII digits, within
// the unsigned 64-bit range.
std::optional<uint64_t> parse_index(std::string_view key);

// Typed reading and writing. Specialise ravo::Reader<T> / ravo::Writer<T> for a record type.
// A reader is strict (a text only from a JSON string, an integer only from a JSON integer within
// range, ...) and describes a failure the way the JSON library does, for example
// "invalid type: integer `5`, expected a string" or "invalid value: integer `300`, expected u8".
template <class T>
struct Reader;  // static std::expected<T, std::string> read(const Value&);
template <class T>
struct Writer;  // static std::expected<Value, std::string> write(const T&);

// Helpers for readers: the library's description of an unexpected value.
std::string unexpected_desc(const Value& v);  // "integer `5`", "string" (never its text), "map"
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);

Result<const Value*> walk(const Path& keys, const Value& value);
Result<Value*> walk_mut(const Path& keys, Value& value);

template <class T>
Result<T> get(const Path& keys, const Value& value);

template <class T>
std::optional<T> get_opt(const Path& keys, const Value& value);

template <class T>
Result<void> set(const Path& keys, Value& value, const T& new_value);

Result<void> remove(const Path& keys, Value& value);

// One YAML document as a JSON value. Aliases copy what they name; the value may hold a million
// nodes, copies included, and the copies 16 MiB of scalar text, past which the text is refused
// ("repetition limit exceeded", "alias expansion size limit exceeded", with the position).
Result<Value> parse_yaml(std::string_view text);

struct ParseOptions {
    // Refuse an object that names one member twice ("duplicate field `x` at line 1 column 9").
    bool reject_duplicates = false;
};

// Parses JSON text into a value. Integers that fit are kept as unsigned (non-negative) or
// signed 64-bit numbers, others become floating point, as the JSON reader does.
Result<Value> parse_value(std::string_view text, ParseOptions options = {});

template <class T>
Result<T> parse(std::string_view text, ParseOptions options = {});

// Compact JSON text (no spaces, no line breaks). Fails only for text that is not UTF-8.
Result<std::string> stringify(const Value& value);
template <class T>
Result<std::string> stringify(const T& value);

template <class T>
Result<T> from_value(const Value& value);

template <class T>
Result<Value> to_value(const T& value);

// Boxes the JSON writer's or reader's own error text (JSONError::Boxed).
JSONError boxed_json_error(std::string text);

}  // namespace ravo

#include "ravo/detail/typed.h"

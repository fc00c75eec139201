// YAML text to a JSON value, built from libyaml's event stream (the events keep each scalar's
// style and tag, which decide how it resolves). Errors give libyaml's problem and position, or
// our own wording with a position, never the text itself.

#include <yaml.h>

#include <cmath>
#include <unordered_map>

#include "ravo/detail/text.h"
#include "ravo/ravo.h"

namespace ravo {

namespace {

// Aliases copy the node they name, so a small text can ask for an enormous value. Two caps
// bound it: the number of nodes produced, copies included, and the bytes of scalar text (keys
// included) that aliases copy, since a few nodes holding long scalars cost as much as millions of
// small ones. Text written out in the input is not counted against the second: its size is the
// input's. Nesting is capped like that of JSON text.
constexpr size_t NODE_LIMIT = 1'000'000;
constexpr size_t ALIAS_BYTES_LIMIT = size_t{16} << 20;
constexpr size_t DEPTH_LIMIT = 128;
constexpr std::string_view CORE_TAG = "tag:yaml.org,2002:";

std::string mark_text(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

JSONError yaml_error(std::string message) {
    return JSONError::boxed(dyn_error::make<dyn_error::Message>("Yaml", std::move(message)));
}

JSONError yaml_error_at(std::string_view message, const yaml_mark_t& mark) {
    return yaml_error(std::string(message) + " at " + mark_text(mark));
}

// libyaml's own account of a failure: its problem, where, and what it was doing.
JSONError parser_error(const yaml_parser_t& parser) {
    std::string text = parser.problem ? parser.problem : "unknown error";
    const yaml_mark_t& at = parser.problem_mark;
    if (at.line != 0 || at.column != 0) {
        text += " at " + mark_text(at);
    } else if (parser.problem_offset != 0) {
        text += " at position " + std::to_string(parser.problem_offset);
    }
    if (parser.context) {
        text += ", ";
        text += parser.context;
        const yaml_mark_t& ctx = parser.context_mark;
        if ((ctx.line != 0 || ctx.column != 0) &&
            (ctx.line != at.line || ctx.column != at.column)) {
            text += " at " + mark_text(ctx);
        }
    }
    return yaml_error(std::move(text));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An integer in the given radix with an optional sign: unsigned 64-bit when it fits and is not
// negative, else signed 64-bit.
std::optional<Value> parse_integer(std::string_view text, unsigned radix) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : text) {
        unsigned digit = is_digit(c)              ? unsigned(c - '0')
                         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                                  : radix;
        if (digit >= radix) return std::nullopt;
        if (magnitude > (UINT64_MAX - digit) / radix) return std::nullopt;
        magnitude = magnitude * radix + digit;
    }
    if (!negative) return Value(magnitude);
    if (magnitude > (uint64_t{1} << 63)) return std::nullopt;
    return Value(static_cast<int64_t>(0 - magnitude));
}

// A signed 64-bit decimal integer (what !!int accepts).
std::optional<Value> parse_i64(std::string_view text) {
    auto v = parse_integer(text, 10);
    if (!v || (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        return std::nullopt;
    return Value(v->get<int64_t>());
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

// A floating-point number: an optional sign, then inf, infinity or nan (any case) or
// digits with an optional point and exponent ("1.5", "1e3", ".5", "2.").
std::optional<double> parse_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double value = 0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        value = INFINITY;
    } else if (equals_ignoring_case(text, "nan")) {
        value = NAN;
    } else {
        size_t i = 0;
        size_t mantissa_digits = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) ++mantissa_digits;
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && is_digit(text[i]); ++i) ++mantissa_digits;
        }
        if (mantissa_digits == 0) return std::nullopt;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            if (++i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            size_t exponent_start = i;
            while (i < text.size() && is_digit(text[i])) ++i;
            if (i == exponent_start) return std::nullopt;
        }
        if (i != text.size()) return std::nullopt;
        value = detail::decimal_to_double(text);
    }
    return negative ? -value : value;
}

// A JSON number for a float; not finite has no JSON number and becomes null.
Value float_value(double d) {
    return std::isfinite(d) ? Value(d) : Value(nullptr);
}

// A plain scalar without a tag; the first rule that matches decides.
Value resolve_plain(std::string_view text) {
    if (text.empty() || text == "~" || text == "null") return nullptr;
    if (text == "true") return true;
    if (text == "false") return false;
    if (text.starts_with("0x")) {
        if (auto v = parse_integer(text.substr(2), 16)) return *v;
    }
    if (text.starts_with("0o")) {
        if (auto v = parse_integer(text.substr(2), 8)) return *v;
    }
    if (auto v = parse_integer(text, 10)) return *v;
    if (auto d = parse_float(text)) return float_value(*d);
    return std::string(text);
}

// A plain scalar under one of the core tags !!bool, !!int, !!float, !!null: the text must spell
// that type. Other tags leave the scalar a string.
std::expected<Value, std::string> resolve_tagged(std::string_view text, std::string_view tag) {
    if (!tag.starts_with(CORE_TAG)) return std::string(text);
    std::string_view suffix = tag.substr(CORE_TAG.size());
    if (suffix == "bool") {
        if (text == "true" || text == "false") return text == "true";
        return std::unexpected("invalid value: string, expected a boolean");
    }
    if (suffix == "int") {
        if (auto v = parse_i64(text)) return *v;
        return std::unexpected("invalid value: string, expected an integer");
    }
    if (suffix == "float") {
        if (auto d = parse_float(text)) return float_value(*d);
        return std::unexpected("invalid value: string, expected a float");
    }
    if (suffix == "null") {
        if (text.empty() || text == "~" || text == "null") return nullptr;
        return std::unexpected("invalid value: string, expected null");
    }
    return std::string(text);
}

std::expected<Value, std::string> resolve_scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    if (scalar.style != YAML_PLAIN_SCALAR_STYLE) return std::string(text);  // quoted or block
    if (scalar.tag) return resolve_tagged(text, reinterpret_cast<const char*>(scalar.tag));
    return resolve_plain(text);
}

std::string anchor_name(const yaml_char_t* anchor) {
    return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
}

class YamlParser {
public:
    YamlParser() { yaml_parser_initialize(&parser_); }
    ~YamlParser() { yaml_parser_delete(&parser_); }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;

    Result<Value> run(std::string_view text) {
        static const unsigned char empty[1] = {0};
        const auto* input =
            text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_set_input_string(&parser_, input, text.size());
        int documents = 0;
        // The whole stream is read, so a syntax error anywhere wins over a count of documents.
        for (bool done = false; !done;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) return std::unexpected(parser_error(parser_));
            auto result = on_event(event, documents, done);
            yaml_event_delete(&event);
            if (!result) return std::unexpected(std::move(result.error()));
        }
        if (documents == 0) return std::unexpected(yaml_error("EOF while parsing a value"));
        if (documents > 1) {
            return std::unexpected(yaml_error(
                "deserializing from YAML containing more than one document is not supported"));
        }
        return std::move(root_);
    }

private:
    // A node that is complete, with what an alias to it needs.
    struct Anchored {
        Value value;
        size_t nodes;
        // Bytes of scalar text in it, keys included.
        size_t bytes;
        std::optional<std::string> scalar_text;  // for an alias used as a mapping key
    };
    struct Open {
        Value value;
        std::string anchor;
        size_t first_node;
        size_t first_byte;
        std::optional<std::string> key;  // mappings: the key whose value comes next
    };

    Result<void> on_event(const yaml_event_t& event, int& documents, bool& done) {
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                done = true;
                return {};
            case YAML_DOCUMENT_START_EVENT:
                ++documents;
                return {};
            default:
                break;
        }
        if (documents != 1) return {};  // later documents are only checked for syntax
        switch (event.type) {
            case YAML_SCALAR_EVENT:
                return on_scalar(event);
            case YAML_ALIAS_EVENT:
                return on_alias(event);
            case YAML_SEQUENCE_START_EVENT:
                return open(event, Value::array(), event.data.sequence_start.anchor);
            case YAML_MAPPING_START_EVENT:
                return open(event, Value::object(), event.data.mapping_start.anchor);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                return close();
            default:
                return {};
        }
    }

    bool expecting_key() const {
        return !open_.empty() && open_.back().value.is_object() && !open_.back().key;
    }

    Result<void> count(size_t nodes, const yaml_mark_t& mark) {
        nodes_ += nodes;
        if (nodes_ > NODE_LIMIT)
            return std::unexpected(yaml_error_at("repetition limit exceeded", mark));
        return {};
    }

    // Bytes of scalar text that an alias copies into the value.
    Result<void> copy_bytes(size_t bytes, const yaml_mark_t& mark) {
        bytes_ += bytes;
        alias_bytes_ += bytes;
        if (alias_bytes_ > ALIAS_BYTES_LIMIT)
            return std::unexpected(yaml_error_at("alias expansion size limit exceeded", mark));
        return {};
    }

    Result<void> on_scalar(const yaml_event_t& event) {
        const auto& scalar = event.data.scalar;
        if (auto counted = count(1, event.start_mark); !counted) return counted;
        bytes_ += scalar.length;
        std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
        std::string anchor = anchor_name(scalar.anchor);
        if (expecting_key()) {
            // A key is its text as written, whatever it would resolve to as a value.
            if (!anchor.empty()) {
                auto value = resolve_scalar(event);
                anchors_.insert_or_assign(
                    anchor, Anchored{value ? *value : Value(text), 1, text.size(), text});
            }
            open_.back().key = std::move(text);
            return {};
        }
        auto value = resolve_scalar(event);
        if (!value) return std::unexpected(yaml_error_at(value.error(), event.start_mark));
        if (!anchor.empty()) {
            anchors_.insert_or_assign(anchor, Anchored{*value, 1, text.size(), text});
        }
        place(std::move(*value));
        return {};
    }

    Result<void> on_alias(const yaml_event_t& event) {
        auto it = anchors_.find(anchor_name(event.data.alias.anchor));
        if (it == anchors_.end()) {
            return std::unexpected(yaml_error_at("unknown anchor", event.start_mark));
        }
        const Anchored& target = it->second;
        if (expecting_key()) {
            if (!target.scalar_text) return key_error(target.value, event.start_mark);
            if (auto counted = count(1, event.start_mark); !counted) return counted;
            if (auto copied = copy_bytes(target.scalar_text->size(), event.start_mark); !copied)
                return copied;
            open_.back().key = *target.scalar_text;
            return {};
        }
        if (auto counted = count(target.nodes, event.start_mark); !counted) return counted;
        if (auto copied = copy_bytes(target.bytes, event.start_mark); !copied) return copied;
        place(Value(target.value));
        return {};
    }

    Result<void> key_error(const Value& key, const yaml_mark_t& mark) {
        return std::unexpected(yaml_error_at(key.is_array()
                                                 ? "invalid type: sequence, expected a string"
                                                 : "invalid type: map, expected a string",
                                             mark));
    }

    Result<void> open(const yaml_event_t& event, Value container, const yaml_char_t* anchor) {
        if (expecting_key()) return key_error(container, event.start_mark);
        if (open_.size() + 1 >= DEPTH_LIMIT) {
            return std::unexpected(yaml_error_at("recursion limit exceeded", event.start_mark));
        }
        if (auto counted = count(1, event.start_mark); !counted) return counted;
        open_.push_back(
            Open{std::move(container), anchor_name(anchor), nodes_ - 1, bytes_, std::nullopt});
        return {};
    }

    Result<void> close() {
        Open done = std::move(open_.back());
        open_.pop_back();
        if (!done.anchor.empty()) {
            anchors_.insert_or_assign(done.anchor,
                                      Anchored{done.value, nodes_ - done.first_node,
                                               bytes_ - done.first_byte, std::nullopt});
        }
        place(std::move(done.value));
        return {};
    }

    // Puts a complete node into the open container (or makes it the document).
    void place(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return;
        }
        Open& parent = open_.back();
        if (parent.value.is_array()) {
            parent.value.get_ref<Value::array_t&>().push_back(std::move(value));
            return;
        }
        // A repeated key: the later entry wins. Every caller has taken a node in key position
        // as the key (expecting_key), so an open object holds one here.
        auto& object = parent.value.get_ref<Value::object_t&>();
        object.insert_or_assign(
            std::move(*parent.key),  // NOLINT(bugprone-unchecked-optional-access)
            std::move(value));
        parent.key.reset();
    }

    yaml_parser_t parser_;
    std::vector<Open> open_;
    std::unordered_map<std::string, Anchored> anchors_;
    size_t nodes_ = 0;
    // Scalar text in the value so far, and the part of it that aliases copied.
    size_t bytes_ = 0;
    size_t alias_bytes_ = 0;
    Value root_;
};

}  // namespace

Result<Value> parse_yaml(std::string_view text) {
    return YamlParser().run(text);
}

}  // namespace ravo

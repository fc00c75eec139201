#pragma once
// ravo::json_or_string: a text becomes the JSON value it denotes when the whole text parses as
// JSON, else a JSON string. Shapes the messages inside error texts and the "d" of error replies.

#include <string_view>

#include "ravo/ravo.h"

namespace ravo {

inline ravo::Value json_or_string(std::string_view text) {
    if (auto parsed = ravo::parse_value(text)) return std::move(*parsed);
    return ravo::Value(std::string(text));
}

}  // namespace ravo

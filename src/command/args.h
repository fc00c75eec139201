#pragma once
// The argument readers of the command handlers. A command reads its arguments from the request
// array at positions 2 to 5, each with ravo::get and a one-key path, before it calls anything or
// takes any lock, so a bad argument never leaves a side effect. Record arguments (a search
// query, a member, an invite, a key) are read with their records' own readers. A failed read is the
// key-path error converted to QError (json_error; the boxed kind becomes generic), not wrapped.

#include <optional>
#include <string>

#include "error/error.h"
#include "ravo/ravo.h"

namespace quilm_core::command::args {

// The key of a position: "2" ... "5".
inline const char* position_key(int pos) {
    static constexpr const char* keys[] = {"0", "1", "2", "3", "4", "5"};
    return pos >= 0 && pos <= 5 ? keys[pos] : "-";
}

template <class T>
ravo::Result<T> read_raw(const ravo::Value& req, int pos) {
    return ravo::get<T>({position_key(pos)}, req);
}

template <class T>
Result<T> read(const ravo::Value& req, int pos) {
    auto r = read_raw<T>(req, pos);
    if (!r) return fail(QError(std::move(r).error()));
    return std::move(*r);
}

// An optional flag: `fallback` when the request has nothing at the position; anything there but
// a boolean (null included) fails as a mistyped argument does.
inline Result<bool> flag_or(const ravo::Value& req, int pos, bool fallback) {
    if (!ravo::walk({position_key(pos)}, req)) return fallback;
    return read<bool>(req, pos);
}

// A text that counts as absent when missing or not a text.
inline std::optional<std::string> text_opt(const ravo::Value& req, int pos) {
    auto r = read_raw<std::string>(req, pos);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace quilm_core::command::args

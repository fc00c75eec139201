#pragma once
// MTRY: the migration library's propagation helper. Evaluates a result; on failure returns its
// error from the enclosing function (converted to that function's error type, so a CryptoError
// or a JSONError propagates out of a function returning MResult), else yields the value (nothing
// for a result of void).

// Each use gets a name of its own, so that one MTRY can stand inside another.
#define MTRY(expr) MTRY_WITH_(expr, MTRY_NAME_(mtry_result_, __COUNTER__))
#define MTRY_NAME_(a, b) MTRY_NAME2_(a, b)
#define MTRY_NAME2_(a, b) a##b
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MTRY_WITH_(expr, r)                                   \
    __extension__({                                           \
        auto&& r = (expr);                                    \
        if (!r) return std::unexpected(std::move(r).error()); \
        std::move(r).value();                                 \
    })
// NOLINTEND(bugprone-macro-parentheses)

#pragma once
// brenz::SearchVal: one value bound to an SQL statement, as the document store and the note
// search queries build them. A boolean is bound as the integer 1 or 0, a text as text, an
// integer as a 32-bit integer.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace brenz {

class SearchVal {
public:
    enum class Kind { Bool, String, Int };

    static SearchVal boolean(bool b) { return SearchVal(Store(std::in_place_index<0>, b)); }
    static SearchVal string(std::string s) {
        return SearchVal(Store(std::in_place_index<1>, std::move(s)));
    }
    static SearchVal integer(int32_t n) { return SearchVal(Store(std::in_place_index<2>, n)); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // Each accessor is valid only for its kind.
    bool as_bool() const { return std::get<0>(value_); }
    const std::string& as_string() const { return std::get<1>(value_); }
    int32_t as_int() const { return std::get<2>(value_); }

    bool operator==(const SearchVal&) const = default;

private:
    using Store = std::variant<bool, std::string, int32_t>;
    explicit SearchVal(Store v) : value_(std::move(v)) {}
    Store value_;
};

}  // namespace brenz

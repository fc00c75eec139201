// The JSON reader on any text: it never crashes, and what it accepts it writes back as text that
// reads as the same value. The strict form (duplicate members refused) accepts no more than the
// plain one, and the same value when it does.

#include "fuzz.h"
#include "ravo/ravo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto plain = ravo::parse_value(text);
    auto strict = ravo::parse_value(text, {.reject_duplicates = true});
    if (strict) {
        fuzz::check(plain.has_value(), "strict reading accepts what plain reading refuses");
        fuzz::check(*strict == *plain, "strict and plain reading give different values");
    }
    if (!plain) return 0;
    auto written = ravo::stringify(*plain);
    fuzz::check(written.has_value(), "a value read from text cannot be written");
    auto again = ravo::parse_value(*written, {.reject_duplicates = true});
    fuzz::check(again.has_value(), "written text does not read back");
    fuzz::check(*again == *plain, "written text reads back as another value");
    return 0;
}

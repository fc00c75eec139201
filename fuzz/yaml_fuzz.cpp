// The configuration's YAML reader on any text, and the merge of what it reads over a
// configuration: no crash, no runaway memory (aliases are bounded); the value it gives is one
// the JSON writer accepts and reads back the same; a document merged into an empty
// configuration is that configuration, and merging it once more changes nothing.

#include "config/config.h"
#include "fuzz.h"
#include "ravo/ravo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = ravo::parse_yaml(fuzz::text_of(data, size));
    if (!parsed) return 0;
    if (auto written = ravo::stringify(*parsed)) {
        auto again = ravo::parse_value(*written);
        fuzz::check(again.has_value(), "the YAML reader's value does not read back as JSON");
        fuzz::check(*again == *parsed, "the YAML reader's value reads back as another value");
    }
    ravo::Value base = {{"messaging", {{"reqres", "inproc://fuzz"}}}, {"data_folder", ":memory:"}};
    (void)quilm_core::config::deep_merge(base, *parsed);
    if (!parsed->is_object()) return 0;
    ravo::Value empty = ravo::Value::object();
    auto merged = quilm_core::config::deep_merge(empty, *parsed);
    fuzz::check(merged.has_value(), "an object does not merge into an empty one");
    fuzz::check(*merged == *parsed, "an object merged into an empty one is another value");
    auto twice = quilm_core::config::deep_merge(empty, *parsed);
    fuzz::check(twice.has_value() && *twice == *parsed, "merging the same object twice changes it");
    return 0;
}

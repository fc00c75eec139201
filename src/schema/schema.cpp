/*
 * Builds the user database's schema as a fresh JSON value on each call, keeping no state; a helper
 * makes the one-field index rows and the rest is written out in place.
 */
#include "schema/schema.h"

#include <initializer_list>
#include <string_view>

namespace quilm_core::schema {

namespace {

ravo::Value single_field_indexes(std::initializer_list<std::string_view> fields) {
    ravo::Value indexes = ravo::Value::array();
    for (std::string_view field : fields) {
        // No "name" is written: "space_id" becomes {"fields": ["space_id"]}.
        indexes.push_back({{"fields", ravo::Value::array({std::string(field)})}});
    }
    return indexes;
}

}  // namespace

ravo::Value get_schema() {
    ravo::Value schema = ravo::Value::object();
    schema["boards"]["indexes"] = single_field_indexes({"space_id", "user_id"});
    schema["keychain"]["indexes"] = single_field_indexes({"item_id"});
    schema["notes"]["indexes"] = single_field_indexes({"space_id", "board_id", "has_file"});
    schema["spaces"]["indexes"] = single_field_indexes({"user_id"});
    // Spelled out by hand, since the helper can give neither a name nor two fields to one index.
    schema["sync"]["indexes"] =
        ravo::Value::array({{{"name", "sync"}, {"fields", ravo::Value::array({"type", "frozen"})}},
                            {{"name", "item"}, {"fields", ravo::Value::array({"item_id"})}}});
    // Set explicitly, as no nested write creates this key.
    schema["invites"] = ravo::Value::object();
    return schema;
}

}  // namespace quilm_core::schema

/*
 * Supplies the parts that model records share: id handling, access to a record's fields in JSON,
 * member lookup for merging, and field converters. Reading and merging take separate paths: a
 * reader opens a Fields view and reports plain text, while a merge looks members up by name and
 * reports a QError. The converters leave the parsing to ser and decide only how a merged result
 * reaches the field.
 */
#include "models/model.h"

#include "dyn_error/dyn_error.h"
#include "ser/ser.h"

namespace quilm_core::models::model {

Result<std::string> id_or_else(const std::optional<std::string>& id, std::string_view record,
                               error::Site site) {
    if (id) return *id;
    return fail(QError::wrap(QError::missing_field(std::string(record) + ".id"), site));
}

Result<std::string> generate_id(std::optional<std::string>& id) {
    // An id already set is kept, so repeated calls return the same one; on failure the id stays
    // absent.
    if (!id) id = QTRY(model_id::cid_w_timestamp(model_id::now_ms()));
    return *id;
}

std::string debug_id(const std::optional<std::string>& id) {
    if (!id) return "None";
    return "Some(" + dyn_error::debug_quote(*id) + ")";
}

std::string id_or_no_id(const std::optional<std::string>& id) {
    // Presence is what counts: an id that is set but empty gives empty text, not the placeholder.
    return id ? *id : std::string("<no id>");
}

// ---- Fields ---------------------------------------------------------------------------------

ReadResult<Fields> Fields::open(const Value& v, std::string_view record, size_t count) {
    if (v.is_object()) return Fields(v, false);
    if (v.is_array()) {
        const size_t n = v.size();
        // The length must match exactly, because find indexes the array without a bounds check.
        // For a record of three fields, two elements stop here and four at the next test.
        if (n < count) {
            return std::unexpected("invalid length " + std::to_string(n) + ", expected tuple of " +
                                   std::to_string(count) + " elements");
        }
        if (n > count) {
            return std::unexpected("invalid length " + std::to_string(n) +
                                   ", expected fewer elements in array");
        }
        return Fields(v, true);
    }
    return std::unexpected(ravo::invalid_type(v, "struct " + std::string(record)));
}

const Value* Fields::find(size_t index, std::string_view name) const {
    // In array form the name is ignored, so the caller's index must follow the field order.
    if (array_) return &(*value_)[index];
    const auto& object = value_->get_ref<const Value::object_t&>();
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

std::string Fields::missing(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

// ---- merging --------------------------------------------------------------------------------

const Value* merge_lookup(const Value& data, std::string_view name) {
    // What ravo::walk does for a path of one key, without building the path: only an object has
    // members to merge (the field names are no array indexes).
    if (!data.is_object()) return nullptr;
    const auto& object = data.get_ref<const Value::object_t&>();
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// Hands out a mutable pointer even through a const wrapper, so the caller can move the content
// out. As in the copying form, nullptr means absent, while a member holding JSON null gives a
// valid pointer.
Value* merge_lookup(const Consumed& data, std::string_view name) {
    if (!data.value.is_object()) return nullptr;
    auto& object = data.value.get_ref<Value::object_t&>();
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

QError merge_error(std::string reader_text, error::Site site) {
    return QError::wrap(QError::json(ravo::JSONError::parse(std::move(reader_text))), site);
}

// ---- converters -----------------------------------------------------------------------------

ReadResult<std::optional<std::string>> ConvId::read(const Value& v) {
    return ser::int_opt_converter::deserialize(v);
}

ReadResult<std::string> ConvIntId::read(const Value& v) {
    return ser::int_converter::deserialize(v);
}
std::expected<Value, std::string> ConvIntId::write(const std::string& text) {
    return ser::int_converter::serialize(text);
}
Result<void> ConvIntId::merge(const Value& v, std::string& field, error::Site) {
    auto text = QTRY(ser::int_converter::from_value(v));
    // A conversion that succeeds without a text leaves the field as it was.
    if (text) field = std::move(*text);
    return {};
}

ReadResult<ConvBase64::Bytes> ConvBase64::read(const Value& v) {
    return ser::base64_converter::deserialize(v);
}
std::expected<Value, std::string> ConvBase64::write(const Bytes& bytes) {
    return ser::base64_converter::serialize(bytes);
}
Result<void> ConvBase64::merge(const Value& v, Bytes& field, error::Site) {
    // A successful result always replaces the field, unlike in ConvIntId; a failure returns before
    // the assignment, so the old bytes stay.
    field = QTRY(ser::base64_converter::from_value(v));
    return {};
}

ReadResult<int64_t> ConvI64Text::read(const Value& v) {
    return ser::str_i64_converter::deserialize(v);
}
std::expected<Value, std::string> ConvI64Text::write(int64_t n) {
    return ser::str_i64_converter::serialize(n);
}

ReadResult<ConvI64TextList::List> ConvI64TextList::read(const Value& v) {
    return ser::opt_vec_str_i64_converter::deserialize(v);
}
std::expected<Value, std::string> ConvI64TextList::write(const List& list) {
    return ser::opt_vec_str_i64_converter::serialize(list);
}

}  // namespace quilm_core::models::model

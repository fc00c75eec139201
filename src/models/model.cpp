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
    if (!id) id = QTRY(cid_w_timestamp(now_ms()));
    return *id;
}

std::string debug_id(const std::optional<std::string>& id) {
    if (!id) return "None";
    return "Some(" + dyn_error::debug_quote(*id) + ")";
}

std::string id_or_no_id(const std::optional<std::string>& id) {
    return id ? *id : std::string("<no id>");
}

// ---- Fields ---------------------------------------------------------------------------------

ReadResult<Fields> Fields::open(const Value& v, std::string_view record, size_t count) {
    if (v.is_object()) return Fields(v, false);
    if (v.is_array()) {
        const size_t n = v.size();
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

Value* merge_lookup(const Consumed& data, std::string_view name) {
    if (!data.value.is_object()) return nullptr;
    auto& object = data.value.get_ref<Value::object_t&>();
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

QError merge_error(std::string reader_text, error::Site site) {
    return QError::wrap(QError::json(ravo::JSONError::parse(std::move(reader_text))), site);
}

Result<void> merge_user_id(const Value& data, std::string_view name, std::string& field) {
    const Value* v = merge_lookup(data, name);
    if (!v) return {};
    auto text = QTRY(util::ser::int_converter::from_value(*v));
    if (text) field = std::move(*text);
    return {};
}

// ---- shared field converters ----------------------------------------------------------------

ReadResult<std::optional<std::string>> read_opt_id(const Fields& f, size_t index) {
    return f.with(index, "id", util::ser::int_opt_converter::deserialize,
                  [] { return ReadResult<std::optional<std::string>>(std::nullopt); });
}

ReadResult<std::string> read_user_id(const Fields& f, size_t index, std::string_view name) {
    return f.with(index, name, util::ser::int_converter::deserialize,
                  [&] { return ReadResult<std::string>(std::unexpected(Fields::missing(name))); });
}

WriteStep put_user_id(Value& out, std::string_view name, const std::string& user_id) {
    auto v = util::ser::int_converter::serialize(user_id);
    if (!v) return std::unexpected(std::move(v.error()));
    out[std::string(name)] = std::move(*v);
    return {};
}

}  // namespace quilm_core::models::model

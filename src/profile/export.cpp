/*
 * Translates the export and import types to and from their JSON form. The json_name overloads are
 * the one source of the enum spellings: parsing a mode, listing the accepted modes in an error and
 * writing values all go through them. Structs are delegated to the model field helpers, with the
 * list of skipped items added by hand on writing. Failures are returned as text in the expected
 * result.
 */
#include "profile/export.h"

namespace quilm_core::profile {

std::string_view json_name(ImportMode mode) noexcept {
    switch (mode) {
        case ImportMode::Restore:
            return "restore";
        case ImportMode::Replace:
            return "replace";
        case ImportMode::Full:
            return "full";
    }
    // Reached only if the enum holds a value outside its named cases; the other two overloads end
    // with a fallback for the same reason.
    return "restore";
}

std::string_view json_name(Skipped::Type type) noexcept {
    switch (type) {
        case Skipped::Type::Note:
            return "note";
        case Skipped::Type::File:
            return "file";
    }
    return "note";
}

std::string_view json_name(Skipped::Reason reason) noexcept {
    switch (reason) {
        case Skipped::Reason::NoKey:
            return "no_key";
        case Skipped::Reason::Undecryptable:
            return "undecryptable";
        case Skipped::Reason::NotFound:
            return "not_found";
        case Skipped::Reason::Unreadable:
            return "unreadable";
    }
    return "unreadable";
}

// Compares exactly, case included, against the names of ALL_IMPORT_MODES, so a mode missing from
// that list cannot be parsed even if json_name knows it.
std::optional<ImportMode> import_mode_from_json_name(std::string_view name) noexcept {
    for (ImportMode m : ALL_IMPORT_MODES) {
        if (json_name(m) == name) return m;
    }
    return std::nullopt;
}

}  // namespace quilm_core::profile

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::profile::ALL_IMPORT_MODES;
using quilm_core::profile::Export;
using quilm_core::profile::ImportMode;
using quilm_core::profile::ImportResult;
using quilm_core::profile::Skipped;

namespace {

// The refused name is not shown: error texts never quote what they were handed.
std::string unknown_mode() {
    std::string out = "unknown variant, expected one of ";
    // The separator goes before each name but the first, so two modes would read `restore`,
    // `replace` with no trailing comma.
    for (size_t i = 0; i < ALL_IMPORT_MODES.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`";
        out += quilm_core::profile::json_name(ALL_IMPORT_MODES[i]);
        out += "`";
    }
    return out;
}

std::expected<ImportMode, std::string> mode_named(const std::string& name) {
    if (auto m = quilm_core::profile::import_mode_from_json_name(name)) return *m;
    return std::unexpected(unknown_mode());
}

}  // namespace

std::expected<Export, std::string> Reader<Export>::read(const Value& v) {
    return model::read_fields<Export>(v);
}

std::expected<Value, std::string> Writer<Export>::write(const Export& e) {
    auto out = model::write_fields(e);
    // A failed write is passed on as it is, and with nothing skipped no list is added here, so
    // readers of the JSON must accept its absence.
    if (!out || e.skipped.empty()) return out;
    Value skipped = Value::array();
    for (const Skipped& s : e.skipped) {
        // An item becomes an object such as {"id": "7", "reason": "no_key", "type": "note"}, with
        // the enums as names, not numbers.
        skipped.push_back(Value{{"id", s.id},
                                {"reason", std::string(quilm_core::profile::json_name(s.reason))},
                                {"type", std::string(quilm_core::profile::json_name(s.type))}});
    }
    (*out)["skipped"] = std::move(skipped);
    return out;
}

// Accepts two spellings of a mode: the string "replace", or the object {"replace": null}.
std::expected<ImportMode, std::string> Reader<ImportMode>::read(const Value& v) {
    if (v.is_string()) return mode_named(v.get_ref<const std::string&>());
    if (!v.is_object()) return std::unexpected(invalid_type(v, "string or map"));
    // Also refuses the empty object, which makes it valid to dereference begin() below.
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const auto& [name, value] = *v.get_ref<const Value::object_t&>().begin();
    auto mode = mode_named(name);
    // The name is judged before its value: {"other": 1} reports an unknown variant, while {"full":
    // 1} gets as far as the complaint about the value.
    if (!mode) return mode;
    if (!value.is_null()) return std::unexpected(invalid_type(value, "unit variant"));
    return mode;
}

// Writes the plain string form only, so a mode read from the object form does not keep that shape
// when written back.
std::expected<Value, std::string> Writer<ImportMode>::write(ImportMode m) {
    return Value(std::string(quilm_core::profile::json_name(m)));
}

std::expected<ImportResult, std::string> Reader<ImportResult>::read(const Value& v) {
    return model::read_fields<ImportResult>(v);
}

std::expected<Value, std::string> Writer<ImportResult>::write(const ImportResult& r) {
    return model::write_fields(r);
}

}  // namespace ravo

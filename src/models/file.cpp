#include "models/file.h"

#include "models/protected.h"

namespace quilm_core::models::file {

using ravo::Value;

Result<std::string> File::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, FILE_SITE);
}
Result<std::string> File::generate_id() {
    return model::generate_id(id);
}
Result<crypto::key::Key> File::key_or_else() const {
    if (key) return *key;
    return fail(QError::wrap(QError::missing_field("File.key"), FILE_SITE));
}
Result<crypto::key::Key> File::generate_key() {
    if (!key) key = crypto::key::Key::random(32);
    return *key;
}
Result<File> File::clone() const {
    return protected_::clone_via_json(*this, FILE_SITE);
}

Result<void> File::merge_fields(const Value& data) {
    return merge_from(data);
}

Result<void> File::merge_fields(Value&& data) {
    return merge_from(model::Consumed{data});
}

template <class Data>
Result<void> File::merge_from(const Data& data) {
    return model::merge_table(*this, data, FILE_SITE);
}

Result<std::string> FileData::id_or_else() const {
    return model::id_or_else(id, RECORD_NAME, FILE_DATA_SITE);
}
Result<std::string> FileData::generate_id() {
    return model::generate_id(id);
}
Result<crypto::key::Key> FileData::key_or_else() const {
    if (key) return *key;
    return fail(QError::wrap(QError::missing_field("FileData.key"), FILE_DATA_SITE));
}
Result<crypto::key::Key> FileData::generate_key() {
    if (!key) key = crypto::key::Key::random(32);
    return *key;
}
Result<FileData> FileData::clone() const {
    return protected_::clone_via_json(*this, FILE_DATA_SITE);
}

Result<void> FileData::merge_fields(const Value& value) {
    return model::merge_table(*this, value, FILE_DATA_SITE);
}

}  // namespace quilm_core::models::file

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::file::File;
using quilm_core::models::file::FileData;

std::expected<File, std::string> Reader<File>::read(const Value& v) {
    return model::read_fields<File>(v);
}

std::expected<Value, std::string> Writer<File>::write(const File& f) {
    return model::write_fields(f);
}

std::expected<FileData, std::string> Reader<FileData>::read(const Value& v) {
    return model::read_fields<FileData>(v);
}

std::expected<Value, std::string> Writer<FileData>::write(const FileData& f) {
    return model::write_fields(f);
}

}  // namespace ravo

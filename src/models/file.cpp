#include "models/file.h"

#include "models/protected.h"
#include "ser/ser.h"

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
    QTRY(model::merge_opt(data, "keys", keys, FILE_SITE));
    QTRY(model::merge_opt(data, "body", body, FILE_SITE));
    QTRY(model::merge_opt(data, "size", size, FILE_SITE));
    QTRY(model::merge_opt(data, "name", name, FILE_SITE));
    QTRY(model::merge_opt(data, "type", type, FILE_SITE));
    QTRY(model::merge_opt(data, "meta", meta, FILE_SITE));
    return {};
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
    QTRY(model::merge_opt(value, "keys", keys, FILE_DATA_SITE));
    QTRY(model::merge_opt(value, "body", body, FILE_DATA_SITE));
    if (const Value* v = model::merge_lookup(value, "data")) {
        data = QTRY(util::ser::base64_converter::from_value(*v));
    }
    return {};
}


}  // namespace quilm_core::models::file

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::file::File;
using quilm_core::models::file::FileData;
using quilm_core::models::keychain::KeyRef;

std::expected<File, std::string> Reader<File>::read(const Value& v) {
    auto f = model::Fields::open(v, File::RECORD_NAME, 7);
    if (!f) return std::unexpected(std::move(f.error()));
    File out;
    QC_READ_FIELD(out.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(out.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(out.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(out.size, f->opt<uint64_t>(3, "size"));
    QC_READ_FIELD(out.name, f->opt<std::string>(4, "name"));
    QC_READ_FIELD(out.type, f->opt<std::string>(5, "type"));
    QC_READ_FIELD(out.meta, f->opt<Value>(6, "meta"));
    return out;
}

std::expected<Value, std::string> Writer<File>::write(const File& f) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", f.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", f.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", f.body));
    QC_WRITE_STEP(model::put_opt(out, "size", f.size));
    QC_WRITE_STEP(model::put_opt(out, "name", f.name));
    QC_WRITE_STEP(model::put_opt(out, "type", f.type));
    QC_WRITE_STEP(model::put_opt(out, "meta", f.meta));
    return out;
}

std::expected<FileData, std::string> Reader<FileData>::read(const Value& v) {
    auto f = model::Fields::open(v, FileData::RECORD_NAME, 4);
    if (!f) return std::unexpected(std::move(f.error()));
    FileData out;
    QC_READ_FIELD(out.id, model::read_opt_id(*f, 0));
    QC_READ_FIELD(out.keys, f->opt<std::vector<KeyRef<std::string>>>(1, "keys"));
    QC_READ_FIELD(out.body, f->opt<std::string>(2, "body"));
    QC_READ_FIELD(out.data,
                  f->with(3, "data", quilm_core::util::ser::base64_converter::deserialize, [] {
                      return model::ReadResult<std::optional<std::vector<uint8_t>>>(std::nullopt);
                  }));
    return out;
}

std::expected<Value, std::string> Writer<FileData>::write(const FileData& f) {
    Value out = Value::object();
    QC_WRITE_STEP(model::put_opt(out, "id", f.id));
    QC_WRITE_STEP(model::put_opt(out, "keys", f.keys));
    QC_WRITE_STEP(model::put_nullable(out, "body", f.body));
    if (f.data) out["data"] = quilm_core::util::ser::base64_converter::serialize(f.data).value();
    return out;
}

}  // namespace ravo

/*
 * Routes merging and JSON conversion through the shared table-driven helpers, with both merge
 * overloads meeting in one template so that copying and consuming input follow the same fields and
 * report the same site.
 */
#include "models/file.h"

#include "models/protected.h"

namespace quilm_core::models::file {

using ravo::Value;

Result<void> File::merge_fields(const Value& data) {
    return merge_from(data);
}

Result<void> File::merge_fields(Value&& data) {
    // A named rvalue reference is an lvalue, so without this wrapper the call would take the
    // copying path.
    return merge_from(model::Consumed{data});
}

template <class Data>
Result<void> File::merge_from(const Data& data) {
    return model::merge_table(*this, data, FILE_SITE);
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

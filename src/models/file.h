#pragma once
// models::file: the two records of a note's attachment.
//   File      the description (size clear; name, type and meta encrypted), held in the note's
//             "file". Its key is always the note's key: the note copies its key into it.
//   FileData  the attachment's content ("data", encrypted), kept by the core only as an
//             encrypted file on disk; its id is the id of its note.
// Both are protected models (models/protected.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::note {
class Note;
}

namespace quilm_core::models::file {

inline constexpr error::Site FILE_SITE{"src/models/file", 24};
inline constexpr error::Site FILE_DATA_SITE{"src/models/file", 45};

class File : public model::Keyed<File> {
public:
    static constexpr std::string_view RECORD_NAME = "File";
    static constexpr error::Site SITE = FILE_SITE;
    static constexpr std::string_view TYPE_WORD = "file";
    std::optional<std::string> id;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    // The host's figure; the core neither sets nor checks it.
    std::optional<uint64_t> size;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<ravo::Value> meta;
    // The note's key; never written to JSON.
    std::optional<crypto::key::Key> key;

    // clang-format off
    static constexpr auto FIELDS = model::table(
        model::id(&File::id),
        model::opt("keys", &File::keys),
        model::nullable("body", &File::body),
        model::opt("size", &File::size),
        model::opt("name", &File::name, model::PRIVATE),
        model::opt("type", &File::type, model::PRIVATE),
        model::opt("meta", &File::meta, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: the id's and key's members and clone. Its own merge: "keys", "body",
    // "size", "name", "type", "meta" in this order; null makes a field absent;
    // a value that does not read fails with json_error wrapped at "src/models/file" 24. The
    // second form takes texts and values out of `data` instead of copying them.
    Result<void> merge_fields(const ravo::Value& data);
    Result<void> merge_fields(ravo::Value&& data);

private:
    template <class Data>
    Result<void> merge_from(const Data& data);
};

class FileData : public model::Keyed<FileData> {
public:
    static constexpr std::string_view RECORD_NAME = "FileData";
    static constexpr error::Site SITE = FILE_DATA_SITE;
    static constexpr std::string_view TYPE_WORD = "file";
    std::optional<std::string> id;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    std::optional<std::vector<uint8_t>> data;
    std::optional<crypto::key::Key> key;

    // clang-format off
    static constexpr auto FIELDS = model::table(
        model::id(&FileData::id),
        model::opt("keys", &FileData::keys),
        model::nullable("body", &FileData::body),
        model::opt<model::ConvBase64>("data", &FileData::data, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: id_or_else (MissingField "FileData.id", wrapped at "src/models/file"
    // 45), merge_fields ("keys", "body", "data"; "data" must be base64 text when present: null
    // fails with bad_value "expecting base64 string") and the rest of a protected model's members.
};

}  // namespace quilm_core::models::file

namespace ravo {
template <>
struct Reader<quilm_core::models::file::File> {
    static std::expected<quilm_core::models::file::File, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::file::File> {
    static std::expected<Value, std::string> write(const quilm_core::models::file::File& f);
};
template <>
struct Reader<quilm_core::models::file::FileData> {
    static std::expected<quilm_core::models::file::FileData, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::file::FileData> {
    static std::expected<Value, std::string> write(const quilm_core::models::file::FileData& f);
};
}  // namespace ravo

#pragma once
// profile::Export, profile::ImportMode, profile::ImportResult: the data of a profile's export
// and import. The export document carries the user's spaces, boards and notes with their
// private fields in clear, and the notes' attachments as base64; it is meant for the user's
// own hands only, so nothing that holds one logs it. The operations that build and apply these
// are the transfer subsystem's (transfer/export.cpp, transfer/import.cpp).
//
// JSON forms (written through a JSON value, so members come sorted):
//   Export        {"boards", "files", "notes", "schema_version", "spaces"}, and "skipped" (a list
//                 of Skipped) only when the export left something out; read from the object
//                 (all five required, other members ignored, "skipped" too) or from an array of
//                 the five in the order schema_version, spaces, boards, notes, files
//   Skipped       {"id", "reason", "type"}
//   ImportMode    "restore", "replace" or "full"; also read from {"<mode>": null}
//   ImportResult  {"actions": [SyncRecord, ...]}
//
// Plain values owned by their caller.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/board.h"
#include "models/file.h"
#include "models/model.h"
#include "models/note.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "ravo/ravo.h"

namespace quilm_core::profile {

// What an export left out of its document: a note that could not be opened, or the attachment
// of an exported note that could not be read. `id` is the note's id in both cases.
struct Skipped {
    enum class Type : uint8_t { Note, File };
    enum class Reason : uint8_t {
        NoKey,          // a note whose key was not found (its space or board is not held)
        Undecryptable,  // a note's body, or an attachment's file, that does not open with its key
        NotFound,       // an attachment not on this device (not downloaded, or never carried)
        Unreadable,     // an attachment's file that could not be read
    };

    std::string id;
    Type type = Type::Note;
    Reason reason = Reason::NoKey;

    bool operator==(const Skipped&) const = default;
};

// "note", "file"; "no_key", "undecryptable", "not_found", "unreadable".
std::string_view json_name(Skipped::Type type) noexcept;
std::string_view json_name(Skipped::Reason reason) noexcept;

struct Export {
    static constexpr std::string_view RECORD_NAME = "Export";
    // What every document written here says; a document read keeps what it says, which has no
    // further effect.
    static constexpr uint16_t SCHEMA_VERSION = 2;

    uint16_t schema_version = SCHEMA_VERSION;
    std::vector<models::space::Space> spaces;
    std::vector<models::board::Board> boards;
    std::vector<models::note::Note> notes;
    // One entry per note with an attachment: the note's id and the attachment's bytes.
    std::vector<models::file::FileData> files;
    // What the export could not put in, notes first (in id order), then attachments (in the
    // order of their notes). Not one of the table's members: written after them when not empty,
    // never read, so that a document read back is the same to an import with or without it.
    std::vector<Skipped> skipped;

    // clang-format off
    static constexpr auto FIELDS = models::model::table_missing_last(
        models::model::req("schema_version", &Export::schema_version),
        models::model::req("spaces", &Export::spaces),
        models::model::req("boards", &Export::boards),
        models::model::req("notes", &Export::notes),
        models::model::req("files", &Export::files));
    // clang-format on
};

// What an import does with an item of the document that the account already holds, and
// whether the user's own spaces go first.
//   Restore  skips it
//   Replace  edits it under the id it was found with
//   Full     the same, after deleting the user's own stored spaces
// An item the account does not hold is added under a rewritten id in every mode.
enum class ImportMode : uint8_t { Restore, Replace, Full };

inline constexpr std::array<ImportMode, 3> ALL_IMPORT_MODES = {
    ImportMode::Restore, ImportMode::Replace, ImportMode::Full};

// "restore", "replace", "full".
std::string_view json_name(ImportMode mode) noexcept;
std::optional<ImportMode> import_mode_from_json_name(std::string_view name) noexcept;

// One record per change an import made, in the order made: only action, type and item_id set.
struct ImportResult {
    static constexpr std::string_view RECORD_NAME = "ImportResult";

    std::vector<models::sync_record::SyncRecord> actions;

    static constexpr auto FIELDS =
        models::model::table(models::model::req("actions", &ImportResult::actions));
};

}  // namespace quilm_core::profile

namespace ravo {
template <>
struct Reader<quilm_core::profile::Export> {
    static std::expected<quilm_core::profile::Export, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::profile::Export> {
    static std::expected<Value, std::string> write(const quilm_core::profile::Export& e);
};
// A string naming the mode, or an object of exactly one member named so whose value is null.
// Refusals: "invalid type: <found>, expected string or map", "invalid value: <found>, expected
// map with a single key", "unknown variant, expected one of `restore`, `replace`, `full`" (the
// refused name not shown) and "invalid type: <found>, expected unit variant".
template <>
struct Reader<quilm_core::profile::ImportMode> {
    static std::expected<quilm_core::profile::ImportMode, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::profile::ImportMode> {
    static std::expected<Value, std::string> write(quilm_core::profile::ImportMode m);
};
template <>
struct Reader<quilm_core::profile::ImportResult> {
    static std::expected<quilm_core::profile::ImportResult, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::profile::ImportResult> {
    static std::expected<Value, std::string> write(const quilm_core::profile::ImportResult& r);
};
}  // namespace ravo

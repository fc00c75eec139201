// The note commands: stored notes by id, the searches over them, and a note's attachment.

#include "notes/commands.h"

#include "command/args.h"
#include "models/protected.h"
#include "notes/notes.h"
#include "quilm/quilm.h"
#include "search/query.h"

namespace quilm_core::notes {

namespace {

using command::args::read;
using ravo::Value;

constexpr const char* kFile = "src/dispatch";
constexpr error::Site kFindNotesQuerySite{kFile, 337};
constexpr error::Site kFindNotesIndexSite{kFile, 342};
constexpr error::Site kFindTagsQuerySite{kFile, 358};
constexpr error::Site kFindTagsIndexSite{kFile, 363};

Result<Value> get_notes(const QuilmRef& q, const Value& req) {
    auto ids = QTRY(read<std::vector<std::string>>(req, 2));
    auto notes = QTRY(load_notes(*q, ids));
    Value out = Value::array();
    for (auto& note : notes) out.push_back(QTRY(models::protected_::data(note)));
    return out;
}

// Both searches hold the index's mutex from the search until the reply is built.
Result<Value> search_command(const QuilmRef& q, const Value& req, error::Site query_site,
                             error::Site index_site) {
    auto query = command::args::read_raw<search::Query>(req, 2);
    if (!query) {
        return fail(QError::wrap(
            QError::bad_value("error deserializing search query: " + query.error().display()),
            query_site));
    }
    auto index = q->search.lock();
    if (!index->has_value()) {
        return fail(
            QError::wrap(QError::missing_field("quilm is missing `search` object"), index_site));
    }
    // The searches answer once notes can be loaded.
    return fail(QError::not_implemented());
}

Result<Value> find_notes(const QuilmRef& q, const Value& req) {
    return search_command(q, req, kFindNotesQuerySite, kFindNotesIndexSite);
}

Result<Value> find_tags(const QuilmRef& q, const Value& req) {
    return search_command(q, req, kFindTagsQuerySite, kFindTagsIndexSite);
}

Result<Value> note_get_file(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    auto notes = QTRY(load_notes(*q, {id}));
    if (notes.empty()) return fail(QError::not_found("no stored note has this id"));
    auto bytes = QTRY(load_file(*q, notes.front()));
    (void)bytes;
    return fail(QError::not_implemented());
}

constexpr command::Command kCommands[] = {
    {"profile:get-notes", get_notes},
    {"profile:find-notes", find_notes},
    {"profile:find-tags", find_tags},
    {"profile:note:get-file", note_get_file},
};

}  // namespace

command::Table commands() {
    return kCommands;
}

}  // namespace quilm_core::notes

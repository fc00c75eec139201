// The note commands: stored notes by id, the searches over them, and a note's attachment.

#include "notes/commands.h"

#include "codec/codec.h"
#include "command/args.h"
#include "models/protected.h"
#include "notes/notes.h"
#include "notes/sites.h"
#include "quilm/quilm.h"
#include "search/query.h"

namespace quilm_core::notes {

namespace {

using command::args::read;
using ravo::Value;

constexpr const char* FILE = "src/dispatch";

Result<Value> notes_json(std::vector<Note>& notes) {
    Value out = Value::array();
    for (auto& note : notes) out.push_back(QTRY(models::protected_::data(note)));
    return out;
}

Result<Value> get_notes(const QuilmRef& q, const Value& req) {
    auto ids = QTRY(read<std::vector<std::string>>(req, 2));
    auto notes = QTRY(load_notes(*q, ids));
    return notes_json(notes);
}

Result<search::Query> read_query(const Value& req, error::Site site) {
    auto query = command::args::read_raw<search::Query>(req, 2);
    if (!query) {
        return fail(QError::wrap(
            QError::bad_value("error deserializing search query: " + query.error().display()),
            site));
    }
    return std::move(*query);
}

Value tags_json(const std::vector<search::TagCount>& tags) {
    Value out = Value::array();
    for (const auto& [tag, count] : tags) out.push_back(Value::array({tag, count}));
    return out;
}

// Both searches hold the index's mutex from the search until the reply is built (the found
// notes are loaded under it: search before the user database in the lock order). `with_notes`
// adds the page of found notes and the total to the tags.
Result<Value> search_command(const QuilmRef& q, const Value& req, bool with_notes,
                             error::Site query_site, error::Site index_site) {
    auto query = QTRY(read_query(req, query_site));
    auto guard = q->search.lock();
    std::optional<search::Search>& index = *guard;
    if (!index) {
        return fail(
            QError::wrap(QError::missing_field("quilm is missing `search` object"), index_site));
    }
    Value out = Value::object();
    if (with_notes) {
        auto found = QTRY(index->find(query));
        auto notes = QTRY(load_notes(*q, found.ids));
        out["notes"] = QTRY(notes_json(notes));
        out["total"] = found.total;
    }
    out["tags"] = tags_json(QTRY(index->find_tags(query)));
    return out;
}

Result<Value> find_notes(const QuilmRef& q, const Value& req) {
    return search_command(q, req, true, FIND_NOTES_QUERY_SITE, FIND_NOTES_INDEX_SITE);
}

Result<Value> find_tags(const QuilmRef& q, const Value& req) {
    return search_command(q, req, false, FIND_TAGS_QUERY_SITE, FIND_TAGS_INDEX_SITE);
}

Result<Value> note_get_file(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    auto notes = QTRY(load_notes(*q, {id}));
    if (notes.empty()) return fail(QError::not_found("no stored note has this id"));
    auto bytes = QTRY(load_file(*q, notes.front()));
    return Value(codec::base64_encode(bytes));
}

constexpr command::Command COMMANDS[] = {
    {"profile:get-notes", get_notes},
    {"profile:find-notes", find_notes},
    {"profile:find-tags", find_tags},
    {"profile:note:get-file", note_get_file},
};

}  // namespace

command::Table commands() {
    return COMMANDS;
}

}  // namespace quilm_core::notes

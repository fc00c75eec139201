#pragma once
// brenz::Brenz: a store of JSON documents in an SQLite database.
//
// Every document is a JSON object with a text member "id" and belongs to a named table
// ("notes", "sync", ...). The id is unique across all tables of one database. Beside each
// document the store keeps index rows, derived from the schema given at construction, through
// which documents are found by the leading values of some of their top-level members; and a
// key/value area of texts. Three SQLite tables hold everything: brenz_objects, brenz_index and
// brenz_kv (created by init).
//
// Schema: an object whose members are table names; a table's value may hold "indexes", a list
// of entries {"fields": [member names], "name": optional text}. The index name is "name" or the
// fields joined with "_". A field is one top-level member name, never split.
//
// Index values of a document: per field a list of texts (missing, null or object member: one
// empty text; boolean: "true"/"false"; number: its decimal text; text: itself; list: one text per
// element, numbers and texts as above, anything else empty; an empty list: none); the lists
// combine into their cartesian product, the first field varying slowest, joined with "|" (an
// empty leading part leaves no "|"). An empty list anywhere means no row for that index.
//
// The store holds no connection and no mutable state: each operation works on the connection it
// is given and every value of every statement is bound. Each store and remove is one step by
// itself (a savepoint): when one of its statements fails, nothing it wrote stays, inside a
// transaction of the caller or without one. Wrap several operations in a sqlite::Transaction to
// make them one step together. It may be shared by threads; the connection may not (see
// brenz/sqlite.h).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenz/error.h"
#include "brenz/search_val.h"
#include "brenz/sqlite.h"
#include "ravo/ravo.h"

namespace brenz {

using Value = ravo::Value;

template <class T>
using Result = std::expected<T, BError>;

// A document made ready for Brenz::store_new apart from any connection, so that the work of
// reading it (its id, its text, its index values) and of freeing it can be done on a worker:
// what store_new writes of it, no more.
struct NewDocument {
    std::string id;
    std::string text;
    // (index name, index value) per index row, in the order store writes them.
    std::vector<std::pair<std::string, std::string>> rows;
};

class Brenz {
public:
    explicit Brenz(Value schema);

    const Value& schema() const { return schema_; }

    // Creates the tables and indexes when missing; keeps everything that exists.
    Result<void> init(sqlite::Connection& conn) const;

    // Stores the document under its "id" in `table`, replacing any document with that id (in
    // whichever table), and rebuilds its index rows under `table`.
    Result<void> store(sqlite::Connection& conn, std::string_view table, const Value& doc) const;
    // Stores documents whose ids no document of the database holds yet in `table`, with their
    // index rows, as one step: a few multi-row inserts for any number of documents, with no
    // replacing and no index rows to drop first. An id that some document (of any table, or of
    // `docs` itself) holds already fails the call with SQLite's constraint error and nothing of
    // it stays: a document is never doubled, nor another one replaced. A document without a text
    // "id" fails it before anything is written. The schema's failures as store's. `texts`, when
    // given (one per document), are the documents' JSON texts as the caller made them, stored
    // instead of texts made here; the ids and index rows still come from `docs`.
    Result<void> store_new(sqlite::Connection& conn, std::string_view table,
                           std::span<const Value> docs,
                           std::span<const std::string> texts = {}) const;
    // The document as store_new(table, ...) writes it, with `text` as its JSON text when given;
    // a document without a text "id" fails (as store_new does). Touches no connection, so any
    // thread may call it.
    Result<NewDocument> prepare_new(std::string_view table, const Value& doc,
                                    std::optional<std::string> text = std::nullopt) const;
    // store_new for documents prepared by prepare_new with the same table (and schema): the same
    // checks, rows and failures.
    Result<void> store_new(sqlite::Connection& conn, std::string_view table,
                           std::span<const NewDocument> docs) const;
    // Deletes the document and its index rows under `table`; a missing document is no error.
    Result<void> remove(sqlite::Connection& conn, std::string_view table,
                        std::string_view id) const;
    // Deletes the documents with these ids and their index rows under `table`, all or none;
    // missing documents are no error. Batched: a few statements for any number of ids.
    Result<void> remove_many(sqlite::Connection& conn, std::string_view table,
                             std::span<const std::string> ids) const;
    // The document with that id in `table`, or nothing.
    Result<std::optional<Value>> get(sqlite::Connection& conn, std::string_view table,
                                     std::string_view id) const;
    // The documents of `table` whose row in the index `index_name` begins with `values` joined as
    // index values are ("a|b"); every document once, in ascending id order. The values match
    // literally ("%", "_" and "\" are no wildcards) and ASCII letters regardless of case. No
    // values: every document that has a row in that index.
    Result<std::vector<Value>> find(sqlite::Connection& conn, std::string_view table,
                                    std::string_view index_name,
                                    std::span<const std::string> values) const;
    // The documents of `table` with a row in the index `index_name` whose value is `value`
    // exactly (letters' case too); every document once, in ascending id order. A lookup of one
    // value, where find's prefix, matched regardless of case, may have to read most rows.
    Result<std::vector<Value>> find_exact(sqlite::Connection& conn, std::string_view table,
                                          std::string_view index_name,
                                          std::string_view value) const;
    // The documents of `table` in ascending id order; at most `limit` (a negative limit: all).
    Result<std::vector<Value>> all_limit(sqlite::Connection& conn, std::string_view table,
                                         std::optional<int32_t> limit) const;
    // At most `limit` documents of `table` whose id sorts after `after` (as SQLite compares
    // texts), in ascending id order: a table read page by page, each page starting after the
    // last id of the one before ("" starts at the beginning), holds one page at a time.
    Result<std::vector<Value>> page_after(sqlite::Connection& conn, std::string_view table,
                                          std::string_view after, int32_t limit) const;
    // The documents of `table` with one of the ids, each once, in ascending id order, however
    // many ids are given; ids without a document in `table` are skipped.
    Result<std::vector<Value>> by_id(sqlite::Connection& conn, std::string_view table,
                                     std::span<const std::string> ids) const;
    // Two top-level members of every document of `table`, in ascending id order, as texts (a
    // number as its decimal text; missing, null or anything else: ""): a lean read for a caller
    // that needs only these, without parsing each whole document. The names are plain member
    // names (no '"').
    Result<std::vector<std::pair<std::string, std::string>>> member_pairs(
        sqlite::Connection& conn, std::string_view table, std::string_view first,
        std::string_view second) const;

    Result<void> kv_set(sqlite::Connection& conn, std::string_view key,
                        std::string_view value) const;
    Result<std::optional<std::string>> kv_get(sqlite::Connection& conn, std::string_view key) const;
    // A missing key is no error.
    Result<void> kv_delete(sqlite::Connection& conn, std::string_view key) const;

private:
    // What the schema says about one table: the indexes to write, in order, and the failure met
    // while reading the entry after them, if any (kept as its parts: errors are moved, never
    // copied, and each store reports it afresh).
    struct IndexSpec {
        std::string name;
        std::vector<std::string> fields;
    };
    struct Failure {
        bool is_json;   // else Msg
        int json_kind;  // ravo::JSONError::Kind
        std::string text;
    };
    struct TablePlan {
        std::vector<IndexSpec> indexes;
        std::optional<Failure> failure;
    };

    TablePlan plan_for(std::string_view table) const;
    // The plan of `table`: the schema's, else (a store without an object schema) one worked out
    // into `own`; null for a table an object schema leaves out, whose documents have no index
    // rows.
    const TablePlan* plan_of(std::string_view table, std::optional<TablePlan>& own) const;
    // The index values of `doc` under one index: every combination of its fields' values.
    static std::vector<std::string> index_values(const Value& doc, const IndexSpec& spec);
    // The schema's failure a store reports once its rows are written; none without one.
    static Result<void> plan_failure(const TablePlan* plan);

    Value schema_;
    // The plans of the schema's own tables, worked out once.
    std::map<std::string, TablePlan, std::less<>> plans_;
};

}  // namespace brenz

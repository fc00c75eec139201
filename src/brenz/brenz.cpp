#include "brenz/brenz.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brenz {

namespace {

using sqlite::Connection;
using sqlite::Statement;

// The objects' index by table lets a read of one table (a page of the notes, the sync queue's
// items) find its rows without walking every table's: without it such a read costs the whole
// database, and a large account's sync would slow with the square of its size. A database made
// before it gets it at its next open.
constexpr std::array<std::string_view, 7> INIT = {
    "CREATE TABLE IF NOT EXISTS brenz_objects (id VARCHAR(64) PRIMARY KEY, "
    "table_name VARCHAR(32), data TEXT)",
    "CREATE TABLE IF NOT EXISTS brenz_index (id INTEGER PRIMARY KEY, table_name VARCHAR(32), "
    "index_name VARCHAR(32), vals VARCHAR(256), object_id VARCHAR(64))",
    "CREATE TABLE IF NOT EXISTS brenz_kv (key VARCHAR(32) PRIMARY KEY, value TEXT)",
    "CREATE INDEX IF NOT EXISTS brenz_idx_index ON brenz_index (table_name, index_name, vals)",
    "CREATE INDEX IF NOT EXISTS brenz_idx_index_obj ON brenz_index (table_name, object_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS brenz_idx_kv ON brenz_kv (key)",
    "CREATE INDEX IF NOT EXISTS brenz_idx_objects_table ON brenz_objects (table_name, id)",
};

constexpr std::string_view STORE_OBJECT =
    "INSERT OR REPLACE INTO brenz_objects (id, table_name, data) VALUES ($1, $2, $3)";
constexpr std::string_view DROP_INDEX_ROWS =
    "DELETE FROM brenz_index WHERE table_name = $1 AND object_id = $2";
constexpr std::string_view STORE_INDEX_ROW =
    "INSERT INTO brenz_index (table_name, index_name, vals, object_id) VALUES ($1, $2, $3, $4)";
constexpr std::string_view DELETE_OBJECT =
    "DELETE FROM brenz_objects WHERE table_name = $1 AND id = $2";
constexpr std::string_view GET = "SELECT data FROM brenz_objects WHERE id = $1 AND table_name = $2";
// One statement: the index rows select the ids, the documents are read in id order, each once,
// and only those that still belong to the table. The LIKE decides; the range after it only lets
// the index skip rows that cannot match (see prefix_range). ("$N" names a value; SQLite numbers
// the names in the order they first appear, so they appear in order.)
constexpr std::string_view FIND =
    "SELECT id, data FROM brenz_objects WHERE table_name = $1 AND id IN "
    "(SELECT object_id FROM brenz_index WHERE table_name = $1 AND index_name = $2 "
    "AND vals LIKE $3 ESCAPE '\\' AND vals >= $4 AND vals < $5) ORDER BY id ASC";
constexpr std::string_view FIND_EXACT =
    "SELECT id, data FROM brenz_objects WHERE table_name = $1 AND id IN "
    "(SELECT object_id FROM brenz_index WHERE table_name = $1 AND index_name = $2 "
    "AND vals = $3) ORDER BY id ASC";
constexpr std::string_view ALL =
    "SELECT id, data FROM brenz_objects WHERE table_name = ? ORDER BY id ASC";
constexpr std::string_view ALL_LIMIT =
    "SELECT id, data FROM brenz_objects WHERE table_name = ? ORDER BY id ASC LIMIT ?";
constexpr std::string_view PAGE_AFTER =
    "SELECT id, data FROM brenz_objects WHERE table_name = ? AND id > ? ORDER BY id ASC LIMIT ?";
constexpr std::string_view KV_SET = "INSERT OR REPLACE INTO brenz_kv (key, value) VALUES ($1, $2)";
constexpr std::string_view KV_GET = "SELECT value FROM brenz_kv WHERE key = $1";
constexpr std::string_view KV_DELETE = "DELETE FROM brenz_kv WHERE key = $1";

// by_id reads the ids in batches of a few fixed sizes (powers of two up to this), so that any
// number of ids stays within the bound-value limit and only a few statement texts get cached.
constexpr size_t MAX_BATCH_LOG2 = 9;  // 512 ids

// The statement texts of one batched statement, one per batch size: `head` + "(?,...)" + `tail`.
using BatchTexts = std::array<std::string, MAX_BATCH_LOG2 + 1>;
BatchTexts batch_texts(std::string_view head, std::string_view tail) {
    BatchTexts out;
    for (size_t i = 0; i <= MAX_BATCH_LOG2; ++i) {
        out[i] = std::string(head) + "(" + sqlite::placeholders(size_t{1} << i) + ")" +
                 std::string(tail);
    }
    return out;
}

const std::string& by_id_statement(size_t log2) {
    static const BatchTexts texts = batch_texts(
        "SELECT id, data FROM brenz_objects WHERE table_name = ? AND id IN ", " ORDER BY id ASC");
    return texts[log2];
}
const std::string& delete_objects_statement(size_t log2) {
    static const BatchTexts texts =
        batch_texts("DELETE FROM brenz_objects WHERE table_name = ? AND id IN ", "");
    return texts[log2];
}
const std::string& delete_index_statement(size_t log2) {
    static const BatchTexts texts =
        batch_texts("DELETE FROM brenz_index WHERE table_name = ? AND object_id IN ", "");
    return texts[log2];
}

std::unexpected<BError> sql_fail(const sqlite::Error& e) {
    return std::unexpected(BError::sql(e));
}

std::unexpected<BError> json_fail(const ravo::JSONError& e) {
    return std::unexpected(BError::json(e));
}

ravo::JSONError remake_json_error(int kind, std::string text) {
    switch (static_cast<ravo::JSONError::Kind>(kind)) {
        case ravo::JSONError::Kind::Parse:
            return ravo::JSONError::parse(std::move(text));
        case ravo::JSONError::Kind::Stringify:
            return ravo::JSONError::stringify(std::move(text));
        case ravo::JSONError::Kind::DeadEnd:
            return ravo::JSONError::dead_end();
        case ravo::JSONError::Kind::NotFound:
            return ravo::JSONError::not_found(std::move(text));
        case ravo::JSONError::Kind::InvalidKey:
            return ravo::JSONError::invalid_key(std::move(text));
        case ravo::JSONError::Kind::Boxed:
            break;
    }
    return ravo::boxed_json_error(std::move(text));
}

// Index value of a number: its JSON text (digits for integers, shortest round-trip form for
// fractions).
std::string number_text(const Value& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    auto text = ravo::stringify(v);
    return text ? std::move(*text) : std::string();
}

std::vector<std::string> field_values(const Value& doc, const std::string& field) {
    auto it = doc.find(field);
    if (it == doc.end()) return {std::string()};
    const Value& member = *it;
    switch (member.type()) {
        case Value::value_t::boolean:
            return {member.get<bool>() ? "true" : "false"};
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            return {number_text(member)};
        case Value::value_t::string:
            return {member.get_ref<const std::string&>()};
        case Value::value_t::array: {
            std::vector<std::string> out;
            out.reserve(member.size());
            for (const Value& item : member) {
                if (item.is_number()) {
                    out.push_back(number_text(item));
                } else if (item.is_string()) {
                    out.push_back(item.get_ref<const std::string&>());
                } else {
                    out.emplace_back();
                }
            }
            return out;
        }
        default:
            return {std::string()};  // null, object
    }
}

// Appends one more part to a joined value: "|" goes between parts only once something
// non-empty came before.
std::string join_part(const std::string& prefix, const std::string& part) {
    if (prefix.empty()) return part;
    std::string out;
    out.reserve(prefix.size() + 1 + part.size());
    out += prefix;
    out += '|';
    out += part;
    return out;
}

// The cartesian product of the lists, the first varying slowest.
std::vector<std::string> combine(const std::vector<std::vector<std::string>>& lists) {
    std::vector<std::string> out{std::string()};
    for (const auto& list : lists) {
        std::vector<std::string> next;
        next.reserve(out.size() * list.size());
        for (const std::string& prefix : out) {
            for (const std::string& v : list) next.push_back(join_part(prefix, v));
        }
        out = std::move(next);
    }
    return out;
}

// The leading text find looks for: the values joined as index values are.
std::string joined_prefix(std::span<const std::string> values) {
    std::string out;
    for (const std::string& v : values) out = join_part(out, v);
    return out;
}

// The LIKE pattern of find: the prefix taken literally, then "%".
std::string prefix_pattern(std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + 1);
    for (char c : prefix) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

// Byte bounds [low, high) around every text that LIKE matches with the prefix. LIKE folds only
// ASCII letters, and upper-case letters sort before lower-case ones, so every case variant of the
// prefix lies between its all-upper and its all-lower form; a text that continues the all-lower
// form stays below that form followed by the byte 0xFF, which UTF-8 never holds (index values are
// always UTF-8: they come from a document that was written as JSON text).
std::pair<std::string, std::string> prefix_range(std::string_view prefix) {
    std::pair<std::string, std::string> out;
    out.first.reserve(prefix.size());
    out.second.reserve(prefix.size() + 1);
    for (char c : prefix) {
        out.first.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
        out.second.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    out.second.push_back('\xff');
    return out;
}

// Reads the rows (id, data) of a list statement.
Result<std::vector<Value>> read_documents(Statement& stmt, std::string_view table) {
    std::vector<Value> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return sql_fail(row.error());
        if (!*row) return out;
        auto id = stmt.column_text(0);
        if (!id) {
            return std::unexpected(
                BError::msg("brenz: " + std::string(table) + ": `id` field is not a string"));
        }
        auto data = stmt.column_text(1);
        if (!data) {
            return std::unexpected(BError::msg("brenz: " + std::string(table) + ": " +
                                               std::string(*id) +
                                               ": `data` field is not a string"));
        }
        auto doc = ravo::parse_value(*data);
        if (!doc) return json_fail(doc.error());
        out.push_back(std::move(*doc));
    }
}

template <class... Args>
Result<void> run_bound(Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return sql_fail(stmt.error());
    if (auto b = stmt->bind_each(args...); !b) return sql_fail(b.error());
    if (auto r = stmt->run(); !r) return sql_fail(r.error());
    return {};
}

// Makes the several statements of one store or remove a single step, inside a transaction of the
// caller or without one: a failed statement (a full disk, an I/O error) undoes every row the
// operation wrote, so a document never stays without its index rows, nor index rows without
// their document. Outside a transaction the savepoint is also the one commit of the operation.
class Atomic {
public:
    static Result<Atomic> begin(Connection& conn) {
        const bool outermost = !conn.in_transaction();
        if (auto r = run_bound(conn, "SAVEPOINT brenz_op"); !r) {
            return std::unexpected(std::move(r.error()));
        }
        return Atomic(conn, outermost);
    }

    Atomic(Atomic&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), outermost_(other.outermost_) {}
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;
    Atomic& operator=(Atomic&&) = delete;

    ~Atomic() {
        if (conn_ == nullptr || !conn_->in_transaction()) return;  // SQLite undid it already
        // The statement that failed has given its error; these can only find that less is left
        // to undo.
        if (outermost_) {
            (void)conn_->execute("ROLLBACK");
        } else {
            (void)conn_->execute("ROLLBACK TO brenz_op");
            (void)conn_->execute("RELEASE brenz_op");
        }
    }

    // Keeps what the operation wrote (outside a transaction: commits it).
    Result<void> release() {
        auto r = run_bound(*conn_, "RELEASE brenz_op");
        if (r) conn_ = nullptr;
        return r;
    }

private:
    Atomic(Connection& conn, bool outermost) : conn_(&conn), outermost_(outermost) {}
    Connection* conn_;
    bool outermost_;
};

// The "id" of a document being stored into `table`, or the store's error without one.
Result<std::string> document_id(const Value& doc, std::string_view table) {
    auto id = ravo::get<std::string>({"id"}, doc);
    if (!id) {
        return std::unexpected(BError::msg("Brenz.store() -- object being saved to table `" +
                                           std::string(table) + "` is missing `id` field"));
    }
    return std::move(*id);
}

}  // namespace

Brenz::Brenz(Value schema) : schema_(std::move(schema)) {
    if (!schema_.is_object()) return;
    for (const auto& [table, entry] : schema_.items()) plans_.emplace(table, plan_for(table));
}

const Brenz::TablePlan* Brenz::plan_of(std::string_view table,
                                       std::optional<TablePlan>& own) const {
    if (auto it = plans_.find(table); it != plans_.end()) return &it->second;
    if (schema_.is_object()) return nullptr;
    own = plan_for(table);
    return &*own;
}

std::vector<std::string> Brenz::index_values(const Value& doc, const IndexSpec& spec) {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(spec.fields.size());
    for (const std::string& field : spec.fields) lists.push_back(field_values(doc, field));
    return combine(lists);
}

Result<void> Brenz::plan_failure(const TablePlan* plan) {
    if (!plan || !plan->failure) return {};
    const Failure& f = *plan->failure;
    if (!f.is_json) return std::unexpected(BError::msg(f.text));
    return json_fail(remake_json_error(f.json_kind, f.text));
}

Brenz::TablePlan Brenz::plan_for(std::string_view table) const {
    TablePlan plan;
    auto entries = ravo::get<std::vector<Value>>({table, "indexes"}, schema_);
    if (!entries) {
        auto kind = entries.error().kind();
        // No entry for the table, an entry that holds no "indexes", or "indexes" that is not a
        // list: the table simply has no index rows.
        if (kind == ravo::JSONError::Kind::DeadEnd || kind == ravo::JSONError::Kind::NotFound) {
            return plan;
        }
        plan.failure = Failure{true, static_cast<int>(kind), entries.error().text()};
        return plan;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
        const Value& entry = (*entries)[i];
        auto fields = ravo::get<std::vector<std::string>>({"fields"}, entry);
        if (!fields) {
            plan.failure =
                Failure{true, static_cast<int>(fields.error().kind()), fields.error().text()};
            return plan;
        }
        IndexSpec spec;
        auto name = ravo::get<std::string>({"name"}, entry);
        if (name) {
            spec.name = std::move(*name);
        } else if (name.error().kind() == ravo::JSONError::Kind::NotFound) {
            if (fields->empty()) {
                plan.failure =
                    Failure{false, 0,
                            "Brenz.store() -- index " + std::to_string(i) + " of table `" +
                                std::string(table) + "` has neither fields nor a name"};
                return plan;
            }
            for (size_t f = 0; f < fields->size(); ++f) {
                if (f > 0) spec.name += '_';
                spec.name += (*fields)[f];
            }
        } else {
            plan.failure =
                Failure{true, static_cast<int>(name.error().kind()), name.error().text()};
            return plan;
        }
        spec.fields = std::move(*fields);
        plan.indexes.push_back(std::move(spec));
    }
    return plan;
}

Result<void> Brenz::init(Connection& conn) const {
    for (std::string_view sql : INIT) {
        if (auto r = conn.execute(sql); !r) return sql_fail(r.error());
    }
    return {};
}

Result<void> Brenz::store(Connection& conn, std::string_view table, const Value& doc) const {
    auto ready = prepare_new(table, doc);
    if (!ready) return std::unexpected(std::move(ready).error());

    auto atomic = Atomic::begin(conn);
    if (!atomic) return std::unexpected(std::move(atomic.error()));
    if (auto r = run_bound(conn, STORE_OBJECT, ready->id, table, ready->text); !r) return r;
    if (auto r = run_bound(conn, DROP_INDEX_ROWS, table, ready->id); !r) return r;

    // Tables outside an object schema get their plan worked out here (it is then empty or a
    // failure, the same as it would have been ahead of time).
    std::optional<TablePlan> own;
    const TablePlan* plan = plan_of(table, own);
    if (!ready->rows.empty()) {
        auto stmt = conn.prepare_cached(STORE_INDEX_ROW);
        if (!stmt) return sql_fail(stmt.error());
        for (const auto& [name, value] : ready->rows) {
            if (auto b = stmt->bind_each(table, name, value, ready->id); !b) {
                return sql_fail(b.error());
            }
            if (auto r = stmt->run(); !r) return sql_fail(r.error());
            stmt->reset();
        }
    }
    // A schema entry that cannot be read fails the store after the rows before it, which are
    // kept: the failure is the schema's, not the database's.
    if (auto r = atomic->release(); !r) return r;
    return plan_failure(plan);
}

namespace {

// store_new writes its rows in statements of a power-of-two number of rows up to this, so that
// only a few statement texts get cached and every statement stays within the bound-value limit.
constexpr size_t MAX_ROWS_LOG2 = 6;  // 64 rows

// "INSERT INTO <head> VALUES (?,..),(?,..)..." for 2^log2 rows of `width` values.
std::string multi_row_insert(std::string_view head, size_t width, size_t log2) {
    // Built piece by piece: g++ 12 misreads "(" + a temporary as an overlapping copy once this
    // is inlined (-Wrestrict).
    std::string row = "(";
    row += sqlite::placeholders(width);
    row += ')';
    std::string out = "INSERT INTO ";
    out += head;
    out += " VALUES ";
    for (size_t i = 0; i < (size_t{1} << log2); ++i) {
        if (i > 0) out += ',';
        out += row;
    }
    return out;
}

// The statements of one table's multi-row inserts, by the log2 of their rows.
using InsertTexts = std::array<std::string, MAX_ROWS_LOG2 + 1>;

InsertTexts insert_texts(std::string_view head, size_t width) {
    InsertTexts out;
    for (size_t i = 0; i <= MAX_ROWS_LOG2; ++i) out[i] = multi_row_insert(head, width, i);
    return out;
}

// Inserts `rows` (each `width` texts, flat) with as few statements as the sizes allow.
template <size_t Width>
Result<void> insert_rows(Connection& conn, const std::vector<std::string_view>& values,
                         const InsertTexts& statements) {
    const size_t rows = values.size() / Width;
    size_t max_log2 = MAX_ROWS_LOG2;
    const auto limit = static_cast<size_t>(std::max(conn.bound_value_limit(), 1));
    while (max_log2 > 0 && (Width << max_log2) > limit) --max_log2;
    for (size_t at = 0; at < rows;) {
        size_t log2 = max_log2;
        while (log2 > 0 && (size_t{1} << log2) > rows - at) --log2;
        auto stmt = conn.prepare_cached(statements[log2]);
        if (!stmt) return sql_fail(stmt.error());
        const size_t count = size_t{1} << log2;
        for (size_t i = 0; i < count * Width; ++i) {
            // The texts outlive the statement, which is reset before this returns.
            if (auto b = stmt->bind_in_place(static_cast<int>(i + 1), values[at * Width + i]); !b) {
                return sql_fail(b.error());
            }
        }
        if (auto r = stmt->run(); !r) return sql_fail(r.error());
        at += count;
    }
    return {};
}

}  // namespace

Result<NewDocument> Brenz::prepare_new(std::string_view table, const Value& doc,
                                       std::optional<std::string> text) const {
    NewDocument out;
    auto id = document_id(doc, table);
    if (!id) return std::unexpected(std::move(id).error());
    out.id = std::move(*id);
    if (text) {
        out.text = std::move(*text);
    } else {
        auto own = ravo::stringify(doc);
        if (!own) return json_fail(own.error());
        out.text = std::move(*own);
    }
    std::optional<TablePlan> own_plan;
    if (const TablePlan* plan = plan_of(table, own_plan)) {
        for (const IndexSpec& spec : plan->indexes) {
            for (std::string& v : index_values(doc, spec)) {
                out.rows.emplace_back(spec.name, std::move(v));
            }
        }
    }
    return out;
}

Result<void> Brenz::store_new(Connection& conn, std::string_view table, std::span<const Value> docs,
                              std::span<const std::string> given_texts) const {
    const bool given = given_texts.size() == docs.size();
    std::vector<NewDocument> prepared;
    prepared.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        auto doc = prepare_new(table, docs[i],
                               given ? std::optional<std::string>(given_texts[i]) : std::nullopt);
        if (!doc) return std::unexpected(std::move(doc).error());
        prepared.push_back(std::move(*doc));
    }
    return store_new(conn, table, prepared);
}

Result<void> Brenz::store_new(Connection& conn, std::string_view table,
                              std::span<const NewDocument> docs) const {
    if (docs.empty()) return {};
    std::vector<std::string_view> objects;
    objects.reserve(docs.size() * 3);
    size_t rows = 0;
    for (const NewDocument& doc : docs) {
        objects.insert(objects.end(), {doc.id, table, doc.text});
        rows += doc.rows.size();
    }
    std::vector<std::string_view> index_rows;
    index_rows.reserve(rows * 4);
    for (const NewDocument& doc : docs) {
        for (const auto& [name, value] : doc.rows) {
            index_rows.insert(index_rows.end(), {table, name, value, doc.id});
        }
    }
    std::optional<TablePlan> own;
    const TablePlan* plan = plan_of(table, own);

    auto atomic = Atomic::begin(conn);
    if (!atomic) return std::unexpected(std::move(atomic.error()));
    static const InsertTexts insert_objects =
        insert_texts("brenz_objects (id, table_name, data)", 3);
    static const InsertTexts insert_index =
        insert_texts("brenz_index (table_name, index_name, vals, object_id)", 4);
    if (auto r = insert_rows<3>(conn, objects, insert_objects); !r) return r;
    if (auto r = insert_rows<4>(conn, index_rows, insert_index); !r) return r;
    if (auto r = atomic->release(); !r) return r;
    return plan_failure(plan);
}

Result<void> Brenz::remove(Connection& conn, std::string_view table, std::string_view id) const {
    auto atomic = Atomic::begin(conn);
    if (!atomic) return std::unexpected(std::move(atomic.error()));
    if (auto r = run_bound(conn, DELETE_OBJECT, table, id); !r) return r;
    if (auto r = run_bound(conn, DROP_INDEX_ROWS, table, id); !r) return r;
    return atomic->release();
}

Result<std::optional<Value>> Brenz::get(Connection& conn, std::string_view table,
                                        std::string_view id) const {
    auto stmt = conn.prepare_cached(GET);
    if (!stmt) return sql_fail(stmt.error());
    if (auto b = stmt->bind_each(id, table); !b) return sql_fail(b.error());
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return std::optional<Value>();
    auto data = stmt->column_text(0);
    if (!data) {
        return std::unexpected(BError::msg("brenz: " + std::string(table) + ": " + std::string(id) +
                                           ": `data` field is not a string"));
    }
    auto doc = ravo::parse_value(*data);
    if (!doc) return json_fail(doc.error());
    return std::optional<Value>(std::move(*doc));
}

Result<std::vector<Value>> Brenz::find(Connection& conn, std::string_view table,
                                       std::string_view index_name,
                                       std::span<const std::string> values) const {
    auto stmt = conn.prepare_cached(FIND);
    if (!stmt) return sql_fail(stmt.error());
    const std::string prefix = joined_prefix(values);
    const auto [low, high] = prefix_range(prefix);
    if (auto b = stmt->bind_each(table, index_name, prefix_pattern(prefix), low, high); !b) {
        return sql_fail(b.error());
    }
    return read_documents(*stmt, table);
}

Result<std::vector<Value>> Brenz::find_exact(Connection& conn, std::string_view table,
                                             std::string_view index_name,
                                             std::string_view value) const {
    auto stmt = conn.prepare_cached(FIND_EXACT);
    if (!stmt) return sql_fail(stmt.error());
    if (auto b = stmt->bind_each(table, index_name, value); !b) return sql_fail(b.error());
    return read_documents(*stmt, table);
}

Result<std::vector<std::pair<std::string, std::string>>> Brenz::member_pairs(
    Connection& conn, std::string_view table, std::string_view first,
    std::string_view second) const {
    // The member names are the caller's constants, quoted as JSON path keys; json_type keeps
    // objects and arrays out, as their text would be JSON, not the member's value. Numbered
    // places, as each path is used twice.
    static constexpr std::string_view PAIRS =
        "SELECT CASE WHEN json_type(data, ?2) IN ('text', 'integer', 'real') "
        "THEN CAST(json_extract(data, ?2) AS TEXT) END, "
        "CASE WHEN json_type(data, ?3) IN ('text', 'integer', 'real') "
        "THEN CAST(json_extract(data, ?3) AS TEXT) END "
        "FROM brenz_objects WHERE table_name = ?1 ORDER BY id";
    const auto path = [](std::string_view name) { return "$.\"" + std::string(name) + "\""; };
    auto stmt = conn.prepare_cached(PAIRS);
    if (!stmt) return sql_fail(stmt.error());
    if (auto b = stmt->bind_each(table, path(first), path(second)); !b) return sql_fail(b.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return sql_fail(row.error());
        if (!*row) return out;
        out.emplace_back(std::string(stmt->column_text(0).value_or("")),
                         std::string(stmt->column_text(1).value_or("")));
    }
}

Result<std::vector<Value>> Brenz::all_limit(Connection& conn, std::string_view table,
                                            std::optional<int32_t> limit) const {
    auto stmt = conn.prepare_cached(limit ? ALL_LIMIT : ALL);
    if (!stmt) return sql_fail(stmt.error());
    std::vector<SearchVal> values{SearchVal::string(std::string(table))};
    if (limit) values.push_back(SearchVal::integer(*limit));
    if (auto b = stmt->bind_all(values); !b) return sql_fail(b.error());
    return read_documents(*stmt, table);
}

Result<std::vector<Value>> Brenz::page_after(Connection& conn, std::string_view table,
                                             std::string_view after, int32_t limit) const {
    auto stmt = conn.prepare_cached(PAGE_AFTER);
    if (!stmt) return sql_fail(stmt.error());
    const std::vector<SearchVal> values{SearchVal::string(std::string(table)),
                                        SearchVal::string(std::string(after)),
                                        SearchVal::integer(limit)};
    if (auto b = stmt->bind_all(values); !b) return sql_fail(b.error());
    return read_documents(*stmt, table);
}

namespace {

// The ids sorted and without repeats, cut into batches of a power-of-two number of places
// within the connection's bound-value limit (one place is the table); `run` gets each batch's
// size exponent and a statement filler that binds the table and the batch's ids, unused places
// repeating the batch's last id (which changes nothing).
template <class Run>
Result<void> in_batches(Connection& conn, std::span<const std::string> ids, std::string_view table,
                        Run&& run) {
    std::vector<std::string_view> wanted(ids.begin(), ids.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    size_t max_log2 = MAX_BATCH_LOG2;
    const auto limit = static_cast<size_t>(std::max(conn.bound_value_limit(), 2));
    while (max_log2 > 0 && (size_t{1} << max_log2) + 1 > limit) --max_log2;

    for (size_t start = 0; start < wanted.size();) {
        const size_t left = wanted.size() - start;
        size_t log2 = 0;
        while (log2 < max_log2 && (size_t{1} << log2) < left) ++log2;
        const size_t slots = size_t{1} << log2;
        const size_t count = std::min(left, slots);
        const auto bind = [&](sqlite::Statement& stmt) -> Result<void> {
            if (auto b = stmt.bind(1, table); !b) return sql_fail(b.error());
            for (size_t i = 0; i < slots; ++i) {
                std::string_view id = wanted[start + std::min(i, count - 1)];
                if (auto b = stmt.bind(static_cast<int>(i + 2), id); !b) {
                    return sql_fail(b.error());
                }
            }
            return {};
        };
        if (auto r = run(log2, bind); !r) return r;
        start += count;
    }
    return {};
}

}  // namespace

Result<std::vector<Value>> Brenz::by_id(Connection& conn, std::string_view table,
                                        std::span<const std::string> ids) const {
    // Sorted and without repeats, the batches cover disjoint, ascending ranges of ids, so their
    // results follow one another in id order.
    std::vector<Value> out;
    auto read = in_batches(conn, ids, table, [&](size_t log2, const auto& bind) -> Result<void> {
        auto stmt = conn.prepare_cached(by_id_statement(log2));
        if (!stmt) return sql_fail(stmt.error());
        if (auto b = bind(*stmt); !b) return b;
        auto docs = read_documents(*stmt, table);
        if (!docs) return std::unexpected(std::move(docs.error()));
        for (Value& doc : *docs) out.push_back(std::move(doc));
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

Result<void> Brenz::remove_many(Connection& conn, std::string_view table,
                                std::span<const std::string> ids) const {
    auto atomic = Atomic::begin(conn);
    if (!atomic) return std::unexpected(std::move(atomic.error()));
    auto removed = in_batches(conn, ids, table, [&](size_t log2, const auto& bind) -> Result<void> {
        for (const std::string* text :
             {&delete_objects_statement(log2), &delete_index_statement(log2)}) {
            auto stmt = conn.prepare_cached(*text);
            if (!stmt) return sql_fail(stmt.error());
            if (auto b = bind(*stmt); !b) return b;
            if (auto r = stmt->step(); !r) return sql_fail(r.error());
        }
        return {};
    });
    if (!removed) return removed;
    return atomic->release();
}

Result<void> Brenz::kv_set(Connection& conn, std::string_view key, std::string_view value) const {
    return run_bound(conn, KV_SET, key, value);
}

Result<std::optional<std::string>> Brenz::kv_get(Connection& conn, std::string_view key) const {
    auto stmt = conn.prepare_cached(KV_GET);
    if (!stmt) return sql_fail(stmt.error());
    if (auto b = stmt->bind(1, key); !b) return sql_fail(b.error());
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return std::optional<std::string>();
    auto value = stmt->column_text(0);
    if (!value) {
        return std::unexpected(
            BError::msg("brenz: kv: " + std::string(key) + ": `value` field is not a string"));
    }
    return std::optional<std::string>(std::string(*value));
}

Result<void> Brenz::kv_delete(Connection& conn, std::string_view key) const {
    return run_bound(conn, KV_DELETE, key);
}

}  // namespace brenz

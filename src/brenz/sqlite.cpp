/*
 * Wraps the SQLite C interface so that connections, statements and transactions clean up after
 * themselves and failures come back as values. A statement is prepared, bound, stepped and read,
 * then released; one taken through prepare_cached goes back to its connection's cache for the next
 * caller. The statement holds that cache weakly, which is how it learns that the connection has
 * closed and that it must finalize itself. A transaction points at its connection, which must stay
 * in place until the transaction ends.
 */
#include "brenz/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <new>

namespace brenz::sqlite {

namespace {

// Statements kept per connection. The store and the search index use a few dozen distinct
// texts; anything beyond this is prepared afresh each time.
constexpr size_t CACHE_CAPACITY = 64;

// NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
// connection at the same time. URI makes a location beginning with "file:" read as a URI.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8046
static_assert(OPEN_FLAGS == 0x8046);

Error closed_error() {
    return Error(SQLITE_MISUSE, "connection is closed");
}

// Must run before another call on the connection, since SQLite keeps just the latest error there.
// The low byte of a result code is its primary code: a unique constraint failure, 2067, gives 19,
// while the extended code keeps 2067. Without a connection the general text for the code has to
// do.
Error db_error(sqlite3* db, int rc) {
    if (db == nullptr) return Error(rc, sqlite3_errstr(rc));
    return Error(rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Tells whether the text after the first statement holds nothing more to run. Semicolons count as
// blank, so "; ;" passes; a trailing SQL comment does not.
bool only_blank(const char* p, const char* end) {
    for (; p < end; ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') return false;
    }
    return true;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// ---- Error -------------------------------------------------------------------------------------

Error::Error(int code, std::string message) : Error(code, code, std::move(message)) {}

Error::Error(int code, int extended_code, std::string message)
    : code_(code), extended_code_(extended_code), message_(std::move(message)) {}

std::string Error::debug() const {
    return "SqliteFailure { code: " + std::to_string(code_) +
           ", extended_code: " + std::to_string(extended_code_) +
           ", message: " + dyn_error::debug_quote(message_) + " }";
}

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      home_(std::move(other.home_)),
      node_(std::move(other.node_)) {}

// The statement held so far is released first, or it would be lost; the self check keeps that
// release from destroying the very statement being assigned.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        home_ = std::move(other.home_);
        node_ = std::move(other.node_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

// Ends the use of a statement: back into the cache if the connection is still open and there is
// room, else finalized. Clearing stmt_ first makes a second call do nothing.
void Statement::release() noexcept {
    if (stmt_ == nullptr) return;
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    std::shared_ptr<Cache> home = home_.lock();
    home_.reset();
    if (home) {
        // A statement left in the middle of its rows would keep its read open while it waits in
        // the cache. Clearing the bindings drops old values, and pointers from bind_in_place,
        // before the next user gets it.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        CacheMap& map = home->statements;
        // A node means that the statement came out of the cache, and putting it back allocates
        // nothing. A statement prepared afresh has none and enters under its own SQL text, if
        // there is room.
        if (!node_.empty()) {
            // Back under its own key; when another copy went back meanwhile, keep that one.
            auto put = map.insert(std::move(node_));
            if (put.inserted) return;
        } else if (map.size() < CACHE_CAPACITY) {
            // This function is noexcept, so an allocation failure that left it would end the
            // program.
            try {
                if (map.emplace(sqlite3_sql(stmt), stmt).second) return;
            } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch)
                // Not kept: a full memory only costs the cache; finalized below.
            }
        }
    }
    node_ = {};
    sqlite3_finalize(stmt);
}

Error Statement::last_error(int rc) const {
    return db_error(db_, rc);
}

Result<void> Statement::bind(int index, std::string_view text) {
    // An empty view may carry no pointer, which SQLite would bind as NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go
    // away at once.
    int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

// Binds without a copy: SQLite keeps the pointer, so the text must stay alive and unchanged until
// the parameter is bound again, the bindings are cleared or the statement is released.
Result<void> Statement::bind_in_place(int index, std::string_view text) {
    const char* data = text.data() != nullptr ? text.data() : "";
    int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

Result<void> Statement::bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

Result<void> Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

// The explicit int64_t matters: a plain int would fit the integer and the double overload equally
// well and not compile.
Result<void> Statement::bind(int index, const SearchVal& value) {
    switch (value.kind()) {
        case SearchVal::Kind::Bool:
            return bind(index, int64_t{value.as_bool() ? 1 : 0});
        case SearchVal::Kind::String:
            return bind(index, std::string_view(value.as_string()));
        case SearchVal::Kind::Int:
            return bind(index, int64_t{value.as_int()});
    }
    return {};
}

Result<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

// SQLite numbers parameters from 1, hence the increment before use. The first failure stops the
// loop with the earlier values already bound; one value too many fails with a range error.
Result<void> Statement::bind_all(std::span<const SearchVal> values) {
    int index = 0;
    for (const SearchVal& v : values) {
        if (auto r = bind(++index, v); !r) return r;
    }
    return {};
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

// True means that a row is ready to be read, false that the statement has finished.
Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_error(rc));
}

// Steps to the end and drops any rows, so a statement that yields some is still completed.
Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

// Needed before a stepped statement is bound again; the bound values stay. The result is dropped
// because it merely repeats the failure of the last step.
void Statement::reset() {
    sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? std::string_view(name) : std::string_view();
}

// Compares names exactly, letters' case included; of two columns with the same name the first
// wins.
std::optional<int> Statement::column_index(std::string_view name) const {
    int n = column_count();
    for (int i = 0; i < n; ++i) {
        if (column_name(i) == name) return i;
    }
    return std::nullopt;
}

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

// Gives nothing for a column that is not text, numbers included, instead of letting SQLite convert
// it. The view points into SQLite's memory and ends with the next step, reset or release. Its
// length comes from the byte count, so NUL bytes inside the text survive.
std::optional<std::string_view> Statement::column_text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::nullopt;  // out of memory while converting
    auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
    return std::string_view(reinterpret_cast<const char*>(text), size);
}

// SQLite converts here: NULL reads as 0, so column_type is needed to tell the two apart.
int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::sql() const {
    const char* text = sqlite3_sql(stmt_);
    return text ? std::string_view(text) : std::string_view();
}

// ---- Connection --------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<Statement::Cache>()) {}

// The source is left with a null handle, which its other methods treat as a closed connection.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        (void)close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    (void)close();
}

Result<Connection> Connection::open(const std::string& location) {
    // The C call would stop at the NUL and open a different, shorter name.
    if (location.find('\0') != std::string::npos) {
        return std::unexpected(Error(SQLITE_CANTOPEN, "database name holds a NUL byte"));
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(location.c_str(), &db, OPEN_FLAGS, nullptr);
    // SQLite usually hands out a connection even when opening fails. It holds the message, so the
    // error is read first, and it still has to be closed.
    if (rc != SQLITE_OK) {
        Error err = db_error(db, rc);
        sqlite3_close(db);
        return std::unexpected(std::move(err));
    }
    return Connection(db);
}

// Clearing db_ first makes a second close succeed without doing anything.
Result<void> Connection::close() {
    if (db_ == nullptr) return {};
    sqlite3* db = std::exchange(db_, nullptr);
    if (cache_) {
        // Cached statements must go first, as sqlite3_close refuses with a busy error while any
        // statement is left. One still held by a caller causes that error, and the connection then
        // lingers until it is released.
        for (auto& [sql, stmt] : cache_->statements) sqlite3_finalize(stmt);
        cache_->statements.clear();
        cache_.reset();  // statements still out finalize themselves
    }
    int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) return {};
    Error err = db_error(db, rc);
    sqlite3_close_v2(db);  // freed once the last outstanding statement is finalized
    return std::unexpected(std::move(err));
}

// May run several statements in one text. It stops at the first that fails, and without an open
// transaction the ones before it stay done.
Result<void> Connection::execute(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(closed_error());
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string described = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(Error(rc & 0xff, sqlite3_extended_errcode(db_), std::move(described)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(closed_error());
    // The C call takes the length as an int, so a longer text would be cut by the cast.
    if (sql.size() >= static_cast<size_t>(INT_MAX)) {
        return std::unexpected(Error(SQLITE_TOOBIG, "statement text too long"));
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(db_error(db_, rc));
    }
    // SQLite reports success without a statement for a text that is empty or just a comment.
    if (stmt == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "no statement in the text"));
    // SQLite compiles the first statement alone; refusing the rest keeps it from being silently
    // ignored.
    if (tail != nullptr && !only_blank(tail, sql.data() + sql.size())) {
        sqlite3_finalize(stmt);
        return std::unexpected(Error(SQLITE_MISUSE, "more than one statement in the text"));
    }
    return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    // This check also guards cache_, which is null after a close or a move.
    if (db_ == nullptr) return std::unexpected(closed_error());
    Statement::CacheMap& map = cache_->statements;
    if (auto it = map.find(sql); it != map.end()) {
        Statement out(it->second, db_);
        // Taking the entry out of the map gives the statement a single user: a second request for
        // the same text meanwhile prepares its own copy. The node travels along for the way back.
        out.node_ = map.extract(it);
        out.home_ = cache_;
        return out;
    }
    auto fresh = prepare(sql);
    if (fresh) fresh->home_ = cache_;
    return fresh;
}

int64_t Connection::changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}

int64_t Connection::last_insert_rowid() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

// Also true inside a savepoint opened without BEGIN, since that turns autocommit off too.
bool Connection::in_transaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// The -1 asks for the limit without changing it.
int Connection::bound_value_limit() const {
    return db_ ? sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
}

// ---- Transaction -------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
    // SQLite does not nest transactions, so this fails when one is already open on the connection.
    if (auto r = conn.execute("BEGIN TRANSACTION"); !r)
        return std::unexpected(std::move(r.error()));
    return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

// Rolls back what was neither committed nor rolled back. A destructor cannot report a failure, so
// the result is dropped.
Transaction::~Transaction() {
    if (conn_ != nullptr && conn_->in_transaction()) {
        sqlite3_exec(conn_->handle(), "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    }
}

Result<void> Transaction::commit() {
    if (conn_ == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "transaction is finished"));
    auto r = conn_->execute("COMMIT TRANSACTION");
    // A failed commit, on a busy database for example, can leave the transaction open. conn_ is
    // then kept, so that the caller may try again or the destructor roll back.
    if (r || !conn_->in_transaction()) conn_ = nullptr;
    return r;
}

Result<void> Transaction::rollback() {
    if (conn_ == nullptr) return std::unexpected(Error(SQLITE_MISUSE, "transaction is finished"));
    // Cleared before the attempt, so the destructor does not try a second time.
    Connection* conn = std::exchange(conn_, nullptr);
    // SQLite ends a transaction by itself after some failures (a full disk, for one); what the
    // caller wants, nothing of it left, then already holds.
    if (!conn->in_transaction()) return {};
    return conn->execute("ROLLBACK TRANSACTION");
}

// ---- statement pieces --------------------------------------------------------------------------

std::string placeholders(size_t count) {
    std::string out;
    // Without this return, the size below would wrap around for 0. A count of 3 gives "?,?,?", 3 *
    // 2 - 1 = 5 characters.
    if (count == 0) return out;
    out.reserve(count * 2 - 1);
    out.push_back('?');
    for (size_t i = 1; i < count; ++i) out += ",?";
    return out;
}

// Returns the allowed entry, not the caller's text, so what goes on has the fixed spelling: "desc"
// against an allowed "DESC" gives "DESC". Only ASCII letters ignore case, and no match gives
// nothing.
std::optional<std::string_view> pick_fixed(std::string_view wanted,
                                           std::span<const std::string_view> allowed) {
    for (std::string_view candidate : allowed) {
        if (candidate.size() != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; i < wanted.size() && same; ++i) {
            same = ascii_lower(candidate[i]) == ascii_lower(wanted[i]);
        }
        if (same) return candidate;
    }
    return std::nullopt;
}

}  // namespace brenz::sqlite

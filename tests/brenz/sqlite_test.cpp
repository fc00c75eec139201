// The SQLite layer: what a reused statement keeps and what it forgets, texts bound byte for
// byte, closing with statements still out, error texts, and the fixed statement pieces.

#include <array>

#include "support.h"

namespace {

using namespace brenz_test;
using brenz::SearchVal;
using brenz::sqlite::ColumnType;
using brenz::sqlite::Statement;

class SqliteLayer : public testing::Test {
protected:
    // Each test gets a database of its own in memory, so tables made by one test are not seen by
    // another.
    void SetUp() override {
        auto opened = Connection::open_memory();
        ASSERT_TRUE(opened) << opened.error().display();
        conn_.emplace(std::move(*opened));
        ASSERT_TRUE(conn().execute("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'x');"));
    }
    Connection& conn() { return *conn_; }
    // Empty until SetUp has run, and conn() dereferences it unchecked. It outlives the statements
    // and transactions a test keeps as locals, since those go when the test body returns.
    std::optional<Connection> conn_;
};

TEST_F(SqliteLayer, ACachedStatementComesBackResetAndWithoutItsValues) {
    // The first column tells whether ?1 has a value at all, the second hands back ?2, so one row
    // shows the state of both parameters.
    const std::string sql = "SELECT ?1 IS NULL, ?2";
    {
        auto first = conn().prepare_cached(sql);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->bind_each("left over", int64_t{5}));
        ASSERT_TRUE(*first->step());
        EXPECT_EQ(first->column_int64(0), 0);
        // Taken again while the first is out: a statement of its own.
        auto second = conn().prepare_cached(sql);
        ASSERT_TRUE(second);
        // Only ?2 is bound here. An unbound parameter reads as NULL, so the 1 expected in column 0
        // shows that this statement did not share the first one's "left over".
        ASSERT_TRUE(second->bind(2, "two"));
        ASSERT_TRUE(*second->step());
        EXPECT_EQ(second->column_int64(0), 1);
        EXPECT_EQ(second->column_text(1).value_or("?"), "two");
        EXPECT_EQ(first->column_int64(1), 5) << "the first one's row is untouched";
    }
    // Back from the cache, mid-row when it was dropped: reset, values cleared.
    auto again = conn().prepare_cached(sql);
    // Resetting a SQLite statement does not clear its parameters; that is a separate step.
    // Whichever of the two statements comes back, it had a value for ?2, so a missing clear would
    // show as 5 or "two" instead of NULL.
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_int64(0), 1);
    EXPECT_EQ(again->column_type(1), ColumnType::Null);
    ASSERT_FALSE(*again->step());
}

TEST_F(SqliteLayer, TextsAreBoundByteForByte) {
    // The cast to BLOB makes length() count bytes. On a text it counts characters and stops at the
    // first NUL, which would give 1 for the three bytes of "a\0b" and 4 for the five bytes of the
    // text with é.
    auto stmt = conn().prepare("SELECT ?, typeof(?2), length(CAST(?2 AS BLOB))");
    ASSERT_TRUE(stmt);
    // The text with a NUL inside is built with an explicit length, because the constructor from a
    // plain literal would stop after the a.
    const std::array<std::string, 5> texts = {std::string(""), std::string("a\0b", 3),
                                              std::string("\xff\xfe"), std::string("é%_\\"),
                                              std::string(70000, 'z')};
    for (const std::string& text : texts) {
        ASSERT_TRUE(stmt->bind(1, text));
        ASSERT_TRUE(stmt->bind(2, text));
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(stmt->column_text(0).value_or("<not text>"), text);
        EXPECT_EQ(stmt->column_text(1).value_or("?"), "text");
        EXPECT_EQ(stmt->column_int64(2), static_cast<int64_t>(text.size()));
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
        // round depends on this.
        stmt->reset();
    }
    // An empty view without a pointer is the empty text, not NULL.
    ASSERT_TRUE(stmt->bind(1, std::string_view()));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_type(0), ColumnType::Text);
}

TEST_F(SqliteLayer, SearchValuesBindAsIntegersAndTexts) {
    auto stmt = conn().prepare("SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3, ?4");
    ASSERT_TRUE(stmt);
    // A boolean has no SQLite type of its own and arrives as the integer 1 or 0, while the text
    // "7" must stay a text. The smallest 32-bit integer is written as a subtraction because
    // 2147483648 does not fit an int.
    const std::vector<SearchVal> values = {SearchVal::boolean(true), SearchVal::string("7"),
                                           SearchVal::integer(-2147483647 - 1),
                                           SearchVal::boolean(false)};
    ASSERT_TRUE(stmt->bind_all(values));
    ASSERT_TRUE(*stmt->step());
    std::vector<std::string> got;
    // Where column_text gives nothing, the column's integer is turned into digits, so typeof
    // results and values of both kinds fit one list of texts.
    for (int i = 0; i < 7; ++i)
        got.emplace_back(stmt->column_text(i).value_or(std::to_string(stmt->column_int64(i))));
    EXPECT_EQ(got, (std::vector<std::string>{"integer", "1", "text", "7", "integer", "-2147483648",
                                             "0"}));
    stmt->reset();
    // The statement has four parameters, so 5 is just past the end. It was reset first, so the
    // refusal can only be about the number.
    auto too_many = stmt->bind(5, int64_t{1});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().display(), "column index out of range");
}

TEST_F(SqliteLayer, ErrorsCarrySqlitesMessageAndCodes) {
    struct Case {
        const char* sql;
        const char* message;
        int code;
    };
    // The first two messages are SQLite's. The last two cover texts SQLite itself accepts: it
    // compiles an empty text to no statement, and of two statements it compiles the first and
    // returns the rest as a tail.
    for (const Case& c :
         {Case{"SELEC 1", "near \"SELEC\": syntax error", SQLITE_ERROR},
          Case{"SELECT * FROM nowhere", "no such table: nowhere", SQLITE_ERROR},
          Case{"", "no statement in the text", SQLITE_MISUSE},
          Case{"SELECT 1; SELECT 2", "more than one statement in the text", SQLITE_MISUSE}}) {
        auto stmt = conn().prepare(c.sql);
        ASSERT_FALSE(stmt) << c.sql;
        EXPECT_EQ(stmt.error().display(), c.message);
        EXPECT_EQ(stmt.error().code(), c.code);
    }
    ASSERT_TRUE(conn().execute("CREATE TABLE u (k PRIMARY KEY)"));
    ASSERT_TRUE(conn().execute("INSERT INTO u VALUES (1)"));
    // Preparing succeeds because the duplicate key is noticed only when the statement runs.
    auto dup = conn().prepare("INSERT INTO u VALUES (1)");
    ASSERT_TRUE(dup);
    auto r = dup->run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "UNIQUE constraint failed: u.k");
    EXPECT_EQ(r.error().code(), SQLITE_CONSTRAINT);
    // The message says UNIQUE for a primary key too; only the extended code tells the two apart.
    // The plain code is its low byte.
    EXPECT_EQ(r.error().extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    // The first insert succeeds, so the error must come from a later statement of the same text.
    auto exec = conn().execute("INSERT INTO u VALUES (2); INSERT INTO u VALUES (1)");
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().display(), "UNIQUE constraint failed: u.k");

    // SQLite creates a missing database file but not a missing folder.
    auto missing = Connection::open("/nonexistent-folder/db.sqlite");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "unable to open database file");
    EXPECT_EQ(missing.error().code(), SQLITE_CANTOPEN);
}

TEST_F(SqliteLayer, ClosingWithAStatementOutFailsButReleasesTheDatabase) {
    auto out = conn().prepare("SELECT a FROM t");
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out->step());
    // The statement is still on its row, so SQLite refuses a plain close. The connection
    // nevertheless counts as closed from here on, and later calls get the layer's own error
    // instead of reaching the database.
    auto closed = conn().close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(),
              "unable to close due to unfinalized statements or unfinished backups");
    EXPECT_FALSE(conn().is_open());
    auto after = conn().execute("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "connection is closed");
    EXPECT_FALSE(conn().prepare_cached("SELECT 1"));
    // Dropping the statement frees the database (the sanitizer build reports a leak otherwise).
}

TEST_F(SqliteLayer, ACommitThatFailsStillRollsBackOnDestruction) {
    ASSERT_TRUE(
        conn().execute("CREATE TABLE p (id PRIMARY KEY);"
                       "CREATE TABLE c (p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
                       "PRAGMA foreign_keys = ON;"));
    {
        auto tx = brenz::sqlite::Transaction::begin(conn());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn().execute("INSERT INTO c VALUES (1)"));  // no parent: fails at commit
        auto commit = tx->commit();
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error().display(), "FOREIGN KEY constraint failed");
        // SQLite keeps the transaction open after such a failed COMMIT. If the object counted
        // itself finished once commit() was called, its destructor would leave the connection
        // stuck in it.
        EXPECT_TRUE(conn().in_transaction());
    }
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(count(conn(), "c"), 0u);
}

TEST(SqlitePieces, PlaceholdersAndFixedPieces) {
    EXPECT_EQ(brenz::sqlite::placeholders(0), "");
    EXPECT_EQ(brenz::sqlite::placeholders(1), "?");
    EXPECT_EQ(brenz::sqlite::placeholders(3), "?,?,?");

    constexpr std::array<std::string_view, 3> columns = {"id", "created", "space_id"};
    struct Case {
        const char* wanted;
        const char* picked;  // null: refused
    };
    // Letter case is ignored, but the whole name must match: a trailing space or the mere
    // beginning "creat" is refused.
    for (const Case& c :
         {Case{"created", "created"}, Case{"CREATED", "created"}, Case{"Space_Id", "space_id"},
          Case{"title", nullptr}, Case{"id ", nullptr}, Case{"id; DROP TABLE notes", nullptr},
          Case{"", nullptr}, Case{"creat", nullptr}}) {
        auto got = brenz::sqlite::pick_fixed(c.wanted, columns);
        if (c.picked) {
            ASSERT_TRUE(got) << c.wanted;
            EXPECT_EQ(*got, c.picked);
            // Compares addresses, not characters: for "CREATED" the result must point at the
            // "created" in the list, so text from the caller never becomes part of a statement.
            EXPECT_EQ(got->data(), std::find(columns.begin(), columns.end(), *got)->data())
                << "the list's own text, not the caller's";
        } else {
            EXPECT_FALSE(got) << c.wanted;
        }
    }
}

}  // namespace

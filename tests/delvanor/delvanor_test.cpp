// The full-text index: its behaviours one by one, and a generated set of contents and queries
// answered by a brute-force reference written here (its own tokenizer and query evaluation).

#include "delvanor/delvanor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brenz/sqlite.h"

namespace {

using delvanor::Delvanor;

// A prefix and a number, appended: g++ 12 warns falsely on `"n" + std::to_string(i)`.
std::string numbered(std::string prefix, size_t n) {
    prefix += std::to_string(n);
    return prefix;
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// Gives each test a fresh index. A fatal failure in SetUp makes GoogleTest skip the test body, so
// the tests use idx_ without checking it.
class DelvanorIndex : public testing::Test {
protected:
    void SetUp() override {
        auto made = Delvanor::create();
        ASSERT_TRUE(made) << made.error().display();
        idx_.emplace(std::move(*made));
    }

    void add(const char* id, const char* content) {
        auto r = idx_->index(id, content);
        ASSERT_TRUE(r) << r.error().display();
    }

    // Turns both outcomes into one string, so a query that fails shows up as "ERR ..." in a
    // comparison instead of looking like an empty result.
    std::string find(const char* query) {
        auto r = idx_->find(query);
        return r ? joined(*r) : "ERR " + r.error().display();
    }

    std::optional<Delvanor> idx_;
};

TEST_F(DelvanorIndex, AnswersQueriesWithTheMatchingIdsInByteOrder) {
    add("A", "alpha beta");
    // The hyphen only separates, so gamma and delta are neighbours and the phrase "gamma delta"
    // matches; the reversed phrase does not.
    add("a1", "beta, gamma-delta");
    // The underscore separates, giving the tokens alpha, über and cafÉ: only ASCII letters fold,
    // so É keeps its bytes and the query café misses this row while CAFÉ finds it.
    add("B", "Alpha über_CAFÉ");
    add("é", "café x2y");
    struct Case {
        const char* query;
        const char* ids;
    };
    for (const Case& c : {
             Case{"alpha", "A,B"},  // upper-case B sorts before lower-case a
             Case{"ALPHA", "A,B"},
             Case{"alpha beta", "A"},
             Case{"alpha AND beta", "A"},
             Case{"alpha OR gamma", "A,B,a1"},
             Case{"beta NOT alpha", "a1"},
             Case{"(alpha OR delta) beta", "A,a1"},
             Case{"\"gamma delta\"", "a1"},
             Case{"\"delta gamma\"", ""},
             Case{"alp*", "A,B"},
             Case{"über", "B"},  // bytes outside ASCII belong to tokens
             Case{"café", "é"},  // ... and are not folded
             Case{"CAFÉ", "B"},
             Case{"caf", ""},
             Case{"x2y", "é"},
             Case{"x2", ""},
             Case{"", ""},
             Case{" ,.-_ ", ""},
             Case{"nothing", ""},
         }) {
        EXPECT_EQ(find(c.query), c.ids) << "query [" << c.query << "]";
    }
}

TEST_F(DelvanorIndex, AnIdIndexedTwiceHasTwoRowsUntilUnindexed) {
    add("A", "alpha beta");
    add("A", "alpha gamma");
    add("C", "alpha");
    // Indexing adds a row and leaves the older one, and find gives an id once per matching row;
    // "gamma" is in the second row only.
    EXPECT_EQ(find("alpha"), "A,A,C");
    EXPECT_EQ(find("gamma"), "A");
    ASSERT_TRUE(idx_->unindex("A"));
    EXPECT_EQ(find("alpha"), "C");
    ASSERT_TRUE(idx_->unindex("A")) << "an id that is not there is no error";
    ASSERT_TRUE(idx_->unindex("c")) << "ids match exactly";
    EXPECT_EQ(find("alpha"), "C");
}

TEST_F(DelvanorIndex, ABadQueryFailsWithoutQuotingIt) {
    add("A", "alpha");
    for (const char* query : {"(alpha", "alpha)", "NOT alpha", "\"alpha", "alpha OR"}) {
        auto r = idx_->find(query);
        ASSERT_FALSE(r) << query;
        EXPECT_EQ(r.error().display(), "error: malformed MATCH expression") << query;
        EXPECT_EQ(r.error().describe(), "malformed MATCH expression");
    }
    EXPECT_EQ(find("alpha"), "A") << "the index stays usable";
}

TEST_F(DelvanorIndex, AfterCloseEveryOperationFailsForWantOfTheTable) {
    add("A", "alpha");
    ASSERT_TRUE(idx_->close());
    const std::string missing = "error: no such table: objects";
    EXPECT_EQ(find("alpha"), "ERR " + missing);
    auto i = idx_->index("B", "beta");
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().display(), missing);
    auto u = idx_->unindex("A");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().display(), missing);
    EXPECT_TRUE(idx_->conn().is_open()) << "a fresh, empty database is in place";
}

TEST_F(DelvanorIndex, TheOwnerKeepsItsOwnTablesBesideTheIndex) {
    auto& conn = idx_->conn();
    ASSERT_TRUE(conn.execute("CREATE TABLE notes (id PRIMARY KEY, space_id)"));
    {
        // The owner's rows and the index rows go through the same connection, so this one
        // transaction commits them together.
        auto tx = brenz::sqlite::Transaction::begin(conn);
        ASSERT_TRUE(tx);
        for (int i = 0; i < 20; ++i) {
            const std::string id = numbered("n", static_cast<size_t>(i));
            auto ins = conn.prepare_cached("INSERT INTO notes VALUES (?, ?)");
            ASSERT_TRUE(ins);
            ASSERT_TRUE(ins->bind_each(id, i % 2 ? "odd" : "even"));
            ASSERT_TRUE(ins->run());
            // "special" goes to the multiples of 4, that is 0, 4, 8, 12 and 16. All are even, so
            // the join below keeps all five.
            ASSERT_TRUE(idx_->index(id, i % 4 ? "plain" : "special plain"));
        }
        ASSERT_TRUE(tx->commit());
    }
    auto stmt = conn.prepare(
        "SELECT COUNT(*) FROM notes JOIN objects USING (id) "
        "WHERE objects.content MATCH 'special' AND space_id = 'even'");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 5);
    // Byte order compares digit by digit: n12 and n16 come before n4 because 1 sorts before 4.
    EXPECT_EQ(find("special"), "n0,n12,n16,n4,n8");
}

// ---- brute-force reference -----------------------------------------------------------------

// The default tokenizer: runs of ASCII letters and digits and of bytes outside ASCII; ASCII
// letters folded to lower case.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : text) {
        // Plain char may be signed; bytes from 0x80 up would then be negative and fail the c >=
        // 0x80 test.
        auto c = static_cast<unsigned char>(ch);
        const bool word =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
        if (word) {
            cur.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : ch);
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// A query tree used in two ways: text() writes it in the index's query syntax, matches() evaluates
// it directly on a row's tokens. Terms, prefixes and phrases are leaves that use words; And, Or
// and Not use left and right, both of which must be set.
struct Expr {
    enum Kind { Term, Prefix, Phrase, And, Or, Not } kind;
    std::vector<std::string> words;  // Term, Prefix: one; Phrase: two
    std::unique_ptr<Expr> left, right;

    std::string text() const {
        switch (kind) {
            case Term:
                return words[0];
            case Prefix:
                return words[0] + "*";
            case Phrase:
                return "\"" + words[0] + " " + words[1] + "\"";
            case And:
                return binary(" AND ");
            case Or:
                return binary(" OR ");
            case Not:
                return binary(" NOT ");
        }
        return {};
    }

    // Always bracketed, so the grouping of the tree survives whatever precedence the index gives
    // its operators: (alpha AND (Beta OR x1)).
    std::string binary(const char* op) const {
        std::string out = "(";
        out += left->text();
        out += op;
        out += right->text();
        out += ')';
        return out;
    }

    bool matches(const std::vector<std::string>& toks) const {
        // Query words go through the same folding as the contents, since toks is already folded;
        // GAMMA becomes gamma. at(0) throws on a word that yields no token, so each word needs at
        // least one.
        auto folded = [](const std::string& w) { return tokens(w).at(0); };
        switch (kind) {
            case Term:
                return std::find(toks.begin(), toks.end(), folded(words[0])) != toks.end();
            case Prefix:
                return std::any_of(toks.begin(), toks.end(), [&](const std::string& t) {
                    return t.starts_with(folded(words[0]));
                });
            case Phrase:
                // Written as i + 1 < size because size() - 1 would wrap round on an empty row.
                for (size_t i = 0; i + 1 < toks.size(); ++i) {
                    if (toks[i] == folded(words[0]) && toks[i + 1] == folded(words[1])) return true;
                }
                return false;
            case And:
                return left->matches(toks) && right->matches(toks);
            case Or:
                return left->matches(toks) || right->matches(toks);
            case Not:
                // Not is binary, left without right, since the index refuses a NOT that has no
                // left side.
                return left->matches(toks) && !right->matches(toks);
        }
        return false;
    }
};

// eta, etas, zeta and Beta overlap: the term eta must match only the first, and et* only the first
// two. café and CAFÉ stay different after folding.
const std::vector<std::string> VOCAB = {"alpha", "Beta", "GAMMA", "delta2", "café", "CAFÉ",
                                        "x1",    "über", "zeta",  "eta",    "etas", "Ωmega"};
const std::vector<std::string> SEPARATORS = {" ", ", ", "-", "_", ".", "\n", "'", "/", "  "};

std::unique_ptr<Expr> random_expr(std::mt19937& rng, int depth) {
    auto e = std::make_unique<Expr>();
    auto word = [&] { return VOCAB[rng() % VOCAB.size()]; };
    // Depth 0 leaves only the three leaf kinds, which ends the recursion; above that, leaves and
    // operators are equally likely.
    const auto pick = static_cast<unsigned>(depth <= 0 ? rng() % 3 : rng() % 6);
    if (pick < 3) {
        e->kind = pick == 0 ? Expr::Term : pick == 1 ? Expr::Prefix : Expr::Phrase;
        // substr counts bytes, yet no letter is split: in "über" and "Ωmega" the first letter
        // takes two bytes, and the other words start with two ASCII characters.
        e->words.push_back(pick == 1 ? word().substr(0, 2) : word());
        if (pick == 2) e->words.push_back(word());
        return e;
    }
    e->kind = pick == 3 ? Expr::And : pick == 4 ? Expr::Or : Expr::Not;
    e->left = random_expr(rng, depth - 1);
    e->right = random_expr(rng, depth - 1);
    return e;
}

TEST(DelvanorReference, AGeneratedSetAgreesWithBruteForce) {
    auto made = Delvanor::create();
    ASSERT_TRUE(made);
    Delvanor& idx = *made;
    // The fixed seed gives the same build the same contents and queries on every run, so a
    // mismatch can be repeated.
    std::mt19937 rng(4242);
    std::vector<std::pair<std::string, std::string>> rows;  // what the index should hold
    // Ids that differ only in case, and the LIKE wildcards _ and %, check that unindex removes
    // exact matches only.
    std::vector<std::string> ids = {"a", "B", "b", "é", "A1", "a10", "a2", "Z", "z", "_", "%"};
    for (int i = 0; i < 60; ++i) ids.push_back(numbered("n", static_cast<size_t>(i)));
    for (int step = 0; step < 600; ++step) {
        const std::string& id = ids[rng() % ids.size()];
        if (rng() % 20 == 0) {
            ASSERT_TRUE(idx.unindex(id));
            std::erase_if(rows, [&](const auto& r) { return r.first == id; });
            continue;
        }
        std::string content;
        // Up to seven words; with none the content is empty and the row can match nothing.
        for (unsigned n = rng() % 8; n > 0; --n) {
            content += VOCAB[rng() % VOCAB.size()] + SEPARATORS[rng() % SEPARATORS.size()];
        }
        ASSERT_TRUE(idx.index(id, content));
        rows.emplace_back(id, content);
    }
    ASSERT_GT(rows.size(), 200u);
    std::vector<std::vector<std::string>> row_tokens;
    for (const auto& row : rows) row_tokens.push_back(tokens(row.second));

    size_t non_empty = 0;
    for (int q = 0; q < 400; ++q) {
        auto expr = random_expr(rng, static_cast<int>(rng() % 4));
        std::vector<std::string> expected;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (expr->matches(row_tokens[r])) expected.push_back(rows[r].first);
        }
        // find lists ids in byte order with one entry per matching row, so expected keeps
        // duplicates and is sorted by std::string's bytewise order: "B" before "a".
        std::sort(expected.begin(), expected.end());
        auto got = idx.find(expr->text());
        ASSERT_TRUE(got) << expr->text() << ": " << got.error().display();
        EXPECT_EQ(joined(*got), joined(expected)) << expr->text();
        if (!expected.empty()) ++non_empty;
    }
    EXPECT_GT(non_empty, 100u) << "the queries should often find something";
}

}  // namespace

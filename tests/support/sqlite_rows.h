#pragma once
// Rows read with plain SQL, so that tests see what is stored rather than what the store says.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace quilm_test {

// The rows of a statement as texts ("<null>" for NULL); a statement that does not prepare is a
// test failure and gives no rows.
inline std::vector<std::vector<std::string>> sqlite_rows(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace quilm_test

#pragma once
// Shared by the storage tests: a fresh configuration, a temporary data folder, models read from
// JSON text, and the tables of a database read back with plain SQL (what is stored, not what the
// storage says).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "brenz/sqlite.h"
#include "config/config.h"
#include "models/board.h"
#include "models/invite.h"
#include "models/model.h"
#include "models/note.h"
#include "models/space.h"
#include "models/sync_record.h"
#include "models/user.h"
#include "ravo/ravo.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"

namespace storage_test {

using ravo::Value;

// A prefix and a number, appended: g++ 12 warns falsely on `"n" + std::to_string(i)`.
inline std::string numbered(std::string prefix, uint64_t n) {
    prefix += std::to_string(n);
    return prefix;
}

// Loads an empty configuration and merges `extra` over it.
inline void configure(const Value& extra) {
    ASSERT_TRUE(quilm_core::config::load_config(":null:"));
    ASSERT_TRUE(quilm_core::config::merge(extra));
}

// A folder of its own for one test, removed afterwards.
class TempDir : public quilm_test::TempDir {
public:
    TempDir() : quilm_test::TempDir("quilm-storage") {}
};

template <class M>
M must_read(std::string_view json) {
    auto m = quilm_core::models::model::parse<M>(json);
    EXPECT_TRUE(m) << json << ": " << (m ? "" : m.error().display());
    return m ? std::move(*m) : M{};
}

// Rows of a statement as texts ("<null>" for NULL).
inline std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
    return quilm_test::sqlite_rows(db, sql);
}

inline std::vector<std::vector<std::string>> rows(brenz::sqlite::Connection& conn,
                                                  const std::string& sql) {
    return rows(conn.handle(), sql);
}

// The display text of a failed result, or a marker when it did not fail.
template <class R>
std::string err_text(const R& r) {
    return r ? std::string("<no error>") : r.error().display();
}

}  // namespace storage_test

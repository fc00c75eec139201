// The store under failing disks: for N = 1, 2, ... the Nth write (then the Nth sync) of a fixed
// run of operations fails, until a run goes through without meeting the fault. After each run
// every operation gave success or a clean SQL error, the database is intact, its index rows are
// exactly those the documents give, and each operation took effect wholly when it reported success
// and not at all when it reported a failure.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"
#include "support/sqlite_fault.h"
#include "support/temp_dir.h"

namespace {

using namespace brenz_test;
using brenz::sqlite::Transaction;
namespace fault = sqlite_fault;

// Lists give one row per element and an empty list none; two fields combine.
Value fault_schema() {
    return Value::parse(R"({
        "notes": {"indexes": [{"fields": ["space_id"]}, {"fields": ["board_id", "tags"]}]},
        "sync": {"indexes": [{"name": "sync", "fields": ["type", "frozen"]}]}
    })");
}

// ---- what the database should hold, worked out without the store ----

struct State {
    std::map<std::string, std::pair<std::string, Value>> objects;  // id -> (table, document)
    std::map<std::string, std::string> kv;
    bool operator==(const State&) const = default;
};

std::string describe(const State& s) {
    std::string out;
    for (const auto& [id, o] : s.objects) out += o.first + "/" + id + "=" + o.second.dump() + " ";
    for (const auto& [k, v] : s.kv) out += "kv:" + k + "=" + std::to_string(v.size()) + "B ";
    return out;
}

// The values of one field of a document, for the fields and members this test uses.
std::vector<std::string> values_of(const Value& doc, const std::string& field) {
    if (!doc.contains(field) || doc[field].is_null()) return {""};
    const Value& v = doc[field];
    if (v.is_boolean()) return {v.get<bool>() ? "true" : "false"};
    if (v.is_string()) return {v.get<std::string>()};
    std::vector<std::string> out;
    for (const Value& item : v) out.push_back(item.get<std::string>());
    return out;
}

using Row = std::tuple<std::string, std::string, std::string, std::string>;

// The index rows the documents give under this test's schema, as a sorted multiset.
std::multiset<Row> expected_rows(const State& s) {
    struct Index {
        const char* table;
        const char* name;
        std::vector<std::string> fields;
    };
    const std::vector<Index> indexes = {{"notes", "space_id", {"space_id"}},
                                        {"notes", "board_id_tags", {"board_id", "tags"}},
                                        {"sync", "sync", {"type", "frozen"}}};
    std::multiset<Row> out;
    for (const auto& [id, o] : s.objects) {
        for (const Index& index : indexes) {
            if (o.first != index.table) continue;
            std::vector<std::string> joined{""};
            for (const std::string& field : index.fields) {
                std::vector<std::string> next;
                for (const std::string& prefix : joined) {
                    for (const std::string& v : values_of(o.second, field)) {
                        std::string key = prefix;
                        if (!key.empty()) key += '|';
                        key += v;
                        next.push_back(std::move(key));
                    }
                }
                joined = std::move(next);
            }
            for (const std::string& v : joined) out.emplace(index.table, index.name, v, id);
        }
    }
    return out;
}

// ---- what the database does hold, read with plain SQL ----

State read_state(Connection& conn) {
    State s;
    for (auto& r : query(conn, "SELECT id, table_name, data FROM brenz_objects")) {
        s.objects[r[0]] = {r[1], Value::parse(r[2])};
    }
    for (auto& r : query(conn, "SELECT key, value FROM brenz_kv")) s.kv[r[0]] = r[1];
    return s;
}

std::multiset<Row> read_rows(Connection& conn) {
    std::multiset<Row> out;
    for (auto& r : query(conn, "SELECT table_name, index_name, vals, object_id FROM brenz_index")) {
        out.emplace(r[0], r[1], r[2], r[3]);
    }
    return out;
}

std::string integrity(Connection& conn) {
    auto rows = query(conn, "PRAGMA integrity_check");
    std::string out;
    for (auto& r : rows) out += r.at(0) + ";";
    return out;
}

// ---- the operations ----

// One step of the run: what it does through the store, and what it does to the state when it
// takes effect.
struct Step {
    std::string name;
    std::function<brenz::Result<void>(const Brenz&, Connection&)> run;
    std::function<void(State&)> effect;
};

Step put_step(const char* table, Value document) {
    const std::string id = document.at("id").get<std::string>();
    return {
        std::string("store ") + table + "/" + id,
        [table, document](const Brenz& b, Connection& c) { return b.store(c, table, document); },
        [table, id, document](State& s) { s.objects[id] = {table, document}; }};
}

Step remove_step(const char* table, const std::string& id) {
    return {std::string("remove ") + table + "/" + id,
            [table, id](const Brenz& b, Connection& c) { return b.remove(c, table, id); },
            [table, id](State& s) {
                auto it = s.objects.find(id);
                if (it != s.objects.end() && it->second.first == table) s.objects.erase(it);
            }};
}

Step kv_set_step(const std::string& key, const std::string& value) {
    return {"kv_set " + key,
            [key, value](const Brenz& b, Connection& c) { return b.kv_set(c, key, value); },
            [key, value](State& s) { s.kv[key] = value; }};
}

Step kv_delete_step(const std::string& key) {
    return {"kv_delete " + key,
            [key](const Brenz& b, Connection& c) { return b.kv_delete(c, key); },
            [key](State& s) { s.kv.erase(key); }};
}

// Several steps in one transaction: all of them or none.
Step transaction_step(const std::vector<Step>& inner) {
    std::string name = "transaction:";
    for (const Step& s : inner) name += " " + s.name + ";";
    return {name,
            [inner](const Brenz& b, Connection& c) -> brenz::Result<void> {
                auto tx = Transaction::begin(c);
                if (!tx) return std::unexpected(brenz::BError::sql(tx.error()));
                for (const Step& s : inner) {
                    if (auto r = s.run(b, c); !r) return r;
                }
                if (auto r = tx->commit(); !r)
                    return std::unexpected(brenz::BError::sql(r.error()));
                return {};
            },
            [inner](State& s) {
                for (const Step& step : inner) step.effect(s);
            }};
}

Value note(const char* id, const char* space, const char* board,
           const std::vector<std::string>& tags, size_t body_size = 10) {
    Value v = Value::object();
    v["id"] = id;
    if (space) v["space_id"] = space;
    if (board) v["board_id"] = board;
    v["tags"] = tags;
    v["body"] = std::string(body_size, 'b');
    return v;
}

// Present before the fault is armed, so that the run replaces and deletes what a disk holds.
std::vector<Step> setup_steps() {
    return {put_step("notes", note("n1", "s1", "b1", {"x"})),
            put_step("notes", note("n2", "s1", nullptr, {"x", "y"})),
            put_step("sync", doc(R"({"id":"r0","type":"note","frozen":false})")),
            kv_set_step("client_id", "abc")};
}

std::vector<Step> run_steps() {
    std::vector<std::string> many_tags;
    for (int i = 0; i < 40; ++i) many_tags.push_back("tag" + std::to_string(i));
    return {
        put_step("notes", note("n3", "s2", "b1", {"x", "y", "z"})),
        put_step("notes", note("n1", "s2", "b2", {})),  // an update that leaves fewer rows
        kv_set_step("client_id", "def"),
        put_step("sync", doc(R"({"id":"r1","type":"board","frozen":true})")),
        remove_step("notes", "n2"),
        // Large enough to take several pages of the database and of its journal.
        kv_set_step("blob", std::string(20000, 'k')),
        put_step("notes", note("n4", "s3", "b3", many_tags, 9000)),
        remove_step("notes", "n3"),
        kv_delete_step("client_id"),
        put_step("sync", doc(R"({"id":"r1","type":"note"})")),
        remove_step("sync", "absent"),
        transaction_step({put_step("notes", note("n5", "s1", "b5", {"q"})),
                          remove_step("notes", "n4"), kv_set_step("in_tx", "1")}),
        put_step("notes", note("n4", "s4", nullptr, {"w"})),
        kv_delete_step("blob"),
    };
}

struct Outcome {
    bool fired = false;  // the fault met an operation of the run
};

// One run with the fault armed at `nth`. Checks every step; returns whether the fault fired.
Outcome run_once(const std::string& file, const char* journal_mode, fault::Op op, long nth) {
    Outcome out;
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-journal");
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    auto opened = Connection::open(fault::uri(file));
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return out;
    Connection& conn = *opened;
    const Brenz store(fault_schema());
    exec(conn, std::string("PRAGMA journal_mode = ") + journal_mode);
    EXPECT_TRUE(store.init(conn));

    State model;
    for (const Step& s : setup_steps()) {
        auto r = s.run(store, conn);
        EXPECT_TRUE(r) << s.name << ": " << err_text(r);
        s.effect(model);
    }
    EXPECT_EQ(read_state(conn), model);

    fault::arm(op, nth);
    for (const Step& step : run_steps()) {
        SCOPED_TRACE(step.name);
        const bool fired_before = fault::fired();
        const State before = read_state(conn);
        auto r = step.run(store, conn);
        const bool fired_here = fault::fired() && !fired_before;
        State wanted = before;
        step.effect(wanted);

        const State after = read_state(conn);
        if (r) {
            EXPECT_EQ(after, wanted) << "reported success, holds " << describe(after);
        } else {
            // A clean error: SQLite's I/O error, raised by this very operation; nothing of it
            // stays.
            EXPECT_EQ(r.error().display(), "SQL error: disk I/O error");
            EXPECT_TRUE(fired_here) << "failed without meeting the fault: " << err_text(r);
            EXPECT_EQ(after, before)
                << "a failed operation left part of itself: " << describe(after);
        }
        EXPECT_EQ(read_rows(conn), expected_rows(after)) << "index rows disagree with documents";
        EXPECT_FALSE(conn.in_transaction()) << "a transaction stayed open";
        if (fired_here) {
            EXPECT_EQ(integrity(conn), "ok;");
        }
    }
    out.fired = fault::fired();
    fault::disarm();
    EXPECT_EQ(integrity(conn), "ok;");
    (void)conn.close();

    // What a fresh connection finds on the disk (a journal left behind is rolled back now).
    auto again = Connection::open(file);
    EXPECT_TRUE(again);
    if (again) {
        EXPECT_EQ(integrity(*again), "ok;");
        EXPECT_EQ(read_rows(*again), expected_rows(read_state(*again)));
    }
    return out;
}

class BrenzFaultLoop : public testing::TestWithParam<std::tuple<const char*, fault::Op>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fault::install());
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override { fault::disarm(); }
    quilm_test::TempDir dir_{"brenz-fault"};
};

TEST_P(BrenzFaultLoop, EveryFailedWriteOrSyncLeavesAConsistentStore) {
    const auto [journal_mode, op] = GetParam();
    const std::string file = dir_.at("store.sqlite");
    constexpr long MAX_RUNS = 2000;  // far above what the run needs; a bound, not a target
    long runs = 0;
    for (long nth = 1; nth <= MAX_RUNS; ++nth) {
        SCOPED_TRACE("fault at operation " + std::to_string(nth));
        const Outcome o = run_once(file, journal_mode, op, nth);
        if (testing::Test::HasFailure()) break;  // one broken run says enough
        runs = nth;
        if (!o.fired) break;
    }
    ASSERT_FALSE(testing::Test::HasFailure());
    EXPECT_GT(runs, 10) << "the run met only a few operations: the fault did not reach it";
    EXPECT_LT(runs, MAX_RUNS) << "the run never went through without the fault";
}

INSTANTIATE_TEST_SUITE_P(Modes, BrenzFaultLoop,
                         testing::Combine(testing::Values("DELETE", "WAL"),
                                          testing::Values(fault::Op::Write, fault::Op::Sync)),
                         [](const testing::TestParamInfo<BrenzFaultLoop::ParamType>& p) {
                             return std::string(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) == fault::Op::Write ? "Write" : "Sync");
                         });

}  // namespace

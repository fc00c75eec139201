// The installation's client id: made once, kept in "quilm-kv", set at every start of the core,
// and carried by every model id made after it.

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "model_id/model_id.h"
#include "quilm/quilm.h"
#include "storage/storage.h"
#include "support.h"

namespace {

using namespace storage_test;
using quilm_core::QError;
using quilm_core::quilm::Quilm;
using quilm_core::storage::Storage;
using quilm_core::util::RwLocked;
namespace model = quilm_core::models::model;

// Checks that an installation keeps one client id, a 64-digit lowercase hex string, across starts.
// The tests run setup_client_id on a storage directly, or through Quilm::make, then compare two
// places: the row in the database file and the id that model_id holds for the process. That held
// id outlives each storage and carries over between tests, so tests plant a marker such as "stale"
// first to prove that a later value came from the setup under test.
bool is_client_id(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

// The client id as the sqlite3 library reads it from the file, without the storage code.
std::string stored_client_id(const std::string& file) {
    // A second, read-only connection, opened while the storage still holds its own, sees just what
    // has been committed to the file.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto r = rows(db, "SELECT value FROM brenz_kv WHERE key = 'client_id'");
    sqlite3_close(db);
    // With no row this gives "<0 rows>", which fails is_client_id and shows the count in the
    // test's message.
    return r.size() == 1 ? r[0][0] : numbered("<", r.size()) + " rows>";
}

TEST(ClientId, MadeOnceAndKept) {
    TempDir dir;
    const std::string file = dir.at("quilm-kv.sqlite");
    std::string first;
    {
        RwLocked<Storage> kv(*Storage::open(file, Value::object()));
        ASSERT_TRUE(quilm_core::storage::setup_client_id(kv));
        first = stored_client_id(file);
        EXPECT_TRUE(is_client_id(first)) << first;
        EXPECT_EQ(quilm_core::model_id::client_id(), std::optional<std::string>(first));
    }
    // Overwrites the held id, so the match after reopening can only come from the file.
    ASSERT_TRUE(quilm_core::model_id::set_client_id("something else"));
    {
        RwLocked<Storage> kv(*Storage::open(file, Value::object()));
        ASSERT_TRUE(quilm_core::storage::setup_client_id(kv));
        EXPECT_EQ(stored_client_id(file), first);
        EXPECT_EQ(quilm_core::model_id::client_id(), std::optional<std::string>(first));
    }
    // Another installation makes another id.
    RwLocked<Storage> other(*Storage::open(":memory:", Value::object()));
    ASSERT_TRUE(quilm_core::storage::setup_client_id(other));
    EXPECT_NE(quilm_core::model_id::client_id(), std::optional<std::string>(first));
    EXPECT_TRUE(is_client_id(*quilm_core::model_id::client_id()));
}

TEST(ClientId, AnIdThatCannotBeStoredIsNotSet) {
    RwLocked<Storage> kv(*Storage::open(":memory:", Value::object()));
    // The write lock is a temporary that ends with this statement; setup_client_id can then take
    // the lock itself.
    ASSERT_TRUE(kv.write()->close());  // no tables any more
    ASSERT_TRUE(quilm_core::model_id::set_client_id("before"));
    auto r = quilm_core::storage::setup_client_id(kv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              R"({"message":"SQL error: no such table: brenz_kv","type":"brenz_error"})");
    // The old id survives because storing comes before setting: a failed write returns early.
    EXPECT_EQ(quilm_core::model_id::client_id(), std::optional<std::string>("before"));
}

// The connection serves one thread at a time: setting up the id waits for a reader to finish.
TEST(ClientId, TakesTheExclusiveLock) {
    RwLocked<Storage> kv(*Storage::open(":memory:", Value::object()));
    // Declared outside the block on purpose: the future of std::async waits for its task when
    // destroyed, so if it died before the reader, a failed check would hang.
    std::future<bool> done;
    {
        auto reader = kv.read();
        // Without launch::async the call could be deferred, and wait_for would report that instead
        // of a timeout.
        done = std::async(std::launch::async,
                          [&] { return quilm_core::storage::setup_client_id(kv).has_value(); });
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// ---- the state object -----------------------------------------------------------------------

TEST(QuilmKv, StartsOpenTheKvDatabaseAndModelIdsCarryItsClientId) {
    TempDir dir;
    configure(Value{{"data_folder", dir.path()}});
    const std::string file = dir.at("quilm-kv.sqlite");
    std::string first;
    // The first start makes the id and the second must find it; q dies at the end of each round,
    // so the file is opened anew.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(quilm_core::model_id::set_client_id("stale"));
        auto q = Quilm::make();
        ASSERT_TRUE(q) << q.error().display();
        const std::string stored = stored_client_id(file);
        ASSERT_TRUE(is_client_id(stored)) << stored;
        if (start == 0) first = stored;
        EXPECT_EQ(stored, first) << "start " << start;

        auto id = quilm_core::model_id::cid_w_timestamp(quilm_core::model_id::now_ms());
        ASSERT_TRUE(id) << id.error().display();
        ASSERT_EQ(id->size(), 80u);
        // The 80 characters are 12 in front, the 64 of the client id, then 4 more.
        EXPECT_EQ(id->substr(12, 64), stored);

        // The state object's own database is the one on disk.
        auto got = (*q)->kv->write()->kv_get(quilm_core::storage::CLIENT_ID_KEY);
        // Two layers to check before **got: the call succeeded, and the key has a value.
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, stored);
    }
}

TEST(QuilmKv, InMemoryAndMissingDataFolder) {
    configure(Value{{"data_folder", ":memory:"}});
    ASSERT_TRUE(quilm_core::model_id::set_client_id("stale"));
    auto q = Quilm::make();
    ASSERT_TRUE(q) << q.error().display();
    ASSERT_TRUE(quilm_core::model_id::client_id());
    EXPECT_TRUE(is_client_id(*quilm_core::model_id::client_id()));
    auto again = Quilm::open_kv();
    ASSERT_TRUE(again);
    // Opening alone makes no id; that takes the setup step.
    EXPECT_EQ(*again->kv_get("client_id"), std::nullopt);  // a database of its own
    q->reset();

    configure(Value::object());
    auto none = Quilm::make();
    ASSERT_FALSE(none);
    // A missing data_folder is an error, with no fallback to memory.
    EXPECT_EQ(none.error().kind(), QError::Kind::JSON) << none.error().display();
}

}  // namespace

// Model ids: their layout, ordering by creation time, the counter and its wraps, reading the
// creation time back, moving an id to another client id, and the error texts.

#include "model_id/model_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace model_id = quilm_core::model_id;

// 64 hex digits, so 32 bytes once decoded, which is what cid_w_client_id needs. The second id
// differs from this one at nearly every place and holds all 16 digits, so a replaced or re-cased
// client id shows.
const std::string kClientA(64, 'a');
const std::string CLIENT_B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every test starts as a process does: no client id and a counter at 0.
class ModelId : public ::testing::Test {
protected:
    // The client id and the counter are process-wide, so a test would otherwise see what the one
    // before it left. The inner block releases the client id's lock before set_counter takes the
    // counter's own.
    void SetUp() override {
        {
            auto& g = model_id::CLIENT_ID();
            std::unique_lock lock(g.lock);
            g.value.reset();
        }
        set_counter(0);
    }
    // Sets the value the next id will use: after set_counter(0) the next suffix is 0000.
    static void set_counter(uint32_t n) {
        auto& g = model_id::CID_COUNTER();
        std::unique_lock lock(g.lock);
        g.value = n;
    }
    // Returns an empty string after a failure, so the caller's own comparison fails as well
    // instead of reading a missing value. Each successful call uses up one counter value, which is
    // why the expected suffixes below depend on the order of the calls.
    static std::string make(uint64_t ms) {
        auto id = model_id::cid_w_timestamp(ms);
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : std::string();
    }
};

// An id is the time in milliseconds as 12 hex digits, the client id as it was set, and the low 16
// bits of the counter as 4 hex digits: 12 + 64 + 4 = 80 characters.
TEST_F(ModelId, Layout) {
    ASSERT_TRUE(model_id::set_client_id(kClientA));
    EXPECT_EQ(model_id::client_id(), kClientA);
    EXPECT_EQ(make(0), std::string(12, '0') + kClientA + "0000");
    EXPECT_EQ(make(0), std::string(12, '0') + kClientA + "0001");
    EXPECT_EQ(make(1), "000000000001" + kClientA + "0002");
    EXPECT_EQ(make(0xfedcba987654ull), "fedcba987654" + kClientA + "0003");
    // From 2^48 ms on the time takes more digits and the id grows; nothing is cut.
    const std::string late = make(1ull << 48);
    // 2^48 is a 1 followed by 12 zeros in hex, so 13 + 64 + 4 = 81 characters.
    EXPECT_EQ(late.size(), 81u);
    EXPECT_EQ(late, "1000000000000" + kClientA + "0004");
}

TEST_F(ModelId, NewClientIdAppliesToLaterIds) {
    ASSERT_TRUE(model_id::set_client_id(kClientA));
    EXPECT_EQ(make(5).substr(12, 64), kClientA);
    ASSERT_TRUE(model_id::set_client_id(CLIENT_B));
    EXPECT_EQ(make(5).substr(12, 64), CLIENT_B);
    // Nothing checks the form: whatever was set is copied in.
    ASSERT_TRUE(model_id::set_client_id("xyz"));
    // The two ids made above took 0 and 1. Setting another client id does not start the counter
    // again.
    EXPECT_EQ(make(5), "000000000005xyz0002");
}

TEST_F(ModelId, WithoutClientId) {
    auto id = model_id::cid_w_timestamp(1);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(),
              R"({"err":{"message":"CLIENT_ID missing","type":"missing_data"},)"
              R"("file":"src/models/model","line":75,"wrapped":true})");
    // The failed call used up no counter value.
    ASSERT_TRUE(model_id::set_client_id(kClientA));
    EXPECT_TRUE(make(1).ends_with("0000"));
}

TEST_F(ModelId, CounterSuffixWrapsEvery65536Ids) {
    ASSERT_TRUE(model_id::set_client_id(kClientA));
    // These calls use the counter values 0 to 65535. The next one is 65536, or 0x10000, whose low
    // 16 bits are 0 again.
    for (uint32_t i = 0; i < 65536; ++i) (void)model_id::cid_w_timestamp(7);
    EXPECT_TRUE(make(7).ends_with("0000"));  // the 65537th id
    EXPECT_TRUE(make(7).ends_with("0001"));
}

TEST_F(ModelId, CounterWrapsAt32Bits) {
    ASSERT_TRUE(model_id::set_client_id(kClientA));
    // The counter goes 0xfffffffe, 0xffffffff, then 0. The suffix alone could not tell this wrap
    // from the 16-bit one, so the stored value is read at the end: 1, the one after the 0 just
    // used.
    set_counter(UINT32_MAX - 1);
    EXPECT_TRUE(make(7).ends_with("fffe"));
    EXPECT_TRUE(make(7).ends_with("ffff"));
    EXPECT_TRUE(make(7).ends_with("0000"));
    auto& g = model_id::CID_COUNTER();
    std::shared_lock lock(g.lock);
    EXPECT_EQ(g.value, 1u);
}

// Ids sort by creation time as text, and ids of one millisecond by the order they were made.
TEST_F(ModelId, SortByCreationTime) {
    ASSERT_TRUE(model_id::set_client_id(CLIENT_B));
    const uint64_t now = model_id::now_ms();
    // The times rise, and the pairs 9 and 10, 15 and 16, 255 and 256 lie where the number gains a
    // digit in decimal or hex. Without leading zeros "10" would sort before "f". The last value is
    // the largest that fits 12 digits; one more would give 13 digits starting with 1 and sort too
    // early. The three equal times are ordered by the counter alone, which starts at 0 and cannot
    // wrap within these few ids.
    const std::vector<uint64_t> times = {0,
                                         1,
                                         9,
                                         10,
                                         15,
                                         16,
                                         255,
                                         256,
                                         now,
                                         now,
                                         now,
                                         now + 1,
                                         0xfffffffffffeull,
                                         0xffffffffffffull};
    std::vector<std::string> ids;
    for (uint64_t ms : times) ids.push_back(make(ms));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // is_sorted also accepts equal neighbours, so the set is what shows that no id occurs twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    for (size_t i = 0; i < times.size(); ++i) {
        auto ms = model_id::id_timestamp(ids[i]);
        ASSERT_TRUE(ms) << ids[i];
        EXPECT_EQ(*ms, static_cast<int64_t>(times[i])) << ids[i];
    }
}

TEST_F(ModelId, NowIsTheRealTimeClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const uint64_t ms = model_id::now_ms();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Both bounds allow equality, since all three readings often fall in the same millisecond.
    EXPECT_GE(ms, static_cast<uint64_t>(before));
    EXPECT_LE(ms, static_cast<uint64_t>(after));
}

// Threads making ids at the same millisecond never get the same counter value.
TEST_F(ModelId, ConcurrentIdsAreUnique) {
    ASSERT_TRUE(model_id::set_client_id(kClientA));
    constexpr int THREADS = 8, kPerThread = 4000;  // 32000 < 65536: no suffix repeats
    // The outer vector has its full size before any thread starts, and each thread appends only to
    // its own entry, so the lists need no lock. They are read after every thread has been joined.
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(*model_id::cid_w_timestamp(42));
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& ids : made) all.insert(ids.begin(), ids.end());
    // The set drops duplicates, so a single repeated suffix would leave fewer than 8 * 4000 =
    // 32000 ids.
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * kPerThread));
}

TEST(IdTimestamp, Reads) {
    struct Case {
        std::string id;
        int64_t ms;
    };
    // 68 characters, which bring the 12 time digits to the 80 of a full id.
    const std::string tail76(68, '0');
    // The length chooses the reading: 80 characters give milliseconds from the first 12, 24 give
    // seconds from the first 8, times 1000. 0x3e8 is 1000; a sign takes the place of one of the 12
    // digits, leaving 11.
    const std::vector<Case> cases = {
        {"0000000003e8" + tail76, 1000},
        {"ffffffffffff" + tail76, 0xffffffffffffll},
        {"FFFFFFFFFFFF" + tail76, 0xffffffffffffll},
        {"-000000003e8" + tail76, -1000},  // the number reader takes a sign
        {"+000000003e8" + tail76, 1000},
        // Older 24-character ids: seconds in the first 8 digits.
        {std::string(24, '0'), 0},
        {"5f5e1000" + std::string(16, 'f'), 0x5f5e1000ll * 1000},
        {"ABCDEF12" + std::string(16, '0'), 0xabcdef12ll * 1000},
        {"abcdef12" + std::string(16, 'z'), 0xabcdef12ll * 1000},  // the rest is not read
    };
    for (const auto& c : cases) {
        auto ms = model_id::id_timestamp(c.id);
        ASSERT_TRUE(ms) << c.id << ": " << ms.error().display();
        EXPECT_EQ(*ms, c.ms) << c.id;
    }
}

TEST(IdTimestamp, Errors) {
    // The raw strings need the delimiter j because the text itself contains )" after the id. The
    // id goes in unescaped, so it may hold nothing that JSON would escape.
    auto bad_length = [](const std::string& id) {
        return R"j({"err":{"message":"bad id given ()j" + id +
               R"j()","type":"bad_value"},"file":"src/models/model","line":111,"wrapped":true})j";
    };
    const std::string invalid_digit =
        R"({"message":"invalid digit found in string","type":"generic"})";
    struct Case {
        std::string id;
        std::string error;
    };
    // The first four have a wrong length and get the wrapped error that quotes the id. The others
    // have 80 or 24 bytes and fail in the number reader, whose error is not wrapped. In the
    // accented case the 8-byte time field ends in the middle of the two-byte letter.
    const std::vector<Case> cases = {
        {"", bad_length("")},
        {std::string(79, '0'), bad_length(std::string(79, '0'))},
        {std::string(81, '0'), bad_length(std::string(81, '0'))},
        {std::string(23, '0'), bad_length(std::string(23, '0'))},
        {"zz" + std::string(78, '0'), invalid_digit},
        {"0000000000g0" + std::string(68, '0'), invalid_digit},
        {"00000 000000" + std::string(68, '0'), invalid_digit},
        {"+-0000000001" + std::string(68, '0'), invalid_digit},
        {"-" + std::string(79, 'x'), invalid_digit},
        {"0000000\xc3\xa9" + std::string(15, '0'), invalid_digit},  // 24 bytes, not 23 letters
        {"zz" + std::string(22, '0'), invalid_digit},
    };
    for (const auto& c : cases) {
        auto ms = model_id::id_timestamp(c.id);
        ASSERT_FALSE(ms) << c.id;
        EXPECT_EQ(ms.error().display(), c.error) << c.id;
    }
}

// The id is decoded from hex, bytes 6 to 37 are replaced by the new client id, and the result is
// written as hex again. The 6 bytes before are the time; whatever follows, here the 2 counter
// bytes, stays.
TEST(CidWClientId, MovesTheId) {
    const std::string time = "0189abcdef01", counter = "00a7";
    const std::string id = time + kClientA + counter;

    auto moved = model_id::cid_w_client_id(id, CLIENT_B);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, time + CLIENT_B + counter);

    // Capital letters in either text come back as small letters.
    std::string upper_b = CLIENT_B;
    std::transform(upper_b.begin(), upper_b.end(), upper_b.begin(), ::toupper);
    // Case is lost because both texts pass through bytes on the way.
    moved = model_id::cid_w_client_id("0189ABCDEF01" + kClientA + "00A7", upper_b);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, time + CLIENT_B + counter);

    // Client-id bytes past the 32nd are ignored; id bytes past the 38th are kept.
    moved = model_id::cid_w_client_id(id + "beef", CLIENT_B + "ffff");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, time + CLIENT_B + counter + "beef");

    // Exactly 38 bytes is enough.
    moved = model_id::cid_w_client_id(time + kClientA, CLIENT_B);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, time + CLIENT_B);

    // The moved id keeps its creation time.
    EXPECT_EQ(*model_id::id_timestamp(*model_id::cid_w_client_id(id, CLIENT_B)),
              *model_id::id_timestamp(id));
}

TEST(CidWClientId, Errors) {
    // The quoted text is whichever of the two was too short, the id or the client id.
    auto too_short = [](const std::string& text) {
        return R"j({"err":{"message":"bad id given ()j" + text +
               R"j()","type":"bad_value"},"file":"src/models/model","line":150,"wrapped":true})j";
    };
    const std::string odd =
        R"({"message":"crypto: error: odd number of digits","type":"crypto_error"})";
    const std::string invalid =
        R"({"message":"crypto: error: invalid character","type":"crypto_error"})";
    const std::string id = std::string(12, '0') + kClientA + "0000";
    struct Case {
        std::string id, client_id, error;
    };
    // Hex faults come before length faults. 75 digits are odd and fail in decoding; 74 decode to
    // 37 bytes, one short of the 38 that time and client id take. Likewise 62 client-id digits
    // give 31 bytes, one short of 32, and an empty text decodes to no bytes, so it is too short
    // rather than invalid.
    const std::vector<Case> cases = {
        {id.substr(0, 75), CLIENT_B, odd},
        {id.substr(0, 74), CLIENT_B, too_short(id.substr(0, 74))},
        {std::string(24, '0'), CLIENT_B, too_short(std::string(24, '0'))},
        {"", CLIENT_B, too_short("")},
        {id, CLIENT_B.substr(0, 62), too_short(CLIENT_B.substr(0, 62))},
        {id, CLIENT_B.substr(0, 63), odd},
        {id, "", too_short("")},
        {"g" + id.substr(1), CLIENT_B, invalid},
        {id, CLIENT_B.substr(0, 63) + "-", invalid},
        {id.substr(0, 75), "zz", odd},      // the id is decoded first
        {id.substr(0, 74), "zz", invalid},  // both texts are decoded before lengths count
    };
    for (const auto& c : cases) {
        auto moved = model_id::cid_w_client_id(c.id, c.client_id);
        ASSERT_FALSE(moved) << c.id << " / " << c.client_id;
        EXPECT_EQ(moved.error().display(), c.error) << c.id << " / " << c.client_id;
    }
}

}  // namespace

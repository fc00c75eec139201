// crypto::key::Key: separate buffers per copy, constant-time equality, never printable.

#include "crypto/key.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <utility>

#include "test_support.h"

namespace {

using crypto_test::Bytes;
using crypto_test::counting;
using quilm_core::crypto::key::Key;

Bytes bytes(const Key& k) {
    return Bytes(k.bytes().begin(), k.bytes().end());
}

// A key has no text form a log line could pick up by accident.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };
static_assert(!Streamable<Key>);
static_assert(!std::is_convertible_v<Key, std::string>);

TEST(KeyTest, CopiesAreSeparateBuffersAndMovesEmpty) {
    const Key a(counting(32));
    Key b = a;
    EXPECT_EQ(bytes(b), counting(32));
    EXPECT_NE(b.bytes().data(), a.bytes().data());

    Key c(counting(16, 9));
    c = a;  // overwrite with a longer key
    EXPECT_EQ(bytes(c), counting(32));
    EXPECT_NE(c.bytes().data(), a.bytes().data());
    c = Key(counting(3));  // and with a shorter one
    EXPECT_EQ(bytes(c), counting(3));

    Key moved = std::move(b);
    EXPECT_EQ(bytes(moved), counting(32));
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(b.bytes().size(), 0u);

    c = std::move(moved);
    EXPECT_EQ(bytes(c), counting(32));
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    Key& same = c;
    c = same;  // self-assignment keeps the bytes
    EXPECT_EQ(bytes(c), counting(32));
}

TEST(KeyTest, Equality) {
    struct Row {
        const char* name;
        Bytes a, b;
        bool equal;
    };
    const Row rows[] = {
        {"same bytes", counting(32), counting(32), true},
        {"both empty", {}, {}, true},
        {"last byte differs", counting(32),
         [] {
             auto b = counting(32);
             b[31] ^= 1;
             return b;
         }(),
         false},
        {"first byte differs", counting(32), counting(32, 1), false},
        {"prefix", counting(31), counting(32), false},
        {"empty and not", {}, counting(1), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Key(r.a) == Key(r.b), r.equal);
        EXPECT_EQ(Key(r.b) == Key(r.a), r.equal);
    }
}

TEST(KeyTest, RandomKeys) {
    for (size_t n : {0u, 1u, 32u, 64u}) {
        EXPECT_EQ(Key::random(n).size(), n);
    }
    EXPECT_EQ(Key::random().size(), 32u);
    EXPECT_FALSE(Key::random() == Key::random());
}

TEST(KeyTest, DebugFormHidesBytes) {
    EXPECT_EQ(Key(counting(32)).debug(), "Key(<redacted>)");
    EXPECT_EQ(Key().debug(), "Key(<redacted>)");
}

}  // namespace

// The exported C functions: buffers and lengths handed to C callers, return codes, and the
// texts written to standard output.

#include <drovane.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drovane/drovane.h"
#include "support.h"
#include "support/null_on_huge_alloc.h"

// Defined in c_header_check.c, which is compiled as C, so the C linkage here is needed for the
// names to match. It returns 0 on success, 1 if the send fails, 2 if the received bytes differ and
// 3 if the free fails.
extern "C" int drovane_c_round_trip(const char* channel);

namespace {

using drovane_test::eventually;

// The zero bytes catch code that treats a message as a C string: stopping at the first zero would
// give length 0 instead of 5.
const std::uint8_t some_bytes[] = {0, 1, 2, 0, 0xff};

TEST(DrovaneC, BinaryMessageRoundTrip) {
    ASSERT_EQ(drovane_send("c.binary", some_bytes, sizeof some_bytes), 0);
    std::size_t len = 0;
    std::uint8_t* got = drovane_recv("c.binary", &len);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(len, sizeof some_bytes);
    EXPECT_EQ(std::memcmp(got, some_bytes, len), 0);
    EXPECT_EQ(drovane_free(got, len), 0);
    // These tests share the process-wide registry, so each uses channel names of its own. Taking
    // the last message leaves the channel registered, which is why find() can be dereferenced
    // here.
    EXPECT_TRUE(drovane::CONN().find("c.binary")->is_abandoned());
}

TEST(DrovaneC, HeaderWorksFromC) {
    EXPECT_EQ(drovane_c_round_trip("c.from_c"), 0);
}

TEST(DrovaneC, EmptyMessageIsAFixedNonNullAddress) {
    std::vector<std::uint8_t*> seen;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(drovane_send("c.empty", some_bytes, 0), 0);
        // 77 is a value no receive here should leave behind, so reading 0 afterwards proves that
        // the function wrote the length.
        std::size_t len = 77;
        std::uint8_t* got =
            round == 0 ? drovane_recv("c.empty", &len) : drovane_recv_nb("c.empty", &len);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(drovane_free(got, 0), 0);  // owns nothing: must not be freed
        seen.push_back(got);
    }
    // Both receives return the same address. A non-null pointer with length 0 is an empty message,
    // while null with length 0 means that none was received.
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(DrovaneC, ReceivedBufferIsTheSentMessageItself) {
    drovane::Bytes m(std::string("handed over"));
    // Taken before the move, because m gives up its buffer to the channel.
    const std::uint8_t* where = m.data();
    ASSERT_TRUE(drovane::send("c.zero_copy", std::move(m)));
    std::size_t len = 0;
    std::uint8_t* got = drovane_recv_nb("c.zero_copy", &len);
    EXPECT_EQ(got, where);
    EXPECT_EQ(len, 11u);
    drovane_free(got, len);
}

TEST(DrovaneC, NullArgumentsAreRefusedSilently) {
    testing::internal::CaptureStdout();
    // Null data is refused even with length 0; an empty message needs a non-null pointer.
    EXPECT_EQ(drovane_send("c.null", nullptr, 0), -1);
    EXPECT_EQ(drovane_send("c.null", nullptr, 4), -1);
    EXPECT_EQ(drovane_send(nullptr, some_bytes, sizeof some_bytes), -1);
    for (auto* receive : {&drovane_recv, &drovane_recv_nb}) {
        std::size_t len = 77;
        EXPECT_EQ(receive(nullptr, &len), nullptr);
        EXPECT_EQ(len, 0u);
    }
    EXPECT_EQ(drovane_free(nullptr, 10), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(drovane::CONN().contains("c.null"));
}

TEST(DrovaneC, PollingUnknownNameGivesNothingAndRegistersNothing) {
    std::size_t len = 77;
    EXPECT_EQ(drovane_recv_nb("c.nobody", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(drovane::CONN().contains("c.nobody"));
}

TEST(DrovaneC, WaitingReceiveGetsALaterMessage) {
    drovane_test::Watchdog watchdog("waiting C receive", std::chrono::seconds(30));
    std::thread sender([] {
        // Sending only once a receiver is counted makes the receive really wait; an earlier
        // message would simply be queued. find() gives null until the receive registers the name.
        ASSERT_TRUE(eventually([] {
            auto q = drovane::CONN().find("c.later");
            return q && q->receivers() == 1;
        }));
        ASSERT_EQ(drovane_send("c.later", some_bytes, 3), 0);
    });
    std::size_t len = 0;
    std::uint8_t* got = drovane_recv("c.later", &len);
    sender.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(len, 3u);
    drovane_free(got, len);
}

// A name that is not UTF-8 is an error for every function: -3 from the send, null with length
// 1 from the receives (which do not wait), and one line on standard output.
TEST(DrovaneC, NonUtf8ChannelNameIsAnError) {
    struct Case {
        const char* name;
        const char* why;
    };
    // 0xff can never start a sequence. 0xe2 opens one of three bytes: in the second name "("
    // breaks it after two, so it is invalid, while the third name ends too early, so it is
    // incomplete.
    const std::vector<Case> cases = {
        {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string why = c.why;
        testing::internal::CaptureStdout();
        EXPECT_EQ(drovane_send(c.name, some_bytes, 1), -3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "drovane: send: error: " + why + "\n");

        // Starts at 0 so that the 1 must come from the call; this length tells an error from a
        // plain lack of messages.
        std::size_t len = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(drovane_recv(c.name, &len), nullptr);
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "drovane: recv: error: " + why + "\n");

        len = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(drovane_recv_nb(c.name, &len), nullptr);
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "drovane: recv_nb: error: " + why + "\n");

        EXPECT_FALSE(drovane::CONN().contains(c.name));
    }
}

// A failure inside the channels (here: no memory for the copy) is -4 with the error's display
// text after the prefix, and nothing is sent.
TEST(DrovaneC, FailureInsideSendIsMinusFour) {
    testing::internal::CaptureStdout();
    const std::size_t impossible = SIZE_MAX / 2;  // malloc refuses before anything is read
    EXPECT_EQ(drovane_send("c.oom", some_bytes, impossible), -4);
    // The first "error: " belongs to the C function's prefix, the second to KError's display text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "drovane: send: error: error: std::bad_alloc\n");
    EXPECT_FALSE(drovane::CONN().contains("c.oom"));
}

}  // namespace

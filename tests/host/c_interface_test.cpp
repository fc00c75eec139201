// The exported quilmc_* functions over a stand-in for the channel layer. The stand-in defines
// the four drovane_* C functions itself, so the channels' own C objects are never linked in; it
// records every call (which function, which channel name) and fails on demand, which the real
// channels do only when memory runs out. Nothing here starts a core.
//
// What it shows: every failing return leaves its own text for quilmc_lasterr (and, before
// logging is set up, on standard output), and which channel each receive reads and whether it
// waits.

#include <drovane.h>
#include <gtest/gtest.h>
#include <quilm_core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "lib/lib.h"
#include "util/logger.h"

namespace {

namespace config = quilm_core::config;
using ravo::Value;

struct ChannelCall {
    std::string function;
    std::string channel;
    bool operator==(const ChannelCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ChannelCall& c) {
    return os << c.function << "(" << c.channel << ")";
}

// The stand-in's state: what the next call answers, and what was asked.
struct FakeChannels {
    int32_t send_result = 0;
    bool receive_fails = false;
    std::vector<ChannelCall> calls;
} fake;

uint8_t* fake_receive(const char* function, const char* channel, size_t* len_out) {
    fake.calls.push_back({function, channel});
    *len_out = fake.receive_fails ? 1 : 0;
    return nullptr;
}

}  // namespace

extern "C" {

DROVANE_EXPORT int32_t drovane_send(const char* channel, const uint8_t*, size_t) DROVANE_NOEXCEPT {
    fake.calls.push_back({"send", channel});
    return fake.send_result;
}

DROVANE_EXPORT uint8_t* drovane_recv(const char* channel, size_t* len_out) DROVANE_NOEXCEPT {
    return fake_receive("recv", channel, len_out);
}

DROVANE_EXPORT uint8_t* drovane_recv_nb(const char* channel, size_t* len_out) DROVANE_NOEXCEPT {
    return fake_receive("recv_nb", channel, len_out);
}

DROVANE_EXPORT int32_t drovane_free(uint8_t*, size_t) DROVANE_NOEXCEPT {
    return 0;
}

}  // extern "C"

namespace {

std::string last_error() {
    char* text = quilmc_lasterr();
    if (text == nullptr) return "(none)";
    std::string out(text);
    quilmc_free_err(text);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}

class CInterface : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { fake = FakeChannels{}; }

    // Before each case: no logging, channels that succeed, and both channel names configured.
    static void reset() {
        quilm_core::util::logger::detail::reset_for_tests();
        fake = FakeChannels{};
        configure(Value{{"messaging", {{"reqres", "t"}, {"events", "t-events"}}}});
    }

    // Replaces the whole configuration; `Value::object()` leaves no channel names at all.
    static void configure(const Value& v) {
        ASSERT_TRUE(config::load_config(":null:"));
        ASSERT_TRUE(config::merge(v));
    }

    // Stores a failure text that no row expects, so each row shows that it stored its own.
    static void store_other_failure() {
        testing::internal::CaptureStdout();
        const int32_t code = quilmc_start("\xfe", 1);
        (void)testing::internal::GetCapturedStdout();
        ASSERT_EQ(code, QUILMC_ERR_REFUSED);
        ASSERT_TRUE(starts_with(last_error(), "quilmc_start() -- error: parsing config: "));
    }
};

// A failing call, its return code and the text it must leave (`exact` false: a prefix).
struct CodeCase {
    const char* what;
    std::function<void()> arrange;
    std::function<int32_t()> call;
    int32_t code;
    std::string text;
    bool exact = true;
};

TEST_F(CInterface, EveryFailingReturnCodeLeavesItsText) {
    static const uint8_t msg[] = {'h', 'i'};
    const Value zero_byte_name{{"messaging", {{"reqres", std::string("t\0x", 3)}}}};
    const std::vector<CodeCase> cases = {
        {"start without a text",
         {},
         [] { return quilmc_start(nullptr, 1); },
         QUILMC_ERR_NULL,
         "quilmc_start() -- error: no config given (null)"},
        {"start with a text that is not UTF-8",
         {},
         [] { return quilmc_start("{\"a\":\"\xc3\"}", 1); },
         QUILMC_ERR_REFUSED,
         "quilmc_start() -- error: parsing config: invalid utf-8 sequence of 1 bytes from index 6"},
        {"start with a missing configuration file",
         {},
         [] { return quilmc_start(R"({"config_file":"/nonexistent/quilm.yaml"})", 1); },
         QUILMC_ERR_REFUSED,
         "quilmc_start() -- error: init(): ",
         false},
        {"start while a core runs", [] { ASSERT_TRUE(quilm_core::lib::claim_core()); },
         [] {
             const int32_t code = quilmc_start("{}", 1);
             quilm_core::lib::release_core();
             return code;
         },
         QUILMC_ERR_REFUSED, "quilmc_start() -- error: a core is already running"},
        {"send without a configuration", [] { configure(Value::object()); },
         [] { return quilmc_send(msg, sizeof msg); }, QUILMC_ERR_INTERNAL,
         "quilmc_send() -- problem grabbing address (messaging.reqres) from config: ", false},
        {"send on a name with a zero byte", [&] { configure(zero_byte_name); },
         [] { return quilmc_send(msg, sizeof msg); }, QUILMC_ERR_ZERO_BYTE,
         "quilmc_send() -- bad channel passed: zero byte found in the channel name at position 1"},
        {"send without a message", [] { fake.send_result = -1; },
         [] { return quilmc_send(nullptr, 0); }, QUILMC_ERR_NULL,
         "quilmc_send() -- no message given (null)"},
        {"send refused by the channels", [] { fake.send_result = -3; },
         [] { return quilmc_send(msg, sizeof msg); }, QUILMC_ERR_REFUSED,
         "quilmc_send() -- bad channel passed: not valid UTF-8"},
        {"send failing inside the channels", [] { fake.send_result = -4; },
         [] { return quilmc_send(msg, sizeof msg); }, QUILMC_ERR_FAILED,
         "quilmc_send() -- problem sending to the channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        store_other_failure();
        if (c.arrange) c.arrange();
        testing::internal::CaptureStdout();
        const int32_t code = c.call();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.code);
        const std::string text = last_error();
        if (c.exact) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_TRUE(starts_with(text, c.text)) << text;
        }
        // Logging is not set up: the same text went to standard output, as one line.
        EXPECT_NE(out.find(text + "\n"), std::string::npos) << out;
    }
}

// A failing receive: null with length 1, and its text.
struct ReceiveCase {
    const char* what;
    std::function<void()> arrange;
    std::function<const uint8_t*(size_t*)> call;
    std::string text;
    bool exact = true;
};

TEST_F(CInterface, EveryFailingReceiveLeavesItsText) {
    const std::vector<ReceiveCase> cases = {
        {"reply without a configuration", [] { configure(Value::object()); },
         [](size_t* len) { return quilmc_recv(1, nullptr, len); },
         "quilmc_recv() -- problem grabbing address (messaging.reqres) from config: ", false},
        {"event without a configuration", [] { configure(Value::object()); },
         [](size_t* len) { return quilmc_recv_event(1, len); },
         "quilmc_recv() -- problem grabbing address (messaging.events) from config: ", false},
        {"reply on a suffix that is not UTF-8",
         {},
         [](size_t* len) { return quilmc_recv(1, "7\xff", len); },
         "quilmc_recv() -- bad suffix given: invalid utf-8 sequence of 1 bytes from index 1"},
        {"reply on a name with a zero byte",
         [] { configure(Value{{"messaging", {{"reqres", std::string("t\0", 2)}}}}); },
         [](size_t* len) { return quilmc_recv(1, nullptr, len); },
         "quilmc_recv() -- bad channel passed: zero byte found in the channel name at position 1"},
        {"event on a name with a zero byte",
         [] { configure(Value{{"messaging", {{"events", std::string("ev\0", 3)}}}}); },
         [](size_t* len) { return quilmc_recv_event(0, len); },
         "quilmc_recv() -- bad channel passed: zero byte found in the channel name at position 2"},
        {"reply, polling, the channels failing", [] { fake.receive_fails = true; },
         [](size_t* len) { return quilmc_recv(1, nullptr, len); },
         "quilmc_recv() -- problem receiving from the channel"},
        {"reply, waiting, the channels failing", [] { fake.receive_fails = true; },
         [](size_t* len) { return quilmc_recv(0, "7", len); },
         "quilmc_recv() -- problem receiving from the channel"},
        {"event, polling, the channels failing", [] { fake.receive_fails = true; },
         [](size_t* len) { return quilmc_recv_event(1, len); },
         "quilmc_recv() -- problem receiving from the channel"},
        {"event, waiting, the channels failing", [] { fake.receive_fails = true; },
         [](size_t* len) { return quilmc_recv_event(0, len); },
         "quilmc_recv() -- problem receiving from the channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        store_other_failure();
        if (c.arrange) c.arrange();
        size_t len = 99;
        testing::internal::CaptureStdout();
        const uint8_t* got = c.call(&len);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(len, 1u);
        const std::string text = last_error();
        if (c.exact) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_TRUE(starts_with(text, c.text)) << text;
        }
        EXPECT_NE(out.find(text + "\n"), std::string::npos) << out;
    }
}

// Without a place for the length nothing can say "failed": the call takes nothing, touches no
// channel, and the stored text is all the host gets.
TEST_F(CInterface, ReceiveWithoutALengthPointerLeavesItsText) {
    for (bool event : {false, true}) {
        SCOPED_TRACE(event ? "event" : "reply");
        store_other_failure();
        testing::internal::CaptureStdout();
        EXPECT_EQ(event ? quilmc_recv_event(1, nullptr) : quilmc_recv(1, nullptr, nullptr),
                  nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(last_error(), "quilmc_recv() -- no length pointer given (null)");
        EXPECT_EQ(out, "quilmc_recv() -- no length pointer given (null)\n");
        EXPECT_TRUE(fake.calls.empty());
    }
}

// Successes leave the stored text as it was.
TEST_F(CInterface, SuccessLeavesTheLastError) {
    static const uint8_t msg[] = {'h', 'i'};
    store_other_failure();
    const std::string before = last_error();
    size_t len = 99;
    EXPECT_EQ(quilmc_send(msg, sizeof msg), QUILMC_OK);
    EXPECT_EQ(quilmc_recv(1, nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(quilmc_recv_event(1, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(last_error(), before);
}

// Which channel each receive reads, and whether it waits: only `nonblock` 1 polls, every other
// value waits; an empty suffix names the plain reply channel, with no ":" after it.
TEST_F(CInterface, ReceiveChannelAndWaiting) {
    struct Case {
        uint8_t nonblock;
        bool event;
        const char* suffix;
        ChannelCall expected;
    };
    const Case cases[] = {
        {1, false, nullptr, {"recv_nb", "t-core-out"}},
        {1, false, "", {"recv_nb", "t-core-out"}},
        {0, false, "", {"recv", "t-core-out"}},
        {1, false, "7", {"recv_nb", "t-core-out:7"}},
        {0, false, "ab:c", {"recv", "t-core-out:ab:c"}},
        {0, false, nullptr, {"recv", "t-core-out"}},
        {2, false, nullptr, {"recv", "t-core-out"}},
        {255, false, "7", {"recv", "t-core-out:7"}},
        {1, true, nullptr, {"recv_nb", "t-events"}},
        {0, true, nullptr, {"recv", "t-events"}},
        {2, true, nullptr, {"recv", "t-events"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "nonblock " << int{c.nonblock} << (c.event ? " event" : "") << " suffix "
                     << (c.suffix ? c.suffix : "(null)"));
        fake.calls.clear();
        size_t len = 99;
        const uint8_t* got =
            c.event ? quilmc_recv_event(c.nonblock, &len) : quilmc_recv(c.nonblock, c.suffix, &len);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(fake.calls, std::vector<ChannelCall>{c.expected});
    }
}

TEST_F(CInterface, SendGoesToTheCoreInput) {
    static const uint8_t msg[] = {'h', 'i'};
    EXPECT_EQ(quilmc_send(msg, sizeof msg), QUILMC_OK);
    EXPECT_EQ(fake.calls, (std::vector<ChannelCall>{{"send", "t-core-in"}}));
}

}  // namespace

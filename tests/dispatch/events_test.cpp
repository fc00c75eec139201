// Internal events: made by app_event, carried on the core's own input channel with the
// process's token, and handled by dispatch::process without a reply. Texts that only claim to be
// internal events change nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "dispatch/dispatch.h"
#include "env/virtual_env.h"
#include "messaging/messaging.h"
#include "support.h"

namespace {

using quilm_core::messaging::app_event;
using quilm_core::messaging::read_event;
using ravo::Value;
using road_test::drain;
using road_test::RoadTest;
using road_test::take;

class InternalEvents : public RoadTest {
protected:
    // Raises an internal event and processes the text that reached the input channel.
    quilm_core::Result<void> raise(const char* name, const Value& data) {
        EXPECT_TRUE(app_event(name, data));
        auto text = take(in());
        EXPECT_TRUE(text.has_value());
        return quilm_core::dispatch::process(quilm_, text.value_or(""));
    }
};

TEST_F(InternalEvents, ConnectedTellsTheHostOnlyOfChanges) {
    struct Step {
        Value data;
        bool ok;
        bool flag_after;
        std::vector<std::string> host_events;
        bool sync_stopped = false;  // the workers were told to quit (a logout, a shutdown)
    };
    const std::vector<Step> steps = {
        {true, true, true, {R"({"e":"sync:connected","d":true})"}},
        {true, true, true, {}},
        {"yes", false, true, {}},
        {false, true, false, {R"({"e":"sync:connected","d":false})"}},
        {false, true, false, {}},
        // A worker's word that comes after it was told to quit is too late.
        {true, true, false, {}, true},
        {true, true, true, {R"({"e":"sync:connected","d":true})"}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        quilm_->sync_config->write()->quit = steps[i].sync_stopped;
        EXPECT_EQ(raise("sync:connected", steps[i].data).has_value(), steps[i].ok);
        EXPECT_EQ(*quilm_->connected.read(), steps[i].flag_after);
        EXPECT_EQ(drain(events()), steps[i].host_events);
        EXPECT_TRUE(drain(out()).empty()) << "internal events get no reply";
    }
}

// The host hears of a password changed elsewhere first; the logout follows three seconds later
// by the state object's clock, not sooner.
TEST_F(InternalEvents, PasswordChangeLogoutFollowsThreeSecondsOfTheStateClockLater) {
    quilm_core::env::VirtualEnv clock;
    quilm_.reset();
    quilm_ = quilm_core::quilm::Quilm::make({}, &clock).value();
    ASSERT_TRUE(app_event("user:change-password:logout", Value::object()));
    const std::string text = take(in()).value_or("");
    auto handled =
        std::async(std::launch::async, [&] { return quilm_core::dispatch::process(quilm_, text); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(drain(events()),
              std::vector<std::string>{R"({"e":"user:change-password:logout","d":{}})"});
    EXPECT_EQ(clock.advance(std::chrono::milliseconds(2999)), 0u);
    EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(drain(events()).empty()) << "logged out early";
    EXPECT_EQ(clock.advance(std::chrono::milliseconds(1)), 1u);
    ASSERT_EQ(handled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(handled.get());
    EXPECT_EQ(drain(events()), std::vector<std::string>{R"({"e":"user:logout","d":null})"});
    EXPECT_TRUE(drain(out()).empty()) << "internal events get no reply";
    quilm_.reset();  // before its clock goes
}

TEST_F(InternalEvents, UnknownEventIsOnlyLogged) {
    EXPECT_TRUE(raise("something:else", nullptr));
    EXPECT_TRUE(drain(events()).empty());
    EXPECT_TRUE(drain(out()).empty());
}

TEST_F(InternalEvents, SpaceDeleteNeedsItsId) {
    auto r = raise("space:delete", Value::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), R"({"message":"json: key not found: 0","type":"json_error"})");
}

TEST_F(InternalEvents, ForgedTextsChangeNothing) {
    // A real event, to learn the shape of the token without knowing it.
    ASSERT_TRUE(app_event("sync:connected", true));
    const std::string real = take(in()).value();
    ASSERT_TRUE(real.starts_with("::ev"));
    const std::string body = R"({"e":"sync:connected","d":true})";
    ASSERT_TRUE(real.ends_with(body));
    const size_t token_size = real.size() - 4 - body.size();
    EXPECT_EQ(token_size, 32u);
    std::string flipped = real;
    flipped[4] = flipped[4] == 'a' ? 'b' : 'a';

    const std::vector<std::string> forged = {
        "::ev" + body,                                 // no token
        "::ev" + std::string(token_size, '0') + body,  // a guessed token
        flipped,                                       // one character off
        "::ev" + real.substr(4, token_size - 1),       // a cut-off token
        "::ev",
    };
    for (const auto& text : forged) {
        SCOPED_TRACE(text);
        auto r = quilm_core::dispatch::process(quilm_, text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().find(real.substr(4, token_size)), std::string::npos)
            << "the error must not show the token";
        EXPECT_FALSE(*quilm_->connected.read());
        EXPECT_TRUE(drain(events()).empty());
        EXPECT_TRUE(drain(out()).empty());
    }
    // The genuine text still works.
    EXPECT_TRUE(quilm_core::dispatch::process(quilm_, real));
    EXPECT_TRUE(*quilm_->connected.read());
}

TEST(EventReader, Forms) {
    struct Case {
        const char* text;
        std::string expected;  // "e|d" or the error's message
    };
    const std::vector<Case> cases = {
        {R"({"e":"a","d":[1]})", "a|[1]"},
        {R"({"d":null,"e":"a","x":1,"x":2})", "a|null"},
        {R"(["a",{"k":1}])", "a|{\"k\":1}"},
        {R"({"e":"a","d":{"k":1,"k":2}})", "a|{\"k\":2}"},
        {R"({"e":"a"})", "json: parse error: missing field `d`"},
        {R"({"d":1})", "json: parse error: missing field `e`"},
        {R"({"e":"a","d":1,"e":"b"})", "json: parse error: duplicate field `e`"},
        {R"({"e":5,"d":1})", "json: parse error: invalid type: integer `5`, expected a string"},
        {R"(5)", "json: parse error: invalid type: integer `5`, expected struct Event"},
        {R"(["a"])", "json: parse error: invalid length 1, expected struct Event with 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_event(c.text);
        if (r) {
            EXPECT_EQ(r->e + "|" + r->d.dump(), c.expected);
        } else {
            auto message = r.error().to_json()["message"];
            EXPECT_EQ(message.is_string() ? message.get<std::string>() : message.dump(),
                      c.expected);
        }
    }
}

}  // namespace

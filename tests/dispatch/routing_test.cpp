// Replies on their channels (reqres_append_mid), the shape of error replies (wrap_errors), and
// whole requests through dispatch::process.

#include <gtest/gtest.h>

#include "dispatch/dispatch.h"
#include "messaging/messaging.h"
#include "support.h"

namespace {

using quilm_core::QError;
using ravo::Value;
using road_test::drain;
using road_test::RoadTest;

// Checks what a reply looks like on the wire and which channel it leaves on. Tests change the
// settings, send a success or error through quilm_ or a raw text through dispatch::process, then
// drain the output channels and compare exact strings. Draining also empties the channels, so one
// case's replies cannot leak into the next. SITE is the location put on wrapped errors, which is
// why "src/somewhere" and 12 turn up in expected texts.
constexpr quilm_core::error::Site SITE{"src/somewhere", 12};

struct RouteCase {
    const char* name;
    // Rows that set just wrap_errors expect the id in the body on the core channel, so they need
    // reqres_append_mid to be false already.
    Value settings;       // merged into the configuration
    bool error;           // msg_error with a wrapped error, else msg_success with [1,"x"]
    // When false, the send must also return an error, and channel and text are left empty because
    // they are not compared.
    bool sent;            // whether anything is sent
    std::string channel;  // "" (core output) or ":7"
    std::string text;     // the reply's exact text
};

class Routing : public RoadTest {};

TEST_F(Routing, RepliesFollowTheSettings) {
    const std::string inner = R"({"message":"gone","type":"not_found"})";
    // The same error with its wrapper still on: the inner object moves under "err", beside SITE's
    // file and line.
    const std::string whole =
        R"({"err":{"message":"gone","type":"not_found"},"file":"src/somewhere","line":12,"wrapped":true})";
    // The id travels in one place: with reqres_append_mid false it is the body's "id" field, with
    // true it is the channel suffix ":7" and the body has no "id". Null or the string "true"
    // counts as neither, and the send fails.
    const std::vector<RouteCase> cases = {
        {"success with id", Value{{"messaging", {{"reqres_append_mid", false}}}}, false, true, "",
         R"({"id":"7","e":0,"d":[1,"x"]})"},
        {"success on the id's channel", Value{{"messaging", {{"reqres_append_mid", true}}}}, false,
         true, ":7", R"({"e":0,"d":[1,"x"]})"},
        {"error unwrapped by default", Value{{"messaging", {{"reqres_append_mid", false}}}}, true,
         true, "", R"({"id":"7","e":1,"d":)" + inner + "}"},
        {"error unwrapped unless exactly true", Value{{"wrap_errors", "yes"}}, true, true, "",
         R"({"id":"7","e":1,"d":)" + inner + "}"},
        {"error kept whole", Value{{"wrap_errors", true}}, true, true, "",
         R"({"id":"7","e":1,"d":)" + whole + "}"},
        {"error on the id's channel",
         Value{{"wrap_errors", false}, {"messaging", {{"reqres_append_mid", true}}}}, true, true,
         ":7", R"({"e":1,"d":)" + inner + "}"},
        {"no routing setting: nothing sent", Value{{"messaging", {{"reqres_append_mid", nullptr}}}},
         false, false, "", ""},
        {"routing setting not a boolean", Value{{"messaging", {{"reqres_append_mid", "true"}}}},
         true, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        road_test::configure(base_, c.settings);
        // The error is wrapped in all error rows, so the setting alone decides whether the layer
        // shows.
        auto r = c.error ? quilm_->msg_error("7", QError::wrap(QError::not_found("gone"), SITE))
                         : quilm_->msg_success("7", Value::array({1, "x"}));
        EXPECT_EQ(r.has_value(), c.sent) << (r ? "" : r.error().display());
        const auto on_out = drain(out());
        // Both channels are drained before the early continue, so a stray reply is caught in the
        // row that caused it.
        const auto on_mid = drain(out() + ":7");
        if (!c.sent) {
            EXPECT_TRUE(on_out.empty() && on_mid.empty());
            continue;
        }
        EXPECT_EQ(c.channel.empty() ? on_out : on_mid, std::vector<std::string>{c.text});
        // The other channel must stay empty, or a reply sent to both would pass.
        EXPECT_TRUE((c.channel.empty() ? on_mid : on_out).empty());
    }
}

TEST_F(Routing, OnlyOneWrappingLayerIsRemoved) {
    auto twice = QError::wrap(QError::wrap(QError::msg("deep"), SITE), {"src/outer", 3});
    ASSERT_TRUE(quilm_->msg_error("9", twice));
    EXPECT_EQ(
        drain(out()),
        std::vector<std::string>{
            R"({"id":"9","e":1,"d":{"err":{"message":"deep","type":"generic"},"file":"src/somewhere","line":12,"wrapped":true}})"});
}

TEST_F(Routing, RequestsThroughProcess) {
    struct Case {
        const char* text;
        // Separate from the replies: an unknown command is processed successfully and answered
        // with an error, while a text lacking a usable id or command fails in process() and gets
        // no reply, even when the id is readable as in ["4"].
        bool processed;  // process() succeeds
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        {R"(["1","ping"])", true, {R"({"id":"1","e":0,"d":"pong"})"}},
        {R"({"0":"2","1":"ping"})", true, {R"({"id":"2","e":0,"d":"pong"})"}},
        {R"(["3","x"])",
         true,
         {R"({"id":"3","e":1,"d":{"message":"x","type":"missing_command"}})"}},
        {R"([1,"ping"])", false, {}},
        {R"(["4"])", false, {}},
        {"not json", false, {}},
        {"", false, {}},
        {"::e", false, {}},
        {"::ev", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = quilm_core::dispatch::process(quilm_, c.text);
        EXPECT_EQ(r.has_value(), c.processed);
        EXPECT_EQ(drain(out()), c.replies);
    }
}

TEST_F(Routing, MissingIdAndCommandAreWrappedAtTheirLines) {
    // The id must be a string, so the number 1 at index 0 counts as missing. The error comes
    // straight from process(), not through msg_error, so its wrapper is still on and the reported
    // line is part of the compared text.
    auto no_mid = quilm_core::dispatch::process(quilm_, R"([1,"ping"])");
    ASSERT_FALSE(no_mid);
    EXPECT_EQ(
        no_mid.error().display(),
        R"j({"err":{"message":"missing mid (0)","type":"missing_field"},"file":"src/dispatch","line":467,"wrapped":true})j");
    // Here the id is good and the number 2 at index 1 is refused as a command, which gives a
    // different line.
    auto no_cmd = quilm_core::dispatch::process(quilm_, R"(["1",2])");
    ASSERT_FALSE(no_cmd);
    EXPECT_EQ(
        no_cmd.error().display(),
        R"j({"err":{"message":"missing cmd (1)","type":"missing_field"},"file":"src/dispatch","line":472,"wrapped":true})j");
}

TEST(Records, ResponseAndEventTexts) {
    using quilm_core::messaging::Event;
    using quilm_core::messaging::Response;
    EXPECT_EQ(*write_response(Response{std::string("a\"b"), 0, Value::object()}),
              R"({"id":"a\"b","e":0,"d":{}})");
    // An absent id leaves the field out instead of writing null, and object keys come out sorted:
    // z, a becomes a, z.
    EXPECT_EQ(*write_response(Response{std::nullopt, 1, Value{{"z", 1}, {"a", 2}}}),
              R"({"e":1,"d":{"a":2,"z":1}})");
    EXPECT_EQ(*write_event(Event{"pong", nullptr}), R"({"e":"pong","d":null})");
    EXPECT_EQ(*write_event(Event{"messaging:ready", true}), R"({"e":"messaging:ready","d":true})");
}

}  // namespace

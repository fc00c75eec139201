// The command table: argument reading, fallback defaults, the errors the dispatcher raises itself
// (with their wire locations) and the events some commands send.

#include "dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "accounts/accounts.h"
#include "app/commands.h"
#include "env/virtual_env.h"
#include "support.h"

namespace {

using quilm_core::QError;
using quilm_core::accounts::LOGIN_TOKEN_CONSENT;
using quilm_core::dispatch::dispatch;
using ravo::Value;
using road_test::LogCapture;
using road_test::RoadTest;

// The reply's "d" as the host would see it with wrap_errors on: the value, or the error's whole
// JSON text.
std::string outcome(quilm_core::Result<Value> r) {
    if (r) return "ok " + r->dump();
    return "err " + r.error().display();
}

std::string json_error(const std::string& message) {
    return "err " + Value({{"message", message}, {"type", "json_error"}}).dump();
}

std::string wrapped(const std::string& inner, int line, const std::string& file = "src/dispatch") {
    return "err {\"err\":" + inner + ",\"file\":\"" + file + "\",\"line\":" + std::to_string(line) +
           ",\"wrapped\":true}";
}

struct Case {
    std::string request;  // JSON array
    std::string expected;
    std::vector<std::string> events = {};  // names of the events sent, in order
};

class DispatchTable : public RoadTest {};

TEST_F(DispatchTable, ArgumentsDefaultsAndOwnErrors) {
    const std::string consent(LOGIN_TOKEN_CONSENT);
    const std::string consent_json = Value(consent).dump();
    const std::string permission =
        "{\"message\":\"Please send the confirmation string to get the token\",\"type\":"
        "\"permission_denied\"}";
    const std::vector<Case> cases = {
        // positions must exist and have the argument's type; nothing is called otherwise
        {R"(["m","user:login","name"])", json_error("json: key not found: 3")},
        {R"(["m","user:login","name",12])",
         json_error(
             "json: key not found: get: [\"3\"]: invalid type: integer `12`, expected a string")},
        // (read, then the login runs: without an endpoint there is no server to ask)
        {R"(["m","user:login","name","pw"])", json_error("json: key not found: api")},
        {R"(["m","user:join-migrate","a","b","c"])", json_error("json: key not found: 5")},
        {R"(["m","app:get-log",2.5])", json_error("json: key not found: get: [\"2\"]: invalid "
                                                  "type: floating point `2.5`, expected i32")},
        {R"(["m","app:get-log","10"])",
         json_error("json: key not found: get: [\"2\"]: invalid type: string, expected i32")},
        {R"(["m","app:get-log",4294967296])",
         json_error("json: key not found: get: [\"2\"]: invalid value: integer `4294967296`, "
                    "expected i32")},
        {R"(["m","profile:get-notes",["a",1]])",
         json_error(
             "json: key not found: get: [\"2\"]: invalid type: integer `1`, expected a string")},
        {R"(["m","clip","http://x"])", json_error("json: key not found: 3")},
        {R"(["m","clip","http://x",[{"selector_title":"h1"}]])",
         json_error("json: key not found: get: [\"3\"]: missing field `domain`")},
        {R"(["m","clip","http://x",[{"domain":"x","re_image":["a"]}]])",
         json_error("json: key not found: get: [\"3\"]: invalid length 1, expected a tuple of "
                    "size 2")},
        {R"(["m","user:login-from-saved","7"])", json_error("json: key not found: 3")},
        // elements past the ones a command uses are ignored
        {R"(["m","ping",1,2,3,4,5])", "ok \"pong\"", {"pong"}},
        // matching is exact
        {R"(["m","PING"])", wrapped(R"({"message":"PING","type":"missing_command"})", 405)},
        {R"(["m","ping "])", wrapped(R"({"message":"ping ","type":"missing_command"})", 405)},
        // the consent sentence guards the token
        {R"(["m","user:get-login-token"])", wrapped(permission, 122)},
        {R"(["m","user:get-login-token",5])", wrapped(permission, 122)},
        {(std::string("[\"m\",\"user:get-login-token\",") + Value(consent + " ").dump() + "]"),
         wrapped(permission, 122)},
        {(std::string("[\"m\",\"user:get-login-token\",") + consent_json + "]"),
         wrapped(R"({"message":"quilm.user.auth","type":"missing_field"})", 569,
                 "src/models/user")},
        // optional flags: true when left out, else the boolean given (a mistyped one: see below)
        {R"(["m","user:logout"])", "ok {}", {"user:logout:clear-cookie", "user:logout"}},
        {R"(["m","user:logout",true])", "ok {}", {"user:logout:clear-cookie", "user:logout"}},
        {R"(["m","user:logout",false])", "ok {}", {"user:logout"}},
        {R"(["m","sync:shutdown"])", "ok {}"},
        {R"(["m","sync:shutdown",true])", "ok {}"},
        {R"(["m","sync:shutdown",false])", "ok {}"},
        // the wrapped errors of the typed reads
        {R"(["m","profile:sync:model"])",
         wrapped(R"({"message":"bad sync action: json: key not found: 2","type":"bad_value"})",
                 233)},
        {R"(["m","profile:sync:model","add"])", json_error("json: key not found: 3")},
        {R"(["m","profile:find-notes"])",
         wrapped(
             R"({"message":"error deserializing search query: json: key not found: 2","type":"bad_value"})",
             337)},
        {R"(["m","profile:find-notes",{"space_id":"s"}])",
         wrapped(R"({"message":"quilm is missing `search` object","type":"missing_field"})", 342)},
        {R"(["m","profile:find-tags"])",
         wrapped(
             R"({"message":"error deserializing search query: json: key not found: 2","type":"bad_value"})",
             358)},
        {R"(["m","profile:find-tags",{"space_id":"s"}])",
         wrapped(R"({"message":"quilm is missing `search` object","type":"missing_field"})", 363)},
        // record arguments are read with their records' readers before anything else runs
        {R"(["m","profile:find-notes",{}])",
         wrapped(
             R"({"message":"error deserializing search query: json: key not found: get: [\"2\"]: missing field `space_id`","type":"bad_value"})",
             337)},
        {R"(["m","profile:find-tags",{"space_id":"s","per_page":"ten"}])",
         wrapped(
             R"({"message":"error deserializing search query: json: key not found: get: [\"2\"]: invalid type: string, expected i32","type":"bad_value"})",
             358)},
        {R"(["m","profile:sync:model","fly","note",{}])",
         wrapped(
             R"({"message":"bad sync action: json: key not found: get: [\"2\"]: unknown variant, expected one of `add`, `edit`, `delete`, `move-space`, `change-password`","type":"bad_value"})",
             233)},
        {R"(["m","profile:sync:model","add","notes",{}])",
         json_error("json: key not found: get: [\"3\"]: unknown variant, expected one of `user`, "
                    "`keychain`, `space`, `board`, `note`, `file`, `file:incoming`, "
                    "`file:outgoing`, `invite`")},
        {R"(["m","user:login-from-saved","7","QQ"])",
         json_error("json: key not found: get: [\"3\"]: invalid value: string, expected "
                    "Key.deserialize() -- invalid base64")},
        {R"(["m","feedback:send",{}])",
         json_error("json: key not found: get: [\"2\"]: missing field `body`")},
        {R"(["m","profile:space:edit-member",{"space_id":"s"}])",
         json_error("json: key not found: get: [\"2\"]: missing field `id`")},
        {R"(["m","profile:space:send-invite",[]])",
         json_error(
             "json: key not found: get: [\"2\"]: invalid length 0, expected tuple of 6 elements")},
        // the events before an action still go out when the action fails
        {R"(["m","user:delete-account"])",
         R"(err {"err":{"type":"connection_required"},"file":"src/quilm","line":326,"wrapped":true})",
         {"user:logout:clear-cookie"}},
        // the wipe logs out first, then needs the test folder of an in-memory installation
        {R"(["m","app:wipe-app-data"])",
         json_error("json: key not found: integration_tests"),
         {"user:logout:clear-cookie", "user:logout"}},
        // things that need nothing else
        {R"(["m","app:connected"])", "ok false"},
        {R"(["m","sync:status"])", "ok false"},
        {R"(["m","sync:pause"])", "ok {}"},
        {R"(["m","user:save-login"])",
         wrapped(R"({"message":"Quilm.user_id","type":"missing_field"})", 214, "src/quilm")},
        {R"(["m","profile:accept-invite",{},7])",
         json_error("json: key not found: get: [\"2\"]: missing field `space_id`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto req = ravo::parse_value(c.request);
        ASSERT_TRUE(req);
        const std::string cmd = (*req)[1].get<std::string>();
        EXPECT_EQ(outcome(dispatch(cmd, quilm_, *req)), c.expected);
        std::vector<std::string> names;
        for (const auto& text : road_test::drain(events())) {
            names.push_back(Value::parse(text)["e"].get<std::string>());
        }
        EXPECT_EQ(names, c.events);
    }
}

// An optional flag that is given must be a boolean: anything else is refused like any mistyped
// argument, before the command does anything (no event, sync left running).
TEST_F(DispatchTable, MistypedOptionalFlagsAreRefused) {
    struct Mistyped {
        const char* value;  // JSON
        const char* seen;   // how the reader names it
    };
    const std::vector<Mistyped> values = {
        {"0", "integer `0`"},     {"1", "integer `1`"},
        {"-1", "integer `-1`"},   {"1.5", "floating point `1.5`"},
        {R"("false")", "string"}, {R"("")", "string"},
        {"null", "null"},         {"{}", "map"},
        {"[true]", "sequence"},   {"[]", "sequence"},
    };
    for (const char* cmd : {"user:logout", "sync:shutdown"}) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(cmd) + " " + v.value);
            // A started sync (without threads), which a shutdown would stop and forget.
            *quilm_->sync_state.write() = quilm_core::quilm::SyncState(quilm_->sync_config, {});
            auto req = ravo::parse_value(std::string(R"(["m",")") + cmd + R"(",)" + v.value + "]");
            ASSERT_TRUE(req);
            EXPECT_EQ(outcome(dispatch(cmd, quilm_, *req)),
                      json_error(std::string("json: key not found: get: [\"2\"]: invalid type: ") +
                                 v.seen + ", expected a boolean"));
            EXPECT_TRUE(road_test::drain(events()).empty());
            EXPECT_TRUE(quilm_->sync_state.read()->has_value());
            EXPECT_FALSE(quilm_->sync_config->read()->quit);
        }
    }
}

TEST_F(DispatchTable, EndpointsAreSetAndReadInMemory) {
    ASSERT_TRUE(quilm_core::config::merge(
        Value{{"api", {{"endpoint", "http://a"}, {"v6", Value::object()}}}}));
    auto run = [&](const char* text) {
        auto req = ravo::parse_value(text);
        const std::string cmd = (*req)[1].get<std::string>();
        return outcome(dispatch(cmd, quilm_, *req));
    };
    EXPECT_EQ(run(R"(["m","app:api:get-endpoint"])"), "ok \"http://a\"");
    EXPECT_EQ(run(R"(["m","app:api:set-endpoint","http://b"])"), "ok {}");
    EXPECT_EQ(run(R"(["m","app:api:get-endpoint"])"), "ok \"http://b\"");
    EXPECT_EQ(run(R"(["m","app:api:get-old-endpoint"])"),
              json_error("json: key not found: endpoint"));
    EXPECT_EQ(run(R"(["m","app:api:set-old-endpoint","http://old"])"), "ok {}");
    EXPECT_EQ(run(R"(["m","app:api:get-old-endpoint"])"), "ok \"http://old\"");
    EXPECT_EQ(
        run(R"(["m","app:api:set-old-endpoint",1])"),
        json_error(
            "json: key not found: get: [\"2\"]: invalid type: integer `1`, expected a string"));
}

TEST_F(DispatchTable, ShutdownStopsSyncAndTellsTheLoop) {
    // A started sync (without threads): the shutdown asks it to quit and forgets it.
    *quilm_->sync_state.write() = quilm_core::quilm::SyncState(quilm_->sync_config, {});
    *quilm_->connected.write() = true;
    auto req = ravo::parse_value(R"(["m","app:shutdown"])");
    EXPECT_EQ(outcome(dispatch("app:shutdown", quilm_, *req)), "ok {}");
    EXPECT_FALSE(*quilm_->connected.read());
    EXPECT_FALSE(quilm_->sync_state.read()->has_value());
    EXPECT_TRUE(quilm_->sync_config->read()->quit);
    EXPECT_EQ(road_test::drain(in()), std::vector<std::string>{"quilm:internal:msg:shutdown"});
}

// When the shutdown text cannot be put on the core's own input channel, sync has stopped all the
// same: the host gets {} and the log says why the loop goes on.
TEST_F(DispatchTable, ShutdownAnswersEvenWhenTheLoopCannotBeTold) {
    *quilm_->sync_state.write() = quilm_core::quilm::SyncState(quilm_->sync_config, {});
    quilm_->hooks.stop_loop = []() -> quilm_core::Result<void> {
        return quilm_core::fail(QError::msg("channel refused"));
    };
    LogCapture log("error");
    auto req = ravo::parse_value(R"(["m","app:shutdown"])");
    const std::string got = outcome(dispatch("app:shutdown", quilm_, *req));
    const std::string lines = log.take();
    quilm_->hooks.stop_loop = nullptr;
    EXPECT_EQ(got, "ok {}");
    EXPECT_FALSE(quilm_->sync_state.read()->has_value());
    EXPECT_TRUE(quilm_->sync_config->read()->quit);
    EXPECT_TRUE(road_test::drain(in()).empty());
    EXPECT_NE(lines.find("[ERROR][quilm_core::messaging] messaging::stop() -- error shutting down "
                         "messaging thread: {\"message\":\"channel refused\",\"type\":"
                         "\"generic\"}"),
              std::string::npos)
        << lines;
}

// Every command, whatever it is handed, answers with a value or an error, and never with the text
// it was handed: arguments hold passwords, tokens and note texts. (The endpoint commands store
// and give back an address, which is theirs to show.)
TEST_F(DispatchTable, EveryCommandAnswersOddArgumentsWithoutEchoingThem) {
    // The commands' pauses (the wipes', the logout's, the wait for a user database) pass on a
    // clock that a thread keeps moving, so that the test takes no real time for them.
    quilm_core::env::VirtualEnv clock;
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done.load()) {
            clock.advance(std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    quilm_.reset();
    quilm_ = quilm_core::quilm::Quilm::make({}, &clock).value();
    const std::string secret = "s3cr3t-" + std::string(300, 'q') + "-\xc3\xa9";
    const Value s(secret);
    const std::vector<Value> argument_lists = {
        Value::array(),
        {nullptr},
        {s},
        {s, s, s, s, s},
        {Value::object(), Value::object(), Value::object()},
        {Value::array({s}), Value::array({s})},
        {{{"password", s}, {"email", s}}, {{"token", s}}},
        {-1, 18446744073709551615ULL, 1e308, true},
    };
    for (const auto view : quilm_core::dispatch::command_names()) {
        const std::string name(view);
        if (name == "app:shutdown") continue;  // it ends the main loop
        const bool shows_what_it_stores = name.starts_with("app:api:");
        // The sharing commands name the space or invite id they could not find, and nothing
        // else they were handed.
        const bool names_its_id =
            name.starts_with("profile:space:") || name == "profile:delete-invite";
        for (const auto& args : argument_lists) {
            SCOPED_TRACE(name + " " + args.dump());
            Value req = Value::array({"m", name});
            for (const auto& a : args) req.push_back(a);
            const std::string got = outcome(dispatch(name, quilm_, req));
            if (names_its_id) {
                std::string rest = got;
                for (const char* named :
                     {"couldn't find space s3cr3t", "invite doesn't exist: s3cr3t"}) {
                    if (auto at = rest.find(named); at != std::string::npos)
                        rest.erase(at, std::strlen(named));
                }
                EXPECT_EQ(rest.find("s3cr3t"), std::string::npos) << got.substr(0, 200);
            } else if (!shows_what_it_stores) {
                EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got.substr(0, 200);
            }
            road_test::drain(events());
        }
    }
    quilm_.reset();
    done.store(true);
    mover.join();
}

// The start-up check of the gathered table: the real one passes; a part that repeats, drops or
// invents a command, or lacks a handler, fails with the name.
TEST(CommandTable, StartUpCheckFindsEveryFlaw) {
    ASSERT_TRUE(quilm_core::dispatch::check_table());
    using quilm_core::command::Command;
    using quilm_core::command::Table;
    const auto names = quilm_core::dispatch::command_names();
    auto handler = [](const quilm_core::QuilmRef&, const Value&) -> quilm_core::Result<Value> {
        return Value(nullptr);
    };
    std::vector<Command> all;
    for (const auto n : names) all.push_back({n, handler});
    const Table whole(all);
    EXPECT_TRUE(quilm_core::dispatch::check_table(std::vector<Table>{whole}));
    // Split across parts in any way, it still passes.
    EXPECT_TRUE(quilm_core::dispatch::check_table(
        std::vector<Table>{whole.subspan(0, 10), whole.subspan(10)}));

    struct Flaw {
        std::vector<Command> extra;
        size_t drop;  // index left out, or npos
        std::string message;
    };
    const size_t keep = std::string::npos;
    auto index_of = [&](std::string_view name) {
        return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const std::vector<Flaw> flaws = {
        {{{"ping", handler}}, keep, "command table: ping twice"},
        {{}, 0, "command table: missing user:login"},
        {{{"user:fly", handler}}, keep, "command table: unknown command user:fly"},
        {{{"clip", nullptr}}, index_of("clip"), "command table: no handler for clip"},
    };
    for (const auto& f : flaws) {
        std::vector<Command> table;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i != f.drop) table.push_back(all[i]);
        }
        for (const auto& c : f.extra) table.push_back(c);
        auto r = quilm_core::dispatch::check_table(std::vector<Table>{Table(table)});
        ASSERT_FALSE(r) << f.message;
        EXPECT_EQ(r.error().display(), Value({{"message", f.message}, {"type", "generic"}}).dump());
    }
}

}  // namespace

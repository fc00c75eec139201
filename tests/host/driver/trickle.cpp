// A server that trickles. Each of these scenarios runs while one route of the test's server
// answers 200 and then one byte a second, for ever (tests/host/trickle_test.cpp puts the fault on
// once the scenario hands over "ready", hands over "injected", then "trickling" once the core's
// request is on the route, and "retried" once a second one is: the first one was cut off, or the
// command was sent again). The core's total time-outs are cut to three seconds here. Every
// command answers within its own deadline: those that wait on no server call at once, those
// bounded by a call within its time-out; "sync:shutdown" ends the calls of the workers and joins
// them within a second or two, and the commands sent while it runs answer too. Replies come on a
// channel of their own per message id, so that commands may be answered out of order.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "driver.h"

namespace driver {

namespace {

namespace trickle {

constexpr int CUT_SECONDS = 3;
// A command that waits on no server call.
constexpr auto QUICK = std::chrono::seconds(3);
// A command bounded by one call with the cut time-out.
constexpr auto BOUNDED = std::chrono::seconds(CUT_SECONDS + 5);

json config() {
    return server_config(TOKEN_KEY, {{"messaging", {{"reqres_append_mid", true}}},
                                     {"api", {{"call_timeout", CUT_SECONDS}}},
                                     {"clip", {{"timeout", CUT_SECONDS}}},
                                     {"sync",
                                      {{"poll_timeout", 5},
                                       {"full_load_timeout", CUT_SECONDS},
                                       {"transfer_timeout", CUT_SECONDS},
                                       {"enable_files_outgoing", true},
                                       {"enable_files_incoming", true}}}});
}

// Sends a command without waiting; its message id.
std::string send_cmd(const std::string& cmd, json args = json::array()) {
    const std::string mid = "t" + std::to_string(next_mid++);
    json message = json::array({mid, cmd});
    for (auto& a : args) message.push_back(std::move(a));
    CHECK_EQ(send(message.dump()), 0);
    return mid;
}

// The reply to `mid` ({"e","d"}), which must come within `within`.
json answer(const std::string& mid, const std::string& cmd, Clock::duration within) {
    auto got = poll([&](std::string& t) { return core.take_reply(mid.c_str(), t); },
                    Clock::now() + within);
    if (!got) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(within).count();
        failed(__FILE__, __LINE__,
               cmd + " did not answer within " + std::to_string(seconds) + " s");
    }
    const json r = json::parse(*got, nullptr, false);
    CHECK(r.is_object());
    return r;
}

json answered_ok(const std::string& mid, const std::string& cmd, Clock::duration within) {
    const json r = answer(mid, cmd, within);
    if (r["e"] != 0) failed(__FILE__, __LINE__, cmd + " failed: " + r.dump());
    return r["d"];
}

json ok_within(const std::string& cmd, json args = json::array(), Clock::duration within = QUICK) {
    return answered_ok(send_cmd(cmd, std::move(args)), cmd, within);
}

// An answer that is the failure of a call the time-out ended.
void expect_timed_out(const json& r, const std::string& cmd) {
    if (r["e"] != 1 || r["d"].dump().find("timed out") == std::string::npos)
        failed(__FILE__, __LINE__, cmd + " did not fail by its time-out: " + r.dump());
}

std::string user_id;
std::string space_id;

void login() {
    const size_t before = events_seen.size();
    const json user = ok_within("user:login", {USERNAME, PASSPHRASE}, BOUNDED);
    await_event("user:login", before);
    user_id = user["id"];
    space_id = user["settings"]["default_space"];
}

void start_sync() {
    const size_t before = events_seen.size();
    ok_within("sync:start", json::array(), BOUNDED);
    await_event("profile:indexed", before);
}

json note(const std::string& text) {
    return {{"space_id", space_id}, {"user_id", user_id}, {"title", "trickle"}, {"text", text}};
}

// Hands over "ready", waits for "injected"; `trigger` then makes the core use the route, and
// the scenario goes on once the test sees the core's request on it ("trickling").
void on_the_trickle(const std::function<void()>& trigger = [] {}) {
    put_value("ready", "1");
    await_value("injected");
    trigger();
    await_value("trickling");
}

// With a worker's call on the trickle: a save and "sync:status" answer; then "sync:shutdown"
// answers within a second or two, and so do the commands sent while it runs; "user:logout" and
// "app:shutdown" answer after it.
void stop_while_trickling() {
    ok_within("profile:sync:model", {"add", "note", note("saved while a call trickles")});
    CHECK_EQ(ok_within("sync:status"), json(true));
    const std::string shut = send_cmd("sync:shutdown");
    const std::string status = send_cmd("sync:status");
    const std::string save =
        send_cmd("profile:sync:model", {"add", "note", note("saved while sync stops")});
    answered_ok(shut, "sync:shutdown", QUICK);
    answered_ok(status, "sync:status", QUICK);
    answered_ok(save, "profile:sync:model", QUICK);
    CHECK_EQ(ok_within("sync:status"), json(false));
    ok_within("user:logout");
    ok_within("app:shutdown");
}

// The account, with a note whose attachment is on the server, for the scenarios after it.
void setup() {
    start(config());
    const json user = ok_within("user:join", {USERNAME, PASSPHRASE}, BOUNDED);
    await_event("user:login");
    user_id = user["id"];
    space_id = user["settings"]["default_space"];
    start_sync();
    json data = note("a note with an attachment");
    data["file"] = {{"name", "a.bin"}, {"filedata", {{"data", base64(attachment_bytes())}}}};
    ok_within("profile:sync:model", {"add", "note", data});
    const auto deadline = Clock::now() + DEADLINE;
    while (!ok_within("sync:get-pending").empty()) {
        if (Clock::now() > deadline) failed(__FILE__, __LINE__, "queue not empty in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ok_within("app:shutdown");
}

// GET /sync, the long poll, trickles.
void long_poll() {
    start(config());
    login();
    start_sync();
    on_the_trickle();
    stop_while_trickling();
}

// GET /sync/full, the first load of a new installation, trickles: "sync:start" fails by its
// time-out, and the queue and "sync:status" answer meanwhile; a second start, waiting on the load
// again, ends as soon as "sync:shutdown" comes.
void first_load() {
    start(config());
    login();
    std::string started;
    on_the_trickle([&] { started = send_cmd("sync:start"); });
    // The profile is not loaded yet: what the core can answer without it.
    ok_within("sync:get-pending");
    ok_within("sync:status");
    expect_timed_out(answer(started, "sync:start", BOUNDED), "sync:start");
    const std::string again = send_cmd("sync:start");
    // Its load on the trickle, then the stop.
    await_value("retried");
    const std::string shut = send_cmd("sync:shutdown");
    answered_ok(shut, "sync:shutdown", QUICK);
    CHECK_EQ(answer(again, "sync:start", QUICK).value("e", -1), 1);
    ok_within("user:logout");
    ok_within("app:shutdown");
}

// POST /auth trickles: the login fails by its time-out, a second one waiting behind it on the
// account lock answers too, and the core meanwhile answers what needs no account.
void auth() {
    start(config());
    std::string first, second;
    on_the_trickle([&] {
        first = send_cmd("user:login", {USERNAME, PASSPHRASE});
        second = send_cmd("user:login", {USERNAME, PASSPHRASE});
    });
    CHECK_EQ(ok_within("sync:status"), json(false));
    CHECK_EQ(ok_within("ping"), json("pong"));
    expect_timed_out(answer(first, "user:login", BOUNDED), "user:login");
    expect_timed_out(answer(second, "user:login", BOUNDED), "user:login");
    ok_within("app:shutdown");
}

// PUT /notes/{id}/attachment answers 200 and trickles: the upload is cut off by its time-out
// and tried again; sync stops at once all the same.
void upload() {
    start(config());
    login();
    start_sync();
    on_the_trickle([] {
        json data = note("a note whose attachment goes up on the trickle");
        data["file"] = {{"name", "b.bin"}, {"filedata", {{"data", base64("uploaded bytes")}}}};
        ok_within("profile:sync:model", {"add", "note", data});
    });
    await_value("retried");
    stop_while_trickling();
}

// The attachment's address trickles: the download is cut off by its time-out and tried again.
void download() {
    start(config());
    login();
    on_the_trickle([] { start_sync(); });
    await_value("retried");
    stop_while_trickling();
}

// GET /sync trickles while the password changes: the change stops sync, its threads joined,
// and answers after its pause and the wipe's (three and five seconds); "sync:status" answers
// meanwhile. The last of the scenarios: the account has another passphrase afterwards.
void password() {
    start(config());
    login();
    start_sync();
    on_the_trickle();
    const std::string changed = send_cmd(
        "user:change-password", {USERNAME, PASSPHRASE, USERNAME, "another long passphrase"});
    ok_within("sync:status");
    answered_ok(changed, "user:change-password", std::chrono::seconds(3 + 5) + BOUNDED);
    CHECK_EQ(ok_within("sync:status"), json(false));
    ok_within("app:shutdown");
}

// A clipped page trickles: "clip" fails by its time-out.
void clip() {
    start(config());
    std::string clipped;
    on_the_trickle([&] { clipped = send_cmd("clip", {server_origin + "/page", json::array()}); });
    CHECK_EQ(ok_within("ping"), json("pong"));
    CHECK_EQ(ok_within("sync:status"), json(false));
    expect_timed_out(answer(clipped, "clip", BOUNDED), "clip");
    ok_within("app:shutdown");
}

}  // namespace trickle

}  // namespace

Scenarios trickle_scenarios() {
    Scenarios all = {
        {"trickle_setup", trickle::setup},
        {"trickle_long_poll", trickle::long_poll},
        {"trickle_first_load", trickle::first_load},
        {"trickle_auth", trickle::auth},
        {"trickle_upload", trickle::upload},
        {"trickle_download", trickle::download},
        {"trickle_clip", trickle::clip},
        {"trickle_password", trickle::password},
    };
    return all;
}

}  // namespace driver

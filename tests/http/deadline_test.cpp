// Calls a server cannot hold: the total time-out ends a call that keeps trickling or never
// answers, whatever its read time-out, and a cancel from another thread ends one at once; whole
// requests, bodies handed to a sink and streamed uploads alike. A call cut short leaves the
// client able to serve the next one.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/sync_server.h"

namespace http_test {
namespace {

namespace http = quilm_core::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quilm_test::Fault;
using quilm_test::SyncServer;

// What a case sends: a whole request, one whose body goes to a sink, or a streamed upload.
enum class Call { Whole, Sink, Upload };

const char* call_name(Call c) {
    switch (c) {
        case Call::Whole:
            return "whole";
        case Call::Sink:
            return "sink";
        case Call::Upload:
            return "upload";
    }
    return "?";
}

// A body that takes hours at one byte per interval: for the length of a test, for ever.
Fault endless_trickle() {
    return Fault::trickle(std::string(100000, 'x'), 100ms);
}

// A call the server holds: what the client sends, and how the server holds it.
struct Held {
    const char* name;
    Call call;
    Fault fault;
};

// The calls the server holds for minutes or for ever, whatever the read time-out.
std::vector<Held> held_calls() {
    return {
        {"no answer", Call::Whole, Fault::no_answer()},
        {"a body that trickles", Call::Whole, endless_trickle()},
        {"a body that trickles into a sink", Call::Sink, endless_trickle()},
        {"an upload never answered", Call::Upload, Fault::no_answer()},
        {"an upload whose answer trickles", Call::Upload, endless_trickle()},
    };
}

// The failure a call ended with: its own, or that of a body that stopped after the head.
const http::Failure* failure_in(const http::Outcome& out) {
    if (!out) return &out.error();
    return out->body_error ? &*out->body_error : nullptr;
}

class HttpDeadline : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()); }
    void TearDown() override {
        // The client goes first: closing its kept connections lets the server stop at once.
        client_.reset();
        server_.stop();
    }

    // The request of a case to `path`, with a read time-out that never ends a case by itself.
    http::Request request(Call call, const std::string& path) const {
        http::Request r;
        r.method = call == Call::Upload ? http::Method::Put : http::Method::Get;
        r.url = server_.origin() + path;
        r.read_timeout = 30s;
        return r;
    }

    http::Outcome send(Call call, http::Request r) {
        if (call == Call::Sink) {
            r.body_sink = [this](std::string_view piece) {
                sunk_.append(piece);
                return true;
            };
        }
        if (call != Call::Upload) return client_->perform(std::move(r));
        auto up = client_->open(r);
        if (!up) return std::unexpected(up.error());
        if (auto w = up->write("a piece of the body"); !w) return std::unexpected(w.error());
        return up->finish();
    }

    // Sets the server up for `c`: "/held" holds the call, "/fine" answers; the case's name.
    std::string hold(const Held& c) {
        server_.clear_faults();
        server_.inject("GET", "/fine", Fault::answer(200, "fine", "text/plain"));
        server_.inject("*", "/held", c.fault);
        return std::string(c.name) + " (" + call_name(c.call) + ")";
    }

    // The client, its handles reused, still answers a plain request.
    void expect_serving(const std::string& name) {
        auto out = client_->perform(request(Call::Whole, "/fine"));
        ASSERT_TRUE(out) << name << ": " << out.error().message;
        EXPECT_EQ(out->body, "fine") << name;
    }

    SyncServer server_;
    std::unique_ptr<http::Client> client_ = std::make_unique<http::Client>();
    std::string sunk_;
};

TEST_F(HttpDeadline, TheTotalTimeOutEndsACallThatNeverFinishes) {
    std::vector<Held> cases = held_calls();
    cases.insert(cases.begin() + 3, Held{"a redirect to a body that trickles", Call::Whole,
                                         Fault::redirect(302, "/slow")});
    constexpr auto TOTAL = 700ms;
    for (const auto& c : cases) {
        const std::string name = hold(c);
        server_.inject("GET", "/slow", endless_trickle());
        http::Request r = request(c.call, "/held");
        r.total_timeout = TOTAL;
        const auto t0 = Clock::now();
        const http::Outcome out = send(c.call, std::move(r));
        const auto took = Clock::now() - t0;
        const http::Failure* f = failure_in(out);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->kind, http::Failure::Kind::Io) << name;
        EXPECT_EQ(f->os_error, ETIMEDOUT) << name;
        EXPECT_FALSE(f->cancelled) << name;
        EXPECT_EQ(f->message, "timed out: the call took longer than 700 ms") << name;
        EXPECT_GE(took, TOTAL) << name;
        // Generous: the server would hold each of these for minutes or hours.
        EXPECT_LT(took, 10s) << name;
        expect_serving(name);
    }
}

TEST_F(HttpDeadline, ACancelFromAnotherThreadEndsTheCall) {
    for (const auto& c : held_calls()) {
        const std::string name = hold(c);
        std::atomic<bool> stop{false};
        http::Request r = request(c.call, "/held");
        r.total_timeout = 60s;
        r.cancelled = [&stop] { return stop.load(); };
        server_.clear_requests();
        // The other thread cancels once the server holds the request.
        std::thread canceller([&] {
            server_.wait_for_requests(1, 10s);
            std::this_thread::sleep_for(200ms);
            stop = true;
        });
        const auto t0 = Clock::now();
        const http::Outcome out = send(c.call, std::move(r));
        const auto took = Clock::now() - t0;
        canceller.join();
        // No answer at all, not even a head that had come.
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error().kind, http::Failure::Kind::Other) << name;
        EXPECT_TRUE(out.error().cancelled) << name;
        EXPECT_EQ(out.error().message, "the call was cancelled") << name;
        EXPECT_LT(took, 10s) << name;
        expect_serving(name);
    }
}

TEST_F(HttpDeadline, ACallCancelledBeforeItStartsSendsNothing) {
    server_.inject("GET", "/fine", Fault::answer(200, "fine", "text/plain"));
    for (Call call : {Call::Whole, Call::Sink}) {
        server_.clear_requests();
        http::Request r = request(call, "/never");
        r.cancelled = [] { return true; };
        const http::Outcome out = send(call, std::move(r));
        ASSERT_FALSE(out) << call_name(call);
        EXPECT_TRUE(out.error().cancelled) << call_name(call);
        // A request sent after it arrives; the cancelled one never came.
        expect_serving(call_name(call));
        ASSERT_EQ(server_.requests().size(), 1u) << call_name(call);
        EXPECT_EQ(server_.requests().front().path, "/fine") << call_name(call);
    }
}

// An upload asks its cancel whenever it hands a chunk to the connection: the write after the
// cancel fails, and so does the finish; the server never gets a whole body.
TEST_F(HttpDeadline, AnUploadCancelledBetweenPiecesFails) {
    server_.inject("PUT", "/up", Fault::answer(200, "true"));
    std::atomic<bool> stop{false};
    http::Request r = request(Call::Upload, "/up");
    r.cancelled = [&stop] { return stop.load(); };
    auto up = client_->open(r);
    ASSERT_TRUE(up) << up.error().message;
    const std::string chunk(size_t{64} << 10, 'c');
    ASSERT_TRUE(up->write(chunk));
    stop = true;
    auto w = up->write(chunk);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().cancelled);
    auto out = up->finish();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().cancelled);
    server_.inject("GET", "/fine", Fault::answer(200, "fine", "text/plain"));
    expect_serving("after the upload");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests().front().path, "/fine");
}

}  // namespace
}  // namespace http_test

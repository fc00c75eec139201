// Streamed uploads: the body leaves in chunks as the caller writes it (read from a file in pieces
// of at most 4096 bytes, gathered into chunks of 64 KiB), and the answer is mapped as for every
// call.

#include <filesystem>
#include <fstream>
#include <random>

#include "api/fixture.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace api_test {
namespace {

using namespace std::chrono_literals;
using api::Method;
using Kind = QError::Kind;

// What the sync engine does: the file in pieces of at most 4096 bytes.
quilm_core::Result<Json> upload_file(api::Api& a, const std::string& resource,
                                     const std::string& path,
                                     std::vector<size_t>* pieces = nullptr) {
    // The standard headers keep this type; they add application/json only when the request has
    // none.
    auto req = api::ApiReq{}.header("Content-Type", "application/octet-stream");
    auto started = a.call_start(Method::Put, resource, std::move(req));
    if (!started) return quilm_core::fail(std::move(started).error());
    // These are references into started, which has to live until call_end has used info.
    auto& [open, info] = *started;
    std::ifstream in(path, std::ios::binary);
    char buf[4096];
    // The last read is usually short and fails the stream, yet gcount still tells how many bytes
    // it brought, so they are written before the loop test ends it. 10000 bytes go as 4096, 4096
    // and 1808; 4096 bytes go as one piece, and the next read brings 0 and breaks out.
    while (in) {
        in.read(buf, sizeof buf);
        const auto n = static_cast<size_t>(in.gcount());
        if (n == 0) break;
        if (pieces) pieces->push_back(n);
        // A failed write is handed back as it is. call_end is not reached, so it adds no wrapper.
        auto w = open.write(std::string_view(buf, n));
        if (!w) return quilm_core::fail(std::move(w).error());
    }
    // finish ends the body and yields the answer or the failure, and call_end turns that into the
    // Json or a wrapped error, using the info that call_start gave.
    return a.call_end<Json>(open.finish(), info);
}

// A given seed yields the same bytes on each run, so a failure can be repeated. Only the low byte
// of each number is used; zero bytes and line ends may occur, which an upload that treated the
// body as text would spoil.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

class ApiUpload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override { logger::detail::reset_for_tests(); }
    std::string file(const std::string& bytes) {
        const auto p = dir_.at(std::to_string(n_++));
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file is closed before its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    quilm_test::TempDir dir_{"quilm-api-up"};
    int n_ = 0;
};

TEST_F(ApiUpload, ChunksOnTheWire) {
    // Each upload gets this same answer. 17 is the length of the JSON text, and Connection: close
    // tells the client not to use the connection for the next upload.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
        "Connection: close\r\n\r\n{\"sync_ids\":[42]}";
    quilm_test::RawServer raw(answer);
    ASSERT_TRUE(raw.start());
    configure("http://127.0.0.1:" + std::to_string(raw.port()));
    api::Api a;
    a.set_auth("alice", "s3cret");
    constexpr size_t CHUNK = size_t{64} * 1024;
    // Sizes on both sides of the 4096-byte piece and the 65536-byte chunk, where an error of one
    // would show, and an empty file.
    const size_t sizes[] = {0,     1,         4095,  4096,      4097,
                            10000, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 5000};
    for (size_t size : sizes) {
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        std::vector<size_t> pieces;
        auto res = upload_file(a, "/notes/n1/attachment", file(bytes), &pieces);
        for (size_t p : pieces) EXPECT_LE(p, 4096u);
        // The pieces gathered: whole chunks of 64 KiB, then what is left.
        std::vector<size_t> chunks(size / CHUNK, CHUNK);
        // A remainder of zero adds nothing, since an empty chunk would end the body. 3 * 65536 +
        // 5000 bytes give three full chunks and one of 5000; a size of 0 gives an empty list.
        if (size % CHUNK != 0) chunks.push_back(size % CHUNK);
        ASSERT_TRUE(res) << size << ": " << res.error().display();
        EXPECT_EQ(*res, Json::parse(R"({"sync_ids":[42]})"));
        auto cap = raw.next(5s);
        ASSERT_TRUE(cap) << size;
        EXPECT_TRUE(cap->complete) << size;
        EXPECT_TRUE(cap->chunked) << size;
        EXPECT_EQ(cap->body, bytes) << size;
        EXPECT_EQ(cap->chunk_sizes, chunks) << size;
        const std::string head = cap->head;
        EXPECT_TRUE(head.starts_with("PUT /notes/n1/attachment HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nX-Quilm-Client: desktop-1.2/0.1.1\r\n"), std::string::npos)
            << head;
        // The caller's type must stand alone, without the default beside it.
        EXPECT_EQ(head.find("application/json"), std::string::npos) << head;
        // A chunked body states no length up front, and HTTP does not allow a sender to use both
        // in one request.
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
        EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    }
}

class ApiUploadServer : public ApiUpload {
protected:
    void SetUp() override {
        ApiUpload::SetUp();
        server_ = std::make_unique<SyncServer>();
        ASSERT_TRUE(server_->start());
        other_ = std::make_unique<SyncServer>();
        ASSERT_TRUE(other_->start());
        // The port is known only once the server runs, so this follows start. The level is debug
        // because the tests below search the log.
        configure(server_->origin(), "debug");
        // The same name and password as set_auth gets below, so that the server knows the client's
        // user.
        user_ = server_->add_user("alice", "s3cret");
        api_ = std::make_unique<api::Api>();
        api_->set_auth("alice", "s3cret");
    }
    void TearDown() override {
        api_.reset();  // its kept connections closed first, so the servers stop at once
        server_->stop();
        other_->stop();
        ApiUpload::TearDown();
    }
    std::unique_ptr<SyncServer> server_, other_;
    std::string user_;
    std::unique_ptr<api::Api> api_;
};

TEST_F(ApiUploadServer, StoredByTheServer) {
    // 70000 bytes cross one chunk border: 65536 and then 4464.
    for (size_t size : {size_t{0}, size_t{70000}}) {
        const std::string bytes = random_bytes(size, 7);
        auto res = upload_file(*api_, "/notes/n2/attachment", file(bytes));
        ASSERT_TRUE(res) << res.error().display();
        EXPECT_TRUE((*res)["sync_ids"].is_array());
        EXPECT_EQ(server_->attachment("n2"), bytes);
        const Recorded r = server_->requests().back();
        EXPECT_TRUE(r.chunked);
        EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    }
}

TEST_F(ApiUploadServer, AnswersMappedAsForCalls) {
    struct Case {
        const char* name;
        Fault fault;
        Kind kind;
        uint32_t line;
        uint16_t status;
    };
    const std::vector<Case> cases = {
        {"302 is not followed", Fault::redirect(302, "OTHER/landed"), Kind::Api, 224, 302},
        {"413 with a JSON body", Fault::answer(413, R"({"error":"too big"})"), Kind::Api, 224, 413},
        {"2xx that is not the expected JSON", Fault::answer(200, "[1"), Kind::JSON, 240, 0},
    };
    for (const auto& c : cases) {
        server_->clear_faults();
        Fault f = c.fault;
        // The port of other_ is known only at run time, so the location in the table merely holds
        // the place and is filled in here.
        if (f.kind == Fault::Kind::Redirect) f.location = other_->origin() + "/landed";
        server_->inject("PUT", "/notes/n3/attachment", f);
        testing::internal::CaptureStdout();
        auto res = upload_file(*api_, "/notes/n3/attachment", file(random_bytes(5000, 1)));
        // The capture is closed before the first assertion, so that a failing one cannot return
        // with standard output still diverted.
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(res) << c.name;
        EXPECT_EQ(innermost(res.error()).kind(), c.kind) << c.name << ": " << res.error().display();
        EXPECT_EQ(wrap_line(res.error()), c.line) << c.name;
        // Status 0 in the table means that there is none to compare.
        if (c.status) {
            EXPECT_EQ(innermost(res.error()).status(), c.status) << c.name;
        }
        EXPECT_NE(log.find("api::call_start() -- req: PUT /notes/n3/attachment"), std::string::npos)
            << log;
        EXPECT_NE(log.find("api::call() -- "), std::string::npos) << log;
    }
    EXPECT_TRUE(other_->requests().empty());
}

TEST_F(ApiUploadServer, RefusedAtStart) {
    // api_ was made while the other endpoint was configured. The address is read from the
    // configuration at the call, so this one goes to the closed port.
    configure("http://127.0.0.1:" + std::to_string(quilm_test::closed_port()), "debug");
    testing::internal::CaptureStdout();
    auto res = api_->call_start(Method::Put, "/notes/n4/attachment",
                                api::ApiReq{}.header("Content-Type", "application/octet-stream"));
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), Kind::Boxed) << res.error().display();  // not wrapped
    EXPECT_EQ(log.find("call error"), std::string::npos) << log;
}

TEST_F(ApiUploadServer, StalledAnswerTimesOut) {
    server_->inject("PUT", "/notes/n5/attachment", Fault::no_answer());
    auto req = api::ApiReq{}.header("Content-Type", "application/octet-stream");
    req.timeout = 1s;
    auto started = api_->call_start(Method::Put, "/notes/n5/attachment", std::move(req));
    ASSERT_TRUE(started) << started.error().display();
    auto& [open, info] = *started;
    ASSERT_TRUE(open.write("abc"));
    // Timed from after the write, so that only finish and the wait are measured. The lower bound
    // is a little under the timeout of 1 s, and the upper one leaves room for a slow machine.
    const auto t0 = std::chrono::steady_clock::now();
    auto res = api_->call_end<Json>(open.finish(), info);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(res);
    EXPECT_EQ(innermost(res.error()).kind(), Kind::Io) << res.error().display();
    EXPECT_EQ(wrap_line(res.error()), 203u);
    EXPECT_GE(took, 900ms);
    EXPECT_LE(took, 4s);
}

TEST_F(ApiUploadServer, AttachmentFetchedFromItsAddress) {
    const std::string bytes = random_bytes(20000, 3);
    ASSERT_TRUE(upload_file(*api_, "/notes/n6/attachment", file(bytes)));
    auto address =
        api_->get<std::string>("/notes/" + api::encode_segment("n6") + "/attachment", {});
    ASSERT_TRUE(address) << address.error().display();
    ASSERT_EQ(*address, server_->origin() + "/files/n6");
    other_->inject("GET", "/files/n6", Fault::answer(200, "elsewhere", "application/octet-stream"));
    other_->inject("GET", "/files/gone", Fault::answer(404, R"({"error":"gone"})"));
    struct Case {
        std::string url;
        SyncServer* server;
        uint16_t status;
        std::string body;        // what the sink receives
        std::string error_body;  // returned for 400 and above
        bool auth;
    };
    // An answer of 404 still counts as a finished fetch: the result holds the status and the error
    // text, and the receiver gets nothing. The credentials go along only when the address is on
    // the endpoint's own origin.
    const std::vector<Case> cases = {
        {*address, server_.get(), 200, bytes, "", true},
        {other_->origin() + "/files/n6", other_.get(), 200, "elsewhere", "", false},
        {other_->origin() + "/files/gone", other_.get(), 404, "", R"({"error":"gone"})", false},
    };
    for (const auto& c : cases) {
        c.server->clear_requests();
        std::string got;
        auto res = api_->fetch(c.url, 30s, [&](std::string_view piece) {
            EXPECT_LE(piece.size(), 65536u);
            got.append(piece);
            return true;
        });
        ASSERT_TRUE(res) << c.url << ": " << res.error().display();
        EXPECT_EQ(res->status, c.status) << c.url;
        EXPECT_EQ(got, c.body) << c.url;
        EXPECT_EQ(res->error_body, c.error_body) << c.url;
        const Recorded r = c.server->requests().back();
        EXPECT_EQ(r.has_header("Authorization"), c.auth) << c.url;
        EXPECT_FALSE(r.has_header("X-Quilm-Client")) << c.url;
        EXPECT_FALSE(r.has_header("Content-Type")) << c.url;
    }
    // A receiver that cannot take the bytes ends the transfer.
    auto refused = api_->fetch(*address, 30s, [](std::string_view) { return false; });
    ASSERT_FALSE(refused);
    // fetch gives this error without a location wrapper, so its kind is read directly.
    EXPECT_EQ(refused.error().kind(), Kind::Boxed);
}

}  // namespace
}  // namespace api_test

#pragma once
// A bare TCP server on 127.0.0.1 that reads each request byte by byte as it comes off the wire,
// so tests can check the framing itself (chunk sizes of a chunked body), then replies as its
// script says: a fixed answer and the connection closed, or kept for the next request, or no
// answer at all. Each connection is served by a thread of its own, so a client may hold one open
// while it makes another. Every read waits at most ten seconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilm_test {

class RawServer {
public:
    struct Capture {
        std::string head;  // request line and headers, up to the blank line
        bool chunked = false;
        std::vector<size_t> chunk_sizes;  // in order, the final zero-size chunk left out
        std::string body;                 // the decoded body
        bool complete = false;            // the body ended as its framing says
        int connection = 0;               // which accepted connection, counted from 1
    };

    // What the server does with one request.
    struct Reply {
        std::string answer;      // sent as it is ("HTTP/1.1 200 OK\r\n..."); empty: nothing
        bool keep_open = false;  // then read the next request on the same connection
    };

    // `answer` is sent after each request, and the connection closed.
    explicit RawServer(std::string answer);
    // The n-th request (counted over all connections) gets replies[n], the ones after the last
    // get the last.
    explicit RawServer(std::vector<Reply> replies);
    ~RawServer();
    bool start();
    void stop();
    int port() const { return port_; }

    // The next captured request, waiting at most `timeout`.
    std::optional<Capture> next(std::chrono::milliseconds timeout);

private:
    void serve();
    void serve_connection(size_t slot);

    std::vector<Reply> replies_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Capture> captures_;
    size_t served_ = 0;  // requests read so far
    // One per accepted connection: its socket (-1 once its thread closed it) and its thread.
    std::vector<int> connection_fds_;
    std::vector<std::thread> connection_threads_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int closed_port();

}  // namespace quilm_test

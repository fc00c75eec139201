#pragma once
// A bare TCP server on 127.0.0.1 that reads each request byte by byte as it comes off the wire,
// so tests can check the framing itself (chunk sizes of a chunked body), then sends a fixed
// answer and closes the connection. Every read waits at most ten seconds.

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
    };

    // `answer` is sent as it is after each request ("HTTP/1.1 200 OK\r\n...").
    explicit RawServer(std::string answer);
    ~RawServer();
    bool start();
    void stop();
    int port() const { return port_; }

    // The next captured request, waiting at most `timeout`.
    std::optional<Capture> next(std::chrono::milliseconds timeout);

private:
    void serve();
    bool serve_one(int fd);

    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Capture> captures_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int closed_port();

}  // namespace quilm_test

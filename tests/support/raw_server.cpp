/*
 * Serves scripted raw replies over loopback TCP and captures the heads and bodies of the requests.
 * One thread accepts connections and starts a thread for each; that thread parses a request,
 * queues its capture for next(), and sends the next reply in the list, counted across all
 * connections. The lock guards the captures, reply counter, socket list and stop flag. Stopping
 * ends the open reads, then joins the accept thread before the connection threads, and a stopped
 * server cannot be started again.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quilm_test {

namespace {

int listen_on_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then reads the choice back. The socket is
    // only bound; listening is left to the caller.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Reads byte-wise from a connection with a bounded wait per read.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    bool byte(char& c) {
        // Bytes read past the end of one request stay buffered for the next on the same
        // connection. A ten-second wait, an error and a close all return false.
        if (pos_ == buf_.size()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            char tmp[65536];
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf_.assign(tmp, static_cast<size_t>(n));
            pos_ = 0;
        }
        c = buf_[pos_++];
        return true;
    }
    bool line(std::string& out) {
        out.clear();
        char c;
        while (byte(c)) {
            out += c;
            if (out.ends_with("\r\n")) {
                out.resize(out.size() - 2);
                return true;
            }
        }
        return false;
    }
    bool exactly(size_t n, std::string& out) {
        char c;
        for (size_t i = 0; i < n; ++i) {
            if (!byte(c)) return false;
            out += c;
        }
        return true;
    }

private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The port is bound but never listened on, then released, so connecting to it should be refused. 0
// means no port was obtained.
int closed_port() {
    int port = 0;
    const int fd = listen_on_loopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

RawServer::RawServer(std::string answer) : RawServer(std::vector<Reply>{{std::move(answer)}}) {}

RawServer::RawServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    if (replies_.empty()) replies_.push_back({});
}

RawServer::~RawServer() {
    stop();
}

bool RawServer::start() {
    listen_fd_ = listen_on_loopback(port_);
    if (listen_fd_ < 0 || ::listen(listen_fd_, 16) != 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void RawServer::stop() {
    {
        std::lock_guard g(lock_);
        if (stopping_) return;
        stopping_ = true;
        // Ends the reads of connections still open; each thread closes its own socket.
        for (int fd : connection_fds_)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the accept thread's poll. The descriptor is closed only after the joins, so its number
    // cannot be reused while that thread still polls it.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // No connection is accepted any more: the list stays as it is.
    for (auto& t : connection_threads_)
        if (t.joinable()) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

void RawServer::serve() {
    for (;;) {
        {
            std::lock_guard g(lock_);
            if (stopping_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard g(lock_);
        // stop() may have walked the socket list since the poll; a connection added now would miss
        // its shutdown and hold up the join.
        if (stopping_) {
            ::close(fd);
            return;
        }
        const size_t slot = connection_fds_.size();
        connection_fds_.push_back(fd);
        connection_threads_.emplace_back([this, slot] { serve_connection(slot); });
    }
}

void RawServer::serve_connection(size_t slot) {
    int fd;
    {
        std::lock_guard g(lock_);
        fd = connection_fds_[slot];
    }
    Reader r(fd);
    for (;;) {
        Capture c;
        c.connection = static_cast<int>(slot) + 1;
        std::string line;
        long long length = 0;
        bool any = false;
        while (r.line(line)) {
            any = true;
            c.head += line + "\r\n";
            if (line.empty()) break;
            const std::string l = lower(line);
            if (l.starts_with("transfer-encoding:") && l.find("chunked") != std::string::npos)
                c.chunked = true;
            // 15 is the length of "content-length:", and atoll skips the space after it. Without
            // the header the length stays 0 and the body is empty.
            if (l.starts_with("content-length:")) length = std::atoll(l.c_str() + 15);
        }
        if (!any) break;  // the client closed (or left idle) a connection between requests
        bool ok = false;
        if (c.chunked) {
            while (r.line(line)) {
                // Sizes are hexadecimal: "1a" means 26 bytes, and parsing stops at a chunk
                // extension.
                const size_t size = std::strtoull(line.c_str(), nullptr, 16);
                if (size == 0) {
                    ok = r.line(line) && line.empty();  // no trailers expected
                    break;
                }
                c.chunk_sizes.push_back(size);
                std::string crlf;
                if (!r.exactly(size, c.body) || !r.exactly(2, crlf) || crlf != "\r\n") break;
            }
        } else {
            ok = r.exactly(static_cast<size_t>(std::max(0LL, length)), c.body);
        }
        c.complete = ok;
        Reply reply;
        {
            std::lock_guard g(lock_);
            // The last reply repeats: with 3 replies, five requests get numbers 0, 1, 2, 2, 2. An
            // incomplete request also uses one up, though it is not answered.
            reply = replies_[std::min(served_++, replies_.size() - 1)];
            // Queued before the answer goes out, so a client that has its answer can rely on the
            // capture being there.
            captures_.push_back(std::move(c));
        }
        ready_.notify_all();
        if (!ok) break;
        if (!reply.answer.empty())
            (void)::send(fd, reply.answer.data(), reply.answer.size(), MSG_NOSIGNAL);
        if (reply.answer.empty() || !reply.keep_open) break;
    }
    // Closing and marking the slot under one lock keeps stop() from shutting down a number the
    // system has already given to another socket.
    std::lock_guard g(lock_);
    ::close(fd);
    connection_fds_[slot] = -1;
}

std::optional<RawServer::Capture> RawServer::next(std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    if (!ready_.wait_for(g, timeout, [&] { return !captures_.empty(); })) return std::nullopt;
    Capture c = std::move(captures_.front());
    captures_.erase(captures_.begin());
    return c;
}

}  // namespace quilm_test

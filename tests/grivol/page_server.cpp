#include "grivol/page_server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

namespace grivol_test {

std::string pages_dir() {
    return std::string(QUILM_SOURCE_DIR) + "/tests/grivol/pages";
}

// The result is at least the size asked for: the last paragraph and the closing part may go beyond
// it. The title stands at the front and og:image at the very end.
std::string big_page(size_t bytes) {
    std::string page = "<html><head><title>Big page</title></head><body>\n";
    size_t n = 0;
    while (page.size() < bytes) {
        page += "<p class=\"c" + std::to_string(n % 7) + "\">Paragraph " + std::to_string(n) +
                " with <a href=\"/x/" + std::to_string(n) + "\">a link</a> and some text.</p>\n";
        ++n;
    }
    page += "<meta property=\"og:image\" content=\"/img/big.png\"></body></html>";
    return page;
}

// Gives exactly the size asked for, as long as head and tail fit in it; a smaller size gives just
// those two. A paragraph is 57 bytes, so at most 56 spaces fill the gap before the tail.
std::string sized_page(size_t bytes) {
    const std::string head = "<html><head><title>Sized page</title></head><body>\n";
    const std::string tail =
        "<script id=\"c\" type=\"application/json\">{\"title\":\"At the end\"}</script>"
        "</body></html>";
    std::string page = head;
    const std::string paragraph = "<p>Some words to fill the page with, and a few more.</p>\n";
    while (page.size() + paragraph.size() + tail.size() <= bytes) page += paragraph;
    // The rest, short of a paragraph, as spaces.
    if (page.size() + tail.size() < bytes) page.append(bytes - page.size() - tail.size(), ' ');
    page += tail;
    return page;
}

PageServer::PageServer() : server_(std::make_unique<httplib::Server>()) {}

PageServer::~PageServer() {
    stop();
}

std::string PageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, so a test can read it while handlers add more.
std::vector<std::multimap<std::string, std::string>> PageServer::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

void PageServer::add_page(const std::string& name, std::string body) {
    pages_[name] = std::move(body);
}

bool PageServer::start() {
    server_->Get(R"(/m/([A-Za-z0-9_.-]+))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     auto it = pages_.find(req.matches[1].str());
                     if (it == pages_.end()) {
                         res.status = 404;
                         return;
                     }
                     res.set_content(it->second, "text/html; charset=utf-8");
                 });
    // Runs before a route is chosen, so requests that end in 404 are recorded too. Unhandled
    // passes the request on to the routes; names are stored in lower case, and the multimap keeps
    // repeated headers.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::multimap<std::string, std::string> headers;
        for (const auto& [name, value] : req.headers) {
            std::string lower;
            for (char c : name)
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            headers.emplace(lower, value);
        }
        std::lock_guard g(lock_);
        requests_.push_back(std::move(headers));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get(R"(/p/([A-Za-z0-9_.-]+))",
                 [](const httplib::Request& req, httplib::Response& res) {
                     std::ifstream in(pages_dir() + "/" + req.matches[1].str(), std::ios::binary);
                     if (!in) {
                         res.status = 404;
                         return;
                     }
                     std::stringstream all;
                     all << in.rdbuf();
                     res.set_content(all.str(), "text/html; charset=utf-8");
                 });
    server_->Get(R"(/status/(\d+)/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        res.set_content(req.matches[2].str(), "text/plain");
    });
    server_->Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        // The byte E9 opens a three-byte sequence in UTF-8, but "<" follows it, so the body is not
        // valid UTF-8.
        res.set_content(std::string("<title>caf\xe9</title>"), "text/html");
    });
    server_->Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", req.get_param_value("to"));
    });
    server_->Get("/big", [](const httplib::Request& req, httplib::Response& res) {
        const size_t kib = std::stoul(req.get_param_value("kib"));
        res.set_content(big_page(kib << 10), "text/html");
    });
    server_->Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(sized_page(std::stoul(req.get_param_value("bytes"))), "text/html");
    });
    // Counts down by redirects: /hops/2 leads to /hops/1 and /hops/0, so n redirects take n + 1
    // requests.
    server_->Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1].str());
        if (left == 0) {
            res.set_content("<html><head><title>After the hops</title></head></html>", "text/html");
            return;
        }
        res.status = 302;
        res.set_header("Location", "/hops/" + std::to_string(left - 1));
    });
    server_->Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
            {
                // The lock covers only the flag; held during the write, a slow reader would block
                // requests() and stop().
                std::lock_guard g(lock_);
                if (stopping_) return false;
            }
            const std::string chunk(16 << 10, 'x');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    server_->Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
            const std::string start = "<html><head>";
            if (!sink.write(start.data(), start.size())) return false;
            std::unique_lock g(lock_);
            // Waiting releases the lock, so other handlers and stop() can go on.
            stopping_cv_.wait_for(g, std::chrono::seconds(20), [this] { return stopping_; });
            return false;
        });
    });
    // Bound before the thread starts, so the port is known when start() returns and url() can use
    // it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Returning earlier could let stop() come before the listener runs.
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PageServer::stop() {
    {
        // The flag is set under the lock so that a /silent handler cannot miss it between its
        // check and its wait.
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    // Not joinable if start() never got as far as the thread or stop() has already run, so the
    // destructor may call this again.
    if (thread_.joinable()) thread_.join();
}

}  // namespace grivol_test

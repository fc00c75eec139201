#pragma once
// A web server on 127.0.0.1 for the clipper's tests (cpp-httplib):
//   /p/<name>            the saved page tests/grivol/pages/<name>, as text/html
//   /status/<code>/<b>   status <code> with body <b>
//   /bytes/<code>        status <code> with a body that is not UTF-8
//   /redirect?to=<url>   302 to <url>
//   /big?kib=<n>         a page of <n> KiB of paragraphs with a title
//   /sized?bytes=<n>     a page of exactly <n> bytes (at least 200): the title "Sized page",
//                        paragraphs, and at its very end a script block id="c" holding
//                        {"title":"At the end"}
//   /hops/<n>            302 to /hops/<n-1>; /hops/0 is a page titled "After the hops"
//   /endless             a body that never ends
//   /silent              the head, then nothing until the server stops
//   /m/<name>            a page given to add_page
// It keeps the headers of every request.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace grivol_test {

class PageServer {
public:
    PageServer();
    ~PageServer();
    bool start();
    void stop();
    std::string url(const std::string& path) const;
    // Serves `body` as text/html at /m/<name>; call before start.
    void add_page(const std::string& name, std::string body);
    // The headers of each request so far, names in lower case.
    std::vector<std::multimap<std::string, std::string>> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<std::multimap<std::string, std::string>> requests_;
    std::map<std::string, std::string> pages_;
};

// The folder of the saved pages.
std::string pages_dir();

// A page of `bytes` bytes or a little more: a head with a title, then paragraphs.
std::string big_page(size_t bytes);

// The page /sized serves: exactly `bytes` bytes (at least 200).
std::string sized_page(size_t bytes);

}  // namespace grivol_test

// grivol::clip against pages served from 127.0.0.1: what each source of a value gives, in which
// order the sources win, the request as it goes out, and every way the fetch can fail.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "grivol/lib.h"
#include "grivol/page_server.h"
#include "grivol/support.h"
#include "http/http.h"
#include "support/raw_server.h"
#include "support/sync_server.h"
#include "support/temp_dir.h"
#include "support/tls_files.h"

namespace {

using grivol::ClipOptions;
using grivol::ClipResult;
using grivol::CustomParser;
using grivol::KError;
using grivol_test::CapturedLog;
using grivol_test::PageServer;
using grivol_test::rule;
using namespace std::chrono_literals;

// The parser file of this program: set before main, so before any clip loads it.
const bool PARSER_FILE_SET = [] {
    // setenv's last argument is 1, so this path replaces a GRIVOL_PARSERS value inherited from the
    // shell. The lambda runs while the namespace-scope constant is initialised, and its result is
    // kept so that SetUp can fail the test if the variable was not set.
    const std::string path = std::string(QUILM_SOURCE_DIR) + "/tests/grivol/parsers_for_tests.yaml";
    return ::setenv("GRIVOL_PARSERS", path.c_str(), 1) == 0;  // NOLINT(concurrency-mt-unsafe)
}();

// gtest builds a new fixture for each test, so a TEST_F gets its own page server, port and request
// list. The server is stopped by PageServer's destructor when the fixture goes away.
class Clip : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can rely on a listening
    // server and on the parser file's path being set.
    void SetUp() override {
        ASSERT_TRUE(PARSER_FILE_SET);
        ASSERT_TRUE(server_.start());
    }
    // The page's address with "localhost" or the IP address as its host.
    std::string local(const std::string& path) const {
        std::string u = server_.url(path);
        return u.replace(u.find("127.0.0.1"), 9, "localhost");
    }
    PageServer server_;
};

// The quotes keep an empty value apart from an absent one: an empty string shows as two quote
// marks, nullopt as null. Several rows below depend on that difference.
std::string show(const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : "null";
}

// Each row is one clip of one page. The rules are built first and then combined in the table, so a
// row shows only which rules take part and what must come out.
TEST_F(Clip, ValuesFromEachSource) {
    CustomParser bad_selector = rule("");
    bad_selector.selector_title = "!!";

    // Both rules apply to localhost, one by the partial domain "local" and one by the full name.
    // The second one's title replaces the first one's, while its description path leads nowhere
    // and must leave "Desc A" standing.
    CustomParser two_json_a = rule("local");
    two_json_a.re_json = R"re(id="a"[^>]*>(?P<json>[^<]*)</script>)re";
    two_json_a.jpath_title = std::vector<std::string>{"page", "name"};
    two_json_a.jpath_desc = std::vector<std::string>{"d"};
    CustomParser two_json_b = rule("localhost");
    two_json_b.re_json = R"re(id="b"[^>]*>(?P<json>[^<]*)</script>)re";
    two_json_b.jpath_title = std::vector<std::string>{"items", "0", "t"};
    two_json_b.jpath_desc = std::vector<std::string>{"missing"};
    // The path stops at "page", one step short of the "page", "name" path used above. The row
    // expects the title tag and the meta description, as if the rule were not there.
    CustomParser json_not_text = rule("");
    json_not_text.re_json = R"re(id="a"[^>]*>(?P<json>[^<]*)</script>)re";
    json_not_text.jpath_title = std::vector<std::string>{"page"};

    // The pattern does not occur in the address, so the replacement changes nothing. The row
    // expects og:image to be used, not the page's own address as an image.
    CustomParser unchanged_rewrite = rule("");
    unchanged_rewrite.re_image = std::pair<std::string, std::string>{"no-such-text", "x"};
    CustomParser rewrite = rule("");
    rewrite.re_image = std::pair<std::string, std::string>{R"(^.*/p/(?P<name>[a-z]+)\.html$)",
                                                           "https://img.example/$name.png"};
    // Here the pattern does match, but it puts back the same text. Together with the rule that
    // matches nothing, it shows that the result must differ from the address to count, not merely
    // that the pattern matched.
    CustomParser identity_rewrite = rule("");
    identity_rewrite.re_image = std::pair<std::string, std::string>{"(.+)", "$1"};

    CustomParser caller = rule("local");
    caller.selector_title = "h1.from-caller";
    // This selector finds a heading whose text is empty. The expected title is an empty string,
    // not null, so a match without text still ends the search.
    CustomParser blank_heading = rule("");
    blank_heading.selector_title = "h1#blank";
    CustomParser lead = rule("");
    lead.selector_desc = "p.lead";
    // Same selector as the caller's rule above, but the domain is in capitals. The row expects the
    // parser file's title, so this rule must not apply to localhost.
    CustomParser upper_case = rule("LOCALHOST");
    upper_case.selector_title = "h1.from-caller";
    // "127" is the start of the address's host, yet the row expects the default title: a domain is
    // not matched against a host given as an IP address.
    CustomParser ip_rule = rule("127");
    ip_rule.selector_title = "h1.from-caller";

    struct Case {
        const char* name;
        std::string page;
        bool by_name;  // "localhost" rather than 127.0.0.1
        std::vector<CustomParser> rules;
        ClipResult want;
        // The exact number of log lines the clip may leave. A row with 0 also fails on a warning
        // nobody expected.
        size_t warnings;
    };
    // In the expected results {} and std::nullopt both mean that no value was found, while ""
    // means that an empty one was. The order is title, description, image address.
    const std::vector<Case> cases = {
        {"spaced title", "spaced.html", false, {}, {"Some page", std::nullopt, std::nullopt}, 0},
        {"escaped ampersand", "fish.html", false, {}, {"Fish &amp; Chips", {}, {}}, 0},
        {"meta description and relative og:image",
         "about.html",
         false,
         {},
         {"About", "About us", "/img/a.png"},
         0},
        {"description from inner HTML",
         "about.html",
         false,
         {lead},
         {"About", "Lead <b>text</b> &lt;here&gt;&nbsp;", "/img/a.png"},
         0},
        {"og:image without a value, then twitter:image",
         "fallback.html",
         false,
         {},
         {"Fallback", {}, "https://cdn.example/t.png"},
         0},
        {"empty title", "empty_title.html", false, {}, {"", {}, {}}, 0},
        {"an empty first match ends the search",
         "empty_title.html",
         false,
         {blank_heading},
         {"", {}, {}},
         0},
        {"later JSON block wins, over the title tag",
         "json.html",
         true,
         {two_json_a, two_json_b},
         {"zero", "Desc A", {}},
         0},
        {"JSON path to a non-text changes nothing",
         "json.html",
         false,
         {json_not_text},
         {"Title tag", "Meta description", {}},
         0},
        {"unchanged rewrite falls back to selectors",
         "about.html",
         false,
         {unchanged_rewrite},
         {"About", "About us", "/img/a.png"},
         0},
        {"identity rewrite sets nothing",
         "about.html",
         false,
         {identity_rewrite},
         {"About", "About us", "/img/a.png"},
         0},
        {"rewrite wins over og:image",
         "about.html",
         false,
         {unchanged_rewrite, rewrite},
         {"About", "About us", "https://img.example/about.png"},
         0},
        {"caller rule over file rule",
         "precedence.html",
         true,
         {caller},
         {"Caller", {}, "/img/hero.png"},
         0},
        {"file rule over default", "precedence.html", true, {}, {"File", {}, "/img/hero.png"}, 0},
        {"default for an address by IP",
         "precedence.html",
         false,
         {ip_rule},
         {"Default", {}, {}},
         0},
        {"domain is case-sensitive",
         "precedence.html",
         true,
         {upper_case},
         {"File", {}, "/img/hero.png"},
         0},
        {"bad selector warns and is left out",
         "fish.html",
         false,
         {bad_selector},
         {"Fish &amp; Chips", {}, {}},
         1},
    };
    for (const auto& c : cases) {
        // The log is made inside the loop and taken right after the clip, so the number of lines
        // belongs to this row alone.
        CapturedLog log;
        const std::string url = c.by_name ? local("/p/" + c.page) : server_.url("/p/" + c.page);
        auto got = grivol::clip(url, c.rules, CapturedLog::options());
        // Fatal, because the lines below read through got; it ends the whole table at the first
        // clip that fails. The comparisons after it are not fatal, so one run can show several
        // wrong values.
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_EQ(show(got->title), show(c.want.title)) << c.name;
        EXPECT_EQ(show(got->description), show(c.want.description)) << c.name;
        EXPECT_EQ(show(got->image_url), show(c.want.image_url)) << c.name;
        const auto lines = log.take();
        EXPECT_EQ(lines.size(), c.warnings) << c.name;
        if (c.warnings == 1) {
            EXPECT_EQ(lines[0].text, "grivol::clip() -- cannot parse selector !!");
            EXPECT_EQ(lines[0].level, grivol::LogLevel::Warn);
        }
    }
}

// Three rules, each broken at a different step: a JSON pattern that does not compile, an image
// pattern that does not compile, and a good pattern whose block is not valid JSON. None of them
// may cost the page its title.
TEST_F(Clip, BrokenRulesWarnAndTheClipGoesOn) {
    CustomParser bad_json_pattern = rule("");
    bad_json_pattern.re_json = "(unclosed";
    CustomParser bad_image_pattern = rule("");
    // The range runs backwards, from z to a, which a regex compiler rejects.
    bad_image_pattern.re_image = std::pair<std::string, std::string>{"[z-a]", "x"};
    CustomParser bad_block = rule("");
    bad_block.re_json = R"re(id="c"[^>]*>(?P<json>[^<]*)</script>)re";
    bad_block.jpath_title = std::vector<std::string>{"broken"};
    CapturedLog log;
    auto got =
        grivol::clip(server_.url("/p/json.html"), {bad_json_pattern, bad_image_pattern, bad_block},
                     CapturedLog::options());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->title, "Title tag");
    const auto lines = log.take();
    // Fatal, since the checks below index three lines. They also fix the order of the warnings:
    // the JSON pattern, the image pattern, then the JSON block.
    ASSERT_EQ(lines.size(), 3u);
    // The two pattern messages differ: for re_json the pattern follows "bad regex" after a space,
    // for re_image after a colon. Only the start is compared, which leaves the wording of the
    // regex error itself free.
    EXPECT_TRUE(lines[0].text.starts_with("grivol::clip() -- bad regex (unclosed: "))
        << lines[0].text;
    EXPECT_TRUE(lines[1].text.starts_with("grivol::clip() -- bad regex: [z-a]: ")) << lines[1].text;
    EXPECT_EQ(lines[2].text, "grivol::clip() -- error parsing JSON returned from re_json block: " +
                                 *bad_block.re_json);
}

// A pattern that backtracks without end over a 1 MiB page stops at its budget and counts as no
// match; the clip then goes on to the selectors.
TEST_F(Clip, RunawayPatternCountsAsNoMatch) {
    CustomParser runaway = rule("");
    // A run of text can be split into ones and twos in very many ways: 5 characters already have 8
    // splits, and the number grows like the Fibonacci series. The page from /big never has three
    // newlines in a row, so no split leads to a match and the engine would have to try them all.
    runaway.re_json = R"((?P<json>(?:.|..)*\n\n\n))";
    runaway.jpath_title = std::vector<std::string>{};
    CapturedLog log;
    // The clip runs on another thread so that the wait below can report a pattern that does not
    // stop. The lambda borrows runaway, which is declared before the future and so outlives it; a
    // future from std::async waits for its task when destroyed.
    auto run = std::async(std::launch::async, [&] {
        return grivol::clip(server_.url("/big?kib=1024"), {runaway}, CapturedLog::options());
    });
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the pattern did not stop";
    auto got = run.get();
    ASSERT_TRUE(got) << got.error().display();
    // This title comes from the page's title tag, so the clip went on after the pattern gave up.
    EXPECT_EQ(got->title, "Big page");
    EXPECT_EQ(CapturedLog::count(log.take(), "stopped at its match limit"), 1u);
}

// Clips share nothing but the parser file's rules: many at once each get their own page's
// values (and the sanitizer builds see no race in the parsers underneath).
TEST_F(Clip, ConcurrentClipsAreIndependent) {
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"about.html", "About"}, {"fish.html", "Fish &amp; Chips"}, {"spaced.html", "Some page"}};
    std::vector<std::future<int>> runs;
    // Six tasks of five clips. Task t starts at page t % 3 and moves on by one: task 0 asks for
    // about, fish, spaced, about, fish, while task 1 starts at fish. Different pages are therefore
    // in flight at the same time.
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop changes it while the task runs. The rest is borrowed, and
        // pages is declared before the futures, so it is still there when they are waited for.
        runs.push_back(std::async(std::launch::async, [&, t] {
            int right = 0;
            for (int i = 0; i < 5; ++i) {
                const auto& [page, title] = pages[static_cast<size_t>(t + i) % pages.size()];
                auto got = grivol::clip(server_.url("/p/" + page), {});
                // Adds 1 for a clip that succeeded with the right title and 0 otherwise, so a
                // failed fetch lowers the count instead of being read through.
                right += got && got->title == title;
            }
            return right;
        }));
    }
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(r.get(), 5);
    }
}

// The request as it reaches the server: the four headers in order with their exact values, no
// credentials or cookies, and a redirect followed.
TEST(ClipRequest, HeadersInOrderAndRedirectFollowed) {
    const std::string page = "<title>Moved here</title>";
    // Scripted answers for the two requests. The first has no body and points to /next; the
    // second's Content-Length is taken from the page, 25 bytes here, so it stays right if the
    // page's text changes.
    quilm_test::RawServer server({
        {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page},
    });
    ASSERT_TRUE(server.start());
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    auto got = grivol::clip(origin + "/first?a=1", {});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->title, "Moved here");
    // Each entry ends with the line break, so a header with anything added to its value is not
    // found.
    const char* const want_lines[] = {
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:54.0) Gecko/20100101 "
        "Firefox/54.0\r\n",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n",
        "Accept-Language: en-US,en;q=0.5\r\n",
        "Cache-Control: max-age=0\r\n",
    };
    // The same checks run on the redirected request, which shows that the headers are sent again
    // and not only with the first one.
    for (const char* want_path : {"GET /first?a=1 HTTP/1.1\r\n", "GET /next HTTP/1.1\r\n"}) {
        auto capture = server.next(5s);
        ASSERT_TRUE(capture) << want_path;
        const std::string& head = capture->head;
        EXPECT_TRUE(head.starts_with(want_path)) << head;
        // The request line stands at position 0, so a header found in the head always lies beyond
        // it and the first comparison needs no special case.
        size_t last = 0;
        for (const char* line : want_lines) {
            const size_t at = head.find(line);
            // Must come before the order check: npos is the largest size_t, so a missing header
            // would otherwise pass as coming after the last one.
            ASSERT_NE(at, std::string::npos) << line << "\n" << head;
            EXPECT_GT(at, last) << "out of order: " << line << "\n" << head;
            last = at;
        }
        // The line break in front ties each name to the start of a header line, so the same text
        // inside another header's value does not count.
        for (const char* never : {"\r\nCookie:", "\r\nAuthorization:", "\r\nAccept-Encoding:"})
            EXPECT_EQ(head.find(never), std::string::npos) << never << "\n" << head;
    }
}

// For an HTTP error the display is the status's reason and then the body. 599 has no known reason
// and shows "unknown"; an empty body leaves the text ending in a colon and a space.
TEST_F(Clip, FailedAnswers) {
    struct Case {
        std::string path;
        KError::Kind kind;
        std::string display;
        size_t error_lines;
    };
    // The two /bytes rows send the same invalid UTF-8. Under 200 the body is the result, so the
    // clip fails as an Io error. Under 410 the status decides the kind, the body is shown as
    // <unknown>, and one line is logged at error level.
    const std::vector<Case> cases = {
        {"/status/404/gone", KError::Kind::Http, "http error (Not Found): gone", 0},
        {"/status/599/odd", KError::Kind::Http, "http error (unknown): odd", 0},
        {"/status/500/", KError::Kind::Http, "http error (Internal Server Error): ", 0},
        {"/bytes/200", KError::Kind::Io, "io error: stream did not contain valid UTF-8", 0},
        {"/bytes/410", KError::Kind::Http, "http error (Gone): <unknown>", 1},
        {"/p/no-such-page.html", KError::Kind::Http, "http error (Not Found): ", 0},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        auto got = grivol::clip(server_.url(c.path), {}, CapturedLog::options());
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().kind(), c.kind) << c.path;
        EXPECT_EQ(got.error().display(), c.display) << c.path;
        const auto lines = log.take();
        EXPECT_EQ(lines.size(), c.error_lines) << c.path;
        if (c.error_lines) {
            EXPECT_EQ(lines[0].level, grivol::LogLevel::Error);
        }
    }
}

// A socket that listens but never accepts, its queue already full: a connection to it is never
// made.
class Unanswered {
public:
    // The port in the address is 0, so the system picks a free one and getsockname reads it back.
    // If a step fails, port_ stays 0, which the test checks before using the address.
    Unanswered() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Even with a backlog of 0 the kernel may take a connection or so into the queue, hence
        // several fillers. They are non-blocking because a connect that finds the queue full would
        // otherwise hang here.
        for (int i = 0; i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        // Non-blocking connects return before the handshake is done; this gives them time to take
        // their places in the queue.
        std::this_thread::sleep_for(50ms);
    }
    // The fillers must stay open until here: they are what keeps the queue full while the test's
    // own connection is tried.
    ~Unanswered() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(Clip, FetchLimitsAreIoErrors) {
    using Clock = std::chrono::steady_clock;
    Unanswered unanswered;
    ASSERT_NE(unanswered.port(), 0);
    // The two time-outs differ so that the number in the message shows which limit ended the
    // fetch. 256 << 10 is 262144, the size the endless body's message names.
    ClipOptions quick;
    quick.connect_timeout = 200ms;
    quick.stall_timeout = 300ms;
    quick.max_body_size = 256 << 10;
    struct Case {
        const char* name;
        std::string url;
        // Compared with the whole display text, not with a part of it.
        std::string display_part;
    };
    // /silent sends the first 12 bytes of a page and then nothing, so the connection is made and
    // only the stall limit can end the wait. /endless keeps sending, so only the size limit can.
    const std::vector<Case> cases = {
        {"no connection", "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/",
         "io error: timed out: no connection to the server within 200 ms"},
        {"silent after the head", server_.url("/silent"),
         "io error: timed out: no data from the server for 300 ms"},
        {"endless body", server_.url("/endless"),
         "io error: the answer's body is larger than 262144 bytes"},
        {"refused", "http://127.0.0.1:" + std::to_string(quilm_test::closed_port()) + "/",
         "io error: Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        auto got = grivol::clip(c.url, {}, quick);
        const auto took = Clock::now() - t0;
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), KError::Kind::Io) << c.name << ": " << got.error().display();
        EXPECT_EQ(got.error().display(), c.display_part) << c.name;
        // Far above the limits set here, yet below the 20 seconds after which /silent gives up by
        // itself, so a clip that merely waited for the server would fail.
        EXPECT_LT(took, 10s) << c.name;
    }
}

// The bounds a clip has when the caller gives none. The time-outs are too long to wait out in a
// test: their values are what is checked, and FetchLimitsAreIoErrors shows that a clip applies
// the values it is given.
TEST(ClipDefaults, BoundsOfAFetch) {
    const ClipOptions defaults;
    EXPECT_EQ(defaults.connect_timeout, 10s);
    EXPECT_EQ(defaults.stall_timeout, 30s);
    // 10 << 20 is 10485760, the number that the refusal of a too large page names in the next
    // test.
    EXPECT_EQ(defaults.max_body_size, size_t{10} << 20);
}

// Without options a page of exactly 10 MiB is taken, and its rule's pattern still reaches the
// block at its very end within the pattern's default bounds; one byte more is refused as the
// fetch's limit.
TEST_F(Clip, DefaultBodyCapTakesTenMiBAndNotAByteMore) {
    CustomParser json_block = rule("");
    json_block.re_json = R"re(<script id="c"[^>]*>(?P<json>[^<]*)</script>)re";
    json_block.jpath_title = std::vector<std::string>{"title"};
    constexpr size_t cap = size_t{10} << 20;
    // Checks the page maker before the clip, so a page of the wrong size is not mistaken for a
    // wrong limit.
    ASSERT_EQ(grivol_test::sized_page(cap).size(), cap);
    ASSERT_EQ(grivol_test::sized_page(cap + 1).size(), cap + 1);

    CapturedLog log;
    auto whole = grivol::clip(server_.url("/sized?bytes=" + std::to_string(cap)), {json_block},
                              CapturedLog::options());
    ASSERT_TRUE(whole) << whole.error().display();
    // The page's title tag says "Sized page"; this text is only in the JSON block, so it proves
    // that the pattern reached the end of the page.
    EXPECT_EQ(whole->title, "At the end");
    EXPECT_EQ(CapturedLog::count(log.take(), "match limit"), 0u);

    auto over = grivol::clip(server_.url("/sized?bytes=" + std::to_string(cap + 1)), {json_block});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), KError::Kind::Io) << over.error().display();
    EXPECT_EQ(over.error().display(), "io error: the answer's body is larger than 10485760 bytes");
}

// Ten redirects are followed; the eleventh ends the clip without being followed.
TEST_F(Clip, TenRedirectsAreFollowedAndNoMore) {
    // Requests are counted from here on, as differences. /hops/10 leads down to /hops/0, which is
    // 10 redirects and 11 requests.
    const size_t before = server_.requests().size();
    auto ten = grivol::clip(server_.url("/hops/10"), {});
    ASSERT_TRUE(ten) << ten.error().display();
    EXPECT_EQ(ten->title, "After the hops");
    EXPECT_EQ(server_.requests().size(), before + 11);

    // /hops/11 is followed through /hops/1, again 11 requests. The answer to /hops/1 is the
    // eleventh redirect, so /hops/0 is never asked for.
    auto eleven = grivol::clip(server_.url("/hops/11"), {});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), KError::Kind::Boxed) << eleven.error().display();
    EXPECT_EQ(eleven.error().display(), "error: too many redirects");
    EXPECT_EQ(server_.requests().size(), before + 11 + 11) << "the last location is not asked";
}

TEST_F(Clip, OnlyWebAddressesAreFetched) {
    struct Case {
        const char* name;
        std::string url;
        // An empty text means that only the error's kind is checked.
        std::string display;
    };
    const std::vector<Case> cases = {
        {"file address", "file:///etc/hostname", ""},
        {"redirect to ftp", server_.url("/redirect?to=ftp://127.0.0.1/x"),
         "error: redirect to an address that is not http or https"},
        {"user name in the address", "http://user:secret@" + server_.url("/p/fish.html").substr(7),
         ""},
        {"redirect to an address with a password",
         server_.url("/redirect?to=http://u:p@127.0.0.1:1/"), ""},
    };
    for (const auto& c : cases) {
        const size_t before = server_.requests().size();
        auto got = grivol::clip(c.url, {});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), KError::Kind::Boxed)
            << c.name << ": " << got.error().display();
        if (!c.display.empty()) {
            EXPECT_EQ(got.error().display(), c.display) << c.name;
        }
        // Nothing reached the page server but the first hop of a redirect.
        const size_t hops = std::string_view(c.url).find("/redirect") != std::string::npos ? 1 : 0;
        EXPECT_EQ(server_.requests().size(), before + hops) << c.name;
    }
}

// https pages are fetched with the certificate checked against the trust file: an untrusted
// certificate or one for another name fails the fetch; a trusted one reaches the server (whose
// answer to an unknown page is an HTTP error, not a TLS one).
TEST(ClipTls, CertificatesAreChecked) {
    quilm_test::TempDir folder{"grivol-tls"};
    ASSERT_FALSE(folder.path().empty());
    const std::string& dir = folder.path();
    const auto files = quilm_test::make_tls_files(dir);
    // Has to come before the fatal check, which leaves the test: the folder is kept so that the
    // log named in the message can still be read.
    if (!files) folder.keep();
    ASSERT_TRUE(files) << "openssl failed, see " << dir << "/openssl.log";
    // The trust file is set apart from any one clip, so it is cleared again after the loop.
    quilm_core::http::set_trust_file(files->ca_cert);
    struct Case {
        const char* name;
        std::string cert, key;
        KError::Kind kind;
    };
    // The server has no such page, so even the trusted row fails, but with an Http error: the
    // request got through the TLS handshake. The other two rows end as Boxed, before any HTTP
    // status.
    const std::vector<Case> cases = {
        {"trusted", files->server_cert, files->server_key, KError::Kind::Http},
        {"untrusted", files->untrusted_cert, files->untrusted_key, KError::Kind::Boxed},
        {"another name", files->wrong_name_cert, files->wrong_name_key, KError::Kind::Boxed},
    };
    for (const auto& c : cases) {
        quilm_test::SyncServer::Options o;
        o.tls = true;
        o.cert_file = c.cert;
        o.key_file = c.key;
        // A new server for each row, since the certificate is given when the server is made.
        quilm_test::SyncServer server(o);
        ASSERT_TRUE(server.start()) << c.name;
        auto got = grivol::clip(
            "https://localhost:" + std::to_string(server.port()) + "/no-such-page", {});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().display();
    }
    quilm_core::http::set_trust_file(std::nullopt);
}

}  // namespace

// "clip" of a saved 1 MiB page from a local server, next to the bare work it rests on, in one
// run.
//
//   Clip1MiB  grivol::clip of the page with one caller rule (a title selector that matches
//             nothing, so the default selectors decide): the GET with the clipper's headers, the
//             UTF-8 check, the host rules, the parser file's rules (none), the document parse,
//             the five selectors and the inner HTML of the title. Bare: libcurl alone fetching
//             the same address into memory, modest parsing it, the same five selectors parsed and
//             run with the library alone, and modest's own serialisation of the title's
//             children.
//
// The bare side is the fair yardstick: the same fetch, the same parser and the same selectors give
// the same title, which the run checks, with nothing a hand-written clipper could leave out added
// (no header rules, no character check, no result object). Counters: ms and ms_bare per clip,
// and clip_vs_bare (clip time / bare time; the aim is at most 1.5). For stable figures:
// --benchmark_repetitions=3.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include <cstring>
#include <string>
#include <vector>

#include "grivol/lib.h"
#include "grivol/page_server.h"
#include "timing.h"

namespace {

using quilm_bench::check;
using quilm_bench::timed;

const char* const SELECTORS[] = {"h1.no-such-heading", "head title",
                                 R"(head meta[name="description"])", R"(meta[property="og:image"])",
                                 R"(meta[property="twitter:image"])"};

size_t keep(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

mystatus_t append(const char* data, size_t length, void* user) {
    static_cast<std::string*>(user)->append(data, length);
    return MyCORE_STATUS_OK;
}

// What the clip does, with the libraries alone; the title's inner HTML is the result.
std::string bare(const std::string& url) {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    check(curl_easy_perform(h) == CURLE_OK, "bare fetch");
    curl_easy_cleanup(h);

    myhtml_t* parser = myhtml_create();
    myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, parser);
    myhtml_parse(tree, MyENCODING_UTF_8, body.data(), body.size());
    mycss_t* css = mycss_create();
    mycss_init(css);
    mycss_entry_t* entry = mycss_entry_create();
    mycss_entry_init(css, entry);
    modest_finder_t* finder = modest_finder_create_simple();
    std::string title;
    for (const char* text : SELECTORS) {
        mystatus_t status = 0;
        mycss_selectors_list_t* list = mycss_selectors_parse(
            mycss_entry_selectors(entry), MyENCODING_UTF_8, text, std::strlen(text), &status);
        myhtml_collection_t* found = nullptr;
        modest_finder_by_selectors_list(finder, myhtml_tree_get_node_html(tree), list, &found);
        if (found && found->length > 0 && title.empty() && std::strcmp(text, "head title") == 0) {
            for (myhtml_tree_node_t* c = myhtml_node_child(found->list[0]); c;
                 c = myhtml_node_next(c))
                myhtml_serialization_tree_callback(c, append, &title);
        }
        myhtml_collection_destroy(found);
        mycss_selectors_list_destroy(mycss_entry_selectors(entry), list, true);
    }
    modest_finder_destroy(finder, true);
    mycss_entry_destroy(entry, true);
    mycss_destroy(css, true);
    myhtml_tree_destroy(tree);
    myhtml_destroy(parser);
    return title;
}

void BM_Clip1MiB(benchmark::State& state) {
    grivol_test::PageServer server;
    server.add_page("big.html", grivol_test::big_page(size_t{1} << 20));
    check(server.start(), "page server");
    const std::string url = server.url("/m/big.html");
    grivol::CustomParser rule;
    rule.selector_title = "h1.no-such-heading";
    const std::vector<grivol::CustomParser> rules = {rule};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    double clip_s = 0, bare_s = 0;
    for (auto _ : state) {
        std::string clip_title, bare_title;
        const double c = timed([&] {
            auto got = grivol::clip(url, rules);
            check(got && got->title, "clip");
            clip_title = *got->title;
        });
        const double b = timed([&] { bare_title = bare(url); });
        check(clip_title == bare_title, "the same title");
        clip_s += c;
        bare_s += b;
        state.SetIterationTime(c + b);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * clip_s / n;
    state.counters["ms_bare"] = 1e3 * bare_s / n;
    state.counters["clip_vs_bare"] = clip_s / bare_s;
}

BENCHMARK(BM_Clip1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

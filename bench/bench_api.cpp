// Requests per second of the API client against the local sync server, next to the same request
// made by libcurl directly, in one run.
//
// Two modes: over one kept-alive connection (the client's handle pool; bare libcurl with one
// reused easy handle) and over a new connection per request (no pool; bare libcurl with a new
// easy handle per request). The request is GET "/ping" with the client's standard headers,
// answered "true" by the server without routing, so the server's work is the same for both.
//
// Bare side: what a hand-written client needs for the same answer, no more: libcurl with the
// same headers and the same connection policy, the body read into memory and parsed as JSON
// (the client hands back the parsed value).
//
// A shared machine drifts between two benchmarks run one after the other, so each iteration
// times the client and the bare call alternately (order A B B A) and the figure that matters is
// the counter `api_vs_curl`: client time / bare libcurl time (target: at most 1.10). Counters
// req_per_s and req_per_s_bare are the two rates.
// For stable figures: --benchmark_repetitions=5 (the medians of the ratios are the result).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/api.h"
#include "config/config.h"
#include "support/sync_server.h"
#include "timing.h"

namespace {

using quilm_bench::timed;

namespace api = quilm_core::api;

quilm_test::SyncServer& server() {
    static auto* s = [] {
        auto* srv = new quilm_test::SyncServer();
        if (!srv->start()) std::abort();
        srv->inject("GET", "/ping", quilm_test::Fault::answer(200, "true"));
        (void)quilm_core::config::load_config(":null:");
        (void)quilm_core::config::merge(nlohmann::json{
            {"api", {{"endpoint", srv->origin()}, {"client_version_string", "bench-1.0"}}}});
        return srv;
    }();
    return *s;
}

size_t to_string(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The same request with libcurl alone: same headers, body read into memory and parsed.
class BareCurl {
public:
    BareCurl(bool reuse) : reuse_(reuse), url_(server().origin() + "/ping") {
        headers_ = curl_slist_append(headers_, "Authorization: Basic YWxpY2U6czNjcmV0");
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "X-Quilm-Client: bench-1.0/0.1.1");
        headers_ = curl_slist_append(headers_, "Accept:");
        if (reuse_) handle_ = curl_easy_init();
    }
    ~BareCurl() {
        if (handle_) curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    bool get() {
        CURL* h = reuse_ ? handle_ : curl_easy_init();
        std::string body;
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        const bool ok =
            curl_easy_perform(h) == CURLE_OK && nlohmann::json::parse(body, nullptr, false) == true;
        if (!reuse_) curl_easy_cleanup(h);
        return ok;
    }

private:
    bool reuse_;
    std::string url_;
    curl_slist* headers_ = nullptr;
    CURL* handle_ = nullptr;
};

void run(benchmark::State& state, bool reuse) {
    server();
    api::Api client(quilm_core::http::ClientOptions{.reuse_connections = reuse});
    client.set_auth("alice", "s3cret");
    BareCurl bare(reuse);
    double t_api = 0, t_curl = 0;
    bool ok = true;
    auto api_call = [&] { ok &= client.get<bool>("/ping", {}).value_or(false); };
    auto curl_call = [&] { ok &= bare.get(); };
    for (auto _ : state) {
        t_api += timed(api_call);
        t_curl += timed(curl_call);
        t_curl += timed(curl_call);
        t_api += timed(api_call);
    }
    if (!ok) state.SkipWithError("a request failed");
    const double n = 2.0 * static_cast<double>(state.iterations());
    state.counters["req_per_s"] = n / t_api;
    state.counters["req_per_s_bare"] = n / t_curl;
    state.counters["api_vs_curl"] = t_api / t_curl;
}

void BM_KeptAlive(benchmark::State& state) {
    run(state, true);
}
void BM_NewConnections(benchmark::State& state) {
    run(state, false);
}

BENCHMARK(BM_KeptAlive)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_NewConnections)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

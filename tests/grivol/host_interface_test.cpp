// The "clip" command as a host sends it: libquilm_core.so loaded with dlopen and started, the
// requests sent through the C interface, the replies read back as text. The core starts once
// per process, so this program holds this one test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "grivol/page_server.h"
#include "quilm-host/loader.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string reply(const quilm_host::Core& core) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string text;
    while (!core.take_reply(nullptr, text)) {
        if (Clock::now() > deadline) return "(no reply)";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text;
}

TEST(ClipCommand, ThroughTheCInterface) {
    namespace fs = std::filesystem;
    const quilm_test::TempDir folder{"grivol-host"};
    ASSERT_FALSE(folder.path().empty());
    const fs::path dir = folder.path();
    fs::create_directories(dir / "data");
    // No parser file: only the defaults and the host's rules.
    ::setenv("GRIVOL_PARSERS", (dir / "none.yaml").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    grivol_test::PageServer server;
    ASSERT_TRUE(server.start());

    quilm_host::Core core;
    std::string why;
    ASSERT_TRUE(core.load(QUILM_CORE_LIB, why)) << why;
    const json config = {{"config_file", ":null:"},
                         {"data_folder", (dir / "data").string()},
                         {"messaging",
                          {{"reqres", "inproc://clip"},
                           {"events", "inproc://clip-events"},
                           {"reqres_append_mid", false}}},
                         {"logging", {{"level", "info"}, {"file", "quilm.log"}}}};
    ASSERT_EQ(core.start(config.dump().c_str(), 1), 0) << core.last_error();
    auto send = [&](const json& request) {
        const std::string text = request.dump();
        return core.send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };

    ASSERT_EQ(send({"1", "clip", server.url("/status/404/gone"), json::array()}), 0);
    EXPECT_EQ(
        reply(core),
        R"({"id":"1","e":1,"d":{"message":"http error (Not Found): gone","type":"grivoy_error"}})");

    const json rules = {{{"domain", ""}, {"selector_title", "!!"}},
                        {{"domain", ""}, {"selector_desc", "p.lead"}}};
    ASSERT_EQ(send({"2", "clip", server.url("/p/about.html"), rules}), 0);
    EXPECT_EQ(
        reply(core),
        R"({"id":"2","e":0,"d":{"description":"Lead <b>text</b> &lt;here&gt;&nbsp;","image_url":"/img/a.png","title":"About"}})");

    // Both arguments are required, and a malformed rule list fails before anything is fetched.
    const size_t fetched = server.requests().size();
    ASSERT_EQ(send({"3", "clip", server.url("/p/about.html")}), 0);
    const json missing = json::parse(reply(core));
    EXPECT_EQ(missing["e"], 1);
    EXPECT_EQ(missing["d"]["type"], "json_error") << missing.dump();
    ASSERT_EQ(
        send(
            {"4", "clip", server.url("/p/about.html"), {{{"domain", "x"}, {"re_image", {"one"}}}}}),
        0);
    const json short_rewrite = json::parse(reply(core));
    EXPECT_EQ(short_rewrite["e"], 1);
    EXPECT_EQ(short_rewrite["d"]["type"], "json_error") << short_rewrite.dump();
    EXPECT_EQ(server.requests().size(), fetched);

    ASSERT_EQ(send({"5", "app:shutdown"}), 0);
    EXPECT_EQ(reply(core), R"({"id":"5","e":0,"d":{}})");

    // The clipper's warnings are the core's log lines, under the clipper's own name.
    std::ifstream in(dir / "data" / "quilm.log");
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    EXPECT_NE(log.find("[WARN][grivol] grivol::clip() -- cannot parse selector !!"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[WARN][grivol] Grivol -- error opening `parsers.yaml`: "),
              std::string::npos)
        << log;
}

}  // namespace

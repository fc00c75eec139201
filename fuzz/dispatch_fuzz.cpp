// One request through the command table, as the main loop hands it over: the input is the
// request text given to dispatch::process on a core started once, with an in-memory data folder
// and messaging channels of its own. Any text is handled without a crash, and a request that
// names its message id and command is answered exactly once, under its id.
//
// Left out are the commands that end the main loop or wipe the data ("app:shutdown",
// "app:wipe-*"), the clipper (it fetches the address it is given) and the commands that set the
// server addresses (later inputs would then reach that server). Every other command that talks
// to a server fails at once: no endpoint is configured.
//
// Time is skipped, not waited for: a pause between retries or before a logout returns at once,
// so that no input costs real seconds.

#include <atomic>
#include <string>
#include <string_view>

#include "config/config.h"
#include "dispatch/dispatch.h"
#include "drovane/drovane.h"
#include "env/env.h"
#include "fuzz.h"
#include "quilm/quilm.h"
#include "ravo/ravo.h"

namespace {

namespace env = quilm_core::env;

// The real clocks and files, with every wait ended at once by moving the clocks to its deadline.
class SkipEnv final : public env::Env {
public:
    env::WallTime wall_now() override { return env::real().wall_now() + skipped(); }
    env::MonoTime mono_now() override { return env::real().mono_now() + skipped(); }
    bool wait_until(env::MonoTime deadline, const env::StopFlag& stop) override {
        if (stop.raised()) return true;
        const auto ahead = deadline - mono_now();
        if (ahead > env::MonoClock::duration::zero()) skipped_ += ahead.count();
        return stop.raised();
    }

    quilm_core::Result<void> create_dir(const std::string& path) override {
        return files().create_dir(path);
    }
    quilm_core::Result<std::string> read_file(const std::string& path) override {
        return files().read_file(path);
    }
    quilm_core::Result<void> write_file_atomic(const std::string& path,
                                               std::string_view data) override {
        return files().write_file_atomic(path, data);
    }
    quilm_core::Result<void> remove_file(const std::string& path) override {
        return files().remove_file(path);
    }
    quilm_core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
        return files().list_dir(path);
    }
    quilm_core::Result<void> remove_dir_contents(const std::string& path) override {
        return files().remove_dir_contents(path);
    }
    quilm_core::Result<bool> exists(const std::string& path) override {
        return files().exists(path);
    }
    quilm_core::Result<uint64_t> file_size(const std::string& path) override {
        return files().file_size(path);
    }

private:
    static env::Env& files() { return env::real(); }
    env::MonoClock::duration skipped() const { return env::MonoClock::duration(skipped_.load()); }
    std::atomic<env::MonoClock::rep> skipped_{0};
};

constexpr std::string_view BASE = "inproc://fuzz-dispatch";

std::string channel(std::string_view suffix) {
    return std::string(BASE) + std::string(suffix);
}

struct Core {
    SkipEnv clock;
    std::shared_ptr<quilm_core::quilm::Quilm> quilm;

    Core() {
        namespace config = quilm_core::config;
        fuzz::check(config::load_config(":null:").has_value(), "no empty configuration");
        const ravo::Value settings = {
            {"data_folder", ":memory:"},
            {"messaging",
             {{"reqres", BASE}, {"events", channel("-events")}, {"reqres_append_mid", false}}}};
        fuzz::check(config::merge(settings).has_value(), "the settings do not merge");
        auto made = quilm_core::quilm::Quilm::make({}, &clock);
        fuzz::check(made.has_value(), "the core does not start");
        quilm = std::move(*made);
    }
};

Core& core() {
    static Core* started = new Core();  // never torn down: detached work may still use it
    return *started;
}

bool skipped(std::string_view cmd) {
    return cmd == "app:shutdown" || cmd.starts_with("app:wipe-") || cmd == "clip" ||
           cmd == "app:api:set-endpoint" || cmd == "app:api:set-old-endpoint";
}

std::vector<std::string> drain(const std::string& name) {
    std::vector<std::string> out;
    while (true) {
        auto got = drovane::recv_nb(name);
        if (!got) return out;
        const auto& message = *got;
        if (!message) return out;
        out.push_back(message->to_string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Core& c = core();
    const std::string text(fuzz::text_of(data, size));

    // The message id and the command exactly as processing reads them.
    std::optional<std::string> mid;
    if (auto request = ravo::parse_value(text)) {
        auto cmd = ravo::get<std::string>({"1"}, *request);
        if (cmd && skipped(*cmd)) return -1;  // kept out of the corpus
        if (auto id = ravo::get<std::string>({"0"}, *request); id && cmd) mid = *id;
    }

    auto processed = quilm_core::dispatch::process(c.quilm, text);
    const auto replies = drain(channel("-core-out"));
    drain(channel("-core-in"));
    drain(channel("-events"));
    if (!mid) return 0;

    fuzz::check(processed.has_value(), "a request with id and command failed to process");
    fuzz::check(replies.size() == 1, "a request was not answered exactly once");
    auto reply = ravo::parse_value(replies.front());
    fuzz::check(reply.has_value(), "a reply is not JSON");
    auto id = ravo::get<std::string>({"id"}, *reply);
    fuzz::check(id.has_value() && *id == *mid, "a reply carries another id");
    return 0;
}

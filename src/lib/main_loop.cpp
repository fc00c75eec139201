#include "lib/main_loop.h"

#include <string>
#include <system_error>
#include <thread>

#include "dispatch/dispatch.h"
#include "drovane/drovane.h"
#include "messaging/messaging.h"
#include "unicode/utf8.h"
#include "util/logger.h"
#include "util/thread.h"

namespace quilm_core::lib {

namespace {

constexpr const char* kTarget = "quilm_core::messaging";
constexpr const char* kTopTarget = "quilm_core";

// The body of one "dispatch:msg" thread. It owns its reference to the state object and its text.
void process_one(std::shared_ptr<quilm::Quilm> quilm, std::string text) {
    util::set_name("dispatch:msg");
    util::run_guarded("dispatch:msg", [&] {
        auto r = dispatch::process(quilm, text);
        if (!r) {
            QLOG_ERROR(kTopTarget, "dispatch::process() -- error processing: {}",
                       r.error().display());
        }
    });
}

}  // namespace

Result<void> run_main_loop(QuilmRef quilm) {
    using messaging::kShutdownText;
    messaging::Messenger messenger = messaging::Messenger::make();
    QLOG_INFO(kTarget, "messaging::start() -- main loop");
    QTRY(messaging::ui_event("messaging:ready", true));

    while (messenger.running) {
        auto received = drovane::recv(messenger.channel_in());
        if (!received) {
            QLOG_ERROR(kTarget, "messaging: problem polling remote socket: {}",
                       QError::boxed_message("KError", received.error().describe()).debug());
            continue;
        }
        QLOG_DEBUG(kTarget, "messaging: recv: {} ({})", messenger.channel_in(), received->size());
        const std::string_view bytes = received->view();
        if (auto bad = unicode::utf8_error(bytes)) {
            QLOG_ERROR(kTarget, "messaging: problem polling remote socket: {}",
                       QError::utf8(*bad).debug());
            continue;
        }
        if (bytes == kShutdownText) {
            messenger.running = false;
            continue;
        }
        try {
            std::thread(process_one, quilm, received->to_string()).detach();
        } catch (const std::system_error& e) {
            QLOG_ERROR(kTopTarget, "main::start() -- message processor: error spawning thread: {}",
                       e.code().message());
        } catch (...) {
            QLOG_ERROR(kTopTarget, "main::start() -- message processor: error spawning thread: {}",
                       util::describe_current_exception());
        }
    }

    QLOG_INFO(kTarget, "messaging::start() -- shutting down");
    return {};
}

}  // namespace quilm_core::lib

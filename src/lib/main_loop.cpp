/*
 * Receives from the input channel, checks the bytes and hands good text to a Runner. A failed
 * receive or bad text is logged and dropped, so once the loop runs only the shutdown text ends it.
 */
#include "lib/main_loop.h"

#include <string>

#include "drovane/drovane.h"
#include "messaging/messaging.h"
#include "unicode/utf8.h"
#include "util/logger.h"

namespace quilm_core::lib {

namespace {

constexpr const char* TARGET = "quilm_core::messaging";

}  // namespace

Result<void> run_main_loop(QuilmRef quilm, Spawn spawn) {
    using messaging::SHUTDOWN_TEXT;
    messaging::Messenger messenger = messaging::Messenger::make();
    QLOG_INFO(TARGET, "messaging::start() -- main loop");
    Runner runner(std::move(quilm), max_in_flight(), std::move(spawn));
    // Comes before the ready event, so the reserve exists before the host is told the core is
    // ready.
    QTRY(runner.start());
    QTRY(messaging::ui_event("messaging:ready", true));

    while (messenger.running) {
        auto received = drovane::recv(messenger.channel_in());
        if (!received) {
            QLOG_ERROR(TARGET, "messaging: problem polling remote socket: {}",
                       QError::boxed_message("KError", received.error().describe()).debug());
            continue;
        }
        QLOG_DEBUG(TARGET, "messaging: recv: {} ({})", messenger.channel_in(), received->size());
        const std::string_view bytes = received->view();
        if (auto bad = unicode::utf8_error(bytes)) {
            QLOG_ERROR(TARGET, "messaging: problem polling remote socket: {}",
                       QError::utf8(*bad).debug());
            continue;
        }
        // Matches the whole message; a longer text that merely contains it goes to the runner.
        if (bytes == SHUTDOWN_TEXT) {
            messenger.running = false;
            continue;
        }
        // Copied, as the message's thread can outlive this receive buffer.
        runner.hand(received->to_string());
    }

    QLOG_INFO(TARGET, "messaging::start() -- shutting down");
    return {};
}

}  // namespace quilm_core::lib

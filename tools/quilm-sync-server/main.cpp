// quilm-sync-server: the local sync server of the tests, standing alone for the demo and for
// trying the core by hand. Users, records and attachments live in memory until it stops.
//
//   quilm-sync-server PORT [--tls CERT KEY] [--poll-hold SECONDS]
//
// PORT 0 takes a free port. A long poll is held SECONDS (a fraction such as 1.5 too; 20 without
// the option). It prints "listening on <origin>" once it serves, then every request as it
// arrives (its line, its headers, an empty line), and stops on SIGINT or SIGTERM.
//
// A benchmark makes a large account here as a device would make a small one, then asks for the
// rest: POST /test/generate-notes with {"count": N}, as that user, gives the account N more
// notes copied from the ones it stored (see SyncServer::generate_notes); /sync/full and /sync
// then stream them without the server holding them.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sync_server.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: quilm-sync-server PORT [--tls CERT KEY] [--poll-hold SECONDS]\n");
    return 2;
}

bool number(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end && *end == '\0' && end != text && out >= lo && out <= hi;
}

bool seconds(const char* text, double hi, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && *end == '\0' && end != text && out >= 0 && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    quilm_test::SyncServer::Options options;
    long port = 0;
    if (!number(argv[1], 0, 65535, port)) return usage();
    options.port = static_cast<int>(port);
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls" && i + 2 < argc) {
            options.tls = true;
            options.cert_file = argv[++i];
            options.key_file = argv[++i];
        } else if (arg == "--poll-hold" && i + 1 < argc) {
            double s = 0;
            if (!seconds(argv[++i], 3600, s)) return usage();
            options.poll_hold = std::chrono::milliseconds(static_cast<long>(s * 1000));
        } else {
            return usage();
        }
    }

    // The signals are taken by sigwait below, not by handlers.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The request log is switched on once "listening on" is out, so that this line comes
    // first; requests that came sooner are written then.
    quilm_test::SyncServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "quilm-sync-server: cannot serve on port %ld\n", port);
        return 1;
    }
    std::printf("listening on %s\n", server.origin().c_str());
    std::fflush(stdout);
    server.set_log(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}

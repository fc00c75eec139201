#pragma once
// Loads libquilm_core.so the way a host application does: dlopen, then dlsym of every function
// declared in quilm_core.h. Used by the example host and by the black-box tests.

#include <dlfcn.h>
#include <quilm_core.h>

#include <string>

namespace quilm_host {

struct Core {
    void* handle = nullptr;
    decltype(&quilmc_start) start = nullptr;
    decltype(&quilmc_send) send = nullptr;
    decltype(&quilmc_recv) recv = nullptr;
    decltype(&quilmc_recv_event) recv_event = nullptr;
    decltype(&quilmc_free) free = nullptr;
    decltype(&quilmc_lasterr) lasterr = nullptr;
    decltype(&quilmc_free_err) free_err = nullptr;
    decltype(&drovane_send) channel_send = nullptr;
    decltype(&drovane_recv_nb) channel_recv_nb = nullptr;
    decltype(&drovane_free) channel_free = nullptr;

    // Loads the library at `path`; on failure returns false and says why in `error`.
    bool load(const std::string& path, std::string& error) {
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // Loading happens once, before the host starts a thread.
            const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe)
            error = why ? why : "dlopen failed";
            return false;
        }
        return bind(start, "quilmc_start", error) && bind(send, "quilmc_send", error) &&
               bind(recv, "quilmc_recv", error) && bind(recv_event, "quilmc_recv_event", error) &&
               bind(free, "quilmc_free", error) && bind(lasterr, "quilmc_lasterr", error) &&
               bind(free_err, "quilmc_free_err", error) &&
               bind(channel_send, "drovane_send", error) &&
               bind(channel_recv_nb, "drovane_recv_nb", error) &&
               bind(channel_free, "drovane_free", error);
    }

    // The last error text, or "" when there is none.
    std::string last_error() const {
        char* text = lasterr();
        if (text == nullptr) return {};
        std::string out(text);
        free_err(text);
        return out;
    }

    // The next event / reply (of the channel of `suffix` when not null), without waiting:
    // copied into `out` and released. False when there was none, or the receive failed.
    bool take_event(std::string& out) const {
        size_t len = 0;
        const uint8_t* buffer = recv_event(1, &len);
        return copy(buffer, len, out);
    }
    bool take_reply(const char* suffix, std::string& out) const {
        size_t len = 0;
        const uint8_t* buffer = recv(1, suffix, &len);
        return copy(buffer, len, out);
    }

private:
    bool copy(const uint8_t* buffer, size_t len, std::string& out) const {
        if (buffer == nullptr) return false;
        out.assign(reinterpret_cast<const char*>(buffer), len);
        free(buffer, len);
        return true;
    }

    template <class F>
    bool bind(F& slot, const char* name, std::string& error) {
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr) {
            error = std::string("missing symbol ") + name;
            return false;
        }
        slot = reinterpret_cast<F>(symbol);
        return true;
    }
};

}  // namespace quilm_host

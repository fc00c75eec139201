#include "env/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "env/fd.h"

namespace quilm_core::env {

namespace {

QError io_error(int code) {
    return QError(dyn_error::IoError::from_errno(code));
}

std::unexpected<QError> fail_errno() {
    return fail(io_error(errno));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

constexpr mode_t DIR_MODE = PRIVATE_DIR_MODE;
constexpr mode_t FILE_MODE = PRIVATE_FILE_MODE;

// The folder part of a name, for the temporary file beside it ("." for a bare name).
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// ---- StopFlag ----------------------------------------------------------------------------------

void StopFlag::raise() {
    std::lock_guard lock(mutex_);
    if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    cv_.notify_all();
    for (auto& wake : wakers_) wake();
}

StopFlag::Subscription::Subscription(const StopFlag& flag, std::function<void()> wake)
    : flag_(flag) {
    std::lock_guard lock(flag_.mutex_);
    it_ = flag_.wakers_.insert(flag_.wakers_.end(), std::move(wake));
}

StopFlag::Subscription::~Subscription() {
    std::lock_guard lock(flag_.mutex_);
    flag_.wakers_.erase(it_);
}

// ---- Env ---------------------------------------------------------------------------------------

int64_t Env::now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch())
        .count();
}

bool Env::sleep_for(MonoClock::duration d, const StopFlag& stop) {
    const MonoTime now = mono_now();
    // A deadline past the end of the clock means "no deadline".
    const MonoTime deadline = d > MonoTime::max() - now ? MonoTime::max() : now + d;
    return wait_until(deadline, stop);
}

// ---- the real environment ----------------------------------------------------------------------

class RealEnv final : public Env {
public:
    WallTime wall_now() override { return WallClock::now(); }
    MonoTime mono_now() override { return MonoClock::now(); }

    bool wait_until(MonoTime deadline, const StopFlag& stop) override {
        std::unique_lock lock(stop.mutex_);
        for (;;) {
            if (stop.raised()) return true;
            const MonoTime now = MonoClock::now();
            if (now >= deadline) return false;
            // Waits in slices of at most an hour: a far deadline would overflow the conversion
            // to the system's time format.
            const MonoTime slice =
                deadline - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : deadline;
            stop.cv_.wait_until(lock, slice);
        }
    }

    Result<void> create_dir(const std::string& path) override {
        // Folder by folder from the top, so that each one made here is the user's alone (0700,
        // whatever the umask): the core's folders hold the user's databases and attachments. A
        // folder that exists keeps its mode.
        if (path.empty()) return fail(io_error(ENOENT));
        std::filesystem::path made;
        for (const auto& part : std::filesystem::path(path)) {
            made /= part;
            if (part.empty()) continue;  // a trailing slash
            if (::mkdir(made.c_str(), DIR_MODE) == 0) {
                if (::chmod(made.c_str(), DIR_MODE) != 0) return fail_errno();
                continue;
            }
            const int code = errno;
            struct stat st{};
            if (::stat(made.c_str(), &st) != 0) return fail(io_error(code));
            if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
        }
        return {};
    }

    Result<std::string> read_file(const std::string& path) override {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return fail_errno();
        std::string out;
        struct stat st{};
        if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
            out.reserve(static_cast<size_t>(st.st_size));
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno();
            }
            if (n == 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    Result<void> write_file_atomic(const std::string& path, std::string_view data) override {
        // A fresh name of our own making in the target's folder, so that the rename stays on one
        // file system; never over another file, and the user's alone (0600, whatever the umask):
        // what the core writes holds the user's data.
        std::string temp;
        int raw = -1;
        do {
            static std::atomic<uint64_t> counter{0};
            temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                   std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
            raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
        } while (raw < 0 && errno == EEXIST);
        Fd fd(raw);
        if (fd.get() < 0) return fail_errno();
        auto give_up = [&]() -> std::unexpected<QError> {
            const int code = errno;
            ::unlink(temp.c_str());
            return fail(io_error(code));
        };
        // The umask can only take rights away; this gives back what it took.
        if (::fchmod(fd.get(), FILE_MODE) != 0) return give_up();
        if (!write_all(fd.get(), data)) return give_up();
        if (::fsync(fd.get()) != 0) return give_up();
        if (!fd.close()) return give_up();
        if (::rename(temp.c_str(), path.c_str()) != 0) return give_up();
        // The rename itself lasts once the folder is flushed. The new content is in place
        // whatever this gives, so a failure here is not reported as a failed write.
        Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) (void)::fsync(dir.get());
        return {};
    }

    Result<void> remove_file(const std::string& path) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
        return {};
    }

    Result<std::vector<std::string>> list_dir(const std::string& path) override {
        std::error_code ec;
        std::vector<std::string> out;
        std::filesystem::directory_iterator it(path, ec);
        if (ec) return fail(io_error(ec.value()));
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            out.push_back(it->path().filename().string());
        }
        if (ec) return fail(io_error(ec.value()));
        std::sort(out.begin(), out.end());
        return out;
    }

    Result<void> remove_dir_contents(const std::string& path) override {
        auto names = QTRY(list_dir(path));
        for (const std::string& name : names) {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(path) / name, ec);
            if (ec) return fail(io_error(ec.value()));
        }
        return {};
    }

    Result<bool> exists(const std::string& path) override {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) return true;
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail_errno();
    }

    Result<uint64_t> file_size(const std::string& path) override {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return fail_errno();
        if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR));
        return static_cast<uint64_t>(st.st_size);
    }
};

Env::Hold::Hold(Env& env) : env_(&env) {
    const std::lock_guard g(env.holds_mutex_);
    ++env.holds_;
}

Env::Hold::~Hold() {
    if (env_ == nullptr) return;
    // Woken under the lock: the waiter may end the Env as soon as it has the lock again, so
    // nothing of the Env is touched after the lock is let go.
    const std::lock_guard g(env_->holds_mutex_);
    if (--env_->holds_ == 0) env_->holds_ended_.notify_all();
}

void Env::wait_for_holds() noexcept {
    std::unique_lock g(holds_mutex_);
    holds_ended_.wait(g, [this] { return holds_ == 0; });
}

Env& real() {
    // Never destroyed: threads may still wait on it while the process ends.
    static RealEnv* const env = new RealEnv();
    return *env;
}

}  // namespace quilm_core::env

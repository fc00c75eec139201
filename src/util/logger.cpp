/*
 * Writes log records to standard output and, when a log file is configured, to that file, which it
 * also rotates and reads back. setup_logger() has to run first: until then the level is Off and
 * write() drops what it is given. One process-wide state holds the level, the open file and the
 * record counter, with separate locks for writing, counting and rotating. From time to time
 * write() calls rotate(), which shifts the numbered copies, prunes the surplus, copies the log to
 * ".1" and empties it in place, so the open handle stays valid.
 */
#include "util/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "config/keys.h"
#include "env/env.h"
#include "unicode/utf8.h"

namespace quilm_core::util::logger {

namespace {

constexpr const char* TARGET = "quilm_core::util::logger";
constexpr error::Site READ_LOG_SITE{"src/util/logger", 162};
// A rotation check costs config lookups and a stat, so it runs once per this many accepted
// records; between checks the log can grow past its size limit.
constexpr uint32_t RECORDS_PER_CHECK = 1000;

// The installed logger. Made once and never destroyed (records may come from threads that
// outlive static destruction).
struct Installed {
    // Stays Off until setup_logger() has stored the file, so no record is written before its
    // outputs are ready.
    std::atomic<int> level{static_cast<int>(Level::Off)};
    std::atomic<bool> installed{false};
    std::mutex write_lock;        // one whole line at a time on each output
    std::FILE* file = nullptr;    // append mode; guarded by write_lock
    std::shared_mutex done_lock;  // LOG_SETUP_DONE
    // Guarded by done_lock. A repeated setup_logger() call sets it too, even though it installs
    // nothing.
    bool setup_done = false;
    std::mutex prune_lock;  // PRUNE_COUNTER
    // Guarded by prune_lock. Runs from 0 to 999 between calls of write().
    uint32_t prune_counter = 0;
    std::mutex rotation_lock;  // no two rotation checks at once
};

// The function-local static makes the first use thread-safe, whichever thread logs first.
Installed& state() {
    static Installed* s = new Installed();
    return *s;
}

const char* level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

// Ignores case but does not trim: "WARN" parses, " warn" does not. Takes the text by value to
// lower it in place; the unsigned char parameter matters because tolower is undefined for negative
// values.
std::optional<Level> parse_level(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "off") return Level::Off;
    if (text == "error") return Level::Error;
    if (text == "warn") return Level::Warn;
    if (text == "info") return Level::Info;
    if (text == "debug") return Level::Debug;
    if (text == "trace") return Level::Trace;
    return std::nullopt;
}

// Takes the code's value as an errno, which holds for the filesystem errors passed here on a POSIX
// system.
std::string io_text(const std::error_code& ec) {
    return dyn_error::IoError::from_errno(ec.value()).display();
}

// Also false when stat fails for another reason, such as a folder that may not be searched;
// rotate() then skips that copy.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// "<log>.<digits>": a rotated copy of the log.
std::optional<unsigned long long> rotated_index(const std::string& name,
                                                const std::string& log_name) {
    // The size test demands at least one character after the dot. For a log named "core.log",
    // "core.log.12" gives 12, while "core.log." and "core.log.2.gz" give nothing.
    if (name.size() <= log_name.size() + 1 || name.compare(0, log_name.size(), log_name) != 0 ||
        name[log_name.size()] != '.') {
        return std::nullopt;
    }
    const std::string digits = name.substr(log_name.size() + 1);
    // Eighteen digits always fit in an unsigned long long, so stoull below cannot throw out of
    // range.
    if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(),
                                           [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return std::stoull(digits);
}

// Deletes the rotated copies that `keep` leaves no room for. `keep` counts one place for the copy
// that rotate() makes afterwards or for the live log: with 3, the names ending in ".1" and ".2"
// survive and ".3" and above go. A failure is logged and does not stop the rotation.
void prune(const std::string& log, uint8_t keep) {
    namespace fs = std::filesystem;
    const fs::path log_path(log);
    const std::string log_name = log_path.filename().string();
    fs::path dir = log_path.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        QLOG_WARN(TARGET, "logging::rotate() -- can't list log folder: {}", io_text(ec));
        return;
    }
    // Names are gathered first and removed afterwards, so the folder does not change under the
    // iterator.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        auto index = rotated_index(name, log_name);
        // Only rotated copies are ever removed: the live log, the copies still kept, and every
        // other file of the folder (the databases live beside the log) stay.
        if (!index) continue;
        // Comparing the whole name rejects padded numbers: "core.log.01" parses as 1 but is not a
        // name rotate() makes, so it is removed. An index of 0 goes too.
        const bool kept =
            *index >= 1 && *index + 1 <= keep && name == log_name + "." + std::to_string(*index);
        if (!kept) doomed.push_back(it->path());
    }
    for (const auto& path : doomed) {
        // A log path without a folder was listed through "."; the message then shows the bare file
        // name, as configured.
        const std::string shown = (dir == "." && log_path.parent_path().empty())
                                      ? path.filename().string()
                                      : (log_path.parent_path() / path.filename()).string();
        std::error_code rm;
        fs::remove(path, rm);
        if (rm) {
            QLOG_WARN(TARGET, "logging::rotate() -- failed to remove {}: {}",
                      dyn_error::debug_quote(shown), io_text(rm));
        } else {
            QLOG_INFO(TARGET, "logging::rotate() -- removed {}", dyn_error::debug_quote(shown));
        }
    }
}

// Does one rotation check, and the rotation if the log has reached its limit. Size and count are
// read from the configuration each time, so a changed setting counts from the next check. Problems
// are logged, never returned, since the caller is only writing a record.
void rotate() {
    std::unique_lock busy(state().rotation_lock, std::try_to_lock);
    if (!busy.owns_lock()) return;  // another thread is rotating; it covers this check

    auto log = get_logfile();
    if (!log) return;
    const uint64_t size_limit = config::get_or_default(config::LOGGING_ROTATION_SIZE);
    const uint8_t keep = config::get_or_default(config::LOGGING_ROTATION_KEEP);

    struct stat st{};
    if (::stat(log->c_str(), &st) != 0) {
        QLOG_WARN(TARGET, "logger::rotate() -- can't stat logfile: {}",
                  dyn_error::IoError::last_os_error().display());
        return;
    }
    // A log of exactly the limit is rotated.
    if (static_cast<uint64_t>(st.st_size) < size_limit) return;

    // Goes from the highest number down so that no rename overwrites a copy that has not moved
    // yet. With keep 3, ".2" becomes ".3", then ".1" becomes ".2"; prune() then removes ".3", and
    // the copy below fills the free ".1".
    for (int n = static_cast<int>(keep) - 1; n >= 1; --n) {
        const std::string from = *log + "." + std::to_string(n);
        const std::string to = *log + "." + std::to_string(n + 1);
        if (!exists(from)) continue;
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            QLOG_WARN(TARGET, "logging::rotate() -- failed to rename {} -> {}: {}", from, to,
                      dyn_error::IoError::last_os_error().display());
        } else {
            QLOG_INFO(TARGET, "logging::rotate() -- rotated {} -> {}", from, to);
        }
    }

    prune(*log, keep);

    // The copy takes the log's mode with its content (copy_file copies the permissions).
    std::error_code ec;
    // A copy rather than a rename, because the open handle follows the file and not its name:
    // after a rename, records would keep going into ".1". If the copy fails, the return below
    // comes before the truncation, so the log keeps its content.
    std::filesystem::copy_file(*log, *log + ".1", std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
        QLOG_WARN(TARGET, "logging::rotate() -- failed to copy {} to {}.1: {}", *log, *log,
                  io_text(ec));
        return;
    }
    // The logger's own handle appends, so it continues at the new end.
    if (::truncate(log->c_str(), 0) != 0) {
        QLOG_WARN(TARGET, "logging::rotate() -- failed to truncate {}: {}", *log,
                  dyn_error::IoError::last_os_error().display());
    }
}

// The log file, for appending. One made here is the user's alone (0600, whatever the umask): the
// log names the user's ids, folders and servers. A log that exists keeps its mode; its rotated
// copies take the mode of the log they are copied from. Null with errno set on failure.
std::FILE* open_log(const std::string& path) {
    // O_EXCL tells a file made here from one that was already there, so the mode is set only on a
    // new one.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                    env::PRIVATE_FILE_MODE);
    if (fd >= 0) {
        // The umask can only take rights away; this gives back what it took.
        (void)::fchmod(fd, env::PRIVATE_FILE_MODE);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        // close() may change errno, and the caller reports the failure from it.
        const int code = errno;
        ::close(fd);
        errno = code;
    }
    return file;
}

// Builds a line such as "...T14:05:09 - [WARN][target] message", in local time with no zone. The
// fixed parts take at most 33 bytes, which the 40 reserved cover.
std::string format_line(Level level, std::string_view target, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string line;
    line.reserve(40 + target.size() + message.size());
    line += stamp;
    line += " - [";
    line += level_word(level);
    line += "][";
    line += target;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

}  // namespace

std::optional<std::string> get_logfile() {
    auto name = config::get(config::LOGGING_FILE);
    if (!name) return std::nullopt;
    const auto colon = name->find(':');
    // A leading slash, or a colon as first or second character (as in "C:\core.log"), marks a path
    // used as it stands. Any other name goes under the data folder: "core.log" with "/d" gives
    // "/d/core.log". Without a data folder the name stays relative to the working directory.
    if ((!name->empty() && (*name)[0] == '/') || colon == 0 || colon == 1) return std::move(*name);
    auto data_folder = config::get(config::DATA_FOLDER);
    if (!data_folder) return std::move(*name);
    return *data_folder + "/" + *name;
}

// Sets the level and opens the file, once; a later call changes neither and still succeeds. If the
// file cannot be opened, nothing is marked as installed, so the call can be repeated.
Result<void> setup_logger() {
    std::string level_text;
    // Read once at start-up; the core never writes the environment.
    const char* env = std::getenv("QUILM_LOGLEVEL");  // NOLINT(concurrency-mt-unsafe)
    // The environment wins over the configuration. A value that is not UTF-8 is passed over; an
    // empty one is taken, fails to parse and ends as "warn".
    if (env && unicode::is_utf8(env)) {
        level_text = env;
    } else {
        auto configured = config::get(config::LOGGING_LEVEL);
        if (!configured) return fail(QError(std::move(configured).error()));
        level_text = std::move(*configured);
    }
    auto level = parse_level(level_text);
    if (!level) {
        // Printed directly, because on a first call the logger cannot take records yet.
        std::string line = "logger::setup_logger() -- bad `log.level` value (\"" + level_text +
                           "\"), defaulting to \"warn\"\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        level = Level::Warn;
    }

    auto& s = state();
    if (s.installed.load()) {
        QLOG_TRACE(TARGET,
                   "logger::setup_logger() -- looks like the logger was already init: attempted "
                   "to set a logger after the logging system was already initialized");
    } else {
        std::FILE* file = nullptr;
        if (auto path = get_logfile()) {
            file = open_log(*path);
            if (!file) return fail(QError(dyn_error::IoError::last_os_error()));
        }
        {
            std::lock_guard lock(s.write_lock);
            s.file = file;
        }
        s.level.store(static_cast<int>(*level));
        s.installed.store(true);
    }
    std::unique_lock done(s.done_lock);
    s.setup_done = true;
    return {};
}

bool has_init() {
    auto& s = state();
    std::shared_lock lock(s.done_lock);
    return s.setup_done;
}

bool enabled(Level level) {
    const int current = state().level.load(std::memory_order_relaxed);
    // Off is a setting and not a level for records, so it is refused by name.
    return level != Level::Off && static_cast<int>(level) <= current;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    if (!enabled(level)) return;
    bool check = false;
    {
        std::lock_guard lock(s.prune_lock);
        // Only records that passed the level test count. The 1000th resets the counter and
        // triggers the check before it is written, so after a rotation it lands in the emptied
        // log.
        if (++s.prune_counter >= RECORDS_PER_CHECK) {
            s.prune_counter = 0;
            check = true;
        }
    }
    // Called with neither prune_lock nor write_lock held, since rotate() logs its own steps.
    if (check) rotate();

    const std::string line = format_line(level, target, message);
    // One lock spans both outputs, so their lines come in the same order. Failures go to stderr,
    // as logging them would lead back here.
    std::lock_guard lock(s.write_lock);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
        std::fputs("logger: failed to write a record to standard output\n", stderr);
    }
    std::fflush(stdout);
    if (s.file) {
        if (std::fwrite(line.data(), 1, line.size(), s.file) != line.size() ||
            std::fflush(s.file) != 0) {
            std::fputs("logger: failed to write a record to the log file\n", stderr);
        }
    }
}

// A negative `lines` returns the whole file byte for byte. Otherwise the result is the last
// `lines` lines joined by newlines, with none at the end; 0 gives an empty text, though the file
// is still read and checked.
Result<std::string> read_log(int32_t lines) {
    auto log = get_logfile();
    if (!log) {
        return fail(
            QError::wrap(QError::missing_field("logging not set up in config"), READ_LOG_SITE));
    }
    std::ifstream in(*log, std::ios::binary);
    if (!in) return fail(QError(dyn_error::IoError::last_os_error()));
    const auto not_utf8 = [] {
        return QError(dyn_error::IoError::custom("stream did not contain valid UTF-8"));
    };
    if (lines < 0) {
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!unicode::is_utf8(all)) return fail(not_utf8());
        return all;
    }
    std::vector<std::string> collected;
    collected.reserve(1024);
    std::string line;
    while (std::getline(in, line)) {
        // getline reaches the end of the file only on a last line without a newline. Such a line
        // keeps its "\r", which is dropped only as part of "\r\n".
        const bool ended_by_newline = !in.eof();
        if (ended_by_newline && !line.empty() && line.back() == '\r') line.pop_back();
        // Checked for each line, so a bad byte in an old line fails the call even if that line
        // would not be returned.
        if (!unicode::is_utf8(line)) return fail(not_utf8());
        collected.push_back(std::move(line));
    }
    // With 5 lines collected and 2 wanted, the loop starts at index 3; asking for more than there
    // are returns them all.
    const size_t want = std::min(collected.size(), static_cast<size_t>(lines));
    std::string out;
    for (size_t i = collected.size() - want; i < collected.size(); ++i) {
        // Testing `out` alone would lose the separator after an empty first line: "" and "x" must
        // give "\nx".
        if (!out.empty() || i != collected.size() - want) out += '\n';
        out += collected[i];
    }
    return out;
}

namespace detail {

// Returns the state to that before setup_logger(), so a test can install again. The file is closed
// under write_lock, so no line is cut off midway, and each lock is released before the next is
// taken.
void reset_for_tests() {
    auto& s = state();
    {
        std::lock_guard lock(s.write_lock);
        if (s.file) std::fclose(s.file);
        s.file = nullptr;
    }
    s.level.store(static_cast<int>(Level::Off));
    s.installed.store(false);
    {
        std::unique_lock done(s.done_lock);
        s.setup_done = false;
    }
    std::lock_guard lock(s.prune_lock);
    s.prune_counter = 0;
}

uint32_t prune_counter_for_tests() {
    auto& s = state();
    std::lock_guard lock(s.prune_lock);
    return s.prune_counter;
}

}  // namespace detail

}  // namespace quilm_core::util::logger

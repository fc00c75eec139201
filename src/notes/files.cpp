#include "notes/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "codec/codec.h"
#include "crypto/crypto.h"
#include "env/env.h"
#include "quilm/quilm.h"
#include "ser/crypto_error.h"
#include "util/files.h"

namespace quilm_core::notes::files {

// An id becomes part of a file name: a slash would name another folder, a NUL would end the
// name early, and an empty id or a glob character would let one name stand for many.
Result<void> check_id(std::string_view id) {
    if (id.empty()) return fail(QError::bad_value("an attachment id may not be empty"));
    if (id.find_first_of(std::string_view("/\\\0*?[]", 7)) != std::string_view::npos) {
        return fail(
            QError::bad_value("an attachment id may not hold a slash, NUL or glob character"));
    }
    return {};
}

Result<std::string> file_path(std::string_view user_id, std::string_view note_id) {
    QTRY(check_id(user_id));
    QTRY(check_id(note_id));
    std::string path = QTRY(util::file_folder("files"));
    path += "/u_";
    path += user_id;
    path += ".n_";
    path += note_id;
    path += ".enc";
    return path;
}

namespace {

// Whether `name` is "u_<user>.n_<note>.enc", an absent part matching any run of characters.
// The pattern is a list of literal pieces with a wildcard between each two; the first piece
// must start the name, the last must end it, and the ones between are found leftmost in turn,
// which finds a match whenever there is one.
bool matches(std::string_view name, const std::optional<std::string>& user_id,
             const std::optional<std::string>& note_id) {
    std::vector<std::string> pieces{"u_"};
    if (user_id) {
        pieces.back() += *user_id;
    } else {
        pieces.emplace_back();
    }
    pieces.back() += ".n_";
    if (note_id) {
        pieces.back() += *note_id;
    } else {
        pieces.emplace_back();
    }
    pieces.back() += ".enc";

    const std::string& first = pieces.front();
    if (pieces.size() == 1) return name == first;
    const std::string& last = pieces.back();
    if (name.size() < first.size() + last.size()) return false;
    if (!name.starts_with(first) || !name.ends_with(last)) return false;
    std::string_view middle = name.substr(first.size(), name.size() - first.size() - last.size());
    for (size_t k = 1; k + 1 < pieces.size(); ++k) {
        const size_t at = middle.find(pieces[k]);
        if (at == std::string_view::npos) return false;
        middle.remove_prefix(at + pieces[k].size());
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> file_finder_all(env::Env& files,
                                                 const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id) {
    if (user_id) QTRY(check_id(*user_id));
    if (note_id) QTRY(check_id(*note_id));
    auto folder = QTRY(util::file_folder("files"));
    if (!QTRY(files.exists(folder))) return std::vector<std::string>{};
    auto names = files.list_dir(folder);
    if (!names) {
        return fail(QError::msg("could not read the attachment folder " + folder + ": " +
                                names.error().display()));
    }
    // The listing is sorted bytewise, and so is the result.
    std::vector<std::string> out;
    for (const std::string& name : *names) {
        if (!matches(name, user_id, note_id)) continue;
        std::string path = folder;
        path += '/';
        path += name;
        out.push_back(std::move(path));
    }
    return out;
}

Result<std::vector<std::string>> file_finder_all(const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id) {
    return file_finder_all(env::real(), user_id, note_id);
}

std::string temporary_path(const std::string& path) {
    std::string out = path;
    out += '.';
    out += codec::hex_encode(crypto::random_bytes(8));
    out += ".tmp";
    return out;
}

namespace {

// The name of the stage of the attachment file `path` for the upload record `record_id`.
Result<std::string> record_stage_path(const std::string& path, std::string_view record_id) {
    QTRY(check_id(record_id));
    std::string out = path;
    out += '.';
    out += record_id;
    out += ".staged";
    return out;
}

QError io_error(int code) {
    return QError(dyn_error::IoError::from_errno(code));
}

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<StagedFile> record_stage(std::string_view user_id, std::string_view note_id,
                                std::string_view record_id) {
    std::string path = QTRY(file_path(user_id, note_id));
    std::string staged = QTRY(record_stage_path(path, record_id));
    return StagedFile{std::move(path), std::move(staged)};
}

Result<StagedFile> stage_file(quilm::Quilm& quilm, const std::string& user_id,
                              const std::string& note_id, const crypto::key::Key& key,
                              std::vector<uint8_t> data) {
    std::string path = QTRY(file_path(user_id, note_id));
    auto job =
        quilm.work.submit([key, data = std::move(data)]() mutable -> Result<std::vector<uint8_t>> {
            auto payload = crypto::encrypt(key, std::move(data));
            if (!payload) return fail(to_qerror(std::move(payload).error()));
            return std::move(*payload);
        });
    auto payload = QTRY(std::move(job).wait());
    QTRY(quilm.env.create_dir(QTRY(util::file_folder("files"))));
    // Two saves of one note never share a temporary file.
    StagedFile staged{path, temporary_path(path)};
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    QTRY(quilm.env.write_file_atomic(staged.staged_path, bytes));
    return staged;
}

Result<void> bind_file(StagedFile& staged, std::string_view record_id) {
    std::string bound = QTRY(record_stage_path(staged.path, record_id));
    // The environment replaces files by content only; a rename within the folder is what makes
    // the stage name its record without writing it again, so it is done here.
    if (std::rename(staged.staged_path.c_str(), bound.c_str()) != 0) return fail(io_error(errno));
    staged.staged_path = std::move(bound);
    const int dir = ::open(folder_of(staged.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(io_error(errno));
    const int synced = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    if (synced != 0) return fail(io_error(synced));
    return {};
}

Result<void> commit_file(env::Env& env, const StagedFile& staged) {
    QTRY(env.write_file_atomic(staged.path, QTRY(env.read_file(staged.staged_path))));
    return env.remove_file(staged.staged_path);
}

Result<void> discard_file(env::Env& env, const StagedFile& staged) {
    return env.remove_file(staged.staged_path);
}

Result<std::vector<std::string>> temporary_files(env::Env& env, const std::string& user_id) {
    QTRY(check_id(user_id));
    auto folder = QTRY(util::file_folder("files"));
    if (!QTRY(env.exists(folder))) return std::vector<std::string>{};
    auto names = env.list_dir(folder);
    if (!names) {
        return fail(QError::msg("could not read the attachment folder " + folder + ": " +
                                names.error().display()));
    }
    // User ids hold no dot, so the prefix is this user's alone; an attachment file ends in
    // ".enc", and no temporary name does.
    const std::string prefix = "u_" + user_id + ".n_";
    std::vector<std::string> out;
    for (const std::string& name : *names) {
        if (!name.starts_with(prefix) || name.ends_with(".enc")) continue;
        std::string path = folder;
        path += '/';
        path += name;
        out.push_back(std::move(path));
    }
    return out;
}

namespace {

// The attachment files marked in use, each with the number of marks it holds.
struct Marks {
    std::mutex mu;
    std::map<std::string, size_t, std::less<>> paths;
};
Marks& marks() {
    static Marks m;
    return m;
}

}  // namespace

InUse::InUse(std::string path) : path_(std::move(path)) {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    ++m.paths[path_];
}

InUse::~InUse() {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    auto it = m.paths.find(path_);
    if (it != m.paths.end() && --it->second == 0) m.paths.erase(it);
}

bool in_use(std::string_view path) {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    for (const auto& [marked, count] : m.paths) {
        if (!path.starts_with(marked)) continue;
        if (path.size() == marked.size() || path[marked.size()] == '.') return true;
    }
    return false;
}

Result<void> remove_all(env::Env& env, const std::string& note_id) {
    for (const std::string& path : QTRY(file_finder_all(env, std::nullopt, note_id))) {
        QTRY(env.remove_file(path));
    }
    return {};
}

}  // namespace quilm_core::notes::files

#include "notes/files.h"

#include <string_view>

#include "env/env.h"
#include "util/files.h"

namespace quilm_core::notes::files {

namespace {

// An id becomes part of a file name: a slash would name another folder, and a NUL would end
// the name early. Every other character only ever matches itself.
Result<void> check_id(const std::optional<std::string>& id) {
    if (id && id->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return fail(QError::bad_value("an attachment id may not hold a slash"));
    }
    return {};
}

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

Result<std::vector<std::string>> file_finder_all(const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& note_id) {
    QTRY(check_id(user_id));
    QTRY(check_id(note_id));
    auto folder = QTRY(util::file_folder("files"));
    env::Env& files = env::real();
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

}  // namespace quilm_core::notes::files

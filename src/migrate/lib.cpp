// The migration run, the login check, the attachment download and saving, and the deep merge.

#include "migrate/lib.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "codec/codec.h"
#include "migrate/crypto/mod.h"
#include "migrate/log.h"
#include "migrate/user.h"
#include "migrate/util.h"
#include "unicode/utf8.h"

namespace migrate {

namespace {

namespace fs = std::filesystem;
namespace http = quilm_core::http;
using log::Level;
using ravo::Value;

constexpr std::string_view kTarget = "migrate";
constexpr auto kProfileTimeout = 120;
constexpr auto kFileTimeout = std::chrono::seconds(120);
// Attempts of one attachment download: the first and five more.
constexpr uint8_t kLastAttempt = 5;

// One run at a time holds the migration folder.
std::mutex& run_lock() {
    static std::mutex m;
    return m;
}

void info(std::string_view line) {
    log::write(Level::Info, kTarget, line);
}
void warn(std::string_view line) {
    log::write(Level::Warn, kTarget, line);
}

MError io_error(const std::error_code& ec) {
    return MError::io(dyn_error::IoError::from_errno(ec.value() != 0 ? ec.value() : EIO));
}

// An address as it may be logged: without its query or fragment, which may hold a signature.
std::string_view without_query(std::string_view address) {
    return address.substr(0, address.find_first_of("?#"));
}

// The path of an absolute address (from the first "/" after the authority up to the query),
// "" when it has none.
std::string_view path_of(std::string_view address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::string_view rest = without_query(address.substr(scheme + 3));
    const size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

bool has_dot_segment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string segment(path.substr(start, end - start));
        for (auto& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (segment == "." || segment == ".." || segment.find("%2e") != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

void error_event(const Progress& progress, std::string item_id, std::string msg,
                 std::string_view subtype) {
    progress("error", Value{{"item_id", std::move(item_id)},
                            {"msg", std::move(msg)},
                            {"subtype", subtype},
                            {"type", "decrypt"}});
}

MResult<Value> merged(const Value& record, const Value& decrypted) {
    Value copy = record;
    return deep_merge(copy, decrypted);
}

// The bytes at an address the older server handed out. Only an address under the endpoint gets
// the login's credentials.
MResult<std::string> fetch_file(const std::string& address, std::string_view endpoint,
                                const api::Api& api) {
    auto origin = http::origin_of(address);
    if (!origin) {
        return std::unexpected(MError::boxed(dyn_error::make<dyn_error::Message>(
            "Transport", "the file address is not an http or https address")));
    }
    http::Request request;
    request.url = address;
    request.read_timeout = kFileTimeout;
    bool credentials = false;
    if (const auto& auth = api.auth(); auth && under_endpoint(address, endpoint)) {
        request.headers.set("Authorization", *auth);
        request.credential_origin = *origin;
        credentials = true;
    }
    // With credentials no redirect is followed (a hop could leave the endpoint's path); a storage
    // address without them may redirect as it likes.
    http::Client client(
        http::ClientOptions{.reuse_connections = false, .max_redirects = credentials ? 0 : 10});
    auto outcome = client.perform(std::move(request));
    if (!outcome) {
        warn("migrate::download_file() -- download error: " + outcome.error().message);
        return std::unexpected(api::transport_error(outcome.error()));
    }
    http::Response& res = *outcome;
    if (res.body_error)
        return std::unexpected(MError::io(dyn_error::IoError::custom(res.body_error->message)));
    if (res.status >= 200 && res.status <= 299) return std::move(res.body);
    if (auto bad = quilm_core::unicode::utf8_error(res.body))
        return std::unexpected(MError::boxed(dyn_error::make<dyn_error::Message>("Utf8", *bad)));
    return std::unexpected(MError::api(res.status, std::move(res.body)));
}

// One attempt of download_file from its address request on. `give_up` is set for a failure that
// another attempt cannot mend (the endpoint is not configured).
MResult<std::string> download_once(const std::string& note_id, const api::Api& api, bool& give_up) {
    info("migrate::download_file() -- grabbing note file url " + note_id);
    auto address = api.call<std::string>(
        http::Method::Get, "/notes/" + http::encode_segment(note_id) + "/file?disable_redirect=1",
        api::ApiReq{}.secret_answer());
    if (!address) {
        warn("migrate::download_file() -- error grabbing file url: " + address.error().display());
        return std::unexpected(std::move(address).error());
    }
    info(fmt::format("migrate::download_file() -- grabbing file {}", without_query(*address)));
    auto endpoint = util::config_text({"api", "v6", "endpoint"});
    if (!endpoint) {
        give_up = true;
        return std::unexpected(MError::json(std::move(endpoint).error()));
    }
    auto bytes = fetch_file(*address, *endpoint, api);
    if (!bytes) warn("migrate::download_file() -- download error: " + bytes.error().display());
    return bytes;
}

MResult<MigrateResult> run(const MigrateLogin& login, const Progress& progress) {
    // A file left by an earlier run that failed must not become an attachment of this one.
    {
        const std::string folder = MTRY(util::file_folder());
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    MigrateProfile profile = MTRY(get_profile(login.user_id, login.auth, progress));
    MigrateProfile decrypted = MTRY(decrypt_profile(login.key, profile, progress));
    const std::string folder = MTRY(util::file_folder());
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    return MigrateResult{std::move(decrypted.boards), std::move(decrypted.notes)};
}

}  // namespace

bool under_endpoint(std::string_view address, std::string_view endpoint) {
    const auto origin = http::origin_of(address);
    if (!origin || origin != http::origin_of(endpoint)) return false;
    const std::string_view path = path_of(address);
    std::string_view base = path_of(endpoint);
    if (has_dot_segment(path)) return false;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.empty()) return true;
    return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

MResult<MigrateResult> migrate(const MigrateLogin& login, const Progress& progress) {
    std::lock_guard hold(run_lock());
    return run(login, progress);
}

MResult<MigrateProfile> get_profile(const std::string& user_id, const std::string& auth,
                                    const Progress& progress) {
    api::Api api;
    MTRY(api.set_auth(auth));
    info("migrate::get_profile() -- grab profile (/sync/full)");
    SyncResponse reply = MTRY(api.call<SyncResponse>(http::Method::Get, "/sync/full",
                                                     api::ApiReq{}.timeout(kProfileTimeout)));
    info("migrate::get_profile() -- got profile, processing");
    progress("profile-download", nullptr);

    MigrateProfile profile;
    std::vector<std::string> file_ids;
    uint64_t items = 0;
    for (SyncRecord& record : reply.records) {
        if (!record.data) continue;
        Value& data = *record.data;
        auto owner = ravo::get<std::string>({"user_id"}, data);
        if (!owner) {
            progress("error", Value{{"msg", "missing user_id field for " + record.type},
                                    {"type", "missing_data"}});
            continue;
        }
        if (*owner != user_id) continue;
        if (record.type == "keychain") {
            profile.keychain.push_back(std::move(data));
        } else if (record.type == "board") {
            profile.boards.push_back(std::move(data));
            ++items;
        } else if (record.type == "note") {
            if (data.is_object() && data.contains("file")) {
                file_ids.push_back(MTRY(ravo::get<std::string>({"id"}, data)));
                ++items;
            }
            profile.notes.push_back(std::move(data));
            ++items;
        }
    }
    progress("profile-items", items);
    progress("files-pre-download", file_ids.size());
    info(fmt::format("migrate::get_profile() -- profile processed (got {} items, {} files)", items,
                     file_ids.size()));

    const std::string folder = MTRY(util::file_folder());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec));

    for (const std::string& note_id : file_ids) {
        progress("file-pre-download", Value::array({note_id}));
        if (!util::is_plain_name(note_id)) continue;
        auto bytes = download_file(note_id, api);
        if (!bytes) {
            const std::string why = bytes.error().display();
            log::write(Level::Error, kTarget,
                       fmt::format("migrate::get_profile() -- error downloading file (note {}): {}",
                                   note_id, why));
            progress("error", Value{{"msg", why}, {"note_id", note_id}, {"type", "file-download"}});
            continue;
        }
        progress("file-download", note_id);
        info(fmt::format("migrate::get_profile() -- got file data, saving (note {})", note_id));
        auto saved = save_file(note_id, std::move(*bytes));
        if (!saved) {
            warn(
                fmt::format("Migration::get_profile() -- failed to save file to disk (note {}): {}",
                            note_id, saved.error().display()));
            return std::unexpected(std::move(saved).error());
        }
    }
    return profile;
}

MResult<MigrateProfile> decrypt_profile(const Key& key, const MigrateProfile& profile,
                                        const Progress& progress) {
    progress("decrypt-start", nullptr);
    MigrateProfile out;
    for (const Value& entry : profile.keychain) {
        auto value = decrypt_val(key, entry);
        if (!value) {
            const std::string id =
                ravo::get_opt<std::string>({"id"}, entry).value_or(std::string("<no id>"));
            warn("migrate::decrypt_profile() -- error decrypting keychain entry: " + id);
            error_event(progress, id, value.error().display(), "keychain");
            continue;
        }
        out.keychain.push_back(MTRY(merged(entry, *value)));
    }

    KeyTable keys;
    for (const Value& board : profile.boards) {
        auto id = ravo::get<std::string>({"id"}, board);
        if (!id) {
            const std::string why = id.error().display();
            warn("migrate::decrypt_profile() -- missing board id? weird: " + why);
            error_event(progress, "<no id>", "board id not present: " + why, "board");
            continue;
        }
        if (auto found = find_key(out.keychain, keys, board)) keys.insert_or_assign(*id, *found);
    }
    for (const Value& board : profile.boards) {
        auto id = ravo::get<std::string>({"id"}, board);
        if (!id) continue;
        auto found = find_key(out.keychain, keys, board);
        if (!found) {
            const std::string why = found.error().display();
            warn(fmt::format("migrate::decrypt_profile() -- cannot find key for board {}: {}", *id,
                             why));
            error_event(progress, *id, "can't find board key: " + why, "board");
            continue;
        }
        keys.insert_or_assign(*id, *found);
        auto value = decrypt_val(*found, board);
        if (!value) {
            const std::string why = value.error().display();
            warn(
                fmt::format("migrate::decrypt_profile() -- cannot decrypt board {}: {}", *id, why));
            error_event(progress, *id, why, "board");
            continue;
        }
        progress("decrypt-item", "board");
        out.boards.push_back(MTRY(merged(board, *value)));
    }

    for (const Value& note : profile.notes) {
        auto id = ravo::get<std::string>({"id"}, note);
        if (!id) {
            const std::string why = id.error().display();
            warn("migrate::decrypt_profile() -- missing note id? weird: " + why);
            error_event(progress, "<no id>", "note id not present: " + why, "note");
            continue;
        }
        auto found = find_key(out.keychain, keys, note);
        if (!found) {
            const std::string why = found.error().display();
            warn(fmt::format("migrate::decrypt_profile() -- cannot find key for note {}: {}", *id,
                             why));
            error_event(progress, *id, "can't find note key: " + why, "note");
            continue;
        }
        keys.insert_or_assign(*id, *found);
        const Key& note_key = *found;
        auto value = decrypt_val(note_key, note);
        if (!value) {
            const std::string why = value.error().display();
            warn(fmt::format("migrate::decrypt_profile() -- cannot decrypt note {}: {}", *id, why));
            error_event(progress, *id, why, "note");
            continue;
        }
        const bool has_file = note.is_object() && note.contains("file");
        if (has_file) {
            auto meta = decrypt_val(note_key, note["file"]);
            if (!meta) {
                const std::string why = meta.error().display();
                warn(fmt::format(
                    "migrate::decrypt_profile() -- cannot decrypt note {} file meta: {}", *id,
                    why));
                error_event(progress, *id, "cannot decrypt note file meta: " + why, "note");
            } else {
                MTRY(deep_merge(*value, Value{{"file", std::move(*meta)}}));
            }
        }
        progress("decrypt-item", "note");
        Value result = MTRY(merged(note, *value));
        if (auto content = get_file(*id, note_key, note)) {
            progress("decrypt-item", "file");
            auto set =
                ravo::set({"file", "filedata"}, result, Value{{"data", std::move(*content)}});
            if (!set) {
                const std::string why = set.error().display();
                warn(fmt::format("migrate::decrypt_profile() -- cannot decrypt note {} file: {}",
                                 *id, why));
                error_event(progress, *id, why, "note-file");
            }
        }
        out.notes.push_back(std::move(result));
    }
    return out;
}

MResult<Key> find_key(const std::vector<Value>& keychain, const KeyTable& keys, const Value& item) {
    const std::string id = MTRY(ravo::get<std::string>({"id"}, item));
    for (const Value& entry : keychain) {
        if (ravo::get_opt<std::string>({"item_id"}, entry) != id) continue;
        if (auto k = ravo::get_opt<Key>({"k"}, entry)) return std::move(*k);
    }
    using Reference = std::map<std::string, std::string>;
    const auto refs = ravo::get_opt<std::vector<Reference>>({"keys"}, item);
    for (const Reference& ref : refs.value_or(std::vector<Reference>{})) {
        const auto wrapped = ref.find("k");
        if (wrapped == ref.end()) continue;
        const auto other = std::find_if(ref.begin(), ref.end(),
                                        [](const auto& member) { return member.first != "k"; });
        if (other == ref.end()) continue;
        const auto other_key = keys.find(other->second);
        if (other_key == keys.end()) continue;
        auto payload = detect_old_format(wrapped->second);
        if (!payload) continue;
        auto plain = crypto::decrypt(other_key->second, *payload);
        if (!plain) continue;
        return Key(std::move(*plain));
    }
    return std::unexpected(MError::not_found("key not found for " + id));
}

std::optional<std::string> get_file(const std::string& note_id, const Key& key, const Value& note) {
    if (!note.is_object() || !note.contains("file")) return std::nullopt;
    if (!util::is_plain_name(note_id)) return std::nullopt;
    auto folder = util::file_folder();
    if (!folder) return std::nullopt;
    std::ifstream in(fs::path(*folder) / note_id, std::ios::binary);
    if (!in) return std::nullopt;
    crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto plain = crypto::decrypt(key, bytes);
    if (!plain) return std::nullopt;
    return quilm_core::codec::base64_encode(*plain);
}

MResult<std::optional<MigrateLogin>> check_login(const std::string& username,
                                                 const std::string& password) {
    api::Api api;
    std::optional<MError> last;
    for (const uint16_t version : {uint16_t{1}, uint16_t{0}}) {
        auto [key, auth] = MTRY(user::generate_auth(username, password, version));
        MTRY(api.set_auth(auth));
        auto id = api.call<std::string>(http::Method::Post, "/auth", api::ApiReq{});
        if (id) return MigrateLogin{std::move(*id), std::move(auth), std::move(key)};
        last.emplace(std::move(id).error());
    }
    // A refusal (a status of 4xx) is the answer "no"; anything else means the server could not
    // be asked, which is no login either but is worth a line.
    if (last &&
        !(last->kind() == MError::Kind::Api && last->status() >= 400 && last->status() <= 499)) {
        warn("migrate::check_login() -- the older server could not be asked: " + last->display());
    }
    return std::optional<MigrateLogin>();
}

MResult<std::string> download_file(const std::string& note_id, const api::Api& api,
                                   uint8_t attempt) {
    for (;; ++attempt) {
        bool give_up = false;
        auto bytes = download_once(note_id, api, give_up);
        if (bytes || give_up || attempt >= kLastAttempt) return bytes;
    }
}

MResult<std::string> save_file(const std::string& name, std::string bytes) {
    const std::string folder = MTRY(util::file_folder());
    if (!util::is_plain_name(name))
        return std::unexpected(MError::bad_value("the file name is not a plain name"));
    const fs::path path = fs::path(folder) / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(MError::io(dyn_error::IoError::last_os_error()));
    return path.string();
}

MResult<Value> deep_merge(Value& target, const Value& source) {
    if (!target.is_object() || !source.is_object())
        return std::unexpected(MError::bad_value("deep_merge() -- bad objects passed"));
    for (const auto& [key, value] : source.items()) {
        if (value.is_object()) {
            Value& member = target[key];
            if (member.is_null()) member = Value::object();
            if (!member.is_object()) {
                return std::unexpected(MError::bad_value(
                    "deep_merge() -- trying to merge an object into a non-object"));
            }
            MTRY(deep_merge(member, value));
        } else {
            target[key] = value;
        }
    }
    return target;
}

}  // namespace migrate

std::expected<migrate::SyncRecord, std::string> ravo::Reader<migrate::SyncRecord>::read(
    const ravo::Value& v) {
    if (!v.is_object()) return std::unexpected(ravo::invalid_type(v, "struct SyncRecord"));
    migrate::SyncRecord out;
    const auto type = v.find("type");
    if (type == v.end()) return std::unexpected(std::string("missing field `type`"));
    auto text = ravo::Reader<std::string>::read(*type);
    if (!text) return std::unexpected(std::move(text).error());
    out.type = std::move(*text);
    if (const auto data = v.find("data"); data != v.end() && !data->is_null()) out.data = *data;
    return out;
}

std::expected<migrate::SyncResponse, std::string> ravo::Reader<migrate::SyncResponse>::read(
    const ravo::Value& v) {
    if (!v.is_object()) return std::unexpected(ravo::invalid_type(v, "struct SyncResponse"));
    migrate::SyncResponse out;
    const auto records = v.find("records");
    if (records == v.end()) return out;
    auto list = ravo::Reader<std::vector<migrate::SyncRecord>>::read(*records);
    if (!list) return std::unexpected(std::move(list).error());
    out.records = std::move(*list);
    return out;
}

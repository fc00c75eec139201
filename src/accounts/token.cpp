/*
 * Turns the live login into an encrypted text token and back, and keeps such tokens in one file
 * per user. Sealing writes four members as JSON, encrypts them with the configured key and encodes
 * the result as base64; logging in with a token undoes these steps and hands name, key and auth to
 * do_login. Saving encrypts the sealed token once more, under a fresh random key that goes to the
 * caller and not into the file. Restoring removes that outer layer only, so its result is still a
 * sealed token.
 */
#include "accounts/detail/token.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <string_view>

#include "accounts/accounts.h"
#include "accounts/detail/auth.h"
#include "accounts/sites.h"
#include "codec/codec.h"
#include "config/keys.h"
#include "crypto/crypto.h"
#include "env/env.h"
#include "models/model.h"
#include "quilm/quilm.h"
#include "ser/crypto_error.h"
#include "ser/ser.h"
#include "unicode/utf8.h"
#include "util/files.h"
#include "util/logger.h"

namespace quilm_core::accounts::token {

namespace {

constexpr const char* TARGET = "quilm_core::accounts::token";

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Wipes a text that holds a secret when it goes out of scope.
struct WipeText {
    // A reference, so the guard is declared after its text: locals are destroyed in reverse order,
    // and the wipe runs while the buffer still exists.
    std::string& text;
    ~WipeText() { sodium_memzero(text.data(), text.size()); }
};
struct WipeBytes {
    std::vector<uint8_t>& bytes;
    ~WipeBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

QError io_error(int code) {
    return QError(dyn_error::IoError::from_errno(code));
}

// A JSON string of `text`; fails only for text that is not UTF-8.
Result<std::string> quoted(const std::string& text) {
    auto out = ravo::stringify(ravo::Value(text));
    if (!out) return fail(QError(std::move(out).error()));
    return std::move(*out);
}

// The members in their fixed order, written straight as text (a JSON object value would sort
// them).
Result<std::string> write_token(const LoginToken& token) {
    std::string key = token.key.to_base64();
    WipeText wipe_key{key};
    std::string text = "{\"id\":";
    text += QTRY(quoted(token.id));
    text += ",\"key\":\"";
    // Put in without quoted(): base64 has no character that JSON would need escaped.
    text += key;
    text += "\",\"auth\":";
    std::string auth = QTRY(quoted(token.auth));
    WipeText wipe_auth{auth};
    text += auth;
    text += ",\"username\":";
    text += QTRY(quoted(token.username));
    text += '}';
    return text;
}

std::unexpected<QError> utf8_failure(std::string_view text) {
    return fail(QError::utf8(unicode::utf8_error(text).value_or("invalid utf-8")));
}

// Writes `data` to a fresh temporary file beside `path` that only the owner may read, flushes it
// and renames it over `path`: a reader sees the old file or the new one, never a part, and the
// content is never readable by others, not even for a moment.
Result<void> write_private_file(const std::string& path, std::span<const uint8_t> data) {
    static std::atomic<uint64_t> counter{0};
    std::string temp;
    int fd = -1;
    // The process id keeps processes apart, the counter threads and repeated calls: process 4711
    // gets .tmp-4711-0, then .tmp-4711-1. O_EXCL refuses a name that is already taken, and the
    // loop tries the next number.
    do {
        temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) return fail(io_error(errno));
    // The code comes in as an argument, so errno is read before close and unlink can change it.
    auto give_up = [&](int code) -> std::unexpected<QError> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return fail(io_error(code));
    };
    // The umask can only take rights away; this makes the mode exactly 0600.
    if (::fchmod(fd, 0600) != 0) return give_up(errno);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        // A write may take less than it was given: if 60 of 100 bytes went out, the next round
        // sends the remaining 40.
        data = data.subspan(static_cast<size_t>(n));
    }
    // Flushed before the rename, or a crash could leave the final name on a file whose content
    // never reached the disk.
    if (::fsync(fd) != 0) return give_up(errno);
    const int closed = ::close(fd);
    // Cleared before the result is checked, so that give_up does not close the same number again;
    // another thread may have been given it by then.
    fd = -1;
    if (closed != 0) return give_up(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
    return {};
}

}  // namespace

Result<crypto::key::Key> token_key() {
    auto text = config::get(config::LOGIN_TOKEN_KEY);
    const std::string_view path = config::LOGIN_TOKEN_KEY.entry.path;
    if (!text) return fail(QError::missing_field(std::string(path)));
    WipeText wipe{*text};
    auto key = crypto::key::Key::from_base64(*text);
    // A text that decodes to another length is refused too, and the error names the setting, not
    // its value.
    if (!key || key->size() != crypto::key::KEY_BYTES) {
        return fail(
            QError::bad_value(std::string(path) + " must be the standard base64 of 32 bytes"));
    }
    return std::move(*key);
}

Result<std::string> seal(const LoginToken& token) {
    auto key = QTRY(token_key());
    std::string text = QTRY(write_token(token));
    WipeText wipe{text};
    auto payload = crypto::encrypt(key, bytes_of(text));
    if (!payload) return fail(to_qerror(std::move(payload).error()));
    return codec::base64_encode(*payload);
}

Result<LoginToken> open(const std::string& text) {
    auto key = QTRY(token_key());
    auto payload = codec::base64_decode(text);
    if (!payload) return fail(ser::decode_error(std::move(payload).error()));
    auto plain = crypto::decrypt(key, std::move(*payload));
    if (!plain) return fail(to_qerror(std::move(plain).error()));
    WipeBytes wipe{*plain};
    std::string_view json(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!unicode::is_utf8(json)) return utf8_failure(json);
    return models::model::parse<LoginToken>(json);
}

// Saving, reading and removing all get the path here and so agree on it: for the id 42 it is the
// folder followed by /42.login. The id is checked first because it becomes part of a file name.
Result<std::string> saved_login_path(const std::string& user_id) {
    QTRY(auth::check_user_id(user_id));
    auto folder = QTRY(util::file_folder(std::nullopt));
    return folder + "/" + user_id + ".login";
}

// Each save makes a new key, so the key from an earlier save does not fit the file that replaces
// it. The key is returned only once the file is in place; if writing fails before the rename, the
// earlier file and its key stay usable.
Result<crypto::key::Key> write_saved_login(const std::string& user_id,
                                           const std::string& token_text) {
    auto path = QTRY(saved_login_path(user_id));
    auto save_key = crypto::key::Key::random(crypto::key::KEY_BYTES);
    auto payload = crypto::encrypt(save_key, bytes_of(token_text));
    if (!payload) return fail(to_qerror(std::move(payload).error()));
    QTRY(write_private_file(path, *payload));
    QLOG_INFO(TARGET, "User::save_login() -- saved login to {}", path);
    return save_key;
}

Result<std::string> read_saved_login(const std::string& user_id, const crypto::key::Key& save_key) {
    auto path = QTRY(saved_login_path(user_id));
    auto content = QTRY(env::real().read_file(path));
    auto plain = crypto::decrypt(save_key, bytes_of(content));
    if (!plain) return fail(to_qerror(std::move(plain).error()));
    std::string text(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
    if (!unicode::is_utf8(text)) {
        // The return value is built before the guard runs, so the error is still made from the
        // intact text.
        WipeText wipe{text};
        return utf8_failure(text);
    }
    QLOG_INFO(TARGET, "User::restore_login() -- restored login from {}", path);
    return text;
}

Result<void> remove_saved_login(const std::string& user_id) {
    auto path = QTRY(saved_login_path(user_id));
    return env::real().remove_file(path);
}

}  // namespace quilm_core::accounts::token

namespace ravo {

std::expected<quilm_core::accounts::token::LoginToken, std::string>
Reader<quilm_core::accounts::token::LoginToken>::read(const Value& v) {
    using quilm_core::models::model::Fields;
    // The four members are read as required, at positions 0 to 3 in the order write_token gives
    // them; the first failure ends the reading with its error.
    auto fields = Fields::open(v, "LoginToken", 4);
    if (!fields) return std::unexpected(std::move(fields).error());
    quilm_core::accounts::token::LoginToken out;
    auto id = fields->req<std::string>(0, "id");
    if (!id) return std::unexpected(std::move(id).error());
    auto key = fields->req<quilm_core::crypto::key::Key>(1, "key");
    if (!key) return std::unexpected(std::move(key).error());
    auto auth = fields->req<std::string>(2, "auth");
    if (!auth) return std::unexpected(std::move(auth).error());
    auto username = fields->req<std::string>(3, "username");
    if (!username) return std::unexpected(std::move(username).error());
    return quilm_core::accounts::token::LoginToken{std::move(*id), std::move(*key),
                                                   std::move(*auth), std::move(*username)};
}

}  // namespace ravo

namespace quilm_core::accounts {

Result<std::string> get_login_token(const QuilmRef& quilm) {
    // The read lock of the user is held for the whole operation, so the token never mixes two
    // logins; the user id's lock ranks after the user's.
    auto user = quilm->user.read();
    // Refers into the locked user, so it is valid only while the read guard lives; the token below
    // gets its own copy.
    const std::optional<std::string>& auth = user->auth;
    if (!auth) {
        return fail(QError::wrap(QError::missing_field("quilm.user.auth"), NO_AUTH_SITE));
    }
    auto id = QTRY(quilm->get_user_id());
    auto key = QTRY(user->key_or_else());
    return token::seal(token::LoginToken{std::move(id), std::move(key), *auth, user->username});
}

// The token carries the derived key and auth, so no password is needed and no older auth version
// is tried: a refusal is returned at once, after do_login has cleared the client's credentials.
Result<void> login_token(const QuilmRef& quilm, const std::string& token_text) {
    auto token = QTRY(token::open(token_text));
    // The token's own id is not trusted: the server's answer to the login decides it.
    return do_login(*quilm, auth::lower(token.username), token.key, token.auth);
}

// The caller has to keep the returned key, as nothing here stores it and restore_login cannot open
// the file without it.
Result<crypto::key::Key> save_login(const QuilmRef& quilm) {
    auto user_id = QTRY(quilm->get_user_id());
    std::string text = QTRY(get_login_token(quilm));
    struct Wipe {
        std::string& text;
        ~Wipe() { sodium_memzero(text.data(), text.size()); }
    } wipe{text};
    return token::write_saved_login(user_id, text);
}

// Works without a live user, from the id and the key alone. It does not log in: the text it
// returns is meant for login_token.
Result<std::string> restore_login(const std::string& user_id, const crypto::key::Key& key) {
    return token::read_saved_login(user_id, key);
}

}  // namespace quilm_core::accounts

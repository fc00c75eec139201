#pragma once
// keys: every configuration key the core reads, in one table (path, type, default, meaning).
// Callers name a key from here instead of spelling its path and its default, and the
// configuration tables of README.md and docs/protocol.md are held to this one by
// tests/config/keys_test.cpp: a key added, dropped or given another default here fails that test
// until both documents say the same.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/config.h"
#include "ravo/ravo.h"

namespace quilm_core::config {

// The default of a key that has none: what needs the key fails naming it, or does without it,
// as the key's meaning says.
inline constexpr std::string_view NO_DEFAULT = "—";
// The default of a key without which the core does not start or sends no reply at all.
inline constexpr std::string_view REQUIRED = "required";

// One row of the table, written as the documents write it.
struct Entry {
    // Dotted: "logging.rotation.size" is the key "size" in "rotation" in "logging".
    std::string_view path;
    // "text", "boolean", "count", "bytes", "seconds" or "base64 text".
    std::string_view type;
    // The value used when the key is missing, NO_DEFAULT or REQUIRED.
    std::string_view fallback;
    std::string_view meaning;
};

// The key path of an entry, for config::get and config::set. It borrows the entry's text.
ravo::Path key_path(const Entry& entry);

namespace detail {
// Never defined: a default that its entry writes otherwise calls it while the key is built,
// which no constant evaluation can do, so the build fails on that key.
void default_differs_from_its_entry();

constexpr bool writes_as(bool value, std::string_view text) {
    return text == (value ? "true" : "false");
}
constexpr bool writes_as(std::string_view value, std::string_view text) {
    return text == value;
}
template <class N>
    requires(std::is_unsigned_v<N> && !std::is_same_v<N, bool>)
constexpr bool writes_as(N value, std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t read = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        read = read * 10 + static_cast<uint64_t>(c - '0');
    }
    return read == value;
}
}  // namespace detail

// A key read as T (a type ravo reads).
template <class T>
class Key {
public:
    constexpr explicit Key(Entry row) : entry(row) {}
    Entry entry;
};

// A key read as T with a default used in its place; D is the default's type (a view for text).
// The default is checked against the entry's text when the key is built.
template <class T, class D = T>
class DefaultedKey : public Key<T> {
public:
    consteval DefaultedKey(Entry row, D value) : Key<T>(row), fallback(value) {
        if (!detail::writes_as(value, row.fallback)) detail::default_differs_from_its_entry();
    }
    D fallback;
};

template <class T>
ravo::Result<T> get(const Key<T>& key) {
    return get<T>(key_path(key.entry));
}

template <class T>
ravo::Result<void> set(const Key<T>& key, const T& value) {
    return set<T>(key_path(key.entry), value);
}

// The key's value, else (missing, or not a T) its default.
template <class T, class D>
T get_or_default(const DefaultedKey<T, D>& key) {
    return get(key).value_or(T(key.fallback));
}

// The key's value when it is a whole number above zero, else its default: for bounds, which 0
// would otherwise lift or make unmeetable.
inline uint64_t positive_or_default(const DefaultedKey<uint64_t>& key) {
    auto n = get(key);
    return n && *n > 0 ? *n : key.fallback;
}

// ---- the keys ----

inline constexpr Key<std::string> DATA_FOLDER{
    {"data_folder", "text", REQUIRED,
     "folder of the databases, files and a relative log file; `:memory:` keeps the databases in "
     "memory"}};
inline constexpr Key<std::string> INTEGRATION_TESTS_DATA_FOLDER{
    {"integration_tests.data_folder", "text", NO_DEFAULT,
     "where files go when `data_folder` is `:memory:`"}};

inline constexpr DefaultedKey<std::string, std::string_view> MESSAGING_REQRES{
    {"messaging.reqres", "text", "inproc://quilm", "base name of the request and reply channels"},
    "inproc://quilm"};
inline constexpr Key<std::string> MESSAGING_EVENTS{
    {"messaging.events", "text", NO_DEFAULT, "the events channel"}};
// Read as any value, so that one that is not a positive integer can be told from a missing one.
inline constexpr DefaultedKey<ravo::Value, uint32_t> MESSAGING_MAX_IN_FLIGHT{
    {"messaging.max_in_flight", "count", "1000", "the most requests in flight at once"}, 1000};
inline constexpr Key<bool> MESSAGING_REQRES_APPEND_MID{
    {"messaging.reqres_append_mid", "boolean", REQUIRED,
     "each reply on a channel of its own message id"}};

inline constexpr DefaultedKey<bool> WRAP_ERRORS{
    {"wrap_errors", "boolean", "false", "error replies keep the wrapping of errors"}, false};

inline constexpr Key<std::string> API_ENDPOINT{{"api.endpoint", "text", NO_DEFAULT, "the server"}};
inline constexpr Key<std::string> API_V6_ENDPOINT{
    {"api.v6.endpoint", "text", NO_DEFAULT, "the older server"}};
inline constexpr Key<std::string> API_CLIENT_VERSION_STRING{
    {"api.client_version_string", "text", NO_DEFAULT,
     "sent as the header \"X-Quilm-Client\" (left out when missing)"}};

inline constexpr Key<std::string> LOGGING_LEVEL{
    {"logging.level", "text", REQUIRED,
     "off, error, warn, info, debug, trace (`QUILM_LOGLEVEL` wins)"}};
inline constexpr Key<std::string> LOGGING_FILE{
    {"logging.file", "text", NO_DEFAULT, "the log file; a relative name is put under data_folder"}};
inline constexpr DefaultedKey<uint64_t> LOGGING_ROTATION_SIZE{
    {"logging.rotation.size", "bytes", "10485760", "rotate when the log reaches this size"},
    10485760};
inline constexpr DefaultedKey<uint8_t> LOGGING_ROTATION_KEEP{
    {"logging.rotation.keep", "count", "3", "files kept, the live log included"}, 3};

inline constexpr Key<std::string> LOGIN_TOKEN_KEY{
    {"login_token.key", "base64 text", NO_DEFAULT, "the 32-byte key of tokens and saved logins"}};

inline constexpr DefaultedKey<uint64_t> API_CALL_TIMEOUT{
    {"api.call_timeout", "seconds", "30", "the longest ordinary server call"}, 30};
inline constexpr DefaultedKey<uint64_t> SYNC_POLL_TIMEOUT{
    {"sync.poll_timeout", "seconds", "60", "the longest wait for data of a long poll"}, 60};
inline constexpr DefaultedKey<uint64_t> SYNC_FULL_LOAD_TIMEOUT{
    {"sync.full_load_timeout", "seconds", "600", "the longest first load of an account"}, 600};
inline constexpr DefaultedKey<uint64_t> SYNC_TRANSFER_TIMEOUT{
    {"sync.transfer_timeout", "seconds", "3600", "the longest upload or download of an attachment"},
    3600};
inline constexpr DefaultedKey<uint64_t> SYNC_OUTGOING_BATCH_RECORDS{
    {"sync.outgoing_batch_records", "count", "500", "the most queued changes in one POST /sync"},
    500};
inline constexpr DefaultedKey<uint64_t> SYNC_OUTGOING_BATCH_BYTES{
    {"sync.outgoing_batch_bytes", "bytes", "8388608",
     "the most bytes of the changes' compact JSON texts in one POST /sync"},
    uint64_t{8} << 20};
inline constexpr DefaultedKey<uint64_t> CLIP_TIMEOUT{
    {"clip.timeout", "seconds", "60", "the longest fetch of a clipped page"}, 60};

// A missing one leaves its sync thread idle.
inline constexpr DefaultedKey<bool> SYNC_ENABLE_OUTGOING{
    {"sync.enable_outgoing", "boolean", "false", "the outgoing sync thread runs its passes"},
    false};
inline constexpr DefaultedKey<bool> SYNC_ENABLE_INCOMING{
    {"sync.enable_incoming", "boolean", "false", "the incoming sync thread runs its passes"},
    false};
inline constexpr DefaultedKey<bool> SYNC_ENABLE_FILES_OUTGOING{
    {"sync.enable_files_outgoing", "boolean", "false", "the upload thread runs its passes"}, false};
inline constexpr DefaultedKey<bool> SYNC_ENABLE_FILES_INCOMING{
    {"sync.enable_files_incoming", "boolean", "false", "the download thread runs its passes"},
    false};

// The whole table, in the order of the documents' tables.
inline constexpr std::array KEY_TABLE = {
    DATA_FOLDER.entry,
    INTEGRATION_TESTS_DATA_FOLDER.entry,
    MESSAGING_REQRES.entry,
    MESSAGING_EVENTS.entry,
    MESSAGING_MAX_IN_FLIGHT.entry,
    MESSAGING_REQRES_APPEND_MID.entry,
    WRAP_ERRORS.entry,
    API_ENDPOINT.entry,
    API_V6_ENDPOINT.entry,
    API_CLIENT_VERSION_STRING.entry,
    LOGGING_LEVEL.entry,
    LOGGING_FILE.entry,
    LOGGING_ROTATION_SIZE.entry,
    LOGGING_ROTATION_KEEP.entry,
    LOGIN_TOKEN_KEY.entry,
    API_CALL_TIMEOUT.entry,
    SYNC_POLL_TIMEOUT.entry,
    SYNC_FULL_LOAD_TIMEOUT.entry,
    SYNC_TRANSFER_TIMEOUT.entry,
    SYNC_OUTGOING_BATCH_RECORDS.entry,
    SYNC_OUTGOING_BATCH_BYTES.entry,
    CLIP_TIMEOUT.entry,
    SYNC_ENABLE_OUTGOING.entry,
    SYNC_ENABLE_INCOMING.entry,
    SYNC_ENABLE_FILES_OUTGOING.entry,
    SYNC_ENABLE_FILES_INCOMING.entry,
};

}  // namespace quilm_core::config

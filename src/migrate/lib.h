#pragma once
// migrate: carrying one user's data from the older server and its older payload formats into a
// new account. The login check (`check_login`) finds whether a user name and password open an
// account on the older server; the run (`migrate`) downloads the old profile and the attachment
// files, decrypts everything with the login's key and the keys of the old keychain, and returns
// the decrypted boards and notes. Progress and the failures of single items go to a callback as
// named events with a JSON argument; a failure of the run itself is the returned MError.
//
// The migration folder (util::Host::file_folder) holds the downloaded, still encrypted attachments
// during a run, one file per note named by the note id, and the files that the profile and each
// download stream into as they arrive. A run empties it first, so nothing an earlier, failed run
// left there can be taken for an attachment of this one, and removes it at the end of a run that
// succeeded. One run at a time holds it: a second run waits for the first.
//
// However large the profile and the attachments are, neither is held whole in memory on its way:
// the profile is read back from its file record by record (migrate/reply.h), and an attachment is
// decrypted from its file piece by piece into the base64 text the result carries, which is the
// one whole copy of it in memory.
//
// Every call that reads the configuration or logs takes the core's util::Host (an api::Api
// holds one for the calls made with it).
//
// Thread-safety: every function runs on its caller's thread and blocks it for its requests;
// the callback is called on that thread, synchronously.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "migrate/api.h"
#include "migrate/crypto/key.h"
#include "migrate/error.h"
#include "migrate/util.h"
#include "ravo/ravo.h"

namespace migrate {

using crypto::key::Key;

// An accepted login on the older server: the user's id there (what "/auth" answered), the auth
// text it accepted and the key derived with the same version.
struct MigrateLogin {
    std::string user_id;
    std::string auth;
    Key key;
};

// The decrypted old data: each board and note is its old record merged with its decrypted body;
// a note with an attachment that was read back carries it in "file"."filedata"."data" (base64).
struct MigrateResult {
    std::vector<ravo::Value> boards;
    std::vector<ravo::Value> notes;
};

// The user's old profile, in the order of the server's reply.
struct MigrateProfile {
    std::vector<ravo::Value> keychain;
    std::vector<ravo::Value> boards;
    std::vector<ravo::Value> notes;
};

// One record of the older server's "/sync/full" reply. A "data" of null reads as none.
struct SyncRecord {
    std::string type;
    std::optional<ravo::Value> data;
};
// The "/sync/full" reply; no "records" reads as an empty list.
struct SyncResponse {
    std::vector<SyncRecord> records;
};

// Told of each step of a run: the event's name and its argument. It cannot fail or stop the run.
using Progress = std::function<void(std::string_view event, const ravo::Value& args)>;

// The whole run: download, decryption, removal of the migration folder.
MResult<MigrateResult> migrate(const MigrateLogin& login, const Progress& progress,
                               const util::Host& host);

// Downloads the profile and saves the attachments into the migration folder (which it creates
// before it asks for the profile). A download whose bytes cannot be written here ends it with
// that error, like a file that cannot be saved.
MResult<MigrateProfile> get_profile(const std::string& user_id, const std::string& auth,
                                    const Progress& progress, const util::Host& host);

// Decrypts the keychain, the boards (in two passes, so that key references between boards work
// in either order) and the notes with their attachments. Items that fail are reported as "error"
// events and left out.
MResult<MigrateProfile> decrypt_profile(const Key& key, const MigrateProfile& profile,
                                        const Progress& progress, const util::Host& host);

using KeyTable = std::unordered_map<std::string, Key>;

// The key of one item: from a keychain entry naming its id, else through one of its key
// references to an item whose key the table holds; NotFound "key not found for <id>" otherwise.
MResult<Key> find_key(const std::vector<ravo::Value>& keychain, const KeyTable& keys,
                      const ravo::Value& item);

// The note's attachment read back from the migration folder and decrypted, as base64; none when
// the note has no "file", or the file is missing or does not decrypt. The file is read and
// decrypted piece by piece; only the base64 text is whole in memory.
std::optional<std::string> get_file(const std::string& note_id, const Key& key,
                                    const ravo::Value& note, const util::Host& host);

// Whether the user name and password open an account on the older server (version 1 of the auth
// text first, then version 0); none when neither does. Errors are those of the derivations.
MResult<std::optional<MigrateLogin>> check_login(const std::string& username,
                                                 const std::string& password,
                                                 const util::Host& host);

// One attachment's bytes, held in memory: the address request, then the bytes, up to six attempts
// in all from attempt 0 (each attempt runs both requests again). The address gets the login's
// credentials only when it lies under the endpoint (same origin, path inside the endpoint's
// path). A run streams its downloads into the migration folder the same way instead.
MResult<std::string> download_file(const std::string& note_id, const api::Api& api,
                                   uint8_t attempt = 0);

// Writes `bytes` to the migration folder under `name` (a plain file name; BadValue otherwise),
// replacing a file of that name; the file's path.
MResult<std::string> save_file(const std::string& name, std::string bytes, const util::Host& host);

// Merges `source` into `target` (both objects): objects member by member, every other value
// replacing the target's. Works in place; the result is a copy of the merged target.
MResult<ravo::Value> deep_merge(ravo::Value& target, const ravo::Value& source);

// Whether an address handed out by the older server may receive its credentials: an http or
// https address on the endpoint's origin whose path lies inside the endpoint's path (and has no
// "." or ".." segment that could leave it).
bool under_endpoint(std::string_view address, std::string_view endpoint);

}  // namespace migrate

template <>
struct ravo::Reader<migrate::SyncRecord> {
    static std::expected<migrate::SyncRecord, std::string> read(const ravo::Value& v);
};
template <>
struct ravo::Reader<migrate::SyncResponse> {
    static std::expected<migrate::SyncResponse, std::string> read(const ravo::Value& v);
};

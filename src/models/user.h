#pragma once
// models::user::User: the account of the person using the core. The server's record (login
// name, display name, confirmation flag, public key; settings and private key encrypted in
// "body" under the user's own key) together with what exists only in memory while logged in:
// the key derived from the passphrase (the user's model key), the auth value sent to the
// server, and the logged-in flag.
//
// One User lives in Quilm::user behind a reader-writer lock; an empty one is there before login.
// Every operation takes the user by reference; the caller holds that lock as it needs.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "error/error.h"
#include "models/base.h"
#include "models/keychain.h"
#include "models/model.h"
#include "ravo/ravo.h"

namespace quilm_core::models::user {

inline constexpr error::Site USER_SITE{"src/models/user", 28};
inline constexpr error::Site VALIDATE_USER_SITE{"src/models/user", 207};

class User : public model::Keyed<User> {
public:
    static constexpr std::string_view RECORD_NAME = "User";
    static constexpr error::Site SITE = USER_SITE;
    static constexpr std::string_view TYPE_WORD = "user";
    std::optional<std::string> id;
    std::optional<std::vector<keychain::KeyRef<std::string>>> keys;
    std::optional<std::string> body;
    std::string username;
    bool confirmed = false;
    std::optional<std::string> name;
    std::optional<crypto::key::Key> pubkey;
    std::optional<std::map<std::string, ravo::Value>> settings;
    std::optional<crypto::key::Key> privkey;
    // Memory only: the key derived from user name and passphrase, the auth value, the flag.
    std::optional<crypto::key::Key> key;
    std::optional<std::string> auth;
    bool logged_in = false;

    // clang-format off
    static constexpr auto FIELDS = model::table(
        model::id(&User::id),
        model::opt("keys", &User::keys),
        model::nullable("body", &User::body),
        model::req("username", &User::username),
        model::dflt("confirmed", &User::confirmed),
        model::opt("name", &User::name),
        model::opt("pubkey", &User::pubkey),
        model::opt("settings", &User::settings, model::PRIVATE),
        model::opt("privkey", &User::privkey, model::PRIVATE));
    // clang-format on
    static constexpr auto PUBLIC_FIELDS = model::names_of(FIELDS, model::Part::Public);
    static constexpr auto PRIVATE_FIELDS = model::names_of(FIELDS, model::Part::Private);

    // From model::Keyed: id_or_else and key_or_else (MissingField "User.id" / "User.key",
    // wrapped at "src/models/user" 28), clone (keeps the key; the copy has no auth value and is
    // not logged in), merge_fields ("keys", "body", "username", "confirmed", "name", "pubkey",
    // "settings", "privkey") and the rest of a protected model's members.

    // ("username", ...) for a user name under 3 characters.
    QError::ValidationErrors validate() const;

    // The whole JSON form, private fields in clear (what the login and join replies carry).
    Result<ravo::Value> data() const;
    // The JSON form as the writer gives it (the same object as data()).
    Result<ravo::Value> to_json() const;
};

// The check of a new user name and passphrase before a join or a password change: the user name
// rule first (its error wrapped at "src/models/validate" 20), then at most one passphrase error
// (wrapped at "src/models/user" 207).
Result<void> validate_user(const std::string& username, const std::string& password);

}  // namespace quilm_core::models::user

namespace ravo {
template <>
struct Reader<quilm_core::models::user::User> {
    static std::expected<quilm_core::models::user::User, std::string> read(const Value& v);
};
template <>
struct Writer<quilm_core::models::user::User> {
    static std::expected<Value, std::string> write(const quilm_core::models::user::User& u);
};
}  // namespace ravo

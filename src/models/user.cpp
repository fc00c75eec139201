/*
 * Checks the username and passphrase of an account and converts users to and from JSON.
 * validate_user puts the username in a temporary User so that the model's own rule applies, then
 * tests the passphrase itself. Both lengths are counted in Unicode scalar values, not bytes.
 */
#include "models/user.h"

#include "models/protected.h"
#include "models/validate.h"

namespace quilm_core::models::user {

using ravo::Value;

namespace {

// Unicode scalar values of a UTF-8 text (every JSON string is valid UTF-8).
size_t char_count(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped: "zoë" is four bytes but
        // counts as 3, enough for a username.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

QError::ValidationErrors User::validate() const {
    QError::ValidationErrors out;
    if (char_count(username) < 3) {
        out.emplace_back("username", "Please enter a username 3 characters or longer.");
    }
    return out;
}

Result<Value> User::data() const {
    return protected_::data(*this);
}
Result<Value> User::to_json() const {
    return protected_::data(*this);
}

Result<void> validate_user(const std::string& username, const std::string& password) {
    User probe;
    probe.username = username;
    // The username is checked before the passphrase, so the two are not reported together.
    QTRY(validate::do_validate(probe, "user"));
    const char* message = nullptr;
    const size_t n = char_count(password);
    // The tests run from shortest to longest and the first match sets the message; four characters
    // is the shortest length accepted.
    if (n == 0) {
        message = "Please enter a passphrase. Hint: Sentences are much better than single words.";
    } else if (n < 4) {
        message =
            "We don't mean to tell you your business, but a passphrase less than four characters "
            "won't cut it. Try again.";
    } else if (password == "password") {
        message = "That passphrase is making me cringe.";
    }
    // A null message means that no test matched.
    if (!message) return {};
    return fail(
        QError::wrap(QError::validation("user", {{"password", message}}), VALIDATE_USER_SITE));
}

}  // namespace quilm_core::models::user

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::user::User;

std::expected<User, std::string> Reader<User>::read(const Value& v) {
    return model::read_fields<User>(v);
}

std::expected<Value, std::string> Writer<User>::write(const User& u) {
    return model::write_fields(u);
}

}  // namespace ravo

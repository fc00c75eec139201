#include "models/invite.h"

#include <sodium.h>

#include <cstdint>
#include <span>

#include "crypto/asym.h"
#include "crypto/low/kdf.h"
#include "models/protected.h"
#include "ser/crypto_error.h"

namespace quilm_core::models::invite {

using ravo::Value;

Result<crypto::key::Key> Invite::gen_invite_key(const std::optional<std::string>& passphrase) {
    const std::string_view words =
        passphrase ? std::string_view(*passphrase) : DEFAULT_INVITE_PASSPHRASE;
    const auto salt = crypto::low::gen_key_salt(INVITE_SALT_TEXT);
    auto derived = crypto::low::gen_key(words, salt, crypto::low::GEN_KEY_OPSLIMIT,
                                        crypto::low::GEN_KEY_MEMLIMIT);
    if (!derived) return fail(to_qerror(std::move(derived).error()));
    key = std::move(*derived);
    return *key;
}

namespace {

bool is_white_space(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// True when `text` holds nothing but Unicode white space, so that trimming it leaves nothing.
// White space is never more than three bytes long; anything else (other text, bytes that are
// not UTF-8) is not blank.
bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        const size_t len = b0 < 0x80 ? 1 : (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : 0;
        if (len == 0 || i + len > text.size()) return false;
        char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1fu) : (b0 & 0x0fu);
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<uint8_t>(text[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            c = (c << 6) | (b & 0x3fu);
        }
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

// The plain invite message: {"space_key":"<standard base64 of the key>"}, compact.
std::vector<uint8_t> plain_message(const crypto::key::Key& space_key) {
    std::string b64 = space_key.to_base64();
    static constexpr std::string_view head = R"({"space_key":")";
    static constexpr std::string_view tail = R"("})";
    std::vector<uint8_t> out;
    out.reserve(head.size() + b64.size() + tail.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), b64.begin(), b64.end());
    out.insert(out.end(), tail.begin(), tail.end());
    sodium_memzero(b64.data(), b64.size());
    return out;
}

void wipe(std::vector<uint8_t>& bytes) {
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

Result<Invite> Invite::from_invite_request(const std::string& user_id, const std::string& username,
                                           const crypto::key::Key& space_key,
                                           const InviteRequest& request) {
    if (is_blank(request.title)) {
        return fail(QError::wrap(QError::missing_field("title"), INVITE_TITLE_SITE));
    }
    if (request.to_user.find('@') == std::string::npos) {
        return fail(QError::wrap(QError::bad_value("email"), INVITE_EMAIL_SITE));
    }
    // Without either protection the message would open with the built-in wording that every
    // client knows, so the server relaying the invite could read the space key.
    if (!request.passphrase && !request.their_pubkey) {
        return fail(QError::wrap(QError::bad_value(std::string(UNPROTECTED_INVITE_TEXT)),
                                 INVITE_UNPROTECTED_SITE));
    }

    Invite inv;
    QTRY(inv.generate_id());
    inv.space_id = request.space_id;
    inv.to_user = request.to_user;
    inv.role = request.role;
    inv.title = request.title;
    inv.from_user_id = user_id;
    inv.from_username = username;

    std::vector<uint8_t> message = plain_message(space_key);
    if (request.their_pubkey) {
        auto sealed =
            crypto::asym::encrypt(*request.their_pubkey, std::span<const uint8_t>(message));
        wipe(message);
        if (!sealed) return fail(to_qerror(std::move(sealed).error()));
        message = std::move(*sealed);
        inv.is_pubkey_protected = true;
    }
    inv.is_passphrase_protected = request.passphrase.has_value();
    inv.message = std::move(message);

    QTRY(inv.gen_invite_key(request.passphrase));
    QTRY(protected_::seal(inv));
    return inv;
}

Result<void> Invite::open(const crypto::key::Key& pubkey, const crypto::key::Key& privkey,
                          const std::optional<std::string>& passphrase) {
    // The flag is not consulted: an invite made without a passphrase opens with the default one
    // when the invitee gives none, and fails to authenticate with any other.
    QTRY(gen_invite_key(passphrase));
    QTRY(protected_::open(*this));
    if (!message) {
        return fail(QError::wrap(QError::missing_field("Invite.message"), INVITE_MESSAGE_SITE));
    }
    if (is_pubkey_protected) {
        // On failure the sealed bytes stay in `message`.
        auto plain = crypto::asym::decrypt(pubkey, privkey, std::span<const uint8_t>(*message));
        if (!plain) return fail(to_qerror(std::move(plain).error()));
        wipe(*message);
        message = std::move(*plain);
    }
    return {};
}

}  // namespace quilm_core::models::invite

namespace ravo {

namespace model = quilm_core::models::model;
using quilm_core::models::invite::Invite;
using quilm_core::models::invite::InviteRequest;

std::expected<Invite, std::string> Reader<Invite>::read(const Value& v) {
    return model::read_fields<Invite>(v);
}

std::expected<Value, std::string> Writer<Invite>::write(const Invite& i) {
    return model::write_fields(i);
}

std::expected<InviteRequest, std::string> Reader<InviteRequest>::read(const Value& v) {
    return model::read_fields<InviteRequest>(v);
}

}  // namespace ravo

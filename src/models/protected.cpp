/*
 * Turns model keys and private JSON parts into encrypted base64 text and back, builds the errors
 * for a missing key or body, and splits JSON objects by member name. Sealing runs from JSON text
 * through encryption to base64, and opening undoes those steps in reverse, stopping at the first
 * one that fails. The functions share no state: keys and values come in as arguments, and merging
 * an opened part into a model is left to the templates in the header. Plaintext buffers used on
 * the way are zeroed before they are released.
 */
#include "models/protected.h"

#include <fmt/format.h>
#include <sodium.h>

#include <span>

#include "codec/codec.h"
#include "ser/ser.h"
#include "unicode/utf8.h"

namespace quilm_core::models::protected_ {

Result<std::string> encrypt_key(const Key& parent, const Key& key_to_wrap) {
    auto payload = crypto::encrypt(parent, key_to_wrap.bytes(), crypto::CryptoOp::new_op());
    if (!payload) return fail(to_qerror(std::move(payload).error()));
    return codec::base64_encode(*payload);
}

Result<Key> decrypt_key(const Key& parent, const std::string& wrapped) {
    auto bytes = codec::base64_decode(wrapped);
    if (!bytes) return fail(ser::decode_error(std::move(bytes).error()));
    auto plain = crypto::decrypt(parent, std::move(*bytes));
    if (!plain) return fail(to_qerror(std::move(plain).error()));
    // The key takes its own copy of the bytes, so the decrypted buffer can be zeroed before it is
    // freed.
    Key out(*plain);
    sodium_memzero(plain->data(), plain->size());
    return out;
}

QError no_key_seal(const std::optional<std::string>& id) {
    return QError::missing_field(fmt::format("model {} missing `key`", model::debug_id(id)));
}

QError no_key_open(const std::optional<std::string>& id, std::string_view type_word) {
    return QError::missing_field(
        fmt::format("model {} ({}) missing `key`", model::debug_id(id), type_word));
}

QError no_body(const std::optional<std::string>& id, std::string_view type_word) {
    return QError::missing_field(
        fmt::format("model {} ({}) missing `body`", model::id_or_no_id(id), type_word));
}

// Reported as missing data, where the three errors above are missing fields, so code that tells
// errors by kind sees a different one here.
QError no_key_subkeys(const std::optional<std::string>& id, std::string_view type_word) {
    return QError::missing_data(
        fmt::format("Protected.generate_subkeys() -- missing `key` (type: {}, id {})", type_word,
                    model::debug_id(id)));
}

Result<std::string> seal_part(const Key& key, const Value& part) {
    auto text = ravo::stringify(part);
    if (!text) return fail(QError(std::move(text).error()));
    auto payload = crypto::encrypt(
        key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()),
        crypto::CryptoOp::new_op());
    // The text holds the private fields in clear.
    sodium_memzero(text->data(), text->size());
    // Checked only after the wipe, so that a failed encryption also leaves no clear text in the
    // buffer.
    if (!payload) return fail(to_qerror(std::move(payload).error()));
    return codec::base64_encode(*payload);
}

Result<Value> open_body(const Key& key, const std::string& body, std::string_view type_word,
                        const std::optional<std::string>& id) {
    auto bytes = codec::base64_decode(body);
    if (!bytes) return fail(ser::decode_error(std::move(bytes).error()));
    auto plain = crypto::decrypt(key, std::move(*bytes));
    if (!plain) return fail(to_qerror(std::move(plain).error()));
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    // Declared after the plaintext, so it is destroyed first and zeroes the buffer while it still
    // exists, on the error returns below as well as on success. `text` is a view of that buffer
    // and must not outlive this call.
    struct Wipe {
        std::vector<uint8_t>& bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe{*plain};
    // Checked before parsing, so that badly encoded text gets its own error and site instead of a
    // JSON one.
    if (auto bad = unicode::utf8_error(text)) {
        return fail(QError::wrap(QError::bad_value("error decoding UTF8 string: " + *bad),
                                 DESERIALIZE_UTF8_SITE));
    }
    auto parsed = ravo::parse_value(text);
    if (!parsed) {
        // The parser's message gives positions only, never the text.
        QLOG_ERROR(LOG_TARGET, "protected.deserialize() -- error parsing JSON for {} model {}: {}",
                   type_word, model::debug_id(id), parsed.error().display());
        return fail(QError::wrap(QError(std::move(parsed).error()), DESERIALIZE_JSON_SITE));
    }
    return std::move(*parsed);
}

// Values are moved out, so `written` is only fit to be discarded afterwards. Names it lacks are
// skipped: picking "id" and "body" from {"id": "a", "title": "t"} gives {"id": "a"}. Anything but
// an object gives an empty object, never null.
Value pick(Value&& written, std::span<const std::string_view> names) {
    Value out = Value::object();
    if (!written.is_object()) return out;
    auto& object = written.get_ref<Value::object_t&>();
    auto& picked = out.get_ref<Value::object_t&>();
    for (std::string_view name : names) {
        auto it = object.find(name);
        if (it != object.end()) picked.emplace(it->first, std::move(it->second));
    }
    return out;
}

// Works in place and looks only at the direct members of each item; a listed name nested deeper
// stays.
void strip_private(Value& list, std::span<const std::string_view> names) {
    if (!list.is_array()) return;
    for (auto& item : list) {
        if (!item.is_object()) continue;
        auto& object = item.get_ref<Value::object_t&>();
        for (std::string_view name : names) {
            if (auto it = object.find(name); it != object.end()) object.erase(it);
        }
    }
}

}  // namespace quilm_core::models::protected_

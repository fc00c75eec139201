/*
 * Answers each operation defined here with the same NotImplemented error, built by one file-local
 * helper. The parameters are unnamed, so no argument is read, no lock of the state object is taken
 * and nothing is stored or sent.
 */
#include "quilm/pending.h"

namespace quilm_core::pending {

namespace {
// Returns std::unexpected rather than a Result, because that converts to a Result of whichever
// value type the caller declares: void, ravo::Value and std::optional<User> alike.
std::unexpected<QError> not_implemented() { return fail(QError::not_implemented()); }
}  // namespace

Result<crypto::key::Key> key_from_value(const KeyText&) { return not_implemented(); }
Result<ravo::Value> key_to_value(const crypto::key::Key&) { return not_implemented(); }

Result<void> User::login(const QuilmRef&, const std::string&, const std::string&, uint32_t) {
    return not_implemented();
}
Result<void> User::login_token(const QuilmRef&, const std::string&) { return not_implemented(); }
Result<std::string> User::restore_login(const std::string&, const crypto::key::Key&) {
    return not_implemented();
}
Result<crypto::key::Key> User::save_login(const QuilmRef&) { return not_implemented(); }
Result<std::string> User::get_login_token(const QuilmRef&) { return not_implemented(); }
// An error is not the same as a success holding an empty optional, so a caller that checks the
// Result cannot take this for "no such user".
Result<std::optional<User>> User::find_by_email(const QuilmRef&, const std::string&) {
    return not_implemented();
}
Result<void> User::merge_fields(const ravo::Value&) { return not_implemented(); }
Result<ravo::Value> User::data() const { return not_implemented(); }
Result<ravo::Value> User::to_json() const { return not_implemented(); }

Result<Export> Profile::export_profile(const QuilmRef&) { return not_implemented(); }
Result<ImportResult> Profile::import_profile(const QuilmRef&, const ImportMode&, const Export&) {
    return not_implemented();
}
Result<ravo::Value> Profile::load_reply(const User&, const Profile&) { return not_implemented(); }

// Likewise an error and not an empty list, which would read as nothing pending.
Result<std::vector<SyncRecord>> SyncRecord::get_all_pending(const QuilmRef&) {
    return not_implemented();
}
Result<void> SyncRecord::kick_frozen_sync(const QuilmRef&, const std::string&) {
    return not_implemented();
}
Result<void> SyncRecord::delete_sync_item(const QuilmRef&, const std::string&) {
    return not_implemented();
}
Result<ravo::Value> SyncRecord::to_json() const { return not_implemented(); }

// The record is taken by value: one moved in is gone from the caller even though the call fails.
Result<ravo::Value> sync_model_dispatch(const QuilmRef&, SyncRecord) { return not_implemented(); }
Result<void> delete_space(const QuilmRef&, const std::string&, bool) { return not_implemented(); }
Result<void> process_incoming_sync(const QuilmRef&) { return not_implemented(); }

}  // namespace quilm_core::pending

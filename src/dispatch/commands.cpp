// The command table: one entry per command string, name -> handler. A handler reads all of its
// arguments first (dispatch/args.h), then takes the locks its command needs, calls the core's
// operations and builds the reply's "d". Errors of the operations are passed on unchanged; the
// errors the dispatcher raises itself are wrapped at their named sites below.
//
// Commands whose subsystem is not built yet read their arguments like the finished command will
// and then answer QError::not_implemented(), or reach a stand-in of quilm/pending.h that does.

#include <chrono>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "dispatch/args.h"
#include "dispatch/dispatch.h"
#include "lib/secrets.h"
#include "util/logger.h"

namespace quilm_core::dispatch {

// user_get_login_token compares this with the caller's text as a whole, so changing a single
// character here makes it refuse clients that still send the former wording. The two literals join
// into one string, and the space after "be" belongs to it.
const std::string_view kLoginTokenConsent =
    "I understand this token contains my account's master key, and my account may be "
    "compromised if the token is misplaced.";

namespace {

using ravo::Value;
using Handler = Result<Value> (*)(const QuilmRef& quilm, const Value& req);

// The name points at a string literal, which lives as long as the process; command_index() relies
// on that when it uses the names as map keys without copying them.
struct Command {
    std::string_view name;
    Handler run;
};

constexpr const char* kTarget = "quilm_core::dispatch";
constexpr const char* kFile = "src/dispatch";
// Each site marks one place where the dispatcher wraps an error of its own. The two searches share
// their code but have separate sites, so an error still tells which command raised it.
constexpr error::Site kConsentSite{kFile, 122};
constexpr error::Site kSyncActionSite{kFile, 233};
constexpr error::Site kFindNotesQuerySite{kFile, 337};
constexpr error::Site kFindNotesIndexSite{kFile, 342};
constexpr error::Site kFindTagsQuerySite{kFile, 358};
constexpr error::Site kFindTagsIndexSite{kFile, 363};
constexpr error::Site kMissingCommandSite{kFile, 405};
constexpr auto kLogoutPause = std::chrono::seconds(1);

using args::flag_or;
using args::read;
using args::text_opt;

std::unexpected<QError> not_implemented() { return fail(QError::not_implemented()); }

// The reply of commands that have nothing to report: an empty object, not null, which
// user:find-by-email uses for "no match".
Value empty_object() { return Value::object(); }

QError config_error(ravo::JSONError e) { return QError(std::move(e)); }

// "user:logout:clear-cookie" goes out before the command's action; failing to send it never
// stops the command.
void send_clear_cookie() {
    if (auto sent = messaging::ui_event("user:logout:clear-cookie", nullptr); !sent) {
        QLOG_ERROR(kTarget, "dispatch::dispatch() -- error sending ui event: {}", sent.error().display());
    }
}

// The logged-in user's data, taken under the read lock after the command's action.
Result<Value> user_data(const QuilmRef& quilm) {
    auto user = quilm->user.read();
    return user->data();
}

// ---- user: ----

Result<Value> user_login(const QuilmRef& q, const Value& req) {
    // Positions count within the whole request array, and the handlers' own arguments begin at 2.
    // QTRY returns the first error at once, so a missing username is reported before the password
    // is looked at.
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    QTRY(quilm::User::login(q, username, password, 0));
    // Runs only after a successful login, and the reply is read last so that it reflects both
    // steps.
    QTRY(q->post_login());
    return user_data(q);
}

Result<Value> user_login_from_token(const QuilmRef& q, const Value& req) {
    auto token = QTRY(read<std::string>(req, 2));
    QTRY(quilm::User::login_token(q, token));
    QTRY(q->post_login());
    return user_data(q);
}

// The counterpart of user:save-login, whose reply holds the two values needed here: its "user_id"
// goes to position 2 and its "key" to position 3. They are turned into a token, and from there the
// path is the same as for user:login-from-token.
Result<Value> user_login_from_saved(const QuilmRef& q, const Value& req) {
    auto user_id = QTRY(read<std::string>(req, 2));
    auto key_text = QTRY(read<pending::KeyText>(req, 3));
    auto key = QTRY(pending::key_from_value(key_text));
    // This step gets no core handle and yields just the token; the login itself happens in the
    // next line.
    auto token = QTRY(quilm::User::restore_login(user_id, key));
    QTRY(quilm::User::login_token(q, token));
    QTRY(q->post_login());
    return user_data(q);
}

Result<Value> user_join(const QuilmRef& q, const Value& req) {
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    // Unlike the login handlers, this one makes no post_login() call of its own after the action.
    QTRY(q->do_join(username, password, std::nullopt));
    return user_data(q);
}

Result<Value> user_join_migrate(const QuilmRef& q, const Value& req) {
    // The old pair comes first, then the new one. All four are plain strings, so the compiler
    // would not notice a swap here or in the call below.
    auto old_username = QTRY(read<std::string>(req, 2));
    auto old_password = QTRY(read<std::string>(req, 3));
    auto new_username = QTRY(read<std::string>(req, 4));
    auto new_password = QTRY(read<std::string>(req, 5));
    QTRY(q->join_migrate(old_username, old_password, new_username, new_password));
    return user_data(q);
}

Result<Value> user_can_migrate(const QuilmRef&, const Value& req) {
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    (void)username;
    (void)password;
    // Needs migrate::check_login; its failures will answer false.
    return not_implemented();
}

Result<Value> user_logout(const QuilmRef& q, const Value& req) {
    // A request without the flag clears the cookie; a caller must send false to keep it.
    const bool clear_cookie = flag_or(req, 2, true);
    // Sent before the logout, so the host gets the event even when logout() then fails.
    if (clear_cookie) send_clear_cookie();
    QTRY(q->logout());
    // Blocks the dispatching thread, so the reply arrives at least one second after the logout. A
    // failed logout has already returned and skips the wait.
    std::this_thread::sleep_for(kLogoutPause);
    return empty_object();
}

Result<Value> user_change_password(const QuilmRef& q, const Value& req) {
    // The current credentials stand at 2 and 3, the new ones at 4 and 5, and they are passed on in
    // that order.
    auto username = QTRY(read<std::string>(req, 2));
    auto password = QTRY(read<std::string>(req, 3));
    auto new_username = QTRY(read<std::string>(req, 4));
    auto new_password = QTRY(read<std::string>(req, 5));
    QTRY(q->change_user_password(username, password, new_username, new_password));
    return empty_object();
}

Result<Value> user_delete_account(const QuilmRef& q, const Value&) {
    // Unlike in user:logout there is no flag to suppress the event, and it goes out whether or not
    // the deletion succeeds.
    send_clear_cookie();
    QTRY(q->delete_account());
    return empty_object();
}

Result<Value> user_resend_confirmation(const QuilmRef&, const Value&) {
    // Needs the API client: POST "/users/confirmation/resend".
    return not_implemented();
}

Result<Value> user_get_login_token(const QuilmRef& q, const Value& req) {
    const auto consent = text_opt(req, 2);
    // A missing text and a wrong one get the same refusal. The test stands before the token is
    // requested, so without consent no token is produced at all.
    if (!consent || *consent != kLoginTokenConsent) {
        return fail(QError::wrap(
            QError::permission_denied("Please send the confirmation string to get the token"),
            kConsentSite));
    }
    auto token = QTRY(quilm::User::get_login_token(q));
    return Value(std::move(token));
}

Result<Value> user_save_login(const QuilmRef& q, const Value&) {
    // The login is saved before the user id is fetched; if a later step fails, the caller gets the
    // error and no partial reply.
    auto key = QTRY(quilm::User::save_login(q));
    auto user_id = QTRY(q->get_user_id());
    Value out = Value::object();
    out["key"] = QTRY(pending::key_to_value(key));
    out["user_id"] = std::move(user_id);
    return out;
}

Result<Value> user_find_by_email(const QuilmRef& q, const Value& req) {
    auto email = QTRY(read<std::string>(req, 2));
    auto found = QTRY(quilm::User::find_by_email(q, email));
    // No match is a normal answer, given as null; errors are left for lookups that failed.
    if (!found) return Value(nullptr);
    return found->to_json();
}

// ---- app: ----

Result<Value> app_connected(const QuilmRef& q, const Value&) {
    // The read lock is held for this expression alone. The value is a snapshot and may have
    // changed by the time the caller sees it.
    const bool connected = *q->connected.read();
    return Value(connected);
}

Result<Value> app_wipe_user_data(const QuilmRef& q, const Value&) {
    // The event precedes the wipe here and in app:wipe-app-data, so a wipe that fails has still
    // announced it.
    send_clear_cookie();
    QTRY(q->wipe_user_data());
    return empty_object();
}

Result<Value> app_wipe_app_data(const QuilmRef& q, const Value&) {
    send_clear_cookie();
    QTRY(q->wipe_app_data());
    return empty_object();
}

// Shared by the endpoint setters, which differ only in the config path. The text is stored as
// given: its form is not checked here, so a mistyped endpoint is accepted at this point.
Result<Value> set_setting(const Value& req, const ravo::Path& path) {
    auto text = QTRY(read<std::string>(req, 2));
    if (auto r = config::set(path, text); !r) return fail(config_error(std::move(r).error()));
    return empty_object();
}

Result<Value> get_setting(const ravo::Path& path) {
    // Asks for a string, so a failed read becomes an error reply and not an empty endpoint.
    auto text = config::get<std::string>(path);
    if (!text) return fail(config_error(std::move(text).error()));
    return Value(std::move(*text));
}

Result<Value> app_api_set_endpoint(const QuilmRef&, const Value& req) {
    return set_setting(req, {"api", "endpoint"});
}

Result<Value> app_api_set_old_endpoint(const QuilmRef&, const Value& req) {
    return set_setting(req, {"api", "v6", "endpoint"});
}

Result<Value> app_api_get_endpoint(const QuilmRef&, const Value&) {
    return get_setting({"api", "endpoint"});
}

Result<Value> app_api_get_old_endpoint(const QuilmRef&, const Value&) {
    return get_setting({"api", "v6", "endpoint"});
}

// The whole configuration leaves the core here, so it passes through redact() first; another
// command that returns config values in bulk needs the same step.
Result<Value> app_get_config(const QuilmRef&, const Value&) { return lib::redact(config::dump()); }

Result<Value> app_get_log(const QuilmRef&, const Value& req) {
    // Reading as int32_t makes a value that is no such integer fail as an argument error before
    // the log is touched.
    auto lines = QTRY(read<int32_t>(req, 2));
    auto log = QTRY(util::logger::read_log(lines));
    return Value(std::move(log));
}

Result<Value> app_shutdown(const QuilmRef& q, const Value&) {
    // The false is the join argument that sync:shutdown takes from its caller, so this command
    // does not ask to wait for the sync to end. Messaging is stopped second, and if this step
    // fails it is left running.
    QTRY(q->sync_shutdown(false));
    if (auto stopped = messaging::stop(); !stopped) {
        QLOG_ERROR("quilm_core::messaging", "messaging::stop() -- error shutting down messaging thread: {}",
                   stopped.error().display());
        // The main loop keeps running: the host must learn that it did not stop.
        return fail(std::move(stopped).error());
    }
    return empty_object();
}

// ---- sync: ----

Result<Value> sync_start(const QuilmRef& q, const Value&) {
    QTRY(q->sync_start());
    return empty_object();
}

Result<Value> sync_pause(const QuilmRef& q, const Value&) {
    // Pausing and resuming return no result to check, so both commands answer with the empty
    // object in every case.
    q->sync_pause();
    return empty_object();
}

Result<Value> sync_resume(const QuilmRef& q, const Value&) {
    q->sync_resume();
    return empty_object();
}

Result<Value> sync_status(const QuilmRef& q, const Value&) { return Value(q->sync_running()); }

Result<Value> sync_shutdown(const QuilmRef& q, const Value& req) {
    // Defaults to true: a request without the flag asks to join, the opposite of what app:shutdown
    // passes.
    const bool join = flag_or(req, 2, true);
    QTRY(q->sync_shutdown(join));
    return empty_object();
}

Result<Value> sync_get_pending(const QuilmRef& q, const Value&) {
    auto records = QTRY(pending::SyncRecord::get_all_pending(q));
    Value out = Value::array();
    // One record that cannot be converted fails the whole command, so the caller does not get a
    // list with silent gaps. With nothing pending the reply is an empty array.
    for (const auto& record : records) out.push_back(QTRY(record.to_json()));
    return out;
}

Result<Value> sync_unfreeze_item(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    QTRY(pending::SyncRecord::kick_frozen_sync(q, id));
    return empty_object();
}

Result<Value> sync_delete_item(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    QTRY(pending::SyncRecord::delete_sync_item(q, id));
    return empty_object();
}

// ---- profile: ----

Result<Value> profile_load(const QuilmRef& q, const Value&) {
    // Both read locks are held until the reply is built, so user and profile belong to the same
    // moment. The user lock is taken first; code that needs both should keep this order, since
    // taking them in reverse can deadlock with a waiting writer.
    auto user = q->user.read();
    auto profile = q->profile.read();
    return quilm::Profile::load_reply(*user, *profile);
}

Result<Value> profile_sync_model(const QuilmRef& q, const Value& req) {
    // read_raw hands back the plain parse error, so that it can be reworded as a bad value with
    // its own site. The type and data below use read, whose errors go out as they are.
    auto action = args::read_raw<pending::SyncAction>(req, 2);
    if (!action) {
        return fail(QError::wrap(QError::bad_value("bad sync action: " + action.error().display()),
                                 kSyncActionSite));
    }
    auto type = QTRY(read<pending::SyncType>(req, 3));
    // Taken as an untyped value, so its shape is not checked against the type here.
    auto data = QTRY(read<Value>(req, 4));
    return pending::sync_model_dispatch(q, pending::SyncRecord{std::move(*action), std::move(type),
                                                               std::move(data)});
}

// The seven space commands find their space in the profile under its write lock, held across
// the server request; they come with the spaces subsystem.
Result<Value> profile_space_set_owner(const QuilmRef&, const Value& req) {
    // The values are dropped, but reading them matters: a request that lacks the second id gets an
    // argument error, and only a well-formed one reaches the "not implemented" answer. The space
    // and invite handlers below follow the same pattern.
    QTRY(read<std::string>(req, 2));
    QTRY(read<std::string>(req, 3));
    return not_implemented();
}

Result<Value> profile_space_edit_member(const QuilmRef&, const Value& req) {
    // Parsing into the full type checks the member's structure, not just that something is
    // present.
    QTRY(read<pending::SpaceMember>(req, 2));
    return not_implemented();
}

Result<Value> profile_space_delete_member(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    QTRY(read<std::string>(req, 3));
    return not_implemented();
}

Result<Value> profile_space_leave(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    return not_implemented();
}

Result<Value> profile_space_send_invite(const QuilmRef&, const Value& req) {
    QTRY(read<pending::InviteRequest>(req, 2));
    return not_implemented();
}

Result<Value> profile_space_edit_invite(const QuilmRef&, const Value& req) {
    QTRY(read<pending::Invite>(req, 2));
    return not_implemented();
}

Result<Value> profile_space_delete_invite(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    QTRY(read<std::string>(req, 3));
    return not_implemented();
}

Result<Value> profile_accept_invite(const QuilmRef&, const Value& req) {
    QTRY(read<pending::Invite>(req, 2));
    // Optional: an invite without a passphrase is no error, so this does not go through QTRY.
    const auto passphrase = text_opt(req, 3);
    (void)passphrase;
    return not_implemented();
}

Result<Value> profile_delete_invite(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    return not_implemented();
}

Result<Value> profile_get_notes(const QuilmRef& q, const Value& req) {
    auto ids = QTRY(read<std::vector<std::string>>(req, 2));
    auto notes = QTRY(q->load_notes(ids));
    Value out = Value::array();
    // The notes are moved, not copied, and keep the order in which load_notes() returned them,
    // which need not be the order of the requested ids.
    for (auto& note : notes) out.push_back(std::move(note));
    return out;
}

// Both searches hold the index's mutex from the search until the reply is built.
Result<Value> search_command(const QuilmRef& q, const Value& req, error::Site query_site,
                             error::Site index_site) {
    // Parsed before the mutex is taken, so a malformed query is answered without waiting for a
    // running search.
    auto query = args::read_raw<pending::SearchQuery>(req, 2);
    if (!query) {
        return fail(QError::wrap(
            QError::bad_value("error deserializing search query: " + query.error().display()),
            query_site));
    }
    auto index = q->search.lock();
    // The lock guards an optional index. It is empty when no index has been set up, and that is
    // reported as an error, so the caller can tell it from a search without hits.
    if (!index->has_value()) {
        return fail(QError::wrap(QError::missing_field("quilm is missing `search` object"), index_site));
    }
    // Needs search::Search::find / find_tags and the note loading.
    return not_implemented();
}

Result<Value> profile_find_notes(const QuilmRef& q, const Value& req) {
    return search_command(q, req, kFindNotesQuerySite, kFindNotesIndexSite);
}

Result<Value> profile_find_tags(const QuilmRef& q, const Value& req) {
    return search_command(q, req, kFindTagsQuerySite, kFindTagsIndexSite);
}

Result<Value> profile_note_get_file(const QuilmRef& q, const Value& req) {
    auto id = QTRY(read<std::string>(req, 2));
    auto notes = QTRY(q->load_notes({id}));
    // The loader takes a list and signals an unknown id by an empty result, which has to be turned
    // into an error here.
    if (notes.empty()) return fail(QError::not_found("no stored note has this id"));
    // Needs models::file::FileData::load_file.
    return not_implemented();
}

Result<Value> profile_export(const QuilmRef& q, const Value&) {
    return quilm::Profile::export_profile(q);
}

Result<Value> profile_import(const QuilmRef& q, const Value& req) {
    // The mode is read before the data, so a bad mode is reported without parsing the export,
    // which may be large.
    auto mode = QTRY(read<pending::ImportMode>(req, 2));
    auto data = QTRY(read<pending::Export>(req, 3));
    return quilm::Profile::import_profile(q, mode, data);
}

// ---- others ----

Result<Value> feedback_send(const QuilmRef&, const Value& req) {
    QTRY(read<pending::Feedback>(req, 2));
    return not_implemented();
}

Result<Value> clip(const QuilmRef&, const Value& req) {
    QTRY(read<std::string>(req, 2));
    QTRY(read<pending::CustomParsers>(req, 3));
    // Needs grivol::clip.
    return not_implemented();
}

Result<Value> ping(const QuilmRef&, const Value&) {
    QLOG_INFO(kTarget, "ping!");
    // The caller gets "pong" twice, as an event and as the reply, which exercises both channels. A
    // failed event therefore fails the command, whereas a failed clear-cookie event is merely
    // logged.
    QTRY(messaging::ui_event("pong", nullptr));
    return Value("pong");
}

// A new command needs a handler and an entry here; lookup and name list both follow from this
// table. Names must be unique, as the index is keyed by them.
constexpr Command kCommands[] = {
    {"user:login", user_login},
    {"user:login-from-token", user_login_from_token},
    {"user:login-from-saved", user_login_from_saved},
    {"user:join", user_join},
    {"user:join-migrate", user_join_migrate},
    {"user:can-migrate", user_can_migrate},
    {"user:logout", user_logout},
    {"user:change-password", user_change_password},
    {"user:delete-account", user_delete_account},
    {"user:resend-confirmation", user_resend_confirmation},
    {"user:get-login-token", user_get_login_token},
    {"user:save-login", user_save_login},
    {"user:find-by-email", user_find_by_email},
    {"app:connected", app_connected},
    {"app:wipe-user-data", app_wipe_user_data},
    {"app:wipe-app-data", app_wipe_app_data},
    {"app:api:set-endpoint", app_api_set_endpoint},
    {"app:api:set-old-endpoint", app_api_set_old_endpoint},
    {"app:api:get-endpoint", app_api_get_endpoint},
    {"app:api:get-old-endpoint", app_api_get_old_endpoint},
    {"app:get-config", app_get_config},
    {"app:get-log", app_get_log},
    {"app:shutdown", app_shutdown},
    {"sync:start", sync_start},
    {"sync:pause", sync_pause},
    {"sync:resume", sync_resume},
    {"sync:status", sync_status},
    {"sync:shutdown", sync_shutdown},
    {"sync:get-pending", sync_get_pending},
    {"sync:unfreeze-item", sync_unfreeze_item},
    {"sync:delete-item", sync_delete_item},
    {"profile:load", profile_load},
    {"profile:sync:model", profile_sync_model},
    {"profile:space:set-owner", profile_space_set_owner},
    {"profile:space:edit-member", profile_space_edit_member},
    {"profile:space:delete-member", profile_space_delete_member},
    {"profile:space:leave", profile_space_leave},
    {"profile:space:send-invite", profile_space_send_invite},
    {"profile:space:edit-invite", profile_space_edit_invite},
    {"profile:space:delete-invite", profile_space_delete_invite},
    {"profile:accept-invite", profile_accept_invite},
    {"profile:delete-invite", profile_delete_invite},
    {"profile:get-notes", profile_get_notes},
    {"profile:find-notes", profile_find_notes},
    {"profile:find-tags", profile_find_tags},
    {"profile:note:get-file", profile_note_get_file},
    {"profile:export", profile_export},
    {"profile:import", profile_import},
    {"feedback:send", feedback_send},
    {"clip", clip},
    {"ping", ping},
};

// Built once and never destroyed: dispatch threads may still look up commands while the
// process exits.
const std::unordered_map<std::string_view, Handler>& command_index() {
    static const auto* index = [] {
        auto* map = new std::unordered_map<std::string_view, Handler>();
        // emplace keeps an existing entry, so of two entries with the same name the earlier one
        // would win.
        for (const auto& c : kCommands) map->emplace(c.name, c.run);
        return map;
    }();
    return *index;
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> out;
    // Walks the table and not the map, so the names come out in table order, which a hash map
    // would not guarantee.
    for (const auto& c : kCommands) out.push_back(c.name);
    return out;
}

// Looks the handler up by exact name, so "user:login" is found and "User:Login" is not, then runs
// it on the calling thread. The request is owned by this call, and handlers borrow it as const
// until they return.
Result<Value> dispatch(std::string_view cmd, const QuilmRef& quilm, Value req) {
    const auto& index = command_index();
    auto found = index.find(cmd);
    if (found == index.end()) {
        // The name is copied into the error, because the view may refer to memory that is gone
        // when the error is read.
        return fail(QError::wrap(QError::missing_command(std::string(cmd)), kMissingCommandSite));
    }
    return found->second(quilm, req);
}

}  // namespace quilm_core::dispatch
